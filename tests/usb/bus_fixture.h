// A host run with the bus, a small fake device and helpers that submit URBs
// the way a function driver does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/platform/smartcard.h"
#include "driver/platform/usb.h"
#include "host/kernel/host.h"
#include "host/usb/usb_bus.h"

namespace vx::usb::testing {

// The device records what the bus passes to it, and its public fields steer how it answers. A test
// changes the fields beforehand and reads the records afterwards.
class FakeDevice : public UsbDevice {
public:
    Bytes device{0x12, 0x01, 0x10, 0x01, 0, 0, 0, 8, 0x51, 0x51, 0x58, 0x4C, 0, 1, 1, 2, 0, 1};
    // The total length, 20 hex, is 9 + 9 + 7 + 7 = 32 and has to match if a test edits the bytes.
    // Endpoint 81 is interrupt IN and endpoint 02 is bulk OUT, each with 8-byte packets; configure
    // relies on this order.
    Bytes config{0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x00, 0x02, 0xFF,
                 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x01, 0x07, 0x05, 0x02, 0x02, 0x08,
                 0x00, 0x00};
    // Set by connect and cleared by disconnect, so it can be used just while the device is plugged
    // in.
    DevicePort* port = nullptr;
    std::vector<Bytes> written;
    Status writeStatus = kStatusSuccess;
    std::vector<ControlSetup> setups;
    std::vector<Bytes> controlData;
    // With completeControls false the completion is parked here, and the test calls it when it
    // wants the control transfer to end. A second transfer would overwrite the first one's
    // completion.
    ControlDone heldDone;
    bool completeControls = true;
    Status controlStatus = kStatusSuccess;
    Bytes controlIn;
    int configuredValue = -1;
    std::vector<uint8_t> aborted;
    std::vector<bool> power;
    bool disconnected = false;

    Bytes deviceDescriptor() override { return device; }
    Bytes configurationDescriptor() override { return config; }
    void connect(DevicePort* p) override { port = p; }
    void disconnect() override {
        port = nullptr;
        disconnected = true;
        // A completion still held is dropped, so a test cannot finish a transfer by it after the
        // device is gone.
        heldDone = nullptr;
    }
    void configured(uint8_t v) override { configuredValue = v; }
    Status outTransfer(uint8_t, const Bytes& data) override {
        written.push_back(data);
        return writeStatus;
    }
    void controlTransfer(const ControlSetup& s, const Bytes& out, ControlDone done) override {
        setups.push_back(s);
        controlData.push_back(out);
        if (completeControls)
            done(controlStatus, controlIn);
        else
            heldDone = std::move(done);
    }
    void pipeAborted(uint8_t ep) override { aborted.push_back(ep); }
    void powerChanged(bool on) override { power.push_back(on); }
};

// An asynchronous URB submission: the IRP stays with the test until free().
struct Submission {
    PIRP irp = nullptr;
    KEVENT event;
    NTSTATUS dispatch = STATUS_PENDING;

    static NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID ctx) {
        KeSetEvent(static_cast<PKEVENT>(ctx), 0, FALSE);
        // This status stops the I/O manager from processing the IRP further. It stays allocated,
        // and wait can read its status after the event is set.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    bool done() { return KeReadStateEvent(&event) != 0; }
    NTSTATUS wait() {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        return irp->IoStatus.Status;
    }
    ~Submission() {
        // The request must have completed by now. Freeing an IRP that the bus still holds would
        // leave it with dangling pointers to the IRP and the event.
        if (irp) IoFreeIrp(irp);
    }
};

class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The run comes first, as the bus is created inside it. TearDown goes the other way and
        // calls checkNow between the two, when the bus has already released its objects.
        run_ = std::make_unique<host::Run>();
        bus_ = std::make_unique<UsbBus>();
        pdo_ = bus_->plug(&dev_);
        ASSERT_NE(pdo_, nullptr);
    }
    void TearDown() override {
        bus_.reset();
        EXPECT_EQ(run_->checkNow(), "");
        run_.reset();
    }

    std::unique_ptr<Submission> submit(PURB urb) {
        auto s = std::make_unique<Submission>();
        KeInitializeEvent(&s->event, NotificationEvent, FALSE);
        s->irp = IoAllocateIrp(static_cast<CHAR>(pdo_->StackSize + 1), FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s->irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        // Just the pointer is stored, so the URB and its buffer must outlive the request.
        next->Parameters.Others.Argument1 = urb;
        // The three TRUE values ask for the routine on success, error and cancellation, so a
        // waiting test wakes up however the request ends.
        IoSetCompletionRoutine(s->irp, &Submission::Done, &s->event, TRUE, TRUE, TRUE);
        s->dispatch = IoCallDriver(pdo_, s->irp);
        return s;
    }
    NTSTATUS submitSync(PURB urb) {
        auto s = submit(urb);
        return s->wait();
    }

    static URB descriptorUrb(UCHAR type, void* buf, ULONG len) {
        URB u;
        // Zeroing leaves the MDL and link fields null, so TransferBuffer is the one description of
        // the data.
        std::memset(&u, 0, sizeof u);
        u.UrbHeader.Length = URB_SIZE_CONTROL;
        u.UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        u.UrbControlDescriptorRequest.DescriptorType = type;
        u.UrbControlDescriptorRequest.TransferBuffer = buf;
        u.UrbControlDescriptorRequest.TransferBufferLength = len;
        return u;
    }
    static URB transferUrb(USBD_PIPE_HANDLE pipe, bool in, void* buf, ULONG len) {
        URB u;
        std::memset(&u, 0, sizeof u);
        u.UrbHeader.Length = URB_SIZE_TRANSFER;
        u.UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        u.UrbBulkOrInterruptTransfer.PipeHandle = pipe;
        u.UrbBulkOrInterruptTransfer.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN : 0;
        u.UrbBulkOrInterruptTransfer.TransferBuffer = buf;
        u.UrbBulkOrInterruptTransfer.TransferBufferLength = len;
        return u;
    }
    static URB pipeUrb(USHORT function, USBD_PIPE_HANDLE pipe) {
        URB u;
        std::memset(&u, 0, sizeof u);
        u.UrbHeader.Length = URB_SIZE_PIPE;
        u.UrbHeader.Function = function;
        u.UrbPipeRequest.PipeHandle = pipe;
        return u;
    }

    // Selects interface 0 with the pipes limited to maxTransfer; fills in, out.
    void configure(ULONG maxTransfer = 8) {
        auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(dev_.config.data());
        // Interface 0 with alternate setting 0 is wanted; the -1 values accept any class, subclass
        // and protocol.
        PUSB_INTERFACE_DESCRIPTOR id = USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1);
        ASSERT_NE(id, nullptr);
        USBD_INTERFACE_LIST_ENTRY list[2] = {{id, nullptr}, {nullptr, nullptr}};
        PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
        ASSERT_NE(urb, nullptr);
        PUSBD_PIPE_INFORMATION pipes = list[0].Interface->Pipes;
        // The limit has to be written before the URB is submitted, because the bus takes it from
        // there when it sets up the pipes. Their handles are valid once the request has succeeded.
        for (ULONG i = 0; i < list[0].Interface->NumberOfPipes; ++i) pipes[i].MaximumTransferSize = maxTransfer;
        ASSERT_EQ(submitSync(urb), STATUS_SUCCESS);
        ASSERT_EQ(list[0].Interface->NumberOfPipes, 2u);
        in_ = pipes[0].PipeHandle;
        out_ = pipes[1].PipeHandle;
        // Interface points into the URB, so the handles are copied out before the memory is freed.
        ExFreePool(urb);
    }

    void send(InCompletion c) {
        bus_->callDevice(pdo_, [&] { dev_.port->sendIn(0x81, c); });
    }

    FakeDevice dev_;
    std::unique_ptr<host::Run> run_;
    std::unique_ptr<UsbBus> bus_;
    PDEVICE_OBJECT pdo_ = nullptr;
    USBD_PIPE_HANDLE in_ = nullptr, out_ = nullptr;
};

}  // namespace vx::usb::testing
