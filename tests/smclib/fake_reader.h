// A reader driver for the library's tests: one device whose device-control
// requests go to SmartcardDeviceControl, and reader functions that do what
// the test asks and record how the library called them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "driver/platform/smartcard.h"
#include "host/kernel/host.h"
#include "tests/smclib/library_fixture.h"

namespace smclib_test {

// Puts a minimal driver around the library: a host device whose extension is the library's record,
// with control requests passed to SmartcardDeviceControl. When the library calls a reader slot, a
// trampoline for that slot logs the request's codes and buffer lengths, then runs the function the
// test installed. Tracking helpers share the library's stored notification request and take the
// cancel lock before the record's own lock. The fixture starts the host run before the reader and
// tears them down in reverse.
struct ReaderCall {
    ULONG slot;
    ULONG major;
    ULONG minor;
    // Records whether the buffer pointer was set at the moment of the call; the bytes themselves
    // are not kept.
    bool hasRequest;
    ULONG requestLength;
    bool hasReply;
    ULONG replyLength;
};

class FakeReader {
public:
    using Fn = std::function<NTSTATUS(PSMARTCARD_EXTENSION)>;

    // Trampolines are plain functions without a context argument and find the reader here, so one
    // FakeReader may exist at a time.
    static inline FakeReader* current = nullptr;

    FakeReader() {
        current = this;
        driver = vx::host::createHostDriver("smclibtest");
        for (auto& f : driver->MajorFunction) f = Dispatch;
        UNICODE_STRING n;
        RtlInitUnicodeString(&n, u"\\Device\\SmclibTest0");
        EXPECT_EQ(IoCreateDevice(driver, sizeof(SMARTCARD_EXTENSION), &n, FILE_DEVICE_SMARTCARD, 0, FALSE, &device),
                  STATUS_SUCCESS);
        ext = static_cast<PSMARTCARD_EXTENSION>(device->DeviceExtension);
        // Zeroes the whole record first, so attributes and reader functions must be set after it.
        // Slots that are not installed stay null.
        FillReaderRecord(*ext);
        // The length counts the terminating NUL: ten letters plus one.
        ext->VendorAttr.VendorName.Length = 11;
        std::memcpy(ext->VendorAttr.VendorName.Buffer, "HARVENTOLI", 11);
        ext->VendorAttr.IfdType.Length = 9;
        std::memcpy(ext->VendorAttr.IfdType.Buffer, "VORTANEX", 9);
        ext->VendorAttr.IfdVersion.VersionMajor = 2;
        ext->VendorAttr.IfdVersion.VersionMinor = 5;
        ext->VendorAttr.IfdVersion.BuildNumber = 0x0102;
        ext->VendorAttr.UnitNo = 3;
        for (ULONG slot : {RDF_CARD_POWER, RDF_TRANSMIT, RDF_CARD_TRACKING, RDF_SET_PROTOCOL, RDF_IOCTL_VENDOR})
            Install(slot, [](PSMARTCARD_EXTENSION) { return STATUS_SUCCESS; });
        EXPECT_EQ(SmartcardInitialize(ext), STATUS_SUCCESS);
        // OsData is null after the zeroing above and is usable only once SmartcardInitialize has
        // succeeded.
        ext->OsData->DeviceObject = device;
        EXPECT_EQ(vx::host::openDevice("\\Device\\SmclibTest0", &handle), STATUS_SUCCESS);
    }

    ~FakeReader() {
        // The handle goes first, while the library can still serve it. The record lives in the
        // device extension, so SmartcardExit must run before the device is deleted.
        if (handle.valid()) handle.close();
        SmartcardExit(ext);
        IoDeleteDevice(device);
        vx::host::deleteHostDriver(driver);
        current = nullptr;
    }

    // Takes effect from the next call of the slot. The function table has no lock, so install
    // before sending a request that could use the slot.
    void Install(ULONG slot, Fn fn) {
        fns[slot] = std::move(fn);
        ext->ReaderFunction[slot] = kTrampolines[slot];
    }
    // Clears only the pointer the library sees; a later Install makes the slot callable again.
    void Remove(ULONG slot) { ext->ReaderFunction[slot] = nullptr; }

    std::vector<ReaderCall> Calls() {
        std::lock_guard<std::mutex> g(mu);
        return calls;
    }

    vx::host::IoResult Control(ULONG code, const std::vector<uint8_t>& in, ULONG outLength) {
        return handle.deviceControlSync(code, in, outLength);
    }

    static std::vector<uint8_t> Ulong(ULONG v) {
        return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    }

    // The driver's tracking function: makes the stored request cancellable.
    static void CancelTracking(PDEVICE_OBJECT device, PIRP irp) {
        auto* e = static_cast<PSMARTCARD_EXTENSION>(device->DeviceExtension);
        KIRQL irql;
        KeAcquireSpinLock(&e->OsData->SpinLock, &irql);
        // Clears the slot only if it still holds this request, so a different stored request is
        // left alone.
        if (e->OsData->NotificationIrp == irp) e->OsData->NotificationIrp = nullptr;
        KeReleaseSpinLock(&e->OsData->SpinLock, irql);
        // The kernel enters a cancel routine with the cancel lock held. It has to be released at
        // the IRQL saved in the request, and before completion.
        IoReleaseCancelSpinLock(irp->CancelIrql);
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    static void MakeCancellable(PSMARTCARD_EXTENSION e) {
        KIRQL c, irql;
        // Cancel lock first, then the record's lock, as in CardEvent; the opposite order in one of
        // them could deadlock.
        IoAcquireCancelSpinLock(&c);
        KeAcquireSpinLock(&e->OsData->SpinLock, &irql);
        if (e->OsData->NotificationIrp) IoSetCancelRoutine(e->OsData->NotificationIrp, CancelTracking);
        KeReleaseSpinLock(&e->OsData->SpinLock, irql);
        IoReleaseCancelSpinLock(c);
    }
    // A card event: takes the pending request and completes it with the new state.
    static bool CardEvent(PSMARTCARD_EXTENSION e, ULONG state) {
        KIRQL c, irql;
        IoAcquireCancelSpinLock(&c);
        KeAcquireSpinLock(&e->OsData->SpinLock, &irql);
        PIRP irp = e->OsData->NotificationIrp;
        // Emptying the slot under the lock makes this call the request's owner. If CancelTracking
        // came first, the slot is already null and nothing is completed here.
        e->OsData->NotificationIrp = nullptr;
        KeReleaseSpinLock(&e->OsData->SpinLock, irql);
        if (irp) IoSetCancelRoutine(irp, nullptr);
        // Stored before completion, so a caller woken by the request already sees the new state.
        // It is stored even when no request is pending.
        __atomic_store_n(&e->ReaderCapabilities.CurrentState, state, __ATOMIC_SEQ_CST);  // as the driver writes it
        IoReleaseCancelSpinLock(c);
        if (!irp) return false;
        // A cancel can mark the request after its routine was removed; the flag then decides the
        // status, but completion still happens once, here.
        irp->IoStatus.Status = __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) ? STATUS_CANCELLED : STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return true;
    }

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    PSMARTCARD_EXTENSION ext = nullptr;
    vx::host::Handle handle;
    Fn fns[RDF_READER_FUNCTION_COUNT];
    // Guards the call log, not the function table.
    std::mutex mu;
    std::vector<ReaderCall> calls;

private:
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        auto* e = static_cast<PSMARTCARD_EXTENSION>(device->DeviceExtension);
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL)
            return SmartcardDeviceControl(e, irp);
        // Requests other than device control, such as create and close, succeed at once without
        // reaching the library.
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }

    template <ULONG Slot>
    static NTSTATUS Trampoline(PSMARTCARD_EXTENSION e) {
        FakeReader* r = current;
        {
            // The log entry is written before the function runs, and the lock is dropped first, so
            // Calls() works while a reader function is blocked.
            std::lock_guard<std::mutex> g(r->mu);
            r->calls.push_back({Slot, e->MajorIoControlCode, e->MinorIoControlCode, e->IoRequest.RequestBuffer != nullptr,
                                e->IoRequest.RequestBufferLength, e->IoRequest.ReplyBuffer != nullptr,
                                e->IoRequest.ReplyBufferLength});
        }
        return r->fns[Slot](e);
    }

    template <ULONG... S>
    static constexpr std::array<PRDF_FUNCTION, sizeof...(S)> Make(std::integer_sequence<ULONG, S...>) {
        return {&Trampoline<S>...};
    }
    // Entry n is the trampoline compiled for slot n, which lets Install index the table by slot.
    static inline const std::array<PRDF_FUNCTION, RDF_READER_FUNCTION_COUNT> kTrampolines =
        Make(std::make_integer_sequence<ULONG, RDF_READER_FUNCTION_COUNT>{});
};

// A test with a host run and one fake reader; at its end the library has no
// pool left, no IRP is outstanding and no check of the host kernel failed.
class FakeReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        run = std::make_unique<vx::host::HostRun>();
        reader = std::make_unique<FakeReader>();
        ext = reader->ext;
    }
    void TearDown() override {
        // Destroying the reader runs SmartcardExit and closes the handle, so the leak counts below
        // are meaningful only after it. The run ends last because the checks query it.
        reader.reset();
        EXPECT_EQ(vx::host::outstandingPoolBlocks(smclib::kPoolTag), 0u);
        EXPECT_EQ(vx::host::outstandingIrps(), 0u);
        EXPECT_TRUE(vx::host::violations().empty());
        run.reset();
    }

    std::unique_ptr<vx::host::HostRun> run;
    std::unique_ptr<FakeReader> reader;
    PSMARTCARD_EXTENSION ext = nullptr;
};

}  // namespace smclib_test
