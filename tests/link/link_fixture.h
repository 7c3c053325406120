// A reader's records wired to a small fake bus device, for the reader link
// and card tracking tests.
//
// FakeBus is the lower device: its internal device-control dispatch serves
// bulk-transfer URBs. Reads pend until the test delivers something (a packet,
// a short transfer, a failure), or complete at once from a queue of held
// completions; writes complete at once unless told to refuse or to pend.
// Every write is recorded with the URB and IRP fields it came with. Pipe
// aborts end what is pending on the pipe; on the output pipe they also make
// the reader drop the data packets it gathered, as the reader's rules that
// the real bus checks (host/usb/reader_wire_check.h) say, and those rules are
// checked here on every write the reader accepts.
//
// LinkFixture creates a run in virtual time, the fake bus, the driver-side
// device object with its DeviceExtension, SMARTCARD_EXTENSION, ReaderExtension
// and OsData, and a small request path for IS_PRESENT that stores the request
// and calls CardTracking the way the smart card library does.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/card/card_tracking.h"
#include "driver/link/pipe_transfer.h"
#include "driver/link/status_listener.h"
#include "host/kernel/host.h"
#include "host/usb/reader_wire_check.h"

namespace linktest {

// One completion of an input read as the bus would deliver it.
struct ReadCompletion {
    NTSTATUS status = STATUS_SUCCESS;
    ReaderPacket packet{};
    ULONG length = 8;
};

inline ReadCompletion Packet(std::initializer_list<UCHAR> bytes) {
    ReadCompletion c;
    UCHAR* p = reinterpret_cast<UCHAR*>(&c.packet);
    size_t i = 0;
    for (UCHAR b : bytes) {
        if (i < 8) p[i++] = b;
    }
    return c;
}
inline ReadCompletion Failure(NTSTATUS status) {
    ReadCompletion c;
    c.status = status;
    c.length = 0;
    return c;
}
inline ReadCompletion Short(ULONG length) {
    ReadCompletion c;
    c.length = length;
    return c;
}

struct WriteRecord {
    ReaderPacket packet;
    USHORT urbLength;
    USHORT urbFunction;
    PVOID pipe;
    ULONG flags;
    ULONG bufferLength;
    PVOID mdl;
    PVOID link;
    CHAR stackCount;
    size_t abortsBefore;  // pipe aborts the bus had served before this write
};

struct ReadRecord {
    USHORT urbLength;
    USHORT urbFunction;
    PVOID pipe;
    ULONG flags;
    ULONG bufferLength;
    PVOID buffer;
    CHAR stackCount;
};

class FakeBus {
public:
    static constexpr ULONG kStackSize = 2;
    PVOID const inputPipe = reinterpret_cast<PVOID>(0x1000);
    PVOID const outputPipe = reinterpret_cast<PVOID>(0x2000);

    FakeBus();
    ~FakeBus();

    PDEVICE_OBJECT device() const { return device_; }

    // Behaviour.
    NTSTATUS refuseReads = STATUS_SUCCESS;   // non-success: reads refused at once with it
    NTSTATUS refuseWrites = STATUS_SUCCESS;  // non-success: writes refused at once with it
    NTSTATUS failWritesLater = STATUS_SUCCESS;  // non-success: writes pend, then fail with it after 10 ms
    bool pendWrites = false;                 // writes pend until cancelled
    ULONG takeWritesAfterMs = 0;             // non-zero: writes pend (cancellable) until the reader takes them then
    // Set: a cancelled read completes with this instead of STATUS_CANCELLED
    // (the packet arrived just as the request was cancelled).
    bool cancelDeliversPacket = false;
    ReadCompletion onCancel{};
    // Called in the writer's thread for each write, before the write completes.
    std::function<void(const ReaderPacket&)> onWrite;
    NTSTATUS refuseAborts = STATUS_SUCCESS;  // non-success: pipe aborts refused at once with it

    // Completes the oldest pending read with c, or holds c for the next read.
    // Returns true when a pending read was completed.
    bool deliver(const ReadCompletion& c);
    // Completes every read and write pending now with STATUS_CANCELLED (a pipe
    // abort) and drops held completions; requests issued meanwhile stay pending.
    void abortReads();

    size_t pendingReads();
    // The most reads that were ever pending at once since the last reset.
    size_t maxPendingReads();
    void resetMaxPendingReads();
    std::vector<WriteRecord> writes();
    std::vector<ReadRecord> reads();
    size_t cancelledCount();
    // The pipes of the aborts served, in order.
    std::vector<PVOID> abortedPipes();
    // What the reader's rules found wrong with the writes it accepted.
    std::vector<std::string> wireFaults();

private:
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);
    static void Cancel(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS handle(PIRP irp);
    void cancel(PIRP irp);
    static void complete(PIRP irp, const ReadCompletion& c);
    NTSTATUS accept(PIRP irp, const WriteRecord& w);
    void takeLate(PIRP irp, WriteRecord w);
    NTSTATUS abortPipe(PIRP irp, PURB urb);

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    std::mutex m_;
    std::deque<PIRP> reads_;
    std::deque<PIRP> writesPending_;
    std::deque<ReadCompletion> held_;
    std::vector<WriteRecord> written_;
    std::vector<ReadRecord> readLog_;
    size_t cancelled_ = 0;
    size_t maxPending_ = 0;
    std::vector<PVOID> aborted_;
    vx::usb::ReaderWireCheck wire_;
    std::vector<std::string> wireFaults_;
};

// The driver-side objects of one reader.
class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    PSMARTCARD_EXTENSION ext() { return &devExt_->SmartcardExtension; }
    PREADER_EXTENSION reader() { return reader_.get(); }
    DeviceExtension* devExt() { return devExt_; }
    PSMARTCARD_OS_DATA osData() { return osData_.get(); }
    FakeBus& bus() { return *bus_; }
    PDEVICE_OBJECT readerDevice() { return readerDevice_; }

    // Sends IOCTL_SMARTCARD_IS_PRESENT through the reader's device: the
    // request is stored in OsData->NotificationIrp and CardTracking is called.
    vx::host::Request track();
    // Makes the next tracking request cancelled between being stored and
    // CardTracking being called.
    bool cancelBeforeTracking = false;
    // What CardTracking returned to the library for the last tracking request.
    NTSTATUS lastTrackingStatus = STATUS_SUCCESS;

    // The hand-over fields as another thread may be exchanging them.
    PKEVENT replyEvent() { return __atomic_load_n(&reader_->ReplyEvent, __ATOMIC_SEQ_CST); }
    bool replyCaptured() { return __atomic_load_n(&reader_->ReplyCaptured, __ATOMIC_SEQ_CST); }
    bool statusReadPending() { return __atomic_load_n(&reader_->StatusReadPending, __ATOMIC_SEQ_CST); }

    size_t linkPoolBlocks() { return vx::host::outstandingPoolBlocks(VORTANEX_POOL_TAG); }

    static uint64_t nowMs() { return vx::host::nowUs() / 1000; }

private:
    static NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp);
    static LinkFixture* current_;

    std::unique_ptr<vx::host::Run> run_;
    std::unique_ptr<FakeBus> bus_;
    PDRIVER_OBJECT readerDriver_ = nullptr;
    PDEVICE_OBJECT readerDevice_ = nullptr;
    DeviceExtension* devExt_ = nullptr;
    std::unique_ptr<READER_EXTENSION> reader_;
    std::unique_ptr<SMARTCARD_OS_DATA> osData_;
    USBD_PIPE_INFORMATION pipes_[2]{};
    vx::host::Handle handle_;
};

}  // namespace linktest
