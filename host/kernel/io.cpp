// The I/O manager's request interface (handles, device-control requests),
// synchronous IRPs for the Plug and Play and power managers, and
// PoRequestPowerIrp.
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/kernel/internal.h"
#include "host/kernel/sanitizer.h"

namespace vx::host::detail {
bool deviceOpenRef(PDEVICE_OBJECT d, int delta);

namespace {

std::string requestText(ULONG code, const char* device) { return "request " + hex(code) + " to " + device; }
// The same text, interned: what a thread waiting for the request shows in a
// hang report. A thread keeps the last few it made, so that a request's wait
// builds no text.
const char* requestTextInterned(ULONG code, const char* device) {
    struct Made {
        ULONG code = 0;
        const char* device = nullptr;
        const char* text = nullptr;
    };
    constexpr size_t kKeep = 8;
    thread_local Made made[kKeep];
    thread_local size_t next = 0;
    for (const Made& m : made)
        if (m.text && m.code == code && m.device == device) return m.text;
    Made& m = made[next++ % kKeep];
    m = Made{code, device, intern(requestText(code, device))};
    return m.text;
}

// The open requests, in shards: a thread's requests go to the shard it was
// given at its first request (in turn, so that threads sending side by side
// have shards of their own while they are fewer than the shards), and a
// request's record lives with what the request keeps until its completion
// (the request's state, the sender's wait), so opening and closing one moves
// no node of a shared table. The watchdog walks every shard.
}  // namespace
struct OpenShard {
    ShardLock lock;
    OpenRequest* first = nullptr;
};
namespace {
OpenShard g_openShards[kAddressShards];
std::atomic<size_t> g_nextOpenShard{0};
OpenShard& thisThreadsOpenShard() {
    constinit thread_local OpenShard* mine = nullptr;
    if (__builtin_expect(!mine, 0))
        mine = &g_openShards[g_nextOpenShard.fetch_add(1, std::memory_order_relaxed) % kAddressShards];
    return *mine;
}

}  // namespace

// Only the real clock's watchdog looks at the open requests (virtual time
// has its own hang report, when every thread waits): open() and
// openControl() keep them on the real clock alone.
void OpenRequest::openLinked(PIRP sent) {
    if (shard) unlink();
    OpenShard& sh = thisThreadsOpenShard();
    std::lock_guard<ShardLock> l(sh.lock);
    irp = sent;
    // The time of this step (the IRP's allocation read the clock): a
    // request is reported only once it has been open some milliseconds.
    since = eventTime();
    reported = false;
    prev = nullptr;
    next = sh.first;
    if (next) next->prev = this;
    sh.first = this;
    shard = &sh;
}

void OpenRequest::openText(PIRP sent, const std::string& text) {
    what = text;
    openLinked(sent);
}

void OpenRequest::openCode(PIRP sent, ULONG controlCode, const char* toDevice) {
    what.clear();
    code = controlCode;
    device = toDevice;
    openLinked(sent);
}

// Whichever thread completes the request: it and the sender are ordered by
// the IRP's hand-over, so the shard the sender set is read here without its
// lock; the watchdog, which writes only reported, reads it under the lock.
void OpenRequest::unlink() {
    OpenShard* sh = shard;
    std::lock_guard<ShardLock> l(sh->lock);
    if (prev)
        prev->next = next;
    else
        sh->first = next;
    if (next) next->prev = prev;
    prev = next = nullptr;
    shard = nullptr;
}

std::string overdueRequests(int64_t nowTicks, int64_t limitTicks, bool* anyParked) {
    std::ostringstream s;
    for (OpenShard& sh : g_openShards) {
        std::lock_guard<ShardLock> l(sh.lock);
        for (OpenRequest* r = sh.first; r; r = r->next) {
            // A request parked with a cancel routine waits on purpose (for a
            // card, say) and its sender may cancel it.
            if (irpParked(r->irp)) {
                *anyParked = true;
                continue;
            }
            if (r->reported || nowTicks - r->since < limitTicks) continue;
            r->reported = true;
            s << "  " << (r->what.empty() ? requestText(r->code, r->device) : r->what) << ", open since t="
              << r->since / 10 << " us:\n"
              << vx::host::irpHistory(r->irp);
        }
    }
    return s.str();
}

namespace {

// A host-owned IRP waited for by the thread that sent it.
struct SyncIrp {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    OpenRequest open;
};

PIRP hostIrp(PDEVICE_OBJECT top, SyncIrp* sync) {
    PIRP irp = allocIrp(top->StackSize, false, "the I/O manager");
    if (!irp) return nullptr;
    KeInitializeEvent(&sync->done, NotificationEvent, FALSE);
    setOnTop(irp, [sync](PIRP done) {
        sync->open.close();
        sync->status = done->IoStatus.Status;
        sync->information = done->IoStatus.Information;
        freeIrpInternal(done);
        KeSetEvent(&sync->done, IO_NO_INCREMENT, FALSE);
    });
    return irp;
}

std::string describe(PDEVICE_OBJECT d, UCHAR major, UCHAR minor) {
    std::ostringstream s;
    s << "IRP major " << hex(major, 2) << " minor " << hex(minor, 2) << " to "
      << (vx::host::deviceName(d).empty() ? "(unnamed device)" : vx::host::deviceName(d));
    return s.str();
}

NTSTATUS sendSync(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                  const std::function<void(PIO_STACK_LOCATION)>& setup, ULONG_PTR* information,
                  NTSTATUS initialStatus, PFILE_OBJECT file) {
    st();
    if (irql() != PASSIVE_LEVEL) {
        violation("IRQL misuse", "a synchronous host request sent above PASSIVE_LEVEL");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!vx::host::deviceAlive(device)) return STATUS_NO_SUCH_DEVICE;
    PDEVICE_OBJECT top = vx::host::topOfStack(device);
    SyncIrp sync;
    PIRP irp = hostIrp(top, &sync);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = initialStatus;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = major;
    sl->MinorFunction = minor;
    sl->FileObject = file;
    if (setup) setup(sl);
    std::string what = describe(top, major, minor);
    sync.open.open(irp, what);
    NTSTATUS r = IofCallDriver(top, irp);
    hostWait(&sync.done, kNoDeadline, "waiting for", nullptr, what);
    if (r != STATUS_PENDING && r != sync.status) {
        // The dispatch routine must return the status it completed with.
        violation("dispatch status mismatch", what + ": the dispatch routine returned " + statusName(r) +
                                                  " but completed the IRP with " + statusName(sync.status));
    }
    if (information) *information = sync.information;
    return sync.status;
}

}  // namespace
}  // namespace vx::host::detail

namespace vx::host {
using namespace detail;

NTSTATUS sendIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                 const std::function<void(PIO_STACK_LOCATION)>& setup, ULONG_PTR* information,
                 NTSTATUS initialStatus) {
    return sendSync(device, major, minor, setup, information, initialStatus, nullptr);
}

// ------------------------------------------------------------------ requests
struct Request::State {
    KEVENT done;
    ShortLock lock;  // held for a few fields at a time, never across a call into the kernel
    bool finished = false;
    int irpRefs = 1;
    PIRP irp = nullptr;
    NTSTATUS dispatch = STATUS_PENDING;
    IoResult result;
    ULONG outputLength = 0;
    ULONG code = 0;
    const char* device = "";      // interned
    std::vector<uint8_t> input;   // METHOD_NEITHER input
    std::vector<uint8_t> output;  // METHOD_NEITHER output
    std::vector<uint8_t> system;  // the buffered methods' system buffer
    bool hasSystem = false;
    detail::OpenRequest open;  // until the IRP's completion has run

    // Back to its state as made, keeping the room of its buffers.
    void renew() {
        open.close();
        finished = false;
        irpRefs = 1;
        irp = nullptr;
        dispatch = STATUS_PENDING;
        result.status = STATUS_PENDING;
        result.information = 0;
        result.output.clear();
        outputLength = 0;
        code = 0;
        device = "";
        input.clear();
        output.clear();
        system.clear();
        hasSystem = false;
    }
};

namespace {

// A request's state and its shared count, kept by the thread that let go of
// them for its next request: a request then costs no heap allocation for
// them, nor for its buffers, whose room the kept state still has. (Under
// AddressSanitizer each request has fresh ones, so that a use after the end
// of a request is caught.)
#if defined(VX_ASAN)
constexpr size_t kKeptStates = 0;
#else
constexpr size_t kKeptStates = 4;
#endif

// Kept per thread in plain arrays (usable until the thread's end), emptied
// by a guard when the thread ends; what is let go of after that is freed.
constexpr size_t kKeptRoom = kKeptStates ? kKeptStates : 1;
constinit thread_local Request::State* t_keptStates[kKeptRoom] = {};
constinit thread_local size_t t_keptStateCount = 0;
constinit thread_local void* t_keptBlocks[kKeptRoom] = {};  // shared counts' memory
constinit thread_local size_t t_keptBlockSize = 0;
constinit thread_local size_t t_keptBlockCount = 0;
constinit thread_local bool t_keptClosed = false;
struct KeptGuard {
    ~KeptGuard() {
        t_keptClosed = true;
        while (t_keptStateCount) delete t_keptStates[--t_keptStateCount];
        while (t_keptBlockCount) ::operator delete(t_keptBlocks[--t_keptBlockCount]);
    }
};
thread_local KeptGuard t_keptGuard;
// Whether this thread may keep one more (its guard is then registered).
bool mayKeep(size_t count) {
    if (count >= kKeptStates || t_keptClosed) return false;
    (void)&t_keptGuard;
    return true;
}

// The allocator of the shared counts: blocks of one size, kept as above.
template <class T>
struct KeptCountAllocator {
    using value_type = T;
    KeptCountAllocator() = default;
    template <class U>
    KeptCountAllocator(const KeptCountAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n == 1 && t_keptBlockCount && t_keptBlockSize == sizeof(T))
            return static_cast<T*>(t_keptBlocks[--t_keptBlockCount]);
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) {
        if (n == 1 && (t_keptBlockCount == 0 || t_keptBlockSize == sizeof(T)) && mayKeep(t_keptBlockCount)) {
            t_keptBlockSize = sizeof(T);
            t_keptBlocks[t_keptBlockCount++] = p;
            return;
        }
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const KeptCountAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const KeptCountAllocator<U>&) const { return false; }
};

void letGoOfState(Request::State* state) {
    if (mayKeep(t_keptStateCount)) {
        state->renew();
        t_keptStates[t_keptStateCount++] = state;
        return;
    }
    delete state;
}

std::shared_ptr<Request::State> newState() {
    Request::State* state = t_keptStateCount ? t_keptStates[--t_keptStateCount] : new Request::State;
    return std::shared_ptr<Request::State>(state, letGoOfState, KeptCountAllocator<Request::State>());
}

}  // namespace

Request::Request(std::shared_ptr<State> state) : state_(std::move(state)) {}

bool Request::done() const {
    std::lock_guard<ShortLock> l(state_->lock);
    return state_->finished;
}

bool Request::wait(int64_t timeoutMs) {
    int64_t deadline = timeoutMs < 0 ? kNoDeadline : now() + timeoutMs * 10000;
    hostWait(&state_->done, deadline, "waiting for", nullptr, requestTextInterned(state_->code, state_->device));
    return done();
}

bool Request::cancel() {
    PIRP irp;
    {
        std::lock_guard<ShortLock> l(state_->lock);
        if (state_->finished) return false;
        ++state_->irpRefs;
        irp = state_->irp;
    }
    BOOLEAN r = IoCancelIrp(irp);
    bool freeIt;
    {
        std::lock_guard<ShortLock> l(state_->lock);
        freeIt = --state_->irpRefs == 0;
    }
    if (freeIt) freeIrpInternal(irp);
    return r != FALSE;
}

NTSTATUS Request::dispatchStatus() const {
    std::lock_guard<ShortLock> l(state_->lock);
    return state_->dispatch;
}
IoResult Request::result() const {
    std::lock_guard<ShortLock> l(state_->lock);
    return state_->result;
}
void Request::takeResult(IoResult* into) {
    std::lock_guard<ShortLock> l(state_->lock);
    into->status = state_->result.status;
    into->information = state_->result.information;
    into->output.swap(state_->result.output);
}
bool Request::takeResultIfDone(IoResult* into) {
    std::lock_guard<ShortLock> l(state_->lock);
    if (!state_->finished) return false;
    into->status = state_->result.status;
    into->information = state_->result.information;
    into->output.swap(state_->result.output);
    return true;
}
NTSTATUS Request::status() const { return result().status; }
ULONG_PTR Request::information() const { return result().information; }
std::vector<uint8_t> Request::output() const { return result().output; }

// Lines of its own: a handle's lock and counts are written by every request
// on it, and handles opened one after the other (several readers' by one
// thread) would otherwise lie side by side in the heap, each reader's thread
// passing its neighbours' lines between processors.
struct alignas(64) Handle::Impl {
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ShortLock lock;        // open, dispatching, closed (a few fields at a time)
    bool open = false;
    int dispatching = 0;   // dispatch routines running for requests on the handle
    bool closed = false;   // cleanup and close sent: the last dispatch lets go
    // The top of the device's stack as last found, and the stacks'
    // generation then: requests on the handle look it up again only once a
    // stack has changed (not under the objects' process-wide lock each time).
    PDEVICE_OBJECT top = nullptr;
    uint64_t topGeneration = 0;

    PDEVICE_OBJECT topOfItsStack() {
        const uint64_t generation = stacksGeneration();
        {
            std::lock_guard<ShortLock> l(lock);
            if (top && topGeneration == generation) return top;
        }
        PDEVICE_OBJECT found = topOfStack(device);
        std::lock_guard<ShortLock> l(lock);
        top = found;
        topGeneration = generation;
        return found;
    }

    // A request on the handle begins its dispatch.
    bool enter() {
        std::lock_guard<ShortLock> l(lock);
        if (!open) return false;
        ++dispatching;
        return true;
    }
    // Its dispatch has returned; the last one after a close lets go.
    void leave() {
        bool last;
        {
            std::lock_guard<ShortLock> l(lock);
            last = --dispatching == 0 && closed;
        }
        if (last) release();
    }
    // The device reference and the file object go.
    void release() {
        deviceOpenRef(device, -1);
        delete file;
        file = nullptr;
    }
};

Handle::Handle() = default;
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&& o) noexcept {
    if (this != &o) {
        if (valid()) close();
        impl_ = std::move(o.impl_);
    }
    return *this;
}
Handle::~Handle() {
    if (valid()) close();
}
bool Handle::valid() const {
    if (!impl_) return false;
    std::lock_guard<ShortLock> l(impl_->lock);
    return impl_->open;
}
PFILE_OBJECT Handle::file() const { return impl_ ? impl_->file : nullptr; }
PDEVICE_OBJECT Handle::device() const { return impl_ ? impl_->device : nullptr; }

NTSTATUS openDevice(const std::string& name, Handle* handle) {
    st();
    PDEVICE_OBJECT d = findDevice(name);
    if (!d) return STATUS_OBJECT_NAME_NOT_FOUND;
    PFILE_OBJECT f = new FILE_OBJECT{};
    f->Type = 5;
    f->Size = sizeof(FILE_OBJECT);
    f->DeviceObject = d;
    deviceOpenRef(d, +1);
    NTSTATUS s = sendSync(d, IRP_MJ_CREATE, 0, {}, nullptr, STATUS_SUCCESS, f);
    if (!NT_SUCCESS(s)) {
        deviceOpenRef(d, -1);
        delete f;
        return s;
    }
    Handle h;
    h.impl_ = std::make_shared<Handle::Impl>();
    h.impl_->file = f;
    h.impl_->device = d;
    h.impl_->open = true;
    *handle = std::move(h);
    return s;
}

NTSTATUS Handle::close() {
    std::shared_ptr<Impl> impl = impl_;
    if (!impl) return STATUS_INVALID_HANDLE;
    {
        std::lock_guard<ShortLock> l(impl->lock);
        if (!impl->open) return STATUS_INVALID_HANDLE;
        impl->open = false;
    }
    NTSTATUS s = STATUS_SUCCESS;
    if (deviceAlive(impl->device)) {
        sendSync(impl->device, IRP_MJ_CLEANUP, 0, {}, nullptr, STATUS_SUCCESS, impl->file);
        if (deviceAlive(impl->device))
            s = sendSync(impl->device, IRP_MJ_CLOSE, 0, {}, nullptr, STATUS_SUCCESS, impl->file);
    }
    {
        std::lock_guard<ShortLock> l(impl->lock);
        impl->closed = true;
        if (impl->dispatching > 0) return s;  // the last dispatch to return lets go
    }
    impl->release();
    return s;
}

Request Handle::deviceControl(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength, bool internal) {
    return deviceControlInto(code, input, outputLength, internal, nullptr);
}

Request Handle::deviceControlInto(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength, bool internal,
                                  std::vector<uint8_t>* room) {
    std::shared_ptr<Request::State> state = newState();
    // The caller's room for the output, if any, receives it.
    if (room) {
        state->result.output.swap(*room);
        state->result.output.clear();
    }
    KeInitializeEvent(&state->done, NotificationEvent, FALSE);
    state->code = code;
    state->outputLength = outputLength;
    Request req(state);
    auto finishNow = [&](NTSTATUS s) {
        state->dispatch = s;
        state->result.status = s;
        state->finished = true;
        state->irpRefs = 0;
        KeSetEvent(&state->done, IO_NO_INCREMENT, FALSE);
        return req;
    };
    if (irql() != PASSIVE_LEVEL) {
        violation("IRQL misuse", "a device-control request issued above PASSIVE_LEVEL");
        return finishNow(STATUS_INVALID_DEVICE_STATE);
    }
    // From here to the dispatch's return the request holds the handle's file
    // object and device: a close on another thread meanwhile lets go of them
    // only once the dispatch has returned.
    std::shared_ptr<Impl> handle = impl_;
    if (!handle || !handle->enter()) return finishNow(STATUS_INVALID_HANDLE);
    struct Leave {
        Impl* impl;
        ~Leave() { impl->leave(); }
    } leave{handle.get()};
    if (!deviceAlive(handle->device)) return finishNow(STATUS_DELETE_PENDING);
    PDEVICE_OBJECT top = handle->topOfItsStack();
    if (!deviceLookup(top, &state->device)) state->device = intern(deviceName(top));
    PIRP irp = allocIrp(top->StackSize, false, "the I/O manager (device control)");
    if (!irp) return finishNow(STATUS_INSUFFICIENT_RESOURCES);
    state->irp = irp;
    ULONG method = code & 3;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    sl->FileObject = handle->file;
    sl->Parameters.DeviceIoControl.IoControlCode = code;
    sl->Parameters.DeviceIoControl.InputBufferLength = (ULONG)input.size();
    sl->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    if (method == 3) {
        state->input = input;
        state->output.assign(outputLength, 0);
        sl->Parameters.DeviceIoControl.Type3InputBuffer = state->input.empty() ? nullptr : state->input.data();
        irp->UserBuffer = state->output.empty() ? nullptr : state->output.data();
    } else {
        // Buffered: one system buffer holds the input and receives the output.
        size_t len = input.size() > outputLength ? input.size() : outputLength;
        if (len) {
            // The input, then zeros to the buffer's end (nothing of an
            // earlier request's bytes).
            state->system.assign(input.begin(), input.end());
            state->system.resize(len, 0);
            state->hasSystem = true;
            irp->AssociatedIrp.SystemBuffer = state->system.data();
        }
    }
    irp->RequestorMode = UserMode;
    irp->IoStatus.Status = STATUS_SUCCESS;
    Request::State* raw = state.get();
    // The state outlives the IRP: the request object keeps it, and the IRP
    // holds a reference until its completion has run (the function itself
    // holds only the raw pointer, small enough for no heap allocation).
    state->open.openControl(irp, code, state->device);
    setOnTop(irp, [raw, method](PIRP done) {
        raw->open.close();
        bool freeIt;
        {
            std::lock_guard<ShortLock> l(raw->lock);
            raw->result.status = done->IoStatus.Status;
            raw->result.information = done->IoStatus.Information;
            if (method == 3) {
                raw->result.output = raw->output;
            } else {
                // The system buffer's first outputLength bytes, or zeros
                // where there was none.
                if (raw->hasSystem)
                    raw->result.output.assign(raw->system.begin(), raw->system.begin() + raw->outputLength);
                else
                    raw->result.output.assign(raw->outputLength, 0);
                raw->hasSystem = false;
            }
            if (NT_SUCCESS(done->IoStatus.Status) && done->IoStatus.Information > raw->outputLength) {
                violation("information beyond the output buffer",
                          requestText(raw->code, raw->device) + " completed with Information " +
                              std::to_string(done->IoStatus.Information) + " for an output buffer of " +
                              std::to_string(raw->outputLength) + " bytes");
            }
            raw->finished = true;
            freeIt = --raw->irpRefs == 0;
        }
        if (freeIt) freeIrpInternal(done);
        KeSetEvent(&raw->done, IO_NO_INCREMENT, FALSE);
    }, state);
    NTSTATUS s = callDriver(top, irp, false, true);
    {
        std::lock_guard<ShortLock> l(state->lock);
        state->dispatch = s;
        if (state->finished && s != STATUS_PENDING && s != state->result.status)
            violation("dispatch status mismatch", requestText(code, state->device) +
                                                      ": the dispatch routine returned " + statusName(s) +
                                                      " but completed the IRP with " +
                                                      statusName(state->result.status));
    }
    return req;
}

IoResult Handle::deviceControlSync(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength) {
    IoResult result;
    deviceControlSync(code, input, outputLength, &result);
    return result;
}

void Handle::deviceControlSync(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength, IoResult* result) {
    Request r = deviceControlInto(code, input, outputLength, false, &result->output);
    // A request that completed before its dispatch returned (a reader that
    // answers at once, a refused request) needs no wait: its result is in,
    // under the state's lock, as a waiter would find it. The IRP's completion
    // keeps the state until it has set the event, whichever thread runs it.
    if (!r.takeResultIfDone(result)) {
        r.wait();
        r.takeResult(result);
    }
}

// ------------------------------------------------------------------ PnP
NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    st();
    if (!driver || !driver->DriverExtension || !driver->DriverExtension->AddDevice) return STATUS_NOT_SUPPORTED;
    if (!deviceAlive(pdo)) return STATUS_NO_SUCH_DEVICE;
    PDEVICE_OBJECT before = topOfStack(pdo);
    NTSTATUS s = driver->DriverExtension->AddDevice(driver, pdo);
    if (irql() != PASSIVE_LEVEL) {
        violation("IRQL not restored", "AddDevice returned at IRQL " + std::to_string(irql()));
        irql() = PASSIVE_LEVEL;
    }
    PDEVICE_OBJECT top = topOfStack(pdo);
    if (NT_SUCCESS(s) && top != before && (top->Flags & DO_DEVICE_INITIALIZING))
        violation("device still initializing",
                  "AddDevice of " + toUtf8(&driver->DriverName) + " returned with DO_DEVICE_INITIALIZING still set on " +
                      (deviceName(top).empty() ? "its device object" : deviceName(top)));
    return s;
}

NTSTATUS sendPnp(PDEVICE_OBJECT device, UCHAR minor) {
    return sendSync(device, IRP_MJ_PNP, minor, {}, nullptr,
                    minor == IRP_MN_START_DEVICE ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED, nullptr);
}
NTSTATUS startDevice(PDEVICE_OBJECT device) { return sendPnp(device, IRP_MN_START_DEVICE); }
NTSTATUS stopDevice(PDEVICE_OBJECT device) { return sendPnp(device, IRP_MN_STOP_DEVICE); }
NTSTATUS surpriseRemoveDevice(PDEVICE_OBJECT device) { return sendPnp(device, IRP_MN_SURPRISE_REMOVAL); }
NTSTATUS removeDevice(PDEVICE_OBJECT device) { return sendPnp(device, IRP_MN_REMOVE_DEVICE); }

NTSTATUS queryCapabilities(PDEVICE_OBJECT device, DEVICE_CAPABILITIES* caps) {
    std::memset(caps, 0, sizeof *caps);
    caps->Size = sizeof(DEVICE_CAPABILITIES);
    caps->Version = 1;
    caps->Address = 0xFFFFFFFFu;
    caps->UINumber = 0xFFFFFFFFu;
    return sendSync(
        device, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
        [caps](PIO_STACK_LOCATION sl) { sl->Parameters.DeviceCapabilities.Capabilities = caps; }, nullptr,
        STATUS_NOT_SUPPORTED, nullptr);
}

// ------------------------------------------------------------------ power
namespace {
NTSTATUS systemPower(PDEVICE_OBJECT device, UCHAR minor, SYSTEM_POWER_STATE state, POWER_ACTION action) {
    return sendSync(
        device, IRP_MJ_POWER, minor,
        [state, action](PIO_STACK_LOCATION sl) {
            sl->Parameters.Power.Type = SystemPowerState;
            sl->Parameters.Power.State.SystemState = state;
            sl->Parameters.Power.ShutdownType = action;
        },
        nullptr, STATUS_NOT_SUPPORTED, nullptr);
}
}  // namespace

NTSTATUS setSystemPower(PDEVICE_OBJECT device, SYSTEM_POWER_STATE state, POWER_ACTION action) {
    return systemPower(device, IRP_MN_SET_POWER, state, action);
}
NTSTATUS querySystemPower(PDEVICE_OBJECT device, SYSTEM_POWER_STATE state, POWER_ACTION action) {
    return systemPower(device, IRP_MN_QUERY_POWER, state, action);
}

}  // namespace vx::host

using namespace vx::host;
using namespace vx::host::detail;

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PREQUEST_POWER_COMPLETE completion,
                           PVOID context, PIRP* irpOut) {
    st();
    irqlAllowed(Routine::PoRequestPowerIrp);
    if (irpOut) *irpOut = nullptr;
    if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER && minor != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER;
    if (!deviceAlive(device)) return STATUS_NO_SUCH_DEVICE;
    PDEVICE_OBJECT top = topOfStack(device);
    PIRP irp = allocIrp(top->StackSize, true, "PoRequestPowerIrp");
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_POWER;
    sl->MinorFunction = minor;
    sl->Parameters.Power.Type = DevicePowerState;
    sl->Parameters.Power.State = state;
    std::ostringstream what;
    what << "device power request " << hex(minor, 2) << " for D" << ((int)state.DeviceState - 1) << " to "
         << (deviceName(top).empty() ? "(unnamed device)" : deviceName(top));
    // The record lives as long as the completion's function: it is let go
    // of once that has run, or with the IRP if it is freed before.
    auto open = std::make_shared<OpenRequest>();
    open->open(irp, what.str());
    setOnTop(irp, [open = open.get(), device, minor, state, completion, context](PIRP done) {
        open->close();
        IO_STATUS_BLOCK iosb = done->IoStatus;
        // Gone before the caller hears of its end.
        freeIrpInternal(done);
        if (completion) completion(device, minor, state, context, &iosb);
    }, open);
    if (irpOut) *irpOut = irp;
    // The power manager sends the request from a thread of its own, never
    // from the caller's, and at PASSIVE_LEVEL for pageable drivers.
    queueWork([top, irp] { callDriver(top, irp, false); });
    return STATUS_PENDING;
}
