/*
 * Plays the USB bus under the driver and sets up the driver on top of it for a test. URBs reach
 * HandleUrb through the dispatch table; writes are recorded and may queue answers, while reads
 * wait in a list until Pump pairs them with an answer or until a cancel, an abort or a removal
 * ends them. Whoever takes a read's cancel routine away owns its completion. The lists are shared
 * under mu_, which is released before a request is completed. The fixture loads the driver over
 * the bus and takes both down in reverse order.
 */
#include "tests/device/fake_stack.h"

#include <algorithm>
#include <cstring>

#include "driver/device/driver_entry.h"

namespace vx::test {

namespace {

// wTotalLength is 0x0020, that is 32 bytes: 9 for the configuration, 9 for the interface and 7 for
// each endpoint. The input endpoint comes first, which gives it pipe index 0.
const Bytes kDefaultConfig = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  //
                              0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,  //
                              0x07, 0x05, 0x81, 0x02, 0x08, 0x00, 0x00,              //
                              0x07, 0x05, 0x02, 0x02, 0x08, 0x00, 0x00};

// The device extension holds nothing but a pointer back to the FakeBus that created the device.
FakeBus* BusOf(PDEVICE_OBJECT device) { return *static_cast<FakeBus**>(device->DeviceExtension); }

void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Endpoints of interface 0, alternate setting 0.
ULONG CountPipes(const Bytes& config) {
    ULONG pipes = 0;
    bool inInterface = false;
    // Each step advances by the descriptor's own length byte, and a zero length ends the walk,
    // which would otherwise never move on. The default configuration is visited at offsets 0, 9,
    // 18 and 25 and gives 2. Endpoints that follow another interface or alternate setting are not
    // counted.
    for (size_t i = 0; i + 1 < config.size() && config[i] != 0; i += config[i]) {
        if (config[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && i + 3 < config.size())
            inInterface = config[i + 2] == 0 && config[i + 3] == 0;
        else if (config[i + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && inInterface)
            ++pipes;
    }
    return pipes;
}

}  // namespace

Bytes DefaultConfigDescriptor() { return kDefaultConfig; }

// Fills up with descriptors of at most 255 bytes, the most a length byte can say. For a total of
// 600, the 568 bytes missing after the default 32 become 255, 255 and 58. The total must be at
// least 4, since bytes 2 and 3 are written at the end.
Bytes PaddedConfigDescriptor(uint16_t total) {
    Bytes d = kDefaultConfig;
    while (d.size() < total) {
        size_t n = total - d.size();
        if (n > 255) n = 255;
        // A descriptor needs two bytes for its length and type. When a single byte is missing, as
        // for a total of 33, this overshoots to 34 and the resize after the loop cuts the last
        // byte off again.
        if (n < 2) n = 2;
        d.push_back(static_cast<uint8_t>(n));
        d.push_back(0xFF);  // a vendor descriptor the parser skips
        d.resize(d.size() + n - 2, 0);
    }
    d.resize(total);
    // wTotalLength is little-endian: 600 is 0x0258, stored as 0x58, 0x02.
    d[2] = static_cast<uint8_t>(total & 0xFF);
    d[3] = static_cast<uint8_t>(total >> 8);
    return d;
}

// ---------------------------------------------------------------- bus

FakeBus::FakeBus() {
    driver_ = host::createHostDriver("fakebus");
    driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
    driver_->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver_->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver_->MajorFunction[IRP_MJ_CREATE] = DispatchOther;
    driver_->MajorFunction[IRP_MJ_CLOSE] = DispatchOther;
    driver_->MajorFunction[IRP_MJ_CLEANUP] = DispatchOther;
    driver_->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchOther;
    // The extension has room for one pointer, filled in just below; the dispatch routines find the
    // bus through it.
    IoCreateDevice(driver_, sizeof(FakeBus*), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo_);
    *static_cast<FakeBus**>(pdo_->DeviceExtension) = this;
    pdo_->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;
}

// The device goes before the driver object it belongs to.
FakeBus::~FakeBus() {
    if (pdo_) IoDeleteDevice(pdo_);
    if (driver_) host::deleteHostDriver(driver_);
}

// This and the accessors below return copies taken under mu_, so a test can look at them while
// driver threads still submit requests.
std::vector<Bytes> FakeBus::written() {
    std::lock_guard<std::mutex> l(mu_);
    return written_;
}
size_t FakeBus::writtenCount() {
    std::lock_guard<std::mutex> l(mu_);
    return written_.size();
}
size_t FakeBus::failedWrites() {
    std::lock_guard<std::mutex> l(mu_);
    return failedWrites_;
}
std::vector<uint32_t> FakeBus::configReadLengths() {
    std::lock_guard<std::mutex> l(mu_);
    return configReadLengths_;
}
std::vector<ULONG> FakeBus::maxTransferSizes() {
    std::lock_guard<std::mutex> l(mu_);
    return maxTransferSizes_;
}
std::vector<USBD_PIPE_HANDLE> FakeBus::abortedPipes() {
    std::lock_guard<std::mutex> l(mu_);
    return aborted_;
}
size_t FakeBus::pendingReads() {
    std::lock_guard<std::mutex> l(mu_);
    return reads_.size();
}
size_t FakeBus::mostPendingReads() {
    std::lock_guard<std::mutex> l(mu_);
    return mostReads_;
}
std::vector<UCHAR> FakeBus::pnpMinors() {
    std::lock_guard<std::mutex> l(mu_);
    return pnpMinors_;
}
std::vector<std::pair<UCHAR, ULONG>> FakeBus::powerRequests() {
    std::lock_guard<std::mutex> l(mu_);
    return powerRequests_;
}

// The lock is dropped before Pump, which takes mu_ itself; std::mutex cannot be locked twice by
// one thread.
void FakeBus::reply(const Bytes& packet) {
    {
        std::lock_guard<std::mutex> l(mu_);
        replies_.push_back({STATUS_SUCCESS, packet});
    }
    Pump();
}

// The status takes its place in the same queue as the packets, so failures and answers reach the
// reads in the order they were queued.
void FakeBus::replyFail(NTSTATUS status) {
    {
        std::lock_guard<std::mutex> l(mu_);
        replies_.push_back({status, {}});
    }
    Pump();
}

void FakeBus::setBeforeReadCompletes(std::function<void()> hook) {
    std::lock_guard<std::mutex> l(mu_);
    beforeReadCompletes_ = std::move(hook);
}

// Pairs reads that wait with answers that wait.
void FakeBus::Pump() {
    // Each round matches the oldest read with the oldest answer, until one of the two lists is
    // empty.
    for (;;) {
        PIRP irp = nullptr;
        InCompletion answer;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> l(mu_);
            if (reads_.empty() || replies_.empty()) return;
            irp = reads_.front();
            reads_.pop_front();
            // A null result means a cancel has already claimed the read. The answer has not been
            // taken yet, so it stays at the front for the next read.
            if (IoSetCancelRoutine(irp, nullptr) == nullptr) continue;  // its cancel routine completes it
            answer = replies_.front();
            replies_.pop_front();
            hook = beforeReadCompletes_;
        }
        // Runs without mu_, so the hook may block or call back into the bus.
        if (hook) hook();
        auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
        auto& xfer = urb->UrbBulkOrInterruptTransfer;
        if (NT_SUCCESS(answer.status)) {
            // An answer longer than the driver's buffer is cut: 10 bytes for an 8-byte read
            // deliver 8. The length field then reports what was copied.
            ULONG n = static_cast<ULONG>(answer.data.size());
            if (n > xfer.TransferBufferLength) n = xfer.TransferBufferLength;
            std::memcpy(xfer.TransferBuffer, answer.data.data(), n);
            xfer.TransferBufferLength = n;
        } else {
            xfer.TransferBufferLength = 0;
        }
        // Completed outside mu_ because the driver's completion routine may submit its next read
        // at once, which comes back into HandleUrb and needs the lock.
        Complete(irp, answer.status);
    }
}

// Entered with the cancel spin lock held, which has to be released at the IRQL saved in the
// request before anything else is done here.
void FakeBus::CancelRead(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    FakeBus* bus = BusOf(device);
    {
        std::lock_guard<std::mutex> l(bus->mu_);
        // The read may be off the list already, when Pump or an abort removed it but found the
        // cancel routine gone. It is completed below in either case, since both of them leave it
        // to this routine.
        for (auto it = bus->reads_.begin(); it != bus->reads_.end(); ++it) {
            if (*it == irp) {
                bus->reads_.erase(it);
                break;
            }
        }
    }
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    Complete(irp, STATUS_CANCELLED);
}

// Completes the request in each branch except for a read, which may stay pending. Results are
// written into the URB before Complete, because the driver may free or reuse it from then on.
NTSTATUS FakeBus::HandleUrb(PIRP irp, PURB urb) {
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
            auto& req = urb->UrbControlDescriptorRequest;
            const Bytes* source = nullptr;
            if (req.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
                if (!NT_SUCCESS(deviceDescriptorStatus)) {
                    req.TransferBufferLength = 0;
                    Complete(irp, deviceDescriptorStatus);
                    return deviceDescriptorStatus;
                }
                source = &deviceDescriptor;
            } else {
                // Any type other than the device descriptor is served from configDescriptor. The
                // requested length is recorded here because the field is overwritten with the
                // returned length below.
                std::lock_guard<std::mutex> l(mu_);
                configReadLengths_.push_back(req.TransferBufferLength);
                source = &configDescriptor;
            }
            ULONG n = static_cast<ULONG>(source->size());
            if (req.DescriptorType != USB_DEVICE_DESCRIPTOR_TYPE && configReadReturnsNothing) n = 0;
            // A short request gets the start of the descriptor: 9 bytes asked of the default 32
            // return 9, with wTotalLength among them.
            if (n > req.TransferBufferLength) n = req.TransferBufferLength;
            std::memcpy(req.TransferBuffer, source->data(), n);
            req.TransferBufferLength = n;
            Complete(irp, STATUS_SUCCESS);
            return STATUS_SUCCESS;
        }
        case URB_FUNCTION_SELECT_CONFIGURATION: {
            if (!NT_SUCCESS(selectStatus)) {
                Complete(irp, selectStatus);
                return selectStatus;
            }
            auto& info = urb->UrbSelectConfiguration.Interface;
            ULONG pipes = pipesOverride >= 0 ? static_cast<ULONG>(pipesOverride) : CountPipes(configDescriptor);
            // The URB was built for the number of endpoints in the descriptor.
            if (pipes > info.NumberOfPipes && pipesOverride < 0) pipes = info.NumberOfPipes;
            {
                // Recorded before an override changes NumberOfPipes, so the list shows the sizes
                // for the pipes the driver asked for.
                std::lock_guard<std::mutex> l(mu_);
                for (ULONG i = 0; i < info.NumberOfPipes; ++i) maxTransferSizes_.push_back(info.Pipes[i].MaximumTransferSize);
            }
            if (pipesOverride >= 0) {
                info.NumberOfPipes = pipes;
                // The length keeps room for one pipe entry even when the override is 0, while
                // NumberOfPipes does say 0.
                info.Length = static_cast<USHORT>(USBD_INTERFACE_INFORMATION_SIZE(pipes < 1 ? 1 : pipes));
            }
            // Handles follow the pipe index, so the first endpoint gets PipeHandle(0), the one
            // that an abort takes for the input pipe.
            for (ULONG i = 0; i < info.NumberOfPipes; ++i) {
                info.Pipes[i].PipeHandle = PipeHandle(i);
                info.Pipes[i].PipeType = UsbdPipeTypeBulk;
            }
            Complete(irp, STATUS_SUCCESS);
            return STATUS_SUCCESS;
        }
        case URB_FUNCTION_ABORT_PIPE: {
            USBD_PIPE_HANDLE handle = urb->UrbPipeRequest.PipeHandle;
            std::vector<PIRP> ended;
            bool failed = false;
            {
                std::lock_guard<std::mutex> l(mu_);
                // A scripted failure is used up before the abort is recorded, so abortedPipes()
                // lists only aborts that took effect.
                if (abortsToFail > 0) {
                    --abortsToFail;
                    failed = true;
                }
            }
            if (failed) {
                Complete(irp, STATUS_UNSUCCESSFUL);
                return STATUS_UNSUCCESSFUL;
            }
            {
                std::lock_guard<std::mutex> l(mu_);
                aborted_.push_back(handle);
                // Waiting reads exist only for the input pipe, taken to be index 0. An abort of
                // another pipe is recorded and ends nothing.
                if (handle == PipeHandle(0)) {
                    std::deque<PIRP> keep;
                    for (PIRP r : reads_) {
                        // A read whose cancel routine is already gone is left out of ended;
                        // CancelRead completes it, and doing so here as well would complete it
                        // twice.
                        if (IoSetCancelRoutine(r, nullptr) != nullptr) ended.push_back(r);
                    }
                    reads_.clear();
                }
            }
            // The reads end before the abort itself completes, so a driver that waits for the
            // abort has these reads back by then.
            for (PIRP r : ended) {
                auto* u = static_cast<PURB>(IoGetCurrentIrpStackLocation(r)->Parameters.Others.Argument1);
                u->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
                Complete(r, STATUS_CANCELLED);
            }
            Complete(irp, STATUS_SUCCESS);
            return STATUS_SUCCESS;
        }
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
            auto& xfer = urb->UrbBulkOrInterruptTransfer;
            if (xfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) {
                // Has to come before the read enters the list, where another thread calling Pump
                // may complete it.
                IoMarkIrpPending(irp);
                {
                    std::lock_guard<std::mutex> l(mu_);
                    reads_.push_back(irp);
                    mostReads_ = std::max(mostReads_, reads_.size());
                    // Set under the same lock as the push. If Pump saw the read in between, it
                    // would find no cancel routine, take the read for cancelled and drop it
                    // without completing it.
                    IoSetCancelRoutine(irp, CancelRead);
                }
                // A cancel that came before the routine was set has called nothing, so the read is
                // ended here. Taking the routine back decides who completes: a null result means
                // CancelRead is doing it.
                if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                    {
                        std::lock_guard<std::mutex> l(mu_);
                        for (auto it = reads_.begin(); it != reads_.end(); ++it)
                            if (*it == irp) {
                                reads_.erase(it);
                                break;
                            }
                    }
                    xfer.TransferBufferLength = 0;
                    Complete(irp, STATUS_CANCELLED);
                    // STATUS_PENDING although the read has ended, because the request was marked
                    // pending above and the return value has to agree with that.
                    return STATUS_PENDING;
                }
                // If an answer was queued earlier, this completes the read before the submit
                // returns.
                Pump();
                return STATUS_PENDING;
            }
            NTSTATUS refused = STATUS_SUCCESS;
            {
                std::lock_guard<std::mutex> l(mu_);
                // The refused write uses up one scripted failure and leaves before autoAnswer, so
                // it gets no answer and does not show in written().
                if (writesToFail > 0) {
                    --writesToFail;
                    ++failedWrites_;
                    refused = writeFailStatus;
                }
            }
            if (refused != STATUS_SUCCESS) {
                xfer.TransferBufferLength = 0;
                Complete(irp, refused);
                return refused;
            }
            // Copied because the buffer belongs to the driver again once the write completes.
            Bytes packet(static_cast<uint8_t*>(xfer.TransferBuffer),
                         static_cast<uint8_t*>(xfer.TransferBuffer) + xfer.TransferBufferLength);
            std::vector<Bytes> answers;
            // Called without mu_, so the function may use the bus's own accessors.
            if (autoAnswer) answers = autoAnswer(packet);
            {
                std::lock_guard<std::mutex> l(mu_);
                written_.push_back(packet);
                for (auto& a : answers) replies_.push_back({STATUS_SUCCESS, a});
            }
            // This thread completes the write first and only then hands out the answers it caused.
            Complete(irp, STATUS_SUCCESS);
            Pump();
            return STATUS_SUCCESS;
        }
        default:
            Complete(irp, STATUS_NOT_SUPPORTED);
            return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS FakeBus::DispatchInternal(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB ||
        stack->Parameters.Others.Argument1 == nullptr) {
        Complete(irp, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    return BusOf(device)->HandleUrb(irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
}

NTSTATUS FakeBus::DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    FakeBus* bus = BusOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR minor = stack->MinorFunction;
    {
        std::lock_guard<std::mutex> l(bus->mu_);
        bus->pnpMinors_.push_back(minor);
    }
    // Requests without a case of their own keep the status they arrived with.
    NTSTATUS status = irp->IoStatus.Status;
    if (minor == IRP_MN_QUERY_CAPABILITIES) {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        for (auto& s : caps->DeviceState) s = PowerDeviceUnspecified;
        caps->SystemWake = PowerSystemUnspecified;
        caps->Removable = 1;
        status = STATUS_SUCCESS;
    }
    // Reads still waiting at removal end with STATUS_DEVICE_NOT_CONNECTED, again except those that
    // a cancel has claimed, and before the removal request itself completes.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        std::vector<PIRP> ended;
        {
            std::lock_guard<std::mutex> l(bus->mu_);
            for (PIRP r : bus->reads_)
                if (IoSetCancelRoutine(r, nullptr) != nullptr) ended.push_back(r);
            bus->reads_.clear();
        }
        for (PIRP r : ended) Complete(r, STATUS_DEVICE_NOT_CONNECTED);
    }
    // Information is passed on explicitly, as Complete would otherwise set it to 0.
    Complete(irp, status, irp->IoStatus.Information);
    return status;
}

NTSTATUS FakeBus::DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    FakeBus* bus = BusOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The flag keeps device and system states apart in one number: device D0 is recorded as 0x101,
    // D3 as 0x104, and system working as 1.
    ULONG state = stack->Parameters.Power.Type == DevicePowerState
                      ? 0x100u | (ULONG)stack->Parameters.Power.State.DeviceState
                      : (ULONG)stack->Parameters.Power.State.SystemState;
    {
        std::lock_guard<std::mutex> l(bus->mu_);
        bus->powerRequests_.push_back({stack->MinorFunction, state});
    }
    NTSTATUS status = STATUS_SUCCESS;
    // powerUpStatus applies only to a set request for device state D0; queries, system states and
    // power-down succeed.
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState &&
        stack->Parameters.Power.State.DeviceState == PowerDeviceD0)
        status = bus->powerUpStatus;
    // Has to be called while this driver still owns the request, so it comes before the
    // completion.
    PoStartNextPowerIrp(irp);
    Complete(irp, status);
    return status;
}

NTSTATUS FakeBus::DispatchOther(PDEVICE_OBJECT, PIRP irp) {
    Complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

// The arguments are captured by value, so the returned function can outlive the caller. The size
// is checked before the second byte is read, and packets other than the two queries get no answer.
std::function<std::vector<Bytes>(const Bytes&)> ReaderAnswers(uint8_t present, Bytes version) {
    return [present, version](const Bytes& p) -> std::vector<Bytes> {
        if (p.size() >= 2 && p[0] == PKT_CONTROL && p[1] == CMD_GET_CARD_STATUS) return {{0x02, 0x81, present, 0, 0, 0, 0, 0}};
        if (p.size() >= 2 && p[0] == PKT_CONTROL && p[1] == CMD_GET_VERSION) {
            Bytes v = version;
            // Answers are whole 8-byte packets: 02 83 05 01 02 is padded with three zero bytes.
            v.resize(8, 0);
            return {v};
        }
        return {};
    };
}

// ---------------------------------------------------------------- fixture

namespace {
host::RunOptions Options(bool wdm110) {
    host::RunOptions o;
    o.wdm110 = wdm110;
    return o;
}
}  // namespace

// run is built first, in the initializer list, so the host is up before the bus creates its
// objects. The library is reset because it outlives each fixture. A failed load leaves driver
// null, which unload() then skips.
DriverFixture::DriverFixture(bool wdm110) : run(Options(wdm110)) {
    FakeLibrary::get().reset();
    bus = new FakeBus();
    NTSTATUS status = host::loadDriver("vortanex", DriverEntry, &driver);
    if (!NT_SUCCESS(status)) driver = nullptr;
}

// The order matters: outstanding work ends first, then the device is removed and the driver
// unloaded, and the bus goes last because the driver's device sits on top of its PDO.
DriverFixture::~DriverFixture() {
    host::waitIdle();
    if (fdo_ != nullptr && !removed) remove();
    unload();
    delete bus;
    bus = nullptr;
}

// fdo_ changes only on success. Clearing removed lets a test add the device again after a removal.
NTSTATUS DriverFixture::add() {
    NTSTATUS status = host::addDevice(driver, bus->pdo());
    if (NT_SUCCESS(status)) {
        fdo_ = host::topOfStack(bus->pdo());
        removed = false;
    }
    return status;
}

NTSTATUS DriverFixture::start() { return host::startDevice(fdo_); }

// The answers are installed before the start so that queries sent while starting find them. Both
// statuses are dropped; a test that needs them calls add() and start() itself.
void DriverFixture::plug() {
    bus->autoAnswer = ReaderAnswers(1);
    add();
    start();
}

// Can be called repeatedly. fdo_ keeps its old value afterwards, so removed is what tells that the
// device is gone.
void DriverFixture::remove() {
    if (fdo_ == nullptr || removed) return;
    host::removeDevice(fdo_);
    removed = true;
}

// Clearing driver makes the destructor's call do nothing after a test has unloaded it.
void DriverFixture::unload() {
    if (driver != nullptr) host::unloadDriver(driver);
    driver = nullptr;
}

// Needs a device that was added and not yet removed, since fdo_ is used without a check.
DeviceExtension* DriverFixture::ext() const { return static_cast<DeviceExtension*>(fdo_->DeviceExtension); }

std::string DriverFixture::parametersKey() const { return host::serviceKeyPath("vortanex") + "\\Parameters"; }

}  // namespace vx::test
