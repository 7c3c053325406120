// The smart card library routines for unit tests of the device lifecycle:
// it keeps tracking requests as the library does and completes every other
// request at once, recording what it was handed.
#include "driver/platform/smartcard.h"
#include "tests/device/fake_stack.h"

namespace vx::test {

// One instance serves the whole process, so hooks and counts carry over from one test to the next
// until reset() runs.
FakeLibrary& FakeLibrary::get() {
    static FakeLibrary library;
    return library;
}

// The code list and the hooks change under mu because SmartcardDeviceControl reads them under it.
void FakeLibrary::reset() {
    initializeStatus = STATUS_SUCCESS;
    initializeCalls = 0;
    exitCalls = 0;
    createLinkCalls = 0;
    std::lock_guard<std::mutex> l(mu);
    controlCodes.clear();
    onRequest = nullptr;
    onTracking = nullptr;
}

}  // namespace vx::test

using vx::test::FakeLibrary;

namespace {
constexpr ULONG kFakeLibraryTag = 0x4C626946u;  // "FibL"
}

// Any status other than STATUS_SUCCESS in initializeStatus is returned before the allocation, so
// OsData stays as it was; a failed allocation leaves it untouched too.
NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION extension) {
    FakeLibrary& lib = FakeLibrary::get();
    ++lib.initializeCalls;
    if (!NT_SUCCESS(lib.initializeStatus) || lib.initializeStatus != STATUS_SUCCESS) return lib.initializeStatus;
    auto* os = static_cast<PSMARTCARD_OS_DATA>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SMARTCARD_OS_DATA), kFakeLibraryTag));
    if (os == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(os, sizeof(*os));
    KeInitializeSpinLock(&os->SpinLock);
    extension->OsData = os;
    return STATUS_SUCCESS;
}

// The call is counted even without OsData, and clearing the pointer makes a second call free
// nothing.
void SmartcardExit(PSMARTCARD_EXTENSION extension) {
    ++FakeLibrary::get().exitCalls;
    if (extension->OsData) ExFreePoolWithTag(extension->OsData, kFakeLibraryTag);
    extension->OsData = nullptr;
}

NTSTATUS SmartcardCreateLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName) {
    (void)linkName;
    (void)deviceName;
    ++FakeLibrary::get().createLinkCalls;
    return STATUS_SUCCESS;
}

NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION extension, PIRP irp) {
    FakeLibrary& lib = FakeLibrary::get();
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    // The hooks are copied under mu and run after it is released, so a hook that blocks does not
    // stop other requests from being recorded.
    std::function<void(ULONG)> hook, trackingHook;
    {
        std::lock_guard<std::mutex> l(lib.mu);
        lib.controlCodes.push_back(code);
        hook = lib.onRequest;
        trackingHook = lib.onTracking;
    }
    if (code == IOCTL_SMARTCARD_IS_PRESENT || code == IOCTL_SMARTCARD_IS_ABSENT) {
        if (trackingHook) trackingHook(code);
        PSMARTCARD_OS_DATA os = extension->OsData;
        KIRQL cancelIrql;
        // The cancel spin lock is taken before OsData->SpinLock and released after it; both guard
        // NotificationIrp. There is one slot, so a second tracking request while the first waits
        // is completed with STATUS_DEVICE_BUSY.
        IoAcquireCancelSpinLock(&cancelIrql);
        KIRQL irql = KfAcquireSpinLock(&os->SpinLock);
        bool busy = os->NotificationIrp != nullptr;
        if (!busy) {
            // Marked pending before it is stored, since whoever finds it in NotificationIrp may
            // complete it as soon as the locks are released.
            IoMarkIrpPending(irp);
            os->NotificationIrp = irp;
        }
        KfReleaseSpinLock(&os->SpinLock, irql);
        IoReleaseCancelSpinLock(cancelIrql);
        if (busy) {
            irp->IoStatus.Status = STATUS_DEVICE_BUSY;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_DEVICE_BUSY;
        }
        // Called with both locks released, so the driver's callback can take them itself. The
        // request is not touched after this point.
        extension->ReaderFunction[RDF_CARD_TRACKING](extension);
        return STATUS_PENDING;
    }
    if (hook) hook(code);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION) { return STATUS_NOT_SUPPORTED; }
NTSTATUS SmartcardT0Request(PSMARTCARD_EXTENSION) { return STATUS_NOT_SUPPORTED; }
NTSTATUS SmartcardT0Reply(PSMARTCARD_EXTENSION) { return STATUS_NOT_SUPPORTED; }
NTSTATUS SmartcardT1Request(PSMARTCARD_EXTENSION) { return STATUS_NOT_SUPPORTED; }
NTSTATUS SmartcardT1Reply(PSMARTCARD_EXTENSION) { return STATUS_NOT_SUPPORTED; }
