// Shared state of the host kernel (not part of the public API).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/kernel/host.h"
#include "host/kernel/short_lock.h"

namespace vx::host::detail {

constexpr int64_t kNoDeadline = -1;

// The lock of one shard of a table kept in shards by address (IRPs, pool
// blocks, known objects, live devices, open requests): a short lock that
// starts a cache line of its own, so that threads working in different shards
// do not pass one line between their processors.
class alignas(64) ShardLock : public ShortLock {};

// A count that many threads add to: one cache line per slot, a thread adding
// to the slot of its own (no line passed between processors), the sum read
// (exact once the threads that add have stopped).
class SpreadCount {
public:
    void add(uint64_t n = 1) { slots_[slotOfThread()].n.fetch_add(n, std::memory_order_relaxed); }
    uint64_t sum() const {
        uint64_t total = 0;
        for (const Slot& s : slots_) total += s.n.load(std::memory_order_relaxed);
        return total;
    }
    void clear() {
        for (Slot& s : slots_) s.n.store(0, std::memory_order_relaxed);
    }

private:
    static constexpr size_t kSlots = 64;
    struct alignas(64) Slot {
        std::atomic<uint64_t> n{0};
    };
    static size_t slotOfThread() {
        static std::atomic<size_t> next{0};
        thread_local size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
        return slot;
    }
    Slot slots_[kSlots];
};

// Shards of a table by address: 64, picked by a multiplicative hash of the
// address without its low bits.
constexpr size_t kAddressShards = 64;
inline size_t addressShard(uintptr_t a, int lowBits = 4) {
    return (size_t)((((uint64_t)a >> lowBits) * 0x9E3779B97F4A7C15ull) >> 58);
}
// The shard of memory by the heap it lies in: the allocator gives each
// thread a heap of its own (64 MiB regions, aligned to their size), so the
// blocks and IRPs of one thread gather in one shard and threads working side
// by side meet on no shard lock or cache line of another's.
inline size_t heapShard(uintptr_t a) { return addressShard(a, 26); }

// The OS thread under a thread of a run. OS threads are dear to make (and
// dearer under the sanitizers), and tools make runs by the thousand: an OS
// thread whose run thread has ended waits to carry the next one, of this run
// or of a later one. wait() returns once the OS thread has left everything of
// the job it was given (its function and what that captured are destroyed).
class OsThread {
public:
    static std::shared_ptr<OsThread> start(std::function<void()> fn);
    void wait();

    struct Carrier;

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool done_ = false;
    friend struct Carrier;
};

// Called at the start of each job an OS thread carries: what the host keeps
// per OS thread for the checks starts afresh, as on a new thread.
void threadStarted();
void threadChecksStarted();  // the checks' part of it (checks.cpp)

// One thread taking part in the run.
struct ThreadRec {
    std::string name;
    std::condition_variable cv;
    bool blocked = false;
    bool woken = false;
    bool idleWait = false;
    bool service = false;  // timer or worker thread: idle is not a hang
    // A service thread blocked in its own loop, waiting for work: only then may
    // new work wake it. Blocked otherwise, it waits inside a routine it runs.
    bool serviceIdle = false;
    bool finished = false;
    bool temporary = false;
    bool inReady = false;  // in State::ready, waiting for its turn
    NTSTATUS wakeStatus = STATUS_SUCCESS;
    int64_t deadline = kNoDeadline;
    uint64_t seq = 0;
    const char* waitKind = nullptr;
    const void* waitObject = nullptr;
    std::string waitDetail;
    PKEVENT waitEvent = nullptr;
    LIST_ENTRY waitLink{};  // in the event's WaitListHead
    std::vector<ThreadRec*> joiners;
    std::shared_ptr<OsThread> os;
    const char* internedName = nullptr;  // name, interned at its first use in a record
};

struct Timer {
    std::function<void()> fn;
};

struct WorkItemRec;

struct State {
    RunOptions options;
    std::chrono::steady_clock::time_point realStart;
    uint64_t runNumber = 0;  // 1 for the process's first run, then on
    // Dispatcher lock: threads, clock, events, timers, work queue. It and
    // what it guards start a cache line of their own, away from the fields
    // every kernel routine reads (the options, the clock's start, whether the
    // run is serial), so that threads taking it do not move those lines.
    alignas(64) std::mutex lock;
    std::vector<ThreadRec*> threads;
    int runnable = 0;
    std::set<std::tuple<int64_t, uint64_t, ThreadRec*>> timed;
    std::vector<ThreadRec*> idleWaiters;
    uint64_t seq = 0;
    int64_t virtualNow = 0;  // ticks
    bool hung = false;
    bool stopping = false;

    std::map<std::pair<int64_t, uint64_t>, Timer> timers;
    std::unordered_map<uint64_t, int64_t> timerDue;
    uint64_t timerSeq = 0;
    ThreadRec* timerThread = nullptr;

    std::deque<std::function<void()>> work;
    ThreadRec* workerThread = nullptr;

    ThreadRec* creator = nullptr;

    alignas(64) KSPIN_LOCK cancelLock = 0;

    // Deterministic replay (virtual clock): one thread of the run holds the
    // turn and runs; the others that could run wait in ready. Who runs next
    // when the turn is given up is drawn from a generator seeded per run.
    alignas(64) bool serial = false;
    ThreadRec* running = nullptr;
    std::vector<ThreadRec*> ready;  // its size also in g_readyCount
    uint64_t seed = 1;
    uint64_t rng = 0;
    uint64_t switches = 0;
    // At a scheduling point the running thread passes the turn once in this
    // many times (drawn per run from the seed: some runs switch often, some
    // let a thread run long before another gets in, which deep races need).
    uint64_t switchOdds = 2;

    // violations
    alignas(64) std::mutex violationLock;
    std::vector<Violation> violations;
};

extern State* g;

// Dispatcher objects and spin locks are known once initialised; memory
// that is allocated or freed forgets the objects it held.
enum class ObjectKind : uint8_t { Event, SpinLock };
void objectInitializedSlow(const void* object, ObjectKind kind);
inline void objectInitialized(const void* object, ObjectKind kind);  // below
// What a thread remembers of the objects it found known: each with the
// generation of its slot then (a slot moves on whenever an object of the
// slot is forgotten or changes kind). Found again while the slot has not
// moved, an object is known without a look at the table: the check of
// every event and spin lock of a request, inline.
struct SeenObject {
    uintptr_t address = 0;
    uint64_t generation = 0;
    ObjectKind kind = ObjectKind::Event;
};
// By a hash of the address (the objects of one request lie a few bytes
// apart); 256 entries, two places for each address: the entry of its hash
// and its neighbour, where the one it displaced goes, so that two objects of
// a request whose addresses share a hash do not push each other out at every
// packet.
constexpr size_t kSeenObjects = 256;
// The spin locks a thread holds, in the order taken (the first ones in an
// array that needs no construction; a thread holding more has the rest in a
// vector of checks.cpp).
constexpr size_t kHeldKeep = 32;

// A thread as the owner of the spin locks it holds: a lock's word holds the
// address of its owner's token, and the token the owner's name, so that a
// long spin can name the holder.
struct SpinOwner {
    std::atomic<const char*> name{nullptr};
};

// What the kernel keeps per thread and reads on every kernel call: this
// thread's record in the run (nullptr for a thread not of the run), its IRQL,
// its depth of NoPreemption scopes, the spin locks it holds, its spin lock
// owner's token and the objects it has seen known. Constant-initialised (no
// guard on each access), and one object, so that a routine that reads many
// of them computes its address once (in position-independent code each
// thread-local variable's address is computed again at each access).
struct KernelThread {
    ThreadRec* self = nullptr;
    KIRQL irql = PASSIVE_LEVEL;
    bool tokenRegistered = false;
    int noPreempt = 0;
    size_t heldCount = 0;
    SpinOwner token;
    uintptr_t held[kHeldKeep] = {};
    SeenObject seen[kSeenObjects] = {};
};
extern constinit thread_local KernelThread t_kernel;
// This thread's KernelThread, its address computed here once: the hot
// routines take it at their start and pass it to the checks they inline.
[[gnu::always_inline]] inline KernelThread& kernelThread() {
    KernelThread* k = &t_kernel;
    asm("" : "+r"(k));
    return *k;
}

[[noreturn]] void outsideRun();
inline State& st() {
    if (__builtin_expect(!g, 0)) outsideRun();
    return *g;
}
inline ThreadRec* self() { return t_kernel.self; }
std::string threadName();
// Texts kept for the life of the process, one copy per distinct text: the
// records made on every request (IRP histories, pool blocks, spin lock
// owners) point at them instead of copying a string each time.
const char* intern(const std::string& text);
// threadName(), interned; looked up once per thread record.
const char* threadNameInternedSlow();
inline const char* threadNameInterned(KernelThread& k) {
    ThreadRec* t = k.self;
    if (t && t->internedName) return t->internedName;
    return threadNameInternedSlow();
}
inline const char* threadNameInterned() { return threadNameInterned(t_kernel); }
inline KIRQL& irql() { return t_kernel.irql; }

// Reports a violation: aborts or records. Returns normally only when recorded.
void violation(const std::string& kind, const std::string& report);
bool fatal();

// Host wait on a KEVENT (may be nullptr for a pure delay) until deadline
// (ticks, kNoDeadline for none). Returns STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS hostWait(PKEVENT event, int64_t deadline, const char* kind, const void* object,
                  const char* detail = nullptr);
NTSTATUS hostWait(PKEVENT event, int64_t deadline, const char* kind, const void* object,
                  const std::string& detail);
int64_t nowReal();  // now() on the real clock
// The run's time in ticks: read by every history record, inline.
inline int64_t now() {
    State& s = st();
    if (s.options.clock == ClockMode::Virtual) return __atomic_load_n(&s.virtualNow, __ATOMIC_ACQUIRE);
    return nowReal();
}
// The time put on history records (IRP events, pool blocks). On the virtual
// clock it is now(). On the real clock it is the time this thread last read
// the clock with refreshEventTime(), which the kernel does where a step of a
// request starts (an IRP allocated, sent or completed; a wait returning), so
// that the several records of one step cost one clock read.
// Real clock only: the time this thread last read, and the run it read it
// in (a thread that outlives a run must not carry its times into the next).
// Steps follow each other a few hundred nanoseconds apart, and the clock
// costs more to read than the processor's cycle counter: a step that starts
// within kEventTimeCycles cycles of this thread's last read keeps that time
// (so it is at most that stale: about a microsecond). A counter that went
// back (another processor's) reads the clock.
extern constinit thread_local int64_t t_eventTime;
extern constinit thread_local uint64_t t_eventRun;
extern constinit thread_local uint64_t t_eventCycles;
constexpr uint64_t kEventTimeCycles = 2048;
inline void refreshEventTime() {
    State& s = st();
    if (s.options.clock != ClockMode::Real) return;
#if defined(__x86_64__)
    const uint64_t cycles = __builtin_ia32_rdtsc();
    if (cycles - t_eventCycles < kEventTimeCycles && t_eventRun == s.runNumber) return;
    t_eventCycles = cycles;
#endif
    t_eventTime = nowReal();
    t_eventRun = s.runNumber;
}
inline int64_t eventTime() {
    State& s = st();
    if (s.options.clock == ClockMode::Virtual) return __atomic_load_n(&s.virtualNow, __ATOMIC_ACQUIRE);
    if (__builtin_expect(t_eventRun != s.runNumber, 0)) refreshEventTime();
    return t_eventTime;
}
// A place in a kernel routine where, in a serial run, the turn may pass to
// another ready thread (chosen by the run's generator). No-op otherwise.
// The number of ready threads of the run (ready.size(), for a look without
// the lock): in the process's own storage, not the run's, so that the look
// at every preemption point is one load, safe for any thread (a thread that
// is not of the run must not look at the run: the event it just set may have
// ended it, its owner deleting it meanwhile). Threads are ready only in a
// serial run, and the count is 0 outside one. With nobody else ready there
// is no turn to pass and no lock to take; the ready list changes under the
// lock, mostly by the running thread itself, so this look sees what a look
// under the lock would. The rest (whether this thread is of the run, in a
// NoPreemption scope, the run serial) is looked at when someone is ready.
extern constinit std::atomic<size_t> g_readyCount;
void preemptionPointSerial();
inline void preemptionPoint() {
    if (__builtin_expect(g_readyCount.load(std::memory_order_relaxed) == 0, 1)) return;
    preemptionPointSerial();
}
void queueWork(std::function<void()> fn);
void raiseTo(KIRQL level, KIRQL* old);
bool spinLockHeldByMe(PKSPIN_LOCK lock);
// The name of the thread that holds lock, for reports.
std::string spinLockOwner(PKSPIN_LOCK lock);

// Pool
void* poolAlloc(POOL_TYPE type, SIZE_T bytes, ULONG tag, bool counted);
void poolFree(void* p, bool checkTag, ULONG tag);
// number: the allocation's number in the run.
bool allocationShouldFail(ULONG tag, bool irp, uint64_t* number = nullptr);
// A number from the same sequence for an allocation that is not counted (the
// I/O manager's own IRPs): it orders the allocation among the counted ones
// and leaves allocationCount() and the armed faults as they are.
uint64_t uncountedAllocationNumber();
// A mark between the numbers given so far (counted or not) and those to come:
// every number taken after it by a thread that has seen it taken (the thread
// itself, or one it has handed work or a signal to since) is above it.
uint64_t allocationNumberNow();
bool serviceShouldFail(Service s, NTSTATUS* status);
void resetPool();
void resetServiceFaults();

// IRPs
PIRP allocIrp(CHAR stackSize, bool counted, const char* by);
// IoCallDriver as the power manager or a driver calls it. forOpenHandle: the
// I/O manager's own call for a request on an open handle, which may reach a
// device deleted since the request was built (the handle keeps its memory).
NTSTATUS callDriver(PDEVICE_OBJECT device, PIRP irp, bool viaPoCallDriver, bool forOpenHandle = false);
// The device object exists and its memory is valid: live, or deleted while a
// handle still refers to it.
bool deviceHeld(PDEVICE_OBJECT device);
// What runs when the IRP's completion reaches the top; keep (if any) stays
// alive until it has run, or until the IRP is freed without reaching it.
void setOnTop(PIRP irp, std::function<void(PIRP)> onTop, std::shared_ptr<void> keep = nullptr);
void freeIrpInternal(PIRP irp);
void resetIrps();
std::string irpReportLocked();

// Objects
void resetObjects();
// Whether device is a live device object, and its name, interned ("" when
// unnamed); takes no lock that the objects' other routines hold long.
bool deviceLookup(PDEVICE_OBJECT device, const char** name);
std::string devicesReport();
// Moves on whenever a device stack changes: a top of stack found while it
// read g still holds while it reads g.
uint64_t stacksGeneration();
void endObjects();

// Registry / event log
void resetRegistry();
std::string registryReport();
void resetEventLog();

// Kernel-routine checks (checks.cpp).
// The routines the driver calls, each with the highest IRQL its caller may run at.
enum class Routine : uint8_t {
    IoCreateDevice, IoDeleteDevice, IoAttachDeviceToDeviceStack, IoDetachDevice,
    IoCreateSymbolicLink, IoDeleteSymbolicLink, IoRegisterDeviceInterface, IoSetDeviceInterfaceState,
    IoIsWdmVersionAvailable, RtlFreeUnicodeString,
    IoAllocateIrp, IoFreeIrp, IoReuseIrp, IoBuildDeviceIoControlRequest, IoCallDriver, IoCompleteRequest,
    IoCancelIrp, IoAcquireCancelSpinLock, IoReleaseCancelSpinLock, IoSetCancelRoutine,
    IoAllocateWorkItem, IoFreeWorkItem, IoQueueWorkItem, IoAllocateErrorLogEntry, IoWriteErrorLogEntry,
    PoRequestPowerIrp, PoCallDriver, PoStartNextPowerIrp, PoSetPowerState,
    ZwCreateKey, ZwOpenKey, ZwQueryValueKey, ZwClose,
    ExAllocatePoolWithTag, ExFreePool,
    KeInitializeEvent, KeSetEvent, KeClearEvent, KeResetEvent, KeReadStateEvent, KeWaitForSingleObject,
    KeDelayExecutionThread, KeInitializeSpinLock, KfAcquireSpinLock, KfReleaseSpinLock,
    USBD_ParseConfigurationDescriptorEx, USBD_CreateConfigurationRequestEx,
    Count
};
const char* routineName(Routine r);
struct IrqlTable {
    KIRQL highest[(size_t)Routine::Count];
};
// Each routine's highest IRQL, by its index.
extern const IrqlTable kIrqlHighest;
inline KIRQL highestIrql(Routine r) { return kIrqlHighest.highest[(size_t)r]; }
// Reports a call above the routine's highest IRQL (false).
bool irqlRefused(Routine r);
// Reports a call above the routine's highest IRQL; false when it was one.
inline bool irqlAllowed(KernelThread& k, Routine r) {
    if (__builtin_expect(k.irql <= kIrqlHighest.highest[(size_t)r], 1)) return true;
    return irqlRefused(r);
}
inline bool irqlAllowed(Routine r) { return irqlAllowed(t_kernel, r); }

inline size_t seenIndex(uintptr_t a) { return (size_t)(((uint64_t)(a >> 3) * 0x9E3779B97F4A7C15ull) >> 56); }
// Whether this thread has seen object known as kind in generation.
inline bool seenKnown(KernelThread& k, uintptr_t a, ObjectKind kind, uint64_t generation) {
    const size_t i = seenIndex(a);
    const SeenObject& first = k.seen[i];
    if (first.address == a && first.kind == kind && first.generation == generation) return true;
    const SeenObject& second = k.seen[i ^ 1];
    return second.address == a && second.kind == kind && second.generation == generation;
}
inline void seenRemember(uintptr_t a, uint64_t generation, ObjectKind kind) {
    const size_t i = seenIndex(a);
    SeenObject& first = t_kernel.seen[i];
    if (first.address != a && first.address != 0) t_kernel.seen[i ^ 1] = first;
    first = SeenObject{a, generation, kind};
}
// The slots' generations, one cache line each (a slot moved by one thread is
// not read by the others for their own objects).
struct alignas(64) GenerationSlot {
    std::atomic<uint64_t> generation{0};
};
constexpr size_t kGenerationSlots = 1024;
inline std::atomic<uint64_t>& generationOf(GenerationSlot* slots, uintptr_t a) {
    return slots[((uint64_t)(a >> 3) * 0x9E3779B97F4A7C15ull) >> 54].generation;
}
// The objects table's slots, set once the table is made (by the first
// thread to use it; any thread that has seen an object known has used it).
extern GenerationSlot* g_objectSlots;
// An event this thread already knows as one, its slot unmoved, is in the
// table as an event: initialising it again changes nothing there (an event
// on the stack of a routine called per packet, say), and is seen inline. A
// spin lock initialised again forgets its place in the lock order.
inline void objectInitialized(const void* object, ObjectKind kind) {
    if (kind == ObjectKind::Event) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(object);
        GenerationSlot* slots = g_objectSlots;
        if (slots && seenKnown(t_kernel, a, kind, generationOf(slots, a).load(std::memory_order_acquire))) return;
    }
    objectInitializedSlow(object, kind);
}
// Reports use of an object that was never initialised; false then.
bool objectKnownSlow(const void* object, ObjectKind kind, const char* routine);
inline bool objectKnown(KernelThread& k, const void* object, ObjectKind kind, const char* routine) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(object);
    GenerationSlot* slots = g_objectSlots;
    if (slots && seenKnown(k, a, kind, generationOf(slots, a).load(std::memory_order_acquire))) return true;
    return objectKnownSlow(object, kind, routine);
}
inline bool objectKnown(const void* object, ObjectKind kind, const char* routine) {
    return objectKnown(t_kernel, object, kind, routine);
}
// Memory allocated or freed: the known objects it held are forgotten. The
// look at the counts of known objects by stretch is inline (most memory
// renewed holds none); the table's part is not.
constexpr size_t kObjectLineShift = 8;   // stretches of 256 bytes
constexpr size_t kObjectLineBits = 16384;
inline size_t objectLineBit(uintptr_t line) { return (size_t)(((uint64_t)line * 0x9E3779B97F4A7C15ull) >> 50); }
// The stretches' counts, set once the objects table is made.
extern std::atomic<const std::atomic<uint32_t>*> g_objectLines;
void memoryRenewedSlow(const void* p, size_t bytes);
inline void memoryRenewed(const void* p, size_t bytes) {
    if (!p) return;
    const std::atomic<uint32_t>* lines = g_objectLines.load(std::memory_order_acquire);
    if (!lines) return;  // no object initialised yet: nothing to forget
    const uintptr_t lo = reinterpret_cast<uintptr_t>(p), hi = lo + (bytes ? bytes : 1);
    const uintptr_t first = lo >> kObjectLineShift, last = (hi - 1) >> kObjectLineShift;
    if (last - first < 2) {
        if (lines[objectLineBit(first)].load(std::memory_order_acquire) == 0 &&
            lines[objectLineBit(last)].load(std::memory_order_acquire) == 0)
            return;
    }
    memoryRenewedSlow(p, bytes);
}
bool onThisStack(const void* p);
// The arguments of a kernel wait as its thread's wait shows them; reports
// the ones the platform does not allow.
// Interned: one text per combination of arguments.
const char* waitArguments(const void* object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable);

// Spin lock order and long spins (the locks held: KernelThread::held).
void spinLockTakenSlow(PKSPIN_LOCK lock);
void spinLockReleasedSlow(PKSPIN_LOCK lock);
inline void spinLockTaken(KernelThread& k, PKSPIN_LOCK lock) {
    if (k.heldCount == 0) {
        // The first lock a thread holds makes no pair to order.
        k.held[0] = reinterpret_cast<uintptr_t>(lock);
        k.heldCount = 1;
        return;
    }
    spinLockTakenSlow(lock);
}
inline void spinLockReleased(KernelThread& k, PKSPIN_LOCK lock) {
    // Mostly the lock taken last goes first.
    const size_t held = k.heldCount;
    if (held && held <= kHeldKeep && k.held[held - 1] == reinterpret_cast<uintptr_t>(lock)) {
        k.heldCount = held - 1;
        return;
    }
    spinLockReleasedSlow(lock);
}
inline void spinLockTaken(PKSPIN_LOCK lock) { spinLockTaken(t_kernel, lock); }
inline void spinLockReleased(PKSPIN_LOCK lock) { spinLockReleased(t_kernel, lock); }
// Called now and then while spinning: reports a hang once the spin has lasted
// longer than the run's limit. *since is 0 at the first call.
void spinning(PKSPIN_LOCK lock, int64_t* since, bool* reported);

// Real-clock hang watch (requests open too long, a run that only waits).
void startWatchdog();
// Any IRP sent: a run whose threads all wait is not idle while requests
// still come in (from threads outside the run, say).
void noteActivity();
void stopWatchdog();
void resetChecks();

// Requests the host sends, watched while they are open (io.cpp).
// A request's record while it is open, kept by what lives until the
// request's completion has run (the request's state, the sender's wait): on
// the real clock open() links it in the sending thread's shard of the open
// requests, and close() (from any thread) or its destruction unlinks it.
struct OpenShard;
struct OpenRequest {
    OpenRequest() = default;
    OpenRequest(const OpenRequest&) = delete;
    OpenRequest& operator=(const OpenRequest&) = delete;
    ~OpenRequest() { close(); }
    // Inline: on the virtual clock, whose hang report is not the watchdog's,
    // a request is not kept (nor looked at when it closes).
    void open(PIRP sent, const std::string& text) {
        if (st().options.clock == ClockMode::Real) openText(sent, text);
    }
    // A device-control request: its text is made only for a report.
    void openControl(PIRP sent, ULONG controlCode, const char* toDevice) {
        if (st().options.clock == ClockMode::Real) openCode(sent, controlCode, toDevice);
    }
    void close() {
        if (shard) unlink();
    }

    // Read by the watchdog under the shard's lock.
    OpenRequest* prev = nullptr;
    OpenRequest* next = nullptr;
    OpenShard* shard = nullptr;  // while linked
    PIRP irp = nullptr;
    std::string what;  // "" for a device-control request: made from the two below when reported
    int64_t since = 0;
    bool reported = false;
    ULONG code = 0;
    const char* device = "";  // interned

private:
    void openText(PIRP sent, const std::string& text);
    void openCode(PIRP sent, ULONG controlCode, const char* toDevice);
    void openLinked(PIRP sent);
    void unlink();
};
std::string overdueRequests(int64_t nowTicks, int64_t limitTicks, bool* allParked);
bool irpParked(PIRP irp);

// Pool allocated since the given allocation number, by tag ("" when none).
std::string poolSinceReport(uint64_t serial);
std::string irpsSinceReport(uint64_t serial);
uint64_t irpSerialNow();
std::string kernelWaitsReport();
std::string hex(uint64_t v, int width = 8);
std::string statusName(NTSTATUS s);
std::string fromWide(const WCHAR* p, size_t n);

}  // namespace vx::host::detail
