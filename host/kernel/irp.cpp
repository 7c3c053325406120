// IRPs: allocation with real stack locations, sending, the completion walk,
// cancellation, and the history that violation reports show.
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/kernel/internal.h"

namespace vx::host::detail {
namespace {

enum class Ev : uint8_t { Allocated, Sent, Completed, RoutineStopped, ReachedTop, CancelRequested, Reused, Freed };

struct IrpEvent {
    Ev kind;
    UCHAR major = 0;
    UCHAR minor = 0;
    CHAR location = 0;
    ULONG code = 0;
    NTSTATUS status = 0;
    int64_t at = 0;
    std::string device;
    std::string thread;
};

struct IrpRec {
    uint64_t serial = 0;
    const char* by = "";
    std::vector<IrpEvent> history;
    size_t dropped = 0;
    std::vector<CHAR> frames;  // locations owned by the drivers it was sent to
    std::function<void(PIRP)> onTop;
};

struct Irps {
    std::mutex lock;
    std::unordered_map<PIRP, IrpRec*> live;
    uint64_t serial = 0;
};

Irps& irps() {
    static Irps* i = new Irps;
    return *i;
}

constexpr size_t kHistoryKeep = 48;

void record(IrpRec* r, IrpEvent e) {
    e.at = now();
    if (e.thread.empty()) e.thread = threadName();
    if (r->history.size() >= kHistoryKeep) {
        // Keep the allocation and the most recent events.
        r->history.erase(r->history.begin() + 1);
        ++r->dropped;
    }
    r->history.push_back(std::move(e));
}

const char* evName(Ev k) {
    switch (k) {
    case Ev::Allocated: return "allocated";
    case Ev::Sent: return "sent";
    case Ev::Completed: return "completed";
    case Ev::RoutineStopped: return "completion routine returned STATUS_MORE_PROCESSING_REQUIRED";
    case Ev::ReachedTop: return "completion reached the top";
    case Ev::CancelRequested: return "IoCancelIrp";
    case Ev::Reused: return "reused";
    case Ev::Freed: return "freed";
    }
    return "?";
}

std::string historyOf(PIRP irp, IrpRec* r) {
    std::ostringstream s;
    s << "IRP " << (void*)irp << " #" << r->serial << " (" << (int)irp->StackCount << " stack locations, by "
      << r->by << "):\n";
    for (size_t i = 0; i < r->history.size(); ++i) {
        const IrpEvent& e = r->history[i];
        if (i == 1 && r->dropped) s << "    ... " << r->dropped << " earlier events dropped\n";
        s << "    t=" << e.at / 10 << " us " << evName(e.kind);
        switch (e.kind) {
        case Ev::Sent:
            s << " to " << (e.device.empty() ? "(unnamed device)" : e.device) << " major " << hex(e.major, 2)
              << " minor " << hex(e.minor, 2);
            if (e.code) s << " code " << hex(e.code);
            s << " at location " << (int)e.location;
            break;
        case Ev::Completed:
            s << " with " << statusName(e.status) << " at location " << (int)e.location;
            break;
        case Ev::RoutineStopped:
            s << " at location " << (int)e.location;
            break;
        case Ev::ReachedTop:
            s << " with " << statusName(e.status);
            break;
        default:
            break;
        }
        s << " [" << e.thread << "]\n";
    }
    return s.str();
}

IrpRec* find(PIRP irp) {
    auto& t = irps();
    auto it = t.live.find(irp);
    return it == t.live.end() ? nullptr : it->second;
}

void initIrp(PIRP irp, CHAR stackSize) {
    irp->Type = 6;
    irp->StackCount = stackSize;
    irp->CurrentLocation = (CHAR)(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

}  // namespace

PIRP allocIrp(CHAR stackSize, bool counted, const char* by) {
    st();
    if (stackSize < 0) {
        violation("IRP misuse", std::string(by) + " with a negative stack size");
        return nullptr;
    }
    if (irql() > DISPATCH_LEVEL) {
        violation("IRQL misuse", std::string(by) + " above DISPATCH_LEVEL");
        return nullptr;
    }
    if (counted && allocationShouldFail(0, true)) return nullptr;
    size_t size = sizeof(IRP) + (size_t)stackSize * sizeof(IO_STACK_LOCATION);
    PIRP irp = static_cast<PIRP>(std::calloc(1, size));
    if (!irp) return nullptr;
    irp->Size = (USHORT)size;
    initIrp(irp, stackSize);
    IrpRec* r = new IrpRec;
    r->by = by;
    auto& t = irps();
    std::lock_guard<std::mutex> l(t.lock);
    r->serial = ++t.serial;
    irp->HostContext = r;
    record(r, IrpEvent{Ev::Allocated});
    t.live[irp] = r;
    return irp;
}

void setOnTop(PIRP irp, std::function<void(PIRP)> onTop) {
    auto& t = irps();
    std::lock_guard<std::mutex> l(t.lock);
    IrpRec* r = find(irp);
    if (r) r->onTop = std::move(onTop);
}

void freeIrpInternal(PIRP irp) {
    auto& t = irps();
    IrpRec* r;
    {
        std::lock_guard<std::mutex> l(t.lock);
        r = find(irp);
        if (!r) return;
        t.live.erase(irp);
    }
    delete r;
    std::memset(irp, 0xDD, irp->Size);
    std::free(irp);
}

void resetIrps() {
    auto& t = irps();
    std::lock_guard<std::mutex> l(t.lock);
    for (auto& e : t.live) {
        delete e.second;
        std::free(e.first);
    }
    t.live.clear();
    t.serial = 0;
}

std::string irpReportLocked() {
    auto& t = irps();
    std::lock_guard<std::mutex> l(t.lock);
    if (t.live.empty()) return "";
    std::vector<std::pair<uint64_t, PIRP>> v;
    for (auto& e : t.live) v.push_back({e.second->serial, e.first});
    std::sort(v.begin(), v.end());
    std::ostringstream s;
    s << v.size() << " IRP(s) outstanding:\n";
    for (auto& e : v) s << historyOf(e.second, t.live[e.second]);
    return s.str();
}

}  // namespace vx::host::detail

namespace vx::host {
using namespace detail;
size_t outstandingIrps() {
    auto& t = irps();
    std::lock_guard<std::mutex> l(t.lock);
    return t.live.size();
}
std::string irpReport() { return irpReportLocked(); }
std::string irpHistory(PIRP irp) {
    auto& t = irps();
    std::lock_guard<std::mutex> l(t.lock);
    IrpRec* r = find(irp);
    return r ? historyOf(irp, r) : "";
}
}  // namespace vx::host

// ------------------------------------------------------------------ kernel routines
using namespace vx::host::detail;

PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN) { return allocIrp(stackSize, true, "IoAllocateIrp"); }

void IoFreeIrp(PIRP irp) {
    st();
    auto& t = irps();
    {
        std::lock_guard<std::mutex> l(t.lock);
        IrpRec* r = irp ? find(irp) : nullptr;
        if (!r) {
            std::ostringstream s;
            s << "IoFreeIrp of " << (void*)irp << ", which is not a live IRP (freed twice or never allocated), in "
              << threadName();
            violation("IRP misuse", s.str());
            return;
        }
        if (!r->frames.empty()) {
            violation("IRP freed while owned below",
                      "IoFreeIrp in " + threadName() + " of an IRP that a lower driver still owns (not completed back):\n" +
                          historyOf(irp, r));
            return;
        }
        if (__atomic_load_n((void**)&irp->CancelRoutine, __ATOMIC_ACQUIRE)) {
            violation("IRP freed with a cancel routine",
                      "IoFreeIrp of an IRP whose cancel routine is still set:\n" + historyOf(irp, r));
            return;
        }
    }
    freeIrpInternal(irp);
}

void IoReuseIrp(PIRP irp, NTSTATUS status) {
    st();
    auto& t = irps();
    std::lock_guard<std::mutex> l(t.lock);
    IrpRec* r = find(irp);
    if (!r) {
        violation("IRP misuse", "IoReuseIrp of an IRP that is not live");
        return;
    }
    if (!r->frames.empty()) {
        violation("IRP reused while owned below", "IoReuseIrp of an IRP a lower driver still owns:\n" + historyOf(irp, r));
        return;
    }
    CHAR n = irp->StackCount;
    USHORT size = irp->Size;
    void* ctx = irp->HostContext;
    std::memset(irp, 0, size);
    irp->Size = size;
    irp->HostContext = ctx;
    initIrp(irp, n);
    irp->IoStatus.Status = status;
    record(r, IrpEvent{Ev::Reused});
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    st();
    if (irql() > DISPATCH_LEVEL) violation("IRQL misuse", "IoCallDriver above DISPATCH_LEVEL");
    if (!device || !vx::host::deviceAlive(device)) {
        std::ostringstream s;
        s << "IoCallDriver to " << (void*)device << ", which is not a live device object, in " << threadName();
        violation("IRP sent to a dead device", s.str());
        return STATUS_INVALID_PARAMETER;
    }
    auto& t = irps();
    UCHAR major;
    {
        std::lock_guard<std::mutex> l(t.lock);
        IrpRec* r = irp ? find(irp) : nullptr;
        if (!r) {
            std::ostringstream s;
            s << "IoCallDriver with " << (void*)irp << ", which is not a live IRP, in " << threadName();
            violation("IRP misuse", s.str());
            return STATUS_INVALID_PARAMETER;
        }
        if (irp->CurrentLocation <= 1) {
            violation("no more IRP stack locations",
                      "IoCallDriver to " + vx::host::deviceName(device) + " with no stack location left:\n" +
                          historyOf(irp, r));
            return STATUS_INVALID_PARAMETER;
        }
        irp->CurrentLocation--;
        irp->Tail.Overlay.CurrentStackLocation--;
        PIO_STACK_LOCATION sl = irp->Tail.Overlay.CurrentStackLocation;
        sl->DeviceObject = device;
        r->frames.push_back(irp->CurrentLocation);
        major = sl->MajorFunction;
        IrpEvent e{Ev::Sent, sl->MajorFunction, sl->MinorFunction, irp->CurrentLocation};
        if (major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_INTERNAL_DEVICE_CONTROL)
            e.code = sl->Parameters.DeviceIoControl.IoControlCode;
        e.device = vx::host::deviceName(device);
        record(r, std::move(e));
    }
    if (major > IRP_MJ_MAXIMUM_FUNCTION) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PDRIVER_DISPATCH d = device->DriverObject ? device->DriverObject->MajorFunction[major] : nullptr;
    if (!d) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return d(device, irp);
}

void IofCompleteRequest(PIRP irp, CHAR) {
    st();
    if (irql() > DISPATCH_LEVEL) violation("IRQL misuse", "IoCompleteRequest above DISPATCH_LEVEL");
    auto& t = irps();
    {
        std::lock_guard<std::mutex> l(t.lock);
        IrpRec* r = irp ? find(irp) : nullptr;
        if (!r) {
            std::ostringstream s;
            s << "IoCompleteRequest of " << (void*)irp << ", which is not a live IRP, in " << threadName();
            violation("IRP misuse", s.str());
            return;
        }
        if (r->frames.empty()) {
            violation("double completion", "IoCompleteRequest in " + threadName() +
                                                " of an IRP that no driver below owns (completed twice?):\n" +
                                                historyOf(irp, r));
            return;
        }
        if (irp->IoStatus.Status == STATUS_PENDING) {
            violation("IRP completed with STATUS_PENDING",
                      "IoCompleteRequest with STATUS_PENDING in " + threadName() + ":\n" + historyOf(irp, r));
            return;
        }
        if (__atomic_load_n((void**)&irp->CancelRoutine, __ATOMIC_ACQUIRE)) {
            violation("IRP completed with a cancel routine",
                      "IoCompleteRequest in " + threadName() + " while the IRP's cancel routine is still set:\n" +
                          historyOf(irp, r));
            return;
        }
        IrpEvent e{Ev::Completed};
        e.status = irp->IoStatus.Status;
        e.location = irp->CurrentLocation;
        record(r, std::move(e));
    }
    KIRQL old;
    raiseTo(DISPATCH_LEVEL, &old);
    for (;;) {
        if (irp->CurrentLocation > irp->StackCount) break;
        PIO_STACK_LOCATION sl = irp->Tail.Overlay.CurrentStackLocation;
        irp->PendingReturned = (sl->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        {
            std::lock_guard<std::mutex> l(t.lock);
            irp->CurrentLocation++;
            irp->Tail.Overlay.CurrentStackLocation++;
            IrpRec* r = find(irp);
            while (r && !r->frames.empty() && r->frames.back() < irp->CurrentLocation) r->frames.pop_back();
        }
        PIO_COMPLETION_ROUTINE routine = sl->CompletionRoutine;
        NTSTATUS status = irp->IoStatus.Status;
        bool call = routine && ((NT_SUCCESS(status) && (sl->Control & SL_INVOKE_ON_SUCCESS)) ||
                                (!NT_SUCCESS(status) && (sl->Control & SL_INVOKE_ON_ERROR)) ||
                                (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && (sl->Control & SL_INVOKE_ON_CANCEL)));
        PVOID context = sl->Context;
        sl->CompletionRoutine = nullptr;
        sl->Control = 0;
        if (call) {
            PDEVICE_OBJECT dev =
                irp->CurrentLocation <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
            CHAR location = irp->CurrentLocation;
            NTSTATUS r = routine(dev, irp, context);
            if (irql() != DISPATCH_LEVEL) {
                violation("IRQL not restored", "a completion routine returned at IRQL " + std::to_string(irql()));
                irql() = DISPATCH_LEVEL;
            }
            if (r == STATUS_MORE_PROCESSING_REQUIRED) {
                // The IRP may already be freed or resent.
                std::lock_guard<std::mutex> l(t.lock);
                IrpRec* rec = find(irp);
                if (rec) {
                    IrpEvent e{Ev::RoutineStopped};
                    e.location = location;
                    record(rec, std::move(e));
                }
                irql() = old;
                return;
            }
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            IoMarkIrpPending(irp);
        }
    }
    std::function<void(PIRP)> onTop;
    {
        std::lock_guard<std::mutex> l(t.lock);
        IrpRec* r = find(irp);
        if (r) {
            IrpEvent e{Ev::ReachedTop};
            e.status = irp->IoStatus.Status;
            record(r, std::move(e));
            onTop = std::move(r->onTop);
            r->onTop = nullptr;
        }
    }
    if (onTop) onTop(irp);
    irql() = old;
}

void IoAcquireCancelSpinLock(PKIRQL oldIrql) { *oldIrql = KfAcquireSpinLock(&st().cancelLock); }
void IoReleaseCancelSpinLock(KIRQL oldIrql) { KfReleaseSpinLock(&st().cancelLock, oldIrql); }

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
    return (PDRIVER_CANCEL)__atomic_exchange_n((void**)&irp->CancelRoutine, (void*)routine, __ATOMIC_SEQ_CST);
}

BOOLEAN IoCancelIrp(PIRP irp) {
    st();
    if (irql() > DISPATCH_LEVEL) violation("IRQL misuse", "IoCancelIrp above DISPATCH_LEVEL");
    auto& t = irps();
    {
        std::lock_guard<std::mutex> l(t.lock);
        IrpRec* r = irp ? find(irp) : nullptr;
        if (!r) {
            std::ostringstream s;
            s << "IoCancelIrp of " << (void*)irp << ", which is not a live IRP, in " << threadName();
            violation("IRP misuse", s.str());
            return FALSE;
        }
        record(r, IrpEvent{Ev::CancelRequested});
    }
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    __atomic_store_n(&irp->Cancel, (BOOLEAN)TRUE, __ATOMIC_SEQ_CST);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(old);
        return FALSE;
    }
    irp->CancelIrql = old;
    PDEVICE_OBJECT dev =
        irp->CurrentLocation <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
    routine(dev, irp);
    if (spinLockHeldByMe(&st().cancelLock)) {
        // The routine must release the cancel spin lock (to CancelIrql).
        violation("cancel spin lock not released",
                  "a cancel routine returned without releasing the cancel spin lock in " + threadName());
        IoReleaseCancelSpinLock(old);
    }
    return TRUE;
}

PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG inputLength, PVOID output,
                                   ULONG outputLength, BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb) {
    st();
    if (irql() > PASSIVE_LEVEL) {
        violation("IRQL misuse", "IoBuildDeviceIoControlRequest above PASSIVE_LEVEL in " + threadName());
        return nullptr;
    }
    if (!device || !vx::host::deviceAlive(device)) {
        violation("IRP misuse", "IoBuildDeviceIoControlRequest for a device object that is not live");
        return nullptr;
    }
    PIRP irp = allocIrp(device->StackSize, true, "IoBuildDeviceIoControlRequest");
    if (!irp) return nullptr;
    ULONG method = code & 3;
    void* system = nullptr;
    ULONG length = inputLength > outputLength ? inputLength : outputLength;
    if (method != 3 && length) {
        system = std::calloc(1, length);
        if (!system) {
            freeIrpInternal(irp);
            return nullptr;
        }
        if (input && inputLength) std::memcpy(system, input, inputLength);
        irp->AssociatedIrp.SystemBuffer = system;
    } else if (method == 3) {
        irp->UserBuffer = output;
    }
    irp->UserIosb = iosb;
    irp->UserEvent = event;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    sl->Parameters.DeviceIoControl.IoControlCode = code;
    sl->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    sl->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    if (method == 3) sl->Parameters.DeviceIoControl.Type3InputBuffer = input;
    setOnTop(irp, [system, output, outputLength, method](PIRP done) {
        if (method != 3 && system) {
            if (NT_SUCCESS(done->IoStatus.Status) && output) {
                ULONG_PTR n = done->IoStatus.Information;
                if (n > outputLength) n = outputLength;
                std::memcpy(output, system, n);
            }
            std::free(system);
        }
        if (done->UserIosb) *done->UserIosb = done->IoStatus;
        PKEVENT e = done->UserEvent;
        freeIrpInternal(done);
        if (e) KeSetEvent(e, IO_NO_INCREMENT, FALSE);
    });
    return irp;
}
