/*
 * Runs the driver's link and card tracking code against an in-memory lower device and a minimal
 * reader device. Requests enter the bus through Dispatch and are recorded, then completed at once
 * or queued under m_ until a delivery, abort, cancel or timer takes them. Whoever takes a queued
 * request must first clear its cancel routine; a null result means Cancel already owns it.
 * Completion happens outside m_, because it can run driver code that sends the bus another
 * request. SetUp builds the host run first and opens the handle last; TearDown ends outstanding
 * requests before it checks for leftovers and deletes the devices.
 */
#include "tests/link/link_fixture.h"

namespace linktest {

namespace {

// The device extension holds just a pointer to the FakeBus, stored by the constructor. It lets the
// static callbacks, which receive only the device, reach the object.
FakeBus* BusOf(PDEVICE_OBJECT device) { return *static_cast<FakeBus**>(device->DeviceExtension); }

const UCHAR kTestDeviceName[] = "\\Device\\VxLinkTest";

}  // namespace

// ------------------------------------------------------------------ FakeBus

FakeBus::FakeBus() {
    driver_ = vx::host::createHostDriver("vxlinkbus");
    driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
    NTSTATUS status = IoCreateDevice(driver_, sizeof(FakeBus*), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &device_);
    EXPECT_EQ(status, STATUS_SUCCESS);
    *static_cast<FakeBus**>(device_->DeviceExtension) = this;
    // The reader device adds one to this, so an IRP sized for the whole chain has 2 + 1 = 3 stack
    // locations.
    device_->StackSize = kStackSize;
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
}

FakeBus::~FakeBus() {
    // Queued requests carry a cancel routine that goes through the device extension, so they must
    // end before the device is deleted.
    abortReads();
    IoDeleteDevice(device_);
    vx::host::deleteHostDriver(driver_);
}

// Finishes a read with the given outcome, or a write with a failure. The caller must own the
// request, with its cancel routine cleared or already running, and must not hold m_.
void FakeBus::complete(PIRP irp, const ReadCompletion& c) {
    PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    auto& x = urb->UrbBulkOrInterruptTransfer;
    // A packet is 8 bytes, so a longer length is capped. Short(5) copies 5 bytes and reports 5
    // with a success status, leaving the driver to notice the short transfer.
    ULONG n = c.length < 8 ? c.length : 8;
    if (NT_SUCCESS(c.status)) {
        RtlCopyMemory(x.TransferBuffer, &c.packet, n);
        x.TransferBufferLength = n;
    } else {
        x.TransferBufferLength = 0;
    }
    irp->IoStatus.Status = c.status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS FakeBus::Dispatch(PDEVICE_OBJECT device, PIRP irp) { return BusOf(device)->handle(irp); }

void FakeBus::Cancel(PDEVICE_OBJECT device, PIRP irp) {
    // A cancel routine is entered with the cancel spin lock held and must release it at the IRQL
    // saved in the IRP, before the request is completed.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    BusOf(device)->cancel(irp);
}

// The request may already be gone from its queue, if a delivery or abort removed it but found the
// cancel routine running. It is completed here all the same, since nobody else will do it.
void FakeBus::cancel(PIRP irp) {
    bool isRead = false;
    {
        std::lock_guard<std::mutex> g(m_);
        for (auto it = reads_.begin(); it != reads_.end(); ++it)
            if (*it == irp) {
                reads_.erase(it);
                isRead = true;
                break;
            }
        for (auto it = writesPending_.begin(); it != writesPending_.end(); ++it)
            if (*it == irp) {
                writesPending_.erase(it);
                break;
            }
        ++cancelled_;
    }
    // Only reads can end with onCancel; a cancelled write gets STATUS_CANCELLED even when the flag
    // is set.
    if (isRead && cancelDeliversPacket) {
        complete(irp, onCancel);
        return;
    }
    complete(irp, Failure(STATUS_CANCELLED));
}

NTSTATUS FakeBus::handle(PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (sl->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
        sl->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        complete(irp, Failure(STATUS_INVALID_DEVICE_REQUEST));
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PURB urb = static_cast<PURB>(sl->Parameters.Others.Argument1);
    // The header is checked first because an abort URB uses a different union member from the
    // transfer fields read below.
    if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) return abortPipe(irp, urb);
    auto& x = urb->UrbBulkOrInterruptTransfer;
    bool in = (x.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;

    if (in) {
        {
            std::lock_guard<std::mutex> g(m_);
            // Logged before the refusal check, so reads() also lists refused reads.
            readLog_.push_back({x.Hdr.Length, x.Hdr.Function, x.PipeHandle, x.TransferFlags, x.TransferBufferLength,
                                x.TransferBuffer, irp->StackCount});
        }
        if (refuseReads != STATUS_SUCCESS) {
            complete(irp, Failure(refuseReads));
            return refuseReads;
        }
        ReadCompletion held;
        bool have = false;
        {
            // Looking for a held completion and queueing the read happen under one lock. Otherwise
            // deliver could hold a packet in between, and the read would pend although its answer
            // was already there.
            std::lock_guard<std::mutex> g(m_);
            if (!held_.empty()) {
                held = held_.front();
                held_.pop_front();
                have = true;
            } else {
                // Marked before the request becomes visible in the queue: once m_ is released,
                // another thread may complete it.
                IoMarkIrpPending(irp);
                IoSetCancelRoutine(irp, Cancel);
                reads_.push_back(irp);
                if (reads_.size() > maxPending_) maxPending_ = reads_.size();
            }
        }
        if (have) {
            complete(irp, held);
            // This read was not marked pending, so the dispatch result must equal the status it
            // was completed with.
            return held.status;
        }
        return STATUS_PENDING;
    }

    WriteRecord w{};
    // The packet is copied because the buffer belongs to the caller and may be gone once the write
    // completes.
    RtlCopyMemory(&w.packet, x.TransferBuffer, sizeof(w.packet));
    w.urbLength = x.Hdr.Length;
    w.urbFunction = x.Hdr.Function;
    w.pipe = x.PipeHandle;
    w.flags = x.TransferFlags;
    w.bufferLength = x.TransferBufferLength;
    w.mdl = x.TransferBufferMDL;
    w.link = x.UrbLink;
    w.stackCount = irp->StackCount;
    {
        std::lock_guard<std::mutex> g(m_);
        // Taken in the same locked step as the record. A value of 1 means that one abort had been
        // served before this write arrived. Refused and pending writes are recorded too.
        w.abortsBefore = aborted_.size();
        written_.push_back(w);
    }
    // The switches are tried in a fixed order: refuseWrites, pendWrites, failWritesLater, then
    // takeWritesAfterMs. The first one set decides, and the others have no effect on this write.
    if (refuseWrites != STATUS_SUCCESS) {
        complete(irp, Failure(refuseWrites));
        return refuseWrites;
    }
    if (pendWrites) {
        std::lock_guard<std::mutex> g(m_);
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, Cancel);
        writesPending_.push_back(irp);
        return STATUS_PENDING;
    }
    if (failWritesLater != STATUS_SUCCESS) {
        IoMarkIrpPending(irp);
        NTSTATUS status = failWritesLater;
        // The delay is in microseconds, so 10000 is 10 ms. The request is in no queue and has no
        // cancel routine, so only this timer completes it. The status is captured by value, so
        // resetting failWritesLater meanwhile does not change the outcome.
        vx::host::schedule(10000, [irp, status] { complete(irp, Failure(status)); });
        return STATUS_PENDING;
    }
    if (takeWritesAfterMs != 0) {
        std::lock_guard<std::mutex> g(m_);
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, Cancel);
        writesPending_.push_back(irp);
        // The ull factor makes the conversion to microseconds 64-bit: 5,000,000 ms gives
        // 5,000,000,000, which would not fit in 32 bits. The timer is not stopped by a cancel or
        // abort; takeLate then finds no entry and does nothing.
        vx::host::schedule(takeWritesAfterMs * 1000ull, [this, irp, w] { takeLate(irp, w); });
        return STATUS_PENDING;
    }
    return accept(irp, w);
}

// The reader takes a write: the wire rules see it, and it completes.
NTSTATUS FakeBus::accept(PIRP irp, const WriteRecord& w) {
    // Called without m_, which is not recursive, so that the callback may call deliver. This write
    // has already passed the switches, so a callback that sets refuseWrites affects the next one.
    if (onWrite) onWrite(w.packet);
    {
        std::lock_guard<std::mutex> g(m_);
        const UCHAR* b = reinterpret_cast<const UCHAR*>(&w.packet);
        // An empty result means that no rule was broken. The checker keeps state from one write to
        // the next, so it is used under m_.
        std::string broken = wire_.written(vx::usb::Bytes(b, b + sizeof(w.packet)));
        if (!broken.empty()) wireFaults_.push_back(broken);
    }
    PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 8;
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// A write left pending for takeWritesAfterMs, unless it was cancelled or
// aborted meanwhile.
void FakeBus::takeLate(PIRP irp, WriteRecord w) {
    bool pending = false;
    {
        std::lock_guard<std::mutex> g(m_);
        for (auto it = writesPending_.begin(); it != writesPending_.end(); ++it)
            if (*it == irp) {
                // A null result means Cancel is already running. The entry is left for cancel() to
                // erase and complete.
                if (IoSetCancelRoutine(irp, nullptr)) {
                    writesPending_.erase(it);
                    pending = true;
                }
                break;
            }
    }
    if (pending) accept(irp, w);
}

NTSTATUS FakeBus::abortPipe(PIRP irp, PURB urb) {
    // A refused abort leaves the queues, the abort list and the gathered data packets as they
    // were, so abortedPipes() counts only aborts that were served.
    if (refuseAborts != STATUS_SUCCESS) {
        irp->IoStatus.Status = refuseAborts;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return refuseAborts;
    }
    const PVOID pipe = urb->UrbPipeRequest.PipeHandle;
    std::vector<PIRP> ended;
    {
        std::lock_guard<std::mutex> g(m_);
        aborted_.push_back(pipe);
        // Any handle other than inputPipe selects the write queue.
        std::deque<PIRP>* q = pipe == inputPipe ? &reads_ : &writesPending_;
        for (PIRP candidate : *q)
            if (IoSetCancelRoutine(candidate, nullptr)) ended.push_back(candidate);
        // Entries whose cancel routine was already running are dropped as well; cancel() completes
        // them without needing the queue.
        q->clear();
        // The checker forgets the gathered packets with the abort, so a following 4-byte block is
        // not counted together with the packets of a lost 13-byte one.
        if (pipe == outputPipe) wire_.reset();
    }
    // The requests ended by the abort complete before the abort itself does.
    for (PIRP ended_irp : ended) complete(ended_irp, Failure(STATUS_CANCELLED));
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

std::vector<PVOID> FakeBus::abortedPipes() {
    std::lock_guard<std::mutex> g(m_);
    return aborted_;
}

std::vector<std::string> FakeBus::wireFaults() {
    std::lock_guard<std::mutex> g(m_);
    return wireFaults_;
}

bool FakeBus::deliver(const ReadCompletion& c) {
    PIRP irp = nullptr;
    {
        std::lock_guard<std::mutex> g(m_);
        while (!reads_.empty()) {
            PIRP candidate = reads_.front();
            reads_.pop_front();
            // A cancel routine already running owns the request.
            if (IoSetCancelRoutine(candidate, nullptr)) {
                irp = candidate;
                break;
            }
        }
        if (!irp) {
            // Still under the lock that found no read, so a read arriving now sees this entry.
            // Held completions are handed out oldest first.
            held_.push_back(c);
            return false;
        }
    }
    complete(irp, c);
    return true;
}

void FakeBus::abortReads() {
    // A pipe abort ends the requests outstanding when it is made. Take them
    // all at once: a request the driver issues while these complete (the
    // standing read started again, say) is a new one and stays pending, as it
    // would on the device; taking one at a time would abort it too, at a
    // moment that depends on how the threads happen to be scheduled.
    std::vector<PIRP> aborted;
    {
        std::lock_guard<std::mutex> g(m_);
        // A packet held from before the abort must not answer a read issued after it.
        held_.clear();
        // Both queues are emptied, but unlike an abort URB this is not added to aborted_ and does
        // not reset the wire checker.
        for (std::deque<PIRP>* q : {&reads_, &writesPending_}) {
            for (PIRP candidate : *q)
                // A cancel routine already running owns the request.
                if (IoSetCancelRoutine(candidate, nullptr)) aborted.push_back(candidate);
            q->clear();
        }
    }
    for (PIRP irp : aborted) complete(irp, Failure(STATUS_CANCELLED));
}

size_t FakeBus::maxPendingReads() {
    std::lock_guard<std::mutex> g(m_);
    return maxPending_;
}

void FakeBus::resetMaxPendingReads() {
    std::lock_guard<std::mutex> g(m_);
    // Restarts from the current count rather than 0, since a read still outstanding belongs to the
    // new period too.
    maxPending_ = reads_.size();
}

size_t FakeBus::pendingReads() {
    std::lock_guard<std::mutex> g(m_);
    return reads_.size();
}
// Returned as a copy made under the lock, so a test can examine it while other threads keep
// writing.
std::vector<WriteRecord> FakeBus::writes() {
    std::lock_guard<std::mutex> g(m_);
    return written_;
}
std::vector<ReadRecord> FakeBus::reads() {
    std::lock_guard<std::mutex> g(m_);
    return readLog_;
}
size_t FakeBus::cancelledCount() {
    std::lock_guard<std::mutex> g(m_);
    return cancelled_;
}

// ------------------------------------------------------------------ LinkFixture

LinkFixture* LinkFixture::current_ = nullptr;

void LinkFixture::SetUp() {
    // Drivers, devices and timers live inside this run, so it is created first and released last.
    run_ = std::make_unique<vx::host::Run>();
    // The dispatch routines are static; DispatchControl finds the fixture through this pointer.
    current_ = this;
    bus_ = std::make_unique<FakeBus>();

    readerDriver_ = vx::host::createHostDriver("vxlinktest");
    readerDriver_->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    readerDriver_->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    readerDriver_->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    readerDriver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    // The UNICODE_STRING only points into this string, which must stay alive until IoCreateDevice
    // returns.
    std::u16string name = vx::host::toUtf16(reinterpret_cast<const char*>(kTestDeviceName));
    UNICODE_STRING uname;
    RtlInitUnicodeString(&uname, name.c_str());
    ASSERT_EQ(IoCreateDevice(readerDriver_, sizeof(DeviceExtension), &uname, FILE_DEVICE_SMARTCARD, 0, FALSE,
                             &readerDevice_),
              STATUS_SUCCESS);
    readerDevice_->Flags |= DO_BUFFERED_IO;
    readerDevice_->Flags &= ~DO_DEVICE_INITIALIZING;
    readerDevice_->StackSize = FakeBus::kStackSize + 1;

    devExt_ = static_cast<DeviceExtension*>(readerDevice_->DeviceExtension);
    devExt_->DeviceObject = readerDevice_;
    devExt_->LowerDeviceObject = bus_->device();
    // These handles are what the bus compares to tell the input pipe from the output pipe.
    pipes_[0].PipeHandle = bus_->inputPipe;
    pipes_[1].PipeHandle = bus_->outputPipe;
    devExt_->InputPipe = &pipes_[0];
    devExt_->OutputPipe = &pipes_[1];
    // As device creation does: the gate's lock and event are initialised,
    // not left to the zeroed extension.
    KeInitializeSpinLock(&devExt_->TransferLock);
    KeInitializeEvent(&devExt_->TransfersDone, NotificationEvent, FALSE);

    reader_ = std::make_unique<READER_EXTENSION>();
    RtlZeroMemory(reader_.get(), sizeof(READER_EXTENSION));
    KeInitializeSpinLock(&reader_->LinkLock);
    reader_->LowerDeviceObject = bus_->device();
    reader_->DeviceExtension = devExt_;
    reader_->ReplyTimeout = REPLY_TIMEOUT_DEFAULT_MS;

    osData_ = std::make_unique<SMARTCARD_OS_DATA>();
    RtlZeroMemory(osData_.get(), sizeof(SMARTCARD_OS_DATA));
    osData_->DeviceObject = readerDevice_;
    KeInitializeSpinLock(&osData_->SpinLock);

    // The smart card extension lies inside the device extension, so the device must exist first.
    // DispatchControl follows it to OsData, and the driver follows it to the reader record.
    ext()->ReaderExtension = reader_.get();
    ext()->OsData = osData_.get();
    ext()->ReaderCapabilities.CurrentState = SCARD_UNKNOWN;

    ASSERT_EQ(vx::host::openDevice(reinterpret_cast<const char*>(kTestDeviceName), &handle_), STATUS_SUCCESS);
}

void LinkFixture::TearDown() {
    // SetUp may have stopped at a failed assertion, so what it creates late is checked before use.
    if (handle_.valid()) handle_.close();
    if (bus_) bus_->abortReads();
    // Lets the completions started by abortReads finish before leaks are counted; a standing read
    // still unwinding would otherwise show up as a leftover.
    vx::host::waitIdle();
    // Every test leaves nothing of the driver's behind.
    EXPECT_EQ(linkPoolBlocks(), 0u) << vx::host::poolReport();
    EXPECT_EQ(vx::host::outstandingIrps(), 0u) << vx::host::irpReport();
    EXPECT_EQ(osData_->NotificationIrp, nullptr);
    EXPECT_EQ(replyEvent(), nullptr);
    // The device extension goes away with the device, so the checks on the driver's state come
    // before this.
    if (readerDevice_) IoDeleteDevice(readerDevice_);
    if (readerDriver_) vx::host::deleteHostDriver(readerDriver_);
    bus_.reset();
    current_ = nullptr;
    run_.reset();
}

NTSTATUS LinkFixture::DispatchCreateClose(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// What the smart card library does with a tracking request: store it, mark it
// pending, call the tracking function; on any result but STATUS_PENDING take
// it back under both locks and complete it with that result.
NTSTATUS LinkFixture::DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    LinkFixture* f = current_;
    PSMARTCARD_EXTENSION ext = &static_cast<DeviceExtension*>(device->DeviceExtension)->SmartcardExtension;
    PSMARTCARD_OS_DATA os = ext->OsData;
    KIRQL ci, li;
    // The cancel lock is taken before the OsData lock and released after it; the take-back below
    // keeps the same order.
    IoAcquireCancelSpinLock(&ci);
    KeAcquireSpinLock(&os->SpinLock, &li);
    bool busy = os->NotificationIrp != nullptr;
    if (!busy) os->NotificationIrp = irp;
    KeReleaseSpinLock(&os->SpinLock, li);
    IoReleaseCancelSpinLock(ci);
    // Only one tracking request can be stored at a time. A second one fails at once and leaves the
    // first in place.
    if (busy) {
        irp->IoStatus.Status = STATUS_DEVICE_BUSY;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_DEVICE_BUSY;
    }
    // Must precede CardTracking, since a card event can complete the request as soon as tracking
    // has begun.
    IoMarkIrpPending(irp);
    if (f->cancelBeforeTracking) {
        f->cancelBeforeTracking = false;
        EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine yet
    }
    NTSTATUS status = CardTracking(ext);
    f->lastTrackingStatus = status;
    if (status != STATUS_PENDING) {
        IoAcquireCancelSpinLock(&ci);
        KeAcquireSpinLock(&os->SpinLock, &li);
        // A completion or cancel may have taken the request in the meantime. Only the side that
        // clears NotificationIrp completes it, which prevents a double completion.
        bool mine = os->NotificationIrp == irp;
        if (mine) {
            os->NotificationIrp = nullptr;
            IoSetCancelRoutine(irp, nullptr);
        }
        KeReleaseSpinLock(&os->SpinLock, li);
        IoReleaseCancelSpinLock(ci);
        if (mine) {
            irp->IoStatus.Status = status;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
    }
    // The request was marked pending, so this is returned even if it has already been completed;
    // the real result is in IoStatus.
    return STATUS_PENDING;
}

vx::host::Request LinkFixture::track() { return handle_.deviceControl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0); }

}  // namespace linktest
