// Maintenance requests on the default control pipe, through the host kernel to
// a stand-in bus driver that records each vendor URB and completes it at once,
// later, or never.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "driver/link/device_records.h"
#include "driver/vendor/vendor_codes.h"
#include "driver/vendor/vendor_ioctl.h"
#include "host/kernel/host.h"

namespace {

using Bytes = std::vector<UCHAR>;
namespace host = vx::host;

// What the bus saw of one request.
struct SeenRequest {
    UCHAR major = 0;
    ULONG ioControlCode = 0;
    CHAR stackCount = 0;
    USHORT length = 0;
    USHORT function = 0;
    ULONG transferFlags = 0;
    UCHAR reservedBits = 0;
    UCHAR request = 0;
    USHORT value = 0;
    USHORT index = 0;
    PVOID transferBuffer = nullptr;
    PMDL mdl = nullptr;
    PURB link = nullptr;
    // Copied while the request is still in dispatch, because the transfer buffer belongs to the
    // caller and may change or go away after completion.
    Bytes data;
};

// CompleteAtOnce and FailAtOnce share one path in BusDispatch. What fails a request is
// Bus::status, so a test that picks FailAtOnce must set an error status as well.
enum class BusMode { CompleteAtOnce, FailAtOnce, CompleteLater, Never };

struct Bus {
    BusMode mode = BusMode::CompleteAtOnce;
    NTSTATUS status = STATUS_SUCCESS;
    uint64_t delayMs = 0;
    std::vector<SeenRequest> seen;
    // The IRP left pending in Never mode. BusCancel clears it before handing the IRP back.
    PIRP held = nullptr;
    bool cancelled = false;
    uint64_t cancelDelayMs = 0;  // a cancelled request comes back this much later
};
// Dispatch and cancel routines receive only a device and an IRP, so they reach the running test's
// bus through this pointer. SetUp sets it and TearDown clears it.
Bus* g_Bus = nullptr;

// A cancel routine is entered with the system cancel spin lock held. It must release the lock at
// the IRQL saved in the IRP, and do so before completing the IRP.
void BusCancel(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    g_Bus->cancelled = true;
    g_Bus->held = nullptr;
    // Captures the IRP by value because it may run after BusCancel has returned.
    auto complete = [irp] {
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    };
    // The scheduler counts in microseconds, so a delay of 30 ms is passed as 30000. With no delay
    // the IRP is completed before the cancel call returns.
    if (g_Bus->cancelDelayMs == 0)
        complete();
    else
        host::schedule(g_Bus->cancelDelayMs * 1000, complete);  // the transfer is stopped first
}

// Everything of interest is read from the URB before any completion, since the sender may free
// both the URB and the IRP as soon as it gets them back.
NTSTATUS BusDispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    SeenRequest s;
    s.major = stack->MajorFunction;
    s.ioControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
    s.stackCount = irp->StackCount;
    PURB urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    const _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& v = urb->UrbControlVendorClassRequest;
    s.length = v.Hdr.Length;
    s.function = v.Hdr.Function;
    s.transferFlags = v.TransferFlags;
    s.reservedBits = v.RequestTypeReservedBits;
    s.request = v.Request;
    s.value = v.Value;
    s.index = v.Index;
    s.transferBuffer = v.TransferBuffer;
    s.mdl = v.TransferBufferMDL;
    s.link = v.UrbLink;
    if (v.TransferBuffer) {
        const UCHAR* p = static_cast<const UCHAR*>(v.TransferBuffer);
        s.data.assign(p, p + v.TransferBufferLength);
    }
    g_Bus->seen.push_back(s);

    switch (g_Bus->mode) {
    case BusMode::CompleteAtOnce:
    case BusMode::FailAtOnce: {
        // Kept in a local so that the return value does not depend on the IRP, which must not be
        // touched after IoCompleteRequest.
        NTSTATUS status = g_Bus->status;
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    case BusMode::CompleteLater: {
        // The IRP is marked pending before its completion is scheduled, and a dispatch routine
        // that marks it must return STATUS_PENDING.
        IoMarkIrpPending(irp);
        // Taken now and captured by value, so the outcome is the one set when the request arrived,
        // even if the test changes bus_.status later.
        NTSTATUS status = g_Bus->status;
        host::schedule(g_Bus->delayMs * 1000, [irp, status] {
            irp->IoStatus.Status = status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        });
        return STATUS_PENDING;
    }
    case BusMode::Never:
        IoMarkIrpPending(irp);
        g_Bus->held = irp;
        IoSetCancelRoutine(irp, BusCancel);
        return STATUS_PENDING;
    }
    return STATUS_INTERNAL_ERROR;
}

class VendorRequestTest : public ::testing::Test {
protected:
    // Builds the smallest device that VendorIoctl can work on: a bus device below, and the device,
    // reader and smart card extensions pointing at one another. The zero fill also leaves
    // MaintenanceMode clear, which the tests that enter maintenance rely on.
    void SetUp() override {
        run_.emplace();
        busDriver_ = host::createHostDriver("vendortestbus");
        busDriver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = BusDispatch;
        ASSERT_EQ(IoCreateDevice(busDriver_, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &lower_),
                  STATUS_SUCCESS);
        g_Bus = &bus_;

        std::memset(&dev_, 0, sizeof(dev_));
        std::memset(&reader_, 0, sizeof(reader_));
        KeInitializeSpinLock(&reader_.LinkLock);
        ext_ = &dev_.SmartcardExtension;
        ext_->ReaderExtension = &reader_;
        reader_.DeviceExtension = &dev_;
        reader_.LowerDeviceObject = lower_;
        dev_.LowerDeviceObject = lower_;
        reader_.ReaderInitialized = TRUE;
        reader_.ReplyTimeout = REPLY_TIMEOUT_DEFAULT_MS;
    }
    // The leak checks run while the host run still exists and before the device is deleted. They
    // apply to every test here, so a path that loses an IRP or a pool block fails even if its
    // status was right.
    void TearDown() override {
        EXPECT_EQ(host::outstandingIrps(), 0u) << host::irpReport();
        EXPECT_EQ(host::outstandingPoolBlocks(VORTANEX_POOL_TAG), 0u) << host::poolReport();
        IoDeleteDevice(lower_);
        host::deleteHostDriver(busDriver_);
        g_Bus = nullptr;
        run_.reset();
    }

    // Issues one request with guard values in place: four reply bytes of 0xA5, of which only one
    // is offered, and an information count that no correct call leaves behind. ExpectReplyByte
    // relies on both. The request is kept in a member so that its address can still be compared
    // after the call.
    NTSTATUS Call(ULONG code, const Bytes& request, bool noRequestBuffer = false) {
        request_ = request;
        reply_.assign(4, 0xA5);
        information_ = 0xDEADBEEF;
        ext_->MajorIoControlCode = code;
        ext_->IoRequest.RequestBuffer = noRequestBuffer ? nullptr : request_.data();
        ext_->IoRequest.RequestBufferLength = noRequestBuffer ? 0 : (ULONG)request_.size();
        ext_->IoRequest.ReplyBuffer = reply_.data();
        ext_->IoRequest.ReplyBufferLength = 1;
        ext_->IoRequest.Information = &information_;
        return VendorIoctl(ext_);
    }

    // Builds the full layout first and cuts it to size last, so the field writes stay in bounds
    // even for a one-byte request. The data runs 3, 10, 17 and so on, which makes shifted bytes
    // show up. Length and offset are little-endian: 0x3000 is stored as 00 30 00 00.
    static Bytes SendBlock(ULONG length, ULONG offset, size_t size = SEND_BLOCK_REQUEST_SIZE) {
        Bytes b(SEND_BLOCK_REQUEST_SIZE, 0);
        for (size_t i = 0; i < SEND_BLOCK_DATA_MAX; ++i) b[i] = (UCHAR)(i * 7 + 3);
        for (int i = 0; i < 4; ++i) {
            b[SEND_BLOCK_LENGTH_OFFSET + i] = (UCHAR)(length >> (8 * i));
            b[SEND_BLOCK_OFFSET_OFFSET + i] = (UCHAR)(offset >> (8 * i));
        }
        b.resize(size);
        return b;
    }

    void ExpectReplyByte(UCHAR byte) {
        EXPECT_EQ(reply_[0], byte);
        EXPECT_EQ(information_, 1u);
        // The second byte must keep its fill, which shows that the write stopped at the one byte
        // offered.
        EXPECT_EQ(reply_[1], 0xA5);
    }

    // Optional, so that the run begins in SetUp and ends in TearDown after the leak checks rather
    // than with the fixture's own lifetime.
    std::optional<host::Run> run_;
    PDRIVER_OBJECT busDriver_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    Bus bus_;
    DeviceExtension dev_;
    READER_EXTENSION reader_;
    PSMARTCARD_EXTENSION ext_ = nullptr;
    Bytes request_;
    Bytes reply_;
    ULONG_PTR information_ = 0;
};

// The two REQUEST_50 codes take the index from the first two bytes and the value from the next
// two, low byte first: 34 12 CD AB gives index 0x1234 and value 0xABCD. The extra 0xFF in that
// case shows that a longer buffer is accepted and its tail ignored.
TEST_F(VendorRequestTest, EachMaintenanceCodeSendsItsVendorRequest) {
    reader_.MaintenanceMode = TRUE;
    const struct {
        ULONG code;
        Bytes request;
        UCHAR expectRequest;
        USHORT value;
        USHORT index;
    } cases[] = {
        {IOCTL_RDR_REQUEST_10, {}, 0x10, 0, 0},
        {IOCTL_RDR_REQUEST_16, {}, 0x16, 0, 0},
        {IOCTL_RDR_ENTER_MAINTENANCE, {}, 0x0F, 0, 0},
        {IOCTL_RDR_REQUEST_60, {}, 0x60, 0, 0},
        {IOCTL_RDR_REQUEST_50, {0x01, 0x00, 0x02, 0x00}, 0x50, 2, 1},
        {IOCTL_RDR_REQUEST_50_B, {0x34, 0x12, 0xCD, 0xAB, 0xFF}, 0x50, 0xABCD, 0x1234},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.code);
        // Cleared for each case so that the size check below counts this call's requests alone.
        bus_.seen.clear();
        ASSERT_EQ(Call(c.code, c.request), STATUS_SUCCESS);
        ExpectReplyByte(RDR_REPLY_DONE);
        ASSERT_EQ(bus_.seen.size(), 1u);
        const SeenRequest& s = bus_.seen[0];
        EXPECT_EQ(s.major, IRP_MJ_INTERNAL_DEVICE_CONTROL);
        EXPECT_EQ(s.ioControlCode, (ULONG)IOCTL_INTERNAL_USB_SUBMIT_URB);
        EXPECT_EQ(s.stackCount, lower_->StackSize + 1);
        EXPECT_EQ(s.length, URB_SIZE_CONTROL);
        EXPECT_EQ(s.function, URB_FUNCTION_VENDOR_DEVICE);
        EXPECT_EQ(s.transferFlags, 0u);
        EXPECT_EQ(s.reservedBits, 0);
        EXPECT_EQ(s.request, c.expectRequest);
        EXPECT_EQ(s.value, c.value);
        EXPECT_EQ(s.index, c.index);
        EXPECT_EQ(s.transferBuffer, nullptr);
        EXPECT_EQ(s.mdl, nullptr);
        EXPECT_EQ(s.link, nullptr);
    }
}

// A block outside the bounds is not an error: the request still goes out and succeeds, but with no
// data and index 0. The cases sit on both sides of each limit, 4096 against 4097 bytes and offset
// 0x3000 against 0x3001. The last case would wrap if length and offset were added in 32 bits.
TEST_F(VendorRequestTest, SendBlockCarriesItsDataInPlaceOnlyWithinBounds) {
    reader_.MaintenanceMode = TRUE;
    const struct {
        ULONG length;
        ULONG offset;
        bool data;
        USHORT index;
    } cases[] = {
        {4096, 0x3000, true, 0x3000}, {1, 0, true, 0},   {0, 0, false, 0},
        {4097, 0, false, 0},          {16, 0x3001, false, 0}, {0xFFFFFFFF, 0xFFFFFFFF, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.length << " at " << std::hex << c.offset);
        bus_.seen.clear();
        ASSERT_EQ(Call(IOCTL_RDR_SEND_BLOCK, SendBlock(c.length, c.offset)), STATUS_SUCCESS);
        ExpectReplyByte(RDR_REPLY_DONE);
        ASSERT_EQ(bus_.seen.size(), 1u);
        const SeenRequest& s = bus_.seen[0];
        EXPECT_EQ(s.request, RDR_VENDOR_REQUEST_SEND_BLOCK);
        EXPECT_EQ(s.value, 0);
        EXPECT_EQ(s.index, c.index);
        if (c.data) {
            // Equal addresses prove that the URB points into the caller's own buffer and not at a
            // copy.
            EXPECT_EQ(s.transferBuffer, (PVOID)request_.data());
            EXPECT_EQ(s.data, Bytes(request_.begin(), request_.begin() + c.length));
        } else {
            EXPECT_EQ(s.transferBuffer, nullptr);
            EXPECT_TRUE(s.data.empty());
        }
    }
}

TEST_F(VendorRequestTest, RequestBuffersShorterThanTheirLayoutAreRefusedUnread) {
    reader_.MaintenanceMode = TRUE;
    const struct {
        ULONG code;
        Bytes request;
        bool noBuffer;
    } cases[] = {
        {IOCTL_RDR_SEND_BLOCK, SendBlock(8, 0, SEND_BLOCK_REQUEST_SIZE - 1), false},
        {IOCTL_RDR_SEND_BLOCK, SendBlock(8, 0, 8), false},
        {IOCTL_RDR_SEND_BLOCK, SendBlock(8, 0, 1), false},  // one byte is a buffer, and too short
        {IOCTL_RDR_REQUEST_50, {0x01, 0x00, 0x02}, false},
        {IOCTL_RDR_REQUEST_50, {}, true},
        {IOCTL_RDR_REQUEST_50_B, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.code << " " << std::dec << c.request.size());
        EXPECT_EQ(Call(c.code, c.request, c.noBuffer), STATUS_BUFFER_TOO_SMALL);
        ExpectReplyByte(RDR_REPLY_FAILED);
    }
    // The list is not cleared inside the loop, so this covers all the refused cases together.
    EXPECT_TRUE(bus_.seen.empty());

    // No request buffer at all: the block request goes without data.
    ASSERT_EQ(Call(IOCTL_RDR_SEND_BLOCK, {}, true), STATUS_SUCCESS);
    ASSERT_EQ(bus_.seen.size(), 1u);
    EXPECT_EQ(bus_.seen[0].transferBuffer, nullptr);
    EXPECT_EQ(bus_.seen[0].index, 0);
}

// Maintenance mode is a state of the reader extension that stays set although the request itself
// failed. The second half shows that a later request goes through in that state.
TEST_F(VendorRequestTest, EnteringMaintenanceHoldsEvenWhenTheBusFailsIt) {
    bus_.mode = BusMode::FailAtOnce;
    bus_.status = STATUS_DEVICE_NOT_CONNECTED;
    EXPECT_EQ(Call(IOCTL_RDR_ENTER_MAINTENANCE, {}), STATUS_DEVICE_NOT_CONNECTED);
    ExpectReplyByte(RDR_REPLY_FAILED);
    EXPECT_TRUE(reader_.MaintenanceMode);

    bus_.mode = BusMode::CompleteAtOnce;
    // Must be reset along with the mode, because CompleteAtOnce also completes with whatever
    // status is set.
    bus_.status = STATUS_SUCCESS;
    bus_.seen.clear();
    EXPECT_EQ(Call(IOCTL_RDR_REQUEST_10, {}), STATUS_SUCCESS);
    ExpectReplyByte(RDR_REPLY_DONE);
    ASSERT_EQ(bus_.seen.size(), 1u);
    EXPECT_EQ(bus_.seen[0].request, RDR_VENDOR_REQUEST_10);
}

TEST_F(VendorRequestTest, ARequestThatPendsEndsWithItsFinalStatus) {
    bus_.mode = BusMode::CompleteLater;
    for (NTSTATUS final : {STATUS_SUCCESS, STATUS_DEVICE_NOT_CONNECTED}) {
        SCOPED_TRACE(final);
        bus_.status = final;
        // One millisecond short of the 5000 ms limit tested below, so the wait must end through
        // completion and not through cancellation.
        bus_.delayMs = 4999;
        uint64_t start = host::nowUs();
        EXPECT_EQ(Call(IOCTL_RDR_REQUEST_60, {}), final);
        EXPECT_EQ(host::nowUs() - start, 4999u * 1000);
        ExpectReplyByte(final == STATUS_SUCCESS ? RDR_REPLY_DONE : RDR_REPLY_FAILED);
    }
}

// The bus completes the cancelled IRP with STATUS_CANCELLED, yet the caller must see
// STATUS_IO_TIMEOUT.
TEST_F(VendorRequestTest, AReaderThatNeverCompletesIsCancelledAfter5000MsAndFails) {
    bus_.mode = BusMode::Never;
    uint64_t start = host::nowUs();
    EXPECT_EQ(Call(IOCTL_RDR_REQUEST_50, {0, 0, 1, 0}), STATUS_IO_TIMEOUT);
    EXPECT_EQ(host::nowUs() - start, 5000u * 1000);
    EXPECT_TRUE(bus_.cancelled);
    ExpectReplyByte(RDR_REPLY_FAILED);
}

// The wait lasts 5000 ms plus the 30 ms the bus takes to return the cancelled IRP. Returning at
// 5000 ms would free a URB that the bus still holds.
TEST_F(VendorRequestTest, ARequestCancelledAfterTheTimeOutIsFreedOnlyOnceTheBusGaveItBack) {
    bus_.mode = BusMode::Never;
    bus_.cancelDelayMs = 30;
    uint64_t start = host::nowUs();
    EXPECT_EQ(Call(IOCTL_RDR_REQUEST_50, {0, 0, 1, 0}), STATUS_IO_TIMEOUT);
    EXPECT_EQ(host::nowUs() - start, 5030u * 1000);
    EXPECT_TRUE(bus_.cancelled);
    ExpectReplyByte(RDR_REPLY_FAILED);
}

// Failing the first allocation hits the URB and failing the second hits the IRP. The mode is
// cleared on each pass because the second one leaves it set.
TEST_F(VendorRequestTest, NoPoolForTheUrbOrTheRequestFailsCleanly) {
    for (uint64_t nth : {1u, 2u}) {
        SCOPED_TRACE(nth);
        reader_.MaintenanceMode = FALSE;
        host::failNthAllocation(nth);
        EXPECT_EQ(Call(IOCTL_RDR_ENTER_MAINTENANCE, {}), STATUS_INSUFFICIENT_RESOURCES);
        host::clearAllocationFaults();
        ExpectReplyByte(RDR_REPLY_FAILED);
        EXPECT_TRUE(bus_.seen.empty());
        EXPECT_EQ(host::outstandingPoolBlocks(VORTANEX_POOL_TAG), 0u);
        // The mode is set once the request is built, before the request is allocated.
        EXPECT_EQ(reader_.MaintenanceMode, nth == 2 ? TRUE : FALSE);
    }
}

// The refusal comes before any side effect: maintenance mode stays clear and nothing reaches the
// bus.
TEST_F(VendorRequestTest, AReaderNotYetInitialisedSendsNothing) {
    reader_.ReaderInitialized = FALSE;
    EXPECT_EQ(Call(IOCTL_RDR_ENTER_MAINTENANCE, {}), STATUS_INVALID_DEVICE_REQUEST);
    ExpectReplyByte(RDR_REPLY_FAILED);
    EXPECT_FALSE(reader_.MaintenanceMode);
    EXPECT_TRUE(bus_.seen.empty());
}

}  // namespace
