/*
 * Answers the requests sent to a port's device object, handing them to a backend or driving a
 * modelled device. A URB reaches submit, which finishes it at once or parks it in pending_;
 * packets from the device wait in per-endpoint queues, and drain pairs the two after the device
 * call has returned. callMu_ admits one call into the device at a time; mu_ guards the lists and
 * is released before requests complete. Whoever clears a parked request's cancel routine completes
 * it, otherwise the routine does. Unplugging sets gone_ against new requests, then disconnected_
 * against further device calls.
 */
#include "host/usb/usb_bus.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "driver/platform/smartcard.h"
#include "host/kernel/host.h"
#include "host/kernel/sanitizer.h"
#include "host/kernel/short_lock.h"
#include "host/usb/fifo.h"
#include "host/usb/port_pnp.h"
#include "host/usb/reader_wire_check.h"
#include "host/usb/trace_text.h"

namespace vx::usb {
namespace {

// Set on a read when the device gave more bytes than the read's buffer holds; CaptureStatus turns
// it into an overflow for the capture.
constexpr USBD_STATUS kUsbdStatusBabble = static_cast<USBD_STATUS>(0xC0000012u);

// Shared by all devices on all buses, so a handle from one device, or from an earlier
// configuration, does not match a later pipe. Counting from 1 and shifting left by 4 gives 0x10,
// 0x20, 0x30 and so on, which keeps the first handle apart from null.
std::atomic<uint64_t> g_nextHandle{1};

// Above zero while this thread is inside a device call. Work queued then waits until deviceCall
// has released callMu_; a thread outside such a call drains what it queues at once.
thread_local int t_deviceCallDepth = 0;

// A device's short lock (its queues, flags and pipes) is held for a few
// hundred instructions at most and never across a call into the device or a
// wait, and taken several times for every packet.
using host::ShortLock;

// Lives in the PDO's device extension and owns nothing: the bus's devices_ and backends_ maps hold
// the references that keep these pointers valid. One of device and backend is null, and the
// dispatch routines test backend first.
struct PdoExtension {
    UsbBus* bus;
    BusDevice* device;     // a modelled device, or
    PdoBackend* backend;   // a device the bus hands its requests to
};

}  // namespace

// Gives a submit record its number, which the matching completion record repeats. Relaxed order is
// enough, since the number has to be unique but orders no other memory.
uint64_t NextCaptureId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// What transfer needs to know about an endpoint, copied from its descriptor when a configuration
// is selected. maxTransfer is the exception: it comes from the driver's own pipe record, and
// longer transfers are refused.
struct Pipe {
    uint8_t endpoint = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
    USHORT maxPacket = 0;
    ULONG maxTransfer = 0;
};

// A device timer as both sides see it; under the device's mu_.
struct TimerSlot {
    TimerId id = 0;
    bool ran = false;
};

// A request parked until the device answers, it is cancelled or the device goes. Reads are found
// by endpoint and carry serial 0; vendor requests use endpoint 0 and are found by their serial,
// which counts from 1.
struct PendingIo {
    PIRP irp;
    PURB urb;
    uint8_t endpoint;  // 0 for a control request
    uint64_t serial;
};

// One plugged device: its PDO, pipes, pending requests, queued completions.
// A device's lines are its own: the bus writes its state at every transfer,
// and devices plugged one after the other would otherwise share the lines at
// their ends with their neighbours, which other threads drive.
class alignas(64) BusDevice : public DevicePort, public std::enable_shared_from_this<BusDevice> {
public:
    // readerChecks is fixed here for the life of the device, so changing the bus's setting later
    // affects devices plugged afterwards.
    BusDevice(UsbBus* bus, UsbDevice* device, PDEVICE_OBJECT pdo, ULONG port, bool readerChecks)
        : bus_(bus), device_(device), pdo_(pdo), port_(port), readerChecks_(readerChecks) {}

    // A broken wire rule of the reader (outside every lock).
    void brokenRule(const std::string& what) {
        // An empty string is the checks' way of saying that the rule was kept, so callers can pass
        // a result on without testing it first.
        if (what.empty()) return;
        bus_->trace("RULE " + what);
        host::reportViolation("bus invariant", what + " (device on port " + std::to_string(port_) + ")");
    }

    // ---- DevicePort
    void sendIn(uint8_t endpoint, InCompletion completion) override {
        {
            // Queues a completion and, unless one already stands last, a match for its endpoint.
            // Three packets for 0x81 sent in one device call leave three completions but a single
            // match. If a function is queued after the first packet, the next one adds a second
            // match behind it, which keeps the order of the work as the device caused it.
            std::lock_guard<ShortLock> g(mu_);
            if (gone_) return;
            inQueueOf(endpoint).push_back(std::move(completion));
            // A match pairs every completion queued before it runs: one
            // queued right behind the endpoint's last match needs no other.
            if (deferred_.empty() || deferred_.back().match != endpoint) {
                deferred_.push_back(Deferred{endpoint, {}});
                deferredCount_.fetch_add(1, std::memory_order_relaxed);
            }
        }
        // Inside a device call callMu_ is still held, and completing a read could lead the driver
        // straight back into this device. The queued match is then left to the drain at the end of
        // deviceCall.
        if (t_deviceCallDepth == 0) drain();
    }
    uint64_t nowUs() override { return host::nowUs(); }
    Bytes packetBuffer() override {
        // Hands out the buffer returned last. An empty result is no error: the caller gets a Bytes
        // without storage and lets it grow.
        std::lock_guard<ShortLock> g(mu_);
        if (spareBuffers_.empty()) return {};
        Bytes b = std::move(spareBuffers_.back());
        spareBuffers_.pop_back();
        return b;
    }
    // A delivered packet's buffer, kept for the next packet; under mu_.
    // Under AddressSanitizer it goes back to the heap, whose quarantine then
    // catches a use after the delivery.
    void keepBufferLocked(Bytes&& b) {
#if defined(VX_ASAN)
        (void)b;
#else
        // Storage above 64 bytes is dropped, so the 128 spare buffers keep at most 8192 bytes
        // between them. A buffer without storage would save no allocation and is dropped too.
        if (b.capacity() == 0 || b.capacity() > 64) return;
        b.clear();
        if (spareBuffers_.size() < kSpareBuffers) spareBuffers_.push_back(std::move(b));
#endif
    }
    TimerId schedule(uint64_t delayUs, std::function<void()> fn) override {
        // A weak reference, so a timer still waiting does not keep the device alive; if the device
        // is gone by then, the callback returns without running fn.
        std::weak_ptr<BusDevice> weak = shared_from_this();
        // The timer can run before host::schedule has returned its id: the
        // slot, under mu_, tells the two sides about each other. Whichever
        // comes second leaves timers_ as it should be.
        auto slot = std::make_shared<TimerSlot>();
        TimerId id = host::schedule(delayUs, [weak, fn, slot] {
            auto self = weak.lock();
            if (!self) return;
            {
                // If the timer fires first, id is still 0, nothing is erased, and ran tells
                // schedule not to insert the id. If schedule got here first, id is set and the
                // entry is erased. Without the slot, a quick timer would leave a finished id in
                // timers_ until the unplug.
                std::lock_guard<ShortLock> g(self->mu_);
                slot->ran = true;
                if (slot->id != 0) self->timers_.erase(slot->id);
            }
            self->deviceCall(fn);
        });
        std::lock_guard<ShortLock> g(mu_);
        slot->id = id;
        // After an unplug the id is not recorded, since the sweep of timers_ is over. Such a timer
        // still fires, but deviceCall finds disconnected_ set and drops fn.
        if (!slot->ran && !gone_) timers_.insert(id);
        return id;
    }
    void cancel(TimerId id) override {
        {
            std::lock_guard<ShortLock> g(mu_);
            timers_.erase(id);
        }
        // Called without mu_, because the timer's own callback takes that lock.
        host::cancelTimer(id);
    }

    // ---- calls into the device
    // Runs fn under the device's call discipline, then the work it caused.
    // Any callable, called in place (a lambda that captures the caller's
    // locals costs no std::function and no heap allocation per packet).
    template <class Fn>
    void deviceCall(Fn&& fn) {
        {
            // fn must not enter deviceCall on the same device again: callMu_ is not recursive. It
            // may call sendIn, defer, schedule or cancel, which take mu_. The order is therefore
            // callMu_ before mu_, and mu_ must not be held on entry here.
            std::lock_guard<std::mutex> c(callMu_);
            // fn is skipped without any sign to the caller. Callers that need to know preset their
            // result, as transfer does with its not-connected status.
            if (disconnected_) return;
            // The device runs under callMu_: it must not give the turn away.
            host::NoPreemption keep;
            ++t_deviceCallDepth;
            fn();
            --t_deviceCallDepth;
        }
        // Outside the scope of callMu_, so completions run here may submit new requests that call
        // the device again.
        drain();
    }

    // Queues a function behind the matches and functions already waiting. Vendor answers come this
    // way, so a device may answer from within controlTransfer without a request being completed
    // under callMu_.
    void defer(std::function<void()> work) {
        {
            std::lock_guard<ShortLock> g(mu_);
            deferred_.push_back(Deferred{-1, std::move(work)});
            deferredCount_.fetch_add(1, std::memory_order_relaxed);
        }
        if (t_deviceCallDepth == 0) drain();
    }

    // Runs the work queued so far. A thread always sees the work it queued
    // itself; work another thread queues, that thread drains.
    void drain() {
        if (deferredCount_.load(std::memory_order_relaxed) == 0) return;
        for (;;) {
            Deferred work;
            {
                // One item is taken per turn and the lock dropped before it runs, since matchReads
                // and finishControl take mu_ themselves. Work may queue more work; the loop goes
                // on until it finds the queue empty. Several threads can drain at once, each with
                // its own item.
                std::lock_guard<ShortLock> g(mu_);
                if (deferred_.empty()) return;
                work = std::move(deferred_.front());
                deferred_.pop_front();
                deferredCount_.fetch_sub(1, std::memory_order_relaxed);
            }
            if (work.match >= 0) matchReads(static_cast<uint8_t>(work.match));
            else work.fn();
        }
    }

    // ---- completing requests (never under a lock, never inside a device call)
    void complete(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd, ULONG length) {
        // The capture comes first: IoCompleteRequest hands the IRP, the URB and the data buffer
        // back to the driver, which may free or reuse them at once. For the same reason callers
        // write their trace line before calling this and leave the request alone afterwards.
        captureComplete(urb, status, usbd, length);
        if (urb) {
            urb->UrbHeader.Status = usbd;
            // A driver learns the bytes moved from the URB's length field, since Information is
            // set to 0 below. Other URB functions keep the length they came with.
            if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
                urb->UrbBulkOrInterruptTransfer.TransferBufferLength = length;
            else if (urb->UrbHeader.Function == URB_FUNCTION_VENDOR_DEVICE)
                urb->UrbControlVendorClassRequest.TransferBufferLength = length;
        }
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    // Completes a request that ends inside its dispatch call, with success as well as with an
    // error. Unlike complete it leaves the URB's length alone, so a caller that moved fewer bytes
    // than asked sets that field first. The status is returned because the dispatch routine has to
    // return what the IRP was completed with.
    NTSTATUS fail(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd) {
        if (urb && bus_->capturing()) captureComplete(urb, status, usbd, NT_SUCCESS(status) ? LengthOf(urb) : 0);
        if (urb) urb->UrbHeader.Status = usbd;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }


    // ---- capture: each request the cable carries, once when it is submitted
    // and once when it completes, for a monitor of the bus (pcap files).
    struct CaptureHead {
        // What the completion record repeats from the submission, kept in captured_ under the
        // URB's address until the request ends.
        uint64_t id;
        UsbCaptureRecord::Transfer transfer;
        uint8_t endpoint;
    };

    static UsbCaptureRecord::Transfer TransferOf(USBD_PIPE_TYPE type) {
        switch (type) {
            case UsbdPipeTypeControl: return UsbCaptureRecord::Transfer::Control;
            case UsbdPipeTypeIsochronous: return UsbCaptureRecord::Transfer::Isochronous;
            case UsbdPipeTypeInterrupt: return UsbCaptureRecord::Transfer::Interrupt;
            default: return UsbCaptureRecord::Transfer::Bulk;
        }
    }

    // Only while a capture hook is set; the record is made out of line.
    void captureSubmit(PURB urb, UsbCaptureRecord::Transfer transfer, uint8_t endpoint, const uint8_t* setup,
                       uint32_t length, const uint8_t* data = nullptr, size_t dataLength = 0) {
        // The test stays in the caller and the record's work in a function that is not inlined, so
        // a transfer without a capture costs little more than one check.
        if (bus_->capturing()) captureSubmitRecord(urb, transfer, endpoint, setup, length, data, dataLength);
    }
    [[gnu::noinline]] void captureSubmitRecord(PURB urb, UsbCaptureRecord::Transfer transfer, uint8_t endpoint,
                                               const uint8_t* setup, uint32_t length, const uint8_t* data,
                                               size_t dataLength) {
        UsbCaptureRecord r;
        r.event = UsbCaptureRecord::Event::Submit;
        r.id = NextCaptureId();
        r.transfer = transfer;
        r.endpoint = endpoint;
        r.device = static_cast<uint8_t>(port_);
        // Control requests bring eight setup bytes, while bulk and interrupt transfers pass null.
        // The data argument carries what goes out to the device; bytes read from it are recorded
        // on completion.
        r.setupPresent = setup != nullptr;
        if (setup) std::copy(setup, setup + 8, r.setup);
        r.status = kCaptureInProgress;
        r.length = length;
        if (data && dataLength) r.data.assign(data, data + dataLength);
        r.timeUs = host::nowUs();
        {
            // The entry is made before the request is parked or handed to the device, so a quick
            // completion finds it. mu_ is released before the capture hook is called.
            std::lock_guard<ShortLock> g(mu_);
            captured_[urb] = CaptureHead{r.id, transfer, endpoint};
        }
        bus_->capture(r);
    }

    static void ControlSetupBytes(uint8_t out[8], uint8_t requestType, uint8_t request, uint16_t value,
                                  uint16_t index, uint16_t length) {
        // Each 16-bit field goes low byte first, as the USB setup packet has it. Asking for 18
        // bytes of the device descriptor, type 1 index 0, makes value 0x0100 and length 0x0012, so
        // the bytes are 80 06 00 01 00 00 12 00.
        const uint8_t s[8] = {requestType, request, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                              static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
        std::copy(s, s + 8, out);
    }

    // The bytes a request that completes at once has moved, as its URB says.
    static ULONG LengthOf(PURB urb) {
        switch (urb->UrbHeader.Function) {
            case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return urb->UrbControlDescriptorRequest.TransferBufferLength;
            case URB_FUNCTION_VENDOR_DEVICE: return urb->UrbControlVendorClassRequest.TransferBufferLength;
            // Selecting a configuration and aborting or resetting a pipe have no data stage here
            // and count as 0 bytes.
            default: return 0;
        }
    }

    // The NT status decides first and the USB status settles the rest. An overrun read and an
    // unknown descriptor both end with STATUS_UNSUCCESSFUL; their USB statuses make one an
    // overflow and the other a stall. A failure that fits none of the cases is recorded as a
    // protocol error.
    static int32_t CaptureStatus(NTSTATUS status, USBD_STATUS usbd) {
        if (NT_SUCCESS(status)) return 0;
        if (status == STATUS_CANCELLED) return kCaptureCancelled;
        if (status == STATUS_DEVICE_NOT_CONNECTED) return kCaptureShutdown;
        if (status == STATUS_IO_TIMEOUT || status == STATUS_TIMEOUT) return kCaptureTimeout;
        if (usbd == kUsbdStatusBabble) return kCaptureOverflow;
        if (usbd == USBD_STATUS_STALL_PID) return kCaptureStall;
        return kCaptureProtocol;
    }

    void captureComplete(PURB urb, NTSTATUS status, USBD_STATUS usbd, ULONG length) {
        if (urb && bus_->capturing()) captureCompleteRecord(urb, status, usbd, length);
    }
    [[gnu::noinline]] void captureCompleteRecord(PURB urb, NTSTATUS status, USBD_STATUS usbd, ULONG length) {
        CaptureHead head;
        {
            std::lock_guard<ShortLock> g(mu_);
            auto it = captured_.find(urb);
            // Without an entry there is no submission to pair with: the request was refused before
            // its capture point, was submitted while no capture was on, or is an abort, which is
            // not recorded as a transfer.
            if (it == captured_.end()) return;
            head = it->second;
            // Erased before the request completes, because the driver may submit the same URB
            // again straight afterwards and that submission needs an entry of its own.
            captured_.erase(it);
        }
        UsbCaptureRecord r;
        r.event = UsbCaptureRecord::Event::Complete;
        r.id = head.id;
        r.transfer = head.transfer;
        r.endpoint = head.endpoint;
        r.device = static_cast<uint8_t>(port_);
        r.status = CaptureStatus(status, usbd);
        r.length = length;
        const void* buffer = nullptr;
        switch (urb->UrbHeader.Function) {
            case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: buffer = urb->UrbBulkOrInterruptTransfer.TransferBuffer; break;
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: buffer = urb->UrbControlDescriptorRequest.TransferBuffer; break;
            case URB_FUNCTION_VENDOR_DEVICE: buffer = urb->UrbControlVendorClassRequest.TransferBuffer; break;
            default: break;
        }
        // Bytes are added for a successful transfer from the device with something in it. Data
        // going out was recorded with the submission, and a failed read is recorded without its
        // bytes.
        if ((head.endpoint & 0x80) && buffer && length && r.status == 0) {
            const uint8_t* b = static_cast<const uint8_t*>(buffer);
            r.data.assign(b, b + length);
        }
        r.timeUs = host::nowUs();
        bus_->capture(r);
    }

    enum class Added { Pending, Cancelled, Gone };

    // Puts a request on the pending list with a cancel routine, unless it was
    // cancelled already or the device is gone (the unplug has swept the list
    // and nothing would ever complete it); the caller then completes it. The
    // request is marked pending in every case.
    Added addPending(PIRP irp, PURB urb, uint8_t endpoint, uint64_t serial) {
        // Marked before the request goes on the list: once mu_ is released, another thread may
        // complete it, and the IRP is then no longer this code's to touch.
        IoMarkIrpPending(irp);
        std::lock_guard<ShortLock> g(mu_);
        if (gone_) return Added::Gone;
        pending_.push_back(PendingIo{irp, urb, endpoint, serial});
        IoSetCancelRoutine(irp, &BusDevice::cancelRoutine);
        // A cancel that came before the routine was set found nothing to call, so the flag is
        // looked at after setting it. If the routine can be taken back, this thread owns the
        // request. If it is gone already, the canceller is about to run it; it waits for mu_ and
        // then finds the entry, so Pending is the right answer.
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            // The entry is still the last one, as mu_ has been held since it was added.
            pending_.pop_back();
            return Added::Cancelled;
        }
        return Added::Pending;
    }

    // Completes a request that addPending did not keep; it returns
    // STATUS_PENDING, since the request was marked pending.
    NTSTATUS completeNotAdded(PIRP irp, PURB urb, Added added) {
        if (added == Added::Gone) {
            if (bus_->tracing()) bus_->trace("URB failed: device not connected");
            complete(irp, urb, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, 0);
        } else {
            complete(irp, urb, STATUS_CANCELLED, USBD_STATUS_CANCELED, 0);
        }
        return STATUS_PENDING;
    }

    NTSTATUS failGone(PIRP irp, PURB urb) {
        if (bus_->tracing()) bus_->trace("URB failed: device not connected");
        return fail(irp, urb, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    }

    // Takes a pending request off the list when its cancel routine has not
    // started; under mu_.
    bool claimLocked(std::vector<PendingIo>::iterator it) {
        // The exchange is atomic, so the sweep or the cancel routine gets the request, not both.
        // On false the entry must stay on the list, because the cancel routine looks it up there
        // to find the URB.
        if (IoSetCancelRoutine(it->irp, nullptr) == nullptr) return false;  // being cancelled
        return true;
    }

    static void cancelRoutine(PDEVICE_OBJECT pdo, PIRP irp) {
        // The I/O manager calls this with the cancel spin lock held. It is released first, so that
        // mu_ is not taken and the request not completed under it.
        IoReleaseCancelSpinLock(irp->CancelIrql);
        auto* ext = static_cast<PdoExtension*>(pdo->DeviceExtension);
        BusDevice* self = ext->device;
        PURB urb = nullptr;
        bool found = false;
        {
            std::lock_guard<ShortLock> g(self->mu_);
            for (auto it = self->pending_.begin(); it != self->pending_.end(); ++it) {
                if (it->irp == irp) {
                    urb = it->urb;
                    self->pending_.erase(it);
                    found = true;
                    break;
                }
            }
        }
        if (!found) return;  // completed meanwhile by whoever cleared the routine
        if (self->bus_->tracing()) self->bus_->trace(urb && urb->UrbHeader.Function == URB_FUNCTION_VENDOR_DEVICE ? "CTRL cancelled"
                                                                                       : "IN cancelled");
        self->complete(irp, urb, STATUS_CANCELLED, USBD_STATUS_CANCELED, 0);
    }

    // A read's completion as it was taken under mu_: its bytes are in the
    // read's buffer already, the completion's buffer kept for the next packet.
    struct Taken {
        Status status;
        size_t size;  // the bytes the device gave
    };
    // Under mu_, on a read claimed from the pending list or never put there.
    Taken takeLocked(PURB urb, InCompletion& c) {
        auto& t = urb->UrbBulkOrInterruptTransfer;
        // The size is noted before the buffer is moved away, and it is the full size even if the
        // copy below is cut. With 64 bytes for a 16-byte read, 16 are copied and size stays 64, by
        // which finishRead recognises the overrun. A failed completion copies nothing.
        const Taken taken{c.status, c.data.size()};
        const size_t n = c.status >= 0 ? std::min<size_t>(c.data.size(), t.TransferBufferLength) : 0;
        if (n) std::memcpy(t.TransferBuffer, c.data.data(), n);
        // The bytes must have been copied by now: this clears the buffer and may offer it to the
        // device for its next packet.
        keepBufferLocked(std::move(c.data));
        return taken;
    }

    // Pairs pending reads of the endpoint with queued completions, in order.
    void matchReads(uint8_t endpoint) {
        struct Done {
            PendingIo io;
            Taken taken;
        };
        // Mostly one read is matched: it needs no list.
        Done first{};
        bool haveFirst = false;
        std::vector<Done> more;
        {
            std::lock_guard<ShortLock> g(mu_);
            auto& q = inQueueOf(endpoint);
            // The list holds requests of all endpoints, oldest first. With reads A on 0x81, B on
            // 0x82 and C on 0x81, and three packets queued for 0x81, A gets the first, C the
            // second, and the third stays for a later read. A read that is being cancelled is
            // passed over and uses up no packet.
            for (auto it = pending_.begin(); it != pending_.end() && !q.empty();) {
                if (it->endpoint != endpoint || !claimLocked(it)) {
                    ++it;
                    continue;
                }
                const Taken taken = takeLocked(it->urb, q.front());
                if (!haveFirst) {
                    first = Done{*it, taken};
                    haveFirst = true;
                } else {
                    more.push_back(Done{*it, taken});
                }
                q.pop_front();
                it = pending_.erase(it);
            }
        }
        // Completed after mu_ is released, in the order of the match. A completion routine may
        // submit its next read from here, which takes mu_ again.
        if (haveFirst) finishRead(first.io.irp, first.io.urb, first.taken);
        for (auto& d : more) finishRead(d.io.irp, d.io.urb, d.taken);
    }

    // Completes a read whose completion takeLocked took.
    void finishRead(PIRP irp, PURB urb, const Taken& c) {
        auto& t = urb->UrbBulkOrInterruptTransfer;
        if (c.status < 0) {
            if (bus_->tracing()) bus_->trace("IN fail " + Hex32(static_cast<uint32_t>(c.status)));
            complete(irp, urb, c.status, USBD_STATUS_DEV_NOT_RESPONDING, 0);
            return;
        }
        ULONG want = t.TransferBufferLength;
        // A packet that does not fit fails the read instead of being cut quietly. The URB reports
        // the full buffer length, since that many bytes were copied. A packet shorter than the
        // buffer is a success and is marked "short" in the trace.
        if (c.size > want) {
            if (bus_->tracing()) bus_->trace("IN overrun " + std::to_string(c.size) + " bytes for " + std::to_string(want));
            complete(irp, urb, STATUS_UNSUCCESSFUL, kUsbdStatusBabble, want);
            return;
        }
        if (bus_->tracing()) bus_->trace("IN " + (c.size < want ? "short " + std::to_string(c.size) + ": " : std::string()) +
                    HexBytes(static_cast<const uint8_t*>(t.TransferBuffer), c.size));
        complete(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS, static_cast<ULONG>(c.size));
    }

    // ---- unplug
    void unplug() {
        std::vector<PendingIo> ended;
        std::set<TimerId> timers;
        {
            std::lock_guard<ShortLock> g(mu_);
            if (gone_) return;
            // Set in the same hold of mu_ as the sweep below. addPending checks it under that
            // lock, so a request is either on the list in time to be swept or is turned away.
            gone_ = true;
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (claimLocked(it)) {
                    ended.push_back(*it);
                    it = pending_.erase(it);
                } else {
                    // This one's cancel routine has started and will complete it; the entry is
                    // left for that routine to find.
                    ++it;
                }
            }
            for (auto& q : inQueue_) q.clear();
            timers.swap(timers_);
            pipes_.clear();
            configuration_ = 0;
            wire_.reset();
        }
        // The ids were moved out first so that mu_ is free here, as a timer firing now takes it.
        // One that slips through runs before the disconnect or is stopped by disconnected_.
        for (TimerId id : timers) host::cancelTimer(id);
        {
            std::lock_guard<std::mutex> c(callMu_);
            if (!disconnected_) {
                // Taking callMu_ waits for a running device call to return. From here on
                // deviceCall turns calls away, so disconnect is the last call the device gets from
                // its port.
                disconnected_ = true;
                host::NoPreemption keep;
                ++t_deviceCallDepth;
                device_->disconnect();
                --t_deviceCallDepth;
            }
        }
        {
            std::lock_guard<ShortLock> g(mu_);
            // Cleared after disconnect, which may itself queue work. Dropping vendor answers
            // strands nobody: their requests were swept above or are being completed by their
            // cancel routines.
            deferred_.clear();  // what the device still had queued dies with it
            deferredCount_.store(0, std::memory_order_relaxed);
        }
        if (bus_->tracing()) bus_->trace("UNPLUG");
        // Completed last and with no lock held. A driver that submits again from its completion
        // routine finds the device gone and gets an error at once.
        for (auto& io : ended) complete(io.irp, io.urb, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, 0);
    }

    // ---- URBs
    NTSTATUS submit(PIRP irp, PURB urb) {
        // Entry for each URB sent to a modelled device. Every path below completes the IRP or
        // leaves it on the pending list, so the caller must not complete it and must return the
        // status given here.
        if (!urb) return fail(irp, nullptr, STATUS_INVALID_PARAMETER, 0);
        // A transfer looks at the device's state together with its pipe.
        if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) return transfer(irp, urb);
        bool gone;
        {
            std::lock_guard<ShortLock> g(mu_);
            gone = gone_;
        }
        // The device can go at any moment after this look: whatever depends
        // on it (the pipes, the pending list) is checked again under mu_
        // where it is used.
        if (gone) {
            // Drivers abort and reset their pipes while tearing down. Those requests succeed after
            // an unplug, while the others are told that the device is gone.
            if (isPipeRequest(urb)) return fail(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
            return failGone(irp, urb);
        }
        switch (urb->UrbHeader.Function) {
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return getDescriptor(irp, urb);
            case URB_FUNCTION_SELECT_CONFIGURATION: return selectConfiguration(irp, urb);
            case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return transfer(irp, urb);
            case URB_FUNCTION_ABORT_PIPE:
            case URB_FUNCTION_RESET_PIPE: return pipeRequest(irp, urb);
            case URB_FUNCTION_VENDOR_DEVICE: return vendor(irp, urb);
            default:
                if (bus_->tracing()) bus_->trace("URB refused: unknown function " + Hex32(urb->UrbHeader.Function));
                return fail(irp, urb, STATUS_NOT_SUPPORTED, USBD_STATUS_INVALID_URB_FUNCTION);
        }
    }

    // Refuses a malformed URB before it has any effect on the device. The reason goes to the
    // trace, while the driver gets STATUS_INVALID_PARAMETER and the given USB status.
    NTSTATUS bad(PIRP irp, PURB urb, const std::string& why, USBD_STATUS usbd = USBD_STATUS_INVALID_PARAMETER) {
        if (bus_->tracing()) bus_->trace("URB refused: " + why);
        return fail(irp, urb, STATUS_INVALID_PARAMETER, usbd);
    }

    NTSTATUS getDescriptor(PIRP irp, PURB urb) {
        if (urb->UrbHeader.Length != URB_SIZE_CONTROL) return bad(irp, urb, "descriptor request length");
        auto& d = urb->UrbControlDescriptorRequest;
        if (d.TransferBufferMDL) return bad(irp, urb, "descriptor request with an MDL");
        if (d.TransferBufferLength && !d.TransferBuffer) return bad(irp, urb, "descriptor request without a buffer");
        // Only string descriptors come in languages: every other descriptor
        // request carries language id 0.
        if (d.DescriptorType != USB_STRING_DESCRIPTOR_TYPE && d.LanguageId != 0) {
            host::reportViolation("bad argument", "get-descriptor request for descriptor type " +
                                                      std::to_string(d.DescriptorType) + " with language id " +
                                                      std::to_string(d.LanguageId) + " (only string descriptors have one)");
            return bad(irp, urb, "descriptor request with a language id");
        }
        if (bus_->capturing()) {
            uint8_t setup[8];
            // The descriptor type goes in the high byte of value and the index in the low one:
            // type 2 index 0 is 0x0200.
            ControlSetupBytes(setup, 0x80, 6 /* GET_DESCRIPTOR */, static_cast<uint16_t>(d.DescriptorType << 8 | d.Index),
                              d.LanguageId, static_cast<uint16_t>(d.TransferBufferLength));
            captureSubmit(urb, UsbCaptureRecord::Transfer::Control, 0x80, setup, d.TransferBufferLength);
        }
        Bytes desc;
        bool known = true;
        deviceCall([&] {
            // Index 0 of the device and configuration descriptors is what a modelled device
            // offers. Strings and other types end in a stall, with the length set to 0 to show
            // that nothing was moved.
            if (d.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE && d.Index == 0)
                desc = device_->deviceDescriptor();
            else if (d.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && d.Index == 0)
                desc = device_->configurationDescriptor();
            else
                known = false;
        });
        if (!known) {
            d.TransferBufferLength = 0;
            if (bus_->tracing()) bus_->trace("CTRL get-descriptor type " + std::to_string(d.DescriptorType) + " index " +
                        std::to_string(d.Index) + ": stall");
            return fail(irp, urb, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
        }
        // A short buffer is no error. A driver commonly asks for the first 9 bytes of a
        // configuration, reads the total length from them and asks again with enough room. The
        // length is updated before fail, which reads it back from the URB for the capture.
        ULONG n = desc.size() < d.TransferBufferLength ? static_cast<ULONG>(desc.size()) : d.TransferBufferLength;
        if (n) RtlCopyMemory(d.TransferBuffer, desc.data(), n);
        d.TransferBufferLength = n;
        if (bus_->tracing()) bus_->trace("CTRL get-descriptor type " + std::to_string(d.DescriptorType) + ": " + std::to_string(n) +
                    " bytes");
        return fail(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }

    // Works in two passes. The first checks each interface record against the URB and the device's
    // descriptor; the second fills in handles and pipes. A refusal in the first pass therefore
    // leaves the driver's records unwritten and the old pipes in force.
    NTSTATUS selectConfiguration(PIRP irp, PURB urb) {
        auto& s = urb->UrbSelectConfiguration;
        const SIZE_T head = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
        if (urb->UrbHeader.Length < head) return bad(irp, urb, "select-configuration length");
        if (bus_->capturing()) {
            uint8_t setup[8];
            const uint8_t value = s.ConfigurationDescriptor ? s.ConfigurationDescriptor->bConfigurationValue : 0;
            ControlSetupBytes(setup, 0x00, 9 /* SET_CONFIGURATION */, value, 0, 0);
            captureSubmit(urb, UsbCaptureRecord::Transfer::Control, 0x00, setup, 0);
        }
        // No descriptor means going back to the unconfigured state. The pipes are forgotten before
        // the device is told, so old handles are refused from then on.
        if (!s.ConfigurationDescriptor) {
            {
                std::lock_guard<ShortLock> g(mu_);
                pipes_.clear();
                configuration_ = 0;
            }
            deviceCall([&] { device_->configured(0); });
            if (bus_->tracing()) bus_->trace("CTRL select configuration 0");
            return fail(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        }
        Bytes config;
        deviceCall([&] { config = device_->configurationDescriptor(); });
        if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR))
            return bad(irp, urb, "device has no configuration descriptor");
        // Total length of the configuration, low byte first: 0x20 and 0x01 give 288. A value
        // beyond the bytes the device supplied, or too small for the header, is replaced by the
        // real size, so the walks below stay inside the vector.
        size_t total = config[2] | (config[3] << 8);
        if (total > config.size() || total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) total = config.size();
        uint8_t value = config[5];

        // Walk the caller's interface records, each checked to lie inside the URB.
        std::vector<std::pair<PVOID, Pipe>> pipes;
        struct Fill {
            PUSBD_INTERFACE_INFORMATION info;
            size_t descOffset;
        };
        std::vector<Fill> fills;
        PUCHAR base = reinterpret_cast<PUCHAR>(urb);
        SIZE_T offset = head;
        while (offset < urb->UrbHeader.Length) {
            // The fixed part of the record must fit before its Length can be read. Requiring
            // Length to cover that part also makes each step move forward, since a zero would keep
            // the loop in place.
            if (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > urb->UrbHeader.Length)
                return bad(irp, urb, "interface record past the end of the URB");
            auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + offset);
            if (info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) ||
                offset + info->Length > urb->UrbHeader.Length)
                return bad(irp, urb, "interface record length " + std::to_string(info->Length));
            // Find the interface in the device's descriptor.
            size_t at = 0, found = 0;
            bool ok = false;
            while (at + 2 <= total) {
                uint8_t len = config[at];
                // A descriptor is at least two bytes, length and type. A smaller length would
                // stall the walk and a larger one would run past the end, so either ends the
                // search.
                if (len < 2 || at + len > total) break;
                if (config[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && len >= 9 &&
                    config[at + 2] == info->InterfaceNumber && config[at + 3] == info->AlternateSetting) {
                    found = at;
                    ok = true;
                    break;
                }
                at += len;
            }
            if (!ok)
                return bad(irp, urb, "no interface " + std::to_string(info->InterfaceNumber) + " alternate " +
                                         std::to_string(info->AlternateSetting));
            uint8_t endpoints = config[found + 4];
            // Checked against the endpoint count in the device's descriptor, not the driver's
            // claim. The second pass writes at most that many pipe records and so stays inside
            // this one.
            if (info->Length < USBD_INTERFACE_INFORMATION_SIZE(endpoints))
                return bad(irp, urb, "interface record too short for its " + std::to_string(endpoints) + " pipes");
            fills.push_back(Fill{info, found});
            offset += info->Length;
        }
        if (fills.empty()) return bad(irp, urb, "select-configuration without interfaces");

        for (auto& f : fills) {
            PUSBD_INTERFACE_INFORMATION info = f.info;
            size_t at = f.descOffset;
            info->Class = config[at + 5];
            info->SubClass = config[at + 6];
            info->Protocol = config[at + 7];
            info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(g_nextHandle.fetch_add(1) << 4);
            uint8_t endpoints = config[at + 4];
            info->NumberOfPipes = 0;
            PUSBD_PIPE_INFORMATION out = info->Pipes;
            // Steps over the interface descriptor to what follows it. Class-specific descriptors
            // in between are passed over by their length, and the next interface descriptor ends
            // the walk, so the driver may get fewer pipes than the interface announces.
            at += config[at];
            while (info->NumberOfPipes < endpoints && at + 2 <= total) {
                uint8_t len = config[at];
                if (len < 2 || at + len > total) break;
                if (config[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
                if (config[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && len >= 7) {
                    PUSBD_PIPE_INFORMATION p = &out[info->NumberOfPipes];
                    p->EndpointAddress = config[at + 2];
                    // The low two bits of the attributes are the transfer type in the order of
                    // USBD_PIPE_TYPE: 2 is bulk, 3 interrupt. The packet size is low byte first,
                    // so 40 00 is 64.
                    p->PipeType = static_cast<USBD_PIPE_TYPE>(config[at + 3] & 3);
                    p->MaximumPacketSize = static_cast<USHORT>(config[at + 4] | (config[at + 5] << 8));
                    p->Interval = config[at + 6];
                    p->PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(g_nextHandle.fetch_add(1) << 4);
                    // MaximumTransferSize is read here, not written: the driver sets it before the
                    // request, and transfer holds it to that value.
                    Pipe pipe{p->EndpointAddress, p->PipeType, p->MaximumPacketSize, p->MaximumTransferSize};
                    pipes.emplace_back(p->PipeHandle, pipe);
                    ++info->NumberOfPipes;
                }
                at += len;
            }
        }
        s.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(g_nextHandle.fetch_add(1) << 4);
        {
            std::lock_guard<ShortLock> g(mu_);
            // The new pipes replace the old ones in one step, before the device hears of its
            // configuration. A driver still using an earlier handle gets an unknown-pipe error
            // from then on.
            pipes_ = std::move(pipes);
            configuration_ = value;
        }
        deviceCall([&] { device_->configured(value); });
        if (bus_->tracing()) bus_->trace("CTRL select configuration " + std::to_string(value));
        return fail(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }

    // Nothing is left to abort or reset on a device that is gone.
    static bool isPipeRequest(PURB urb) {
        return urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE || urb->UrbHeader.Function == URB_FUNCTION_RESET_PIPE;
    }

    enum class PipeLookup { Found, Unknown, Gone };

    // The unplug forgets the pipes: a handle looked up after it belongs to a
    // device that is gone, not to no device at all.
    PipeLookup findPipe(USBD_PIPE_HANDLE h, Pipe* out) {
        // Copies the pipe out under mu_, because a new configuration or an unplug can replace the
        // vector as soon as the lock is released.
        std::lock_guard<ShortLock> g(mu_);
        if (gone_) return PipeLookup::Gone;
        for (const auto& [handle, pipe] : pipes_)
            if (handle == h) {
                *out = pipe;
                return PipeLookup::Found;
            }
        return PipeLookup::Unknown;
    }

    NTSTATUS transfer(PIRP irp, PURB urb) {
        if (urb->UrbHeader.Length != URB_SIZE_TRANSFER) {
            // Whether the device is still there is asked before the length is blamed, so that a
            // driver on an unplugged device gets the not-connected status in either case.
            if (!isConnected()) return failGone(irp, urb);
            return bad(irp, urb, "transfer length");
        }
        auto& t = urb->UrbBulkOrInterruptTransfer;
        Pipe pipe;
        PipeLookup lookup = findPipe(t.PipeHandle, &pipe);
        if (lookup == PipeLookup::Gone) return failGone(irp, urb);
        if (lookup == PipeLookup::Unknown)
            return bad(irp, urb, "unknown pipe handle", USBD_STATUS_INVALID_PIPE_HANDLE);
        if (t.TransferBufferMDL || t.UrbLink) return bad(irp, urb, "transfer with an MDL or a linked URB");
        if (t.TransferBufferLength && !t.TransferBuffer) return bad(irp, urb, "transfer without a buffer");
        // maxTransfer is the limit the driver chose when it selected the configuration, so a
        // transfer beyond it breaks the driver's own promise.
        if (t.TransferBufferLength > pipe.maxTransfer)
            return bad(irp, urb, "transfer of " + std::to_string(t.TransferBufferLength) +
                                     " bytes over the pipe's maximum " + std::to_string(pipe.maxTransfer));
        bool in = (t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        if (in != ((pipe.endpoint & 0x80) != 0)) return bad(irp, urb, "transfer direction against the pipe");

        if (!in) {
            // The caller's buffer is the driver's until the write completes.
            const uint8_t* const data = static_cast<const uint8_t*>(t.TransferBuffer);
            const size_t size = t.TransferBufferLength;
            if (bus_->tracing()) bus_->trace("OUT " + HexBytes(data, size));
            captureSubmit(urb, TransferOf(pipe.type), pipe.endpoint, nullptr, t.TransferBufferLength, data, size);
            // Stands if deviceCall skips the lambda because the device was disconnected after the
            // pipe was looked up; the write then fails.
            Status st = kStatusDeviceNotConnected;
            deviceCall([&] {
                // One vector serves all writes, so its storage is reused from packet to packet. It
                // may be touched only inside the device call, where callMu_ protects it.
                outData_.assign(data, data + size);
                st = device_->outTransfer(pipe.endpoint, outData_);
            });
            // A write finishes here and is not parked. Since deviceCall has drained by now, a read
            // answered by this write can complete before the write itself does.
            if (st < 0) {
                t.TransferBufferLength = 0;
                return fail(irp, urb, st, USBD_STATUS_STALL_PID);
            }
            if (readerChecks_) {
                std::string broken;
                {
                    std::lock_guard<ShortLock> g(mu_);
                    // Fed with writes the device accepted, while the buffer is still ours: fail
                    // below gives it back to the driver. The report waits until mu_ is released,
                    // as brokenRule requires.
                    broken = wire_.written(data, size);
                }
                brokenRule(broken);
            }
            return fail(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        }

        captureSubmit(urb, TransferOf(pipe.type), pipe.endpoint, nullptr, t.TransferBufferLength);
        // A read: take a queued completion, else pend.
        Taken c{};
        bool have = false;
        size_t outstanding = 0;
        {
            std::lock_guard<ShortLock> g(mu_);
            // Counts the reads already waiting on this endpoint. A packet can be queued while they
            // wait, between sendIn and the match that follows it. Taking it for the new read would
            // hand it over out of turn, so with any older read waiting the new one joins the list.
            for (auto& p : pending_)
                if (p.endpoint == pipe.endpoint) ++outstanding;
            auto& q = inQueueOf(pipe.endpoint);
            if (outstanding == 0 && !q.empty()) {
                c = takeLocked(urb, q.front());
                q.pop_front();
                have = true;
            }
        }
        if (readerChecks_ && outstanding) brokenRule(ReaderWireCheck::readIssued(pipe.endpoint, outstanding));
        if (have) {
            finishRead(irp, urb, c);
            return c.status < 0 ? c.status : STATUS_SUCCESS;
        }
        // Written before the request is parked, because afterwards another thread may complete it
        // and set the final status.
        urb->UrbHeader.Status = USBD_STATUS_PENDING;
        Added added = addPending(irp, urb, pipe.endpoint, 0);
        if (added != Added::Pending) return completeNotAdded(irp, urb, added);
        // A completion may have been queued between the two locks.
        matchReads(pipe.endpoint);
        return STATUS_PENDING;
    }

    NTSTATUS pipeRequest(PIRP irp, PURB urb) {
        if (urb->UrbHeader.Length != URB_SIZE_PIPE) return bad(irp, urb, "pipe request length");
        Pipe pipe;
        PipeLookup lookup = findPipe(urb->UrbPipeRequest.PipeHandle, &pipe);
        if (lookup == PipeLookup::Gone) return fail(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        if (lookup == PipeLookup::Unknown)
            return bad(irp, urb, "unknown pipe handle", USBD_STATUS_INVALID_PIPE_HANDLE);
        if (urb->UrbHeader.Function == URB_FUNCTION_RESET_PIPE) {
            // Cuts the last two digits out of Hex32's text: endpoint 0x81 becomes "0x00000081",
            // and from position 8 on that is "81". A reset has no effect on the modelled device
            // and shows up in the trace and the capture.
            if (bus_->tracing()) bus_->trace("CTRL reset pipe " + Hex32(pipe.endpoint).substr(8));
            if (bus_->capturing()) {
                uint8_t setup[8];
                ControlSetupBytes(setup, 0x02, 1 /* CLEAR_FEATURE */, 0 /* ENDPOINT_HALT */, pipe.endpoint, 0);
                captureSubmit(urb, UsbCaptureRecord::Transfer::Control, 0x00, setup, 0);
            }
            return fail(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        }
        // Takes this endpoint's reads off the list under mu_ and completes them once it is free.
        // Writes are not parked, so aborting an outgoing pipe ends nothing. A read already being
        // cancelled is left to its cancel routine and is not counted in the trace.
        std::vector<PendingIo> ended;
        {
            std::lock_guard<ShortLock> g(mu_);
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->endpoint == pipe.endpoint && claimLocked(it)) {
                    ended.push_back(*it);
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        char ep[8];
        std::snprintf(ep, sizeof ep, "%02X", pipe.endpoint);
        if (bus_->tracing()) bus_->trace(std::string("CTRL abort pipe ") + ep + " (" + std::to_string(ended.size()) + " ended)");
        if (!(pipe.endpoint & 0x80)) {
            std::lock_guard<ShortLock> g(mu_);
            wire_.reset();  // the reader drops a payload cut short by the abort
        }
        // The ended reads complete before the abort does, so a driver waiting for the abort has
        // those reads back by then. The device is told in between, with no lock of ours but
        // callMu_.
        for (auto& io : ended) complete(io.irp, io.urb, STATUS_CANCELLED, USBD_STATUS_CANCELED, 0);
        deviceCall([&] { device_->pipeAborted(pipe.endpoint); });
        return fail(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }

    NTSTATUS vendor(PIRP irp, PURB urb) {
        if (urb->UrbHeader.Length != URB_SIZE_CONTROL) return bad(irp, urb, "vendor request length");
        auto& v = urb->UrbControlVendorClassRequest;
        if (v.TransferBufferMDL || v.UrbLink) return bad(irp, urb, "vendor request with an MDL or a linked URB");
        if (v.TransferBufferLength && !v.TransferBuffer) return bad(irp, urb, "vendor request without a buffer");
        // The setup packet has 16 bits for the length; a larger value would be cut by the cast
        // below.
        if (v.TransferBufferLength > 0xFFFF) return bad(irp, urb, "vendor data stage over 65535 bytes");
        bool in = (v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        ControlSetup setup;
        // Bit 7 is the direction and bits 5 and 6 the request type, here vendor. The mask lets the
        // driver choose the low five bits, the recipient: 0x01 on a read makes 0xC1.
        setup.requestType = static_cast<uint8_t>((in ? 0xC0 : 0x40) | (v.RequestTypeReservedBits & 0x1F));
        setup.request = v.Request;
        setup.value = v.Value;
        setup.index = v.Index;
        setup.length = static_cast<uint16_t>(v.TransferBufferLength);
        // The outgoing data is copied before the request is parked. From then on a cancel can
        // complete it and give the buffer back to the driver while the device is still working.
        Bytes out;
        if (!in && v.TransferBufferLength)
            out.assign(static_cast<const uint8_t*>(v.TransferBuffer),
                       static_cast<const uint8_t*>(v.TransferBuffer) + v.TransferBufferLength);
        if (bus_->tracing())
            bus_->trace(VendorRequestText(setup.requestType, setup.request, setup.value, setup.index, setup.length));

        if (bus_->capturing()) {
            uint8_t raw[8];
            ControlSetupBytes(raw, setup.requestType, setup.request, setup.value, setup.index, setup.length);
            captureSubmit(urb, UsbCaptureRecord::Transfer::Control, in ? 0x80 : 0x00, raw, setup.length, out.data(),
                          out.size());
        }
        uint64_t serial = nextSerial_.fetch_add(1);
        urb->UrbHeader.Status = USBD_STATUS_PENDING;
        Added added = addPending(irp, urb, 0, serial);
        if (added != Added::Pending) return completeNotAdded(irp, urb, added);
        std::weak_ptr<BusDevice> weak = shared_from_this();
        // The answer carries the serial instead of the IRP. If the request was cancelled or swept
        // meanwhile, the serial finds nothing, whereas the IRP's address might belong to a new
        // request by then. The weak reference lets a late answer outlive the device.
        ControlDone done = [weak, serial](Status status, Bytes dataIn) {
            auto self = weak.lock();
            if (!self) return;
            self->defer([self, serial, status, dataIn = std::move(dataIn)] {
                self->finishControl(serial, status, dataIn);
            });
        };
        // Parked first, called second: the device may answer from within this call, and
        // finishControl has to find the request on the list.
        deviceCall([&] { device_->controlTransfer(setup, out, done); });
        return STATUS_PENDING;
    }

    void finishControl(uint64_t serial, Status status, const Bytes& dataIn) {
        PendingIo io{};
        bool found = false;
        {
            std::lock_guard<ShortLock> g(mu_);
            // Serials are unique on a device, so the search ends at the first match even if that
            // request is being cancelled and cannot be claimed.
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (it->endpoint == 0 && it->serial == serial) {
                    if (claimLocked(it)) {
                        io = *it;
                        pending_.erase(it);
                        found = true;
                    }
                    break;
                }
            }
        }
        if (!found) return;  // cancelled or ended by the unplug
        auto& v = io.urb->UrbControlVendorClassRequest;
        ULONG length = 0;
        if (status >= 0) {
            if (v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) {
                // Copies the smaller of answer and buffer: 8 bytes asked and 4 given moves 4, and
                // 8 asked and 12 given moves 8. A successful write counts as moved in full, and a
                // failure as 0 bytes.
                length = dataIn.size() < v.TransferBufferLength ? static_cast<ULONG>(dataIn.size())
                                                                : v.TransferBufferLength;
                if (length) RtlCopyMemory(v.TransferBuffer, dataIn.data(), length);
            } else {
                length = v.TransferBufferLength;
            }
        }
        if (bus_->tracing()) bus_->trace("CTRL vendor done " + Hex32(static_cast<uint32_t>(status)));
        complete(io.irp, io.urb, status, status >= 0 ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID, length);
    }

    // ---- PnP and power
    NTSTATUS pnp(PIRP irp) {
        // The port's PnP answers are made elsewhere; what this device contributes is its unplug,
        // which may be run more than once.
        return CompletePortPnp(irp, port_, [this] { unplug(); });
    }

    NTSTATUS power(PIRP irp) {
        PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
        // A minor function not handled below keeps the status the IRP arrived with.
        NTSTATUS status = irp->IoStatus.Status;
        if (loc->MinorFunction == IRP_MN_SET_POWER) {
            if (loc->Parameters.Power.Type == DevicePowerState) {
                DEVICE_POWER_STATE d = loc->Parameters.Power.State.DeviceState;
                PoSetPowerState(pdo_, DevicePowerState, loc->Parameters.Power.State);
                bool on = d == PowerDeviceD0;
                // PowerDeviceD0 has the value 1, so one is taken off for the name: PowerDeviceD3
                // is 4 and is traced as D3. States other than D0 count as off for the device.
                if (bus_->tracing()) bus_->trace(on ? "POWER D0" : "POWER D" + std::to_string(static_cast<int>(d) - 1));
                if (!on) {
                    std::lock_guard<ShortLock> g(mu_);
                    wire_.reset();  // the reader loses what it gathered with its power
                }
                deviceCall([&] { device_->powerChanged(on); });
            }
            status = STATUS_SUCCESS;
        } else if (loc->MinorFunction == IRP_MN_QUERY_POWER) {
            status = STATUS_SUCCESS;
        } else if (loc->MinorFunction == IRP_MN_WAIT_WAKE) {
            status = STATUS_NOT_SUPPORTED;
        }
        // Asks for the next power IRP while this one is still ours; after IoCompleteRequest it
        // must not be touched.
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    // ---- queries
    size_t queued(uint8_t endpoint) {
        // Counts packets the device has sent that no read has taken yet.
        std::lock_guard<ShortLock> g(mu_);
        return inQueueOf(endpoint).size();
    }
    size_t pendingCount() {
        std::lock_guard<ShortLock> g(mu_);
        return pending_.size();
    }
    uint8_t configuration() {
        std::lock_guard<ShortLock> g(mu_);
        return configuration_;
    }
    ULONG maxTransfer(uint8_t endpoint) {
        std::lock_guard<ShortLock> g(mu_);
        // Answers 0 for an endpoint without a pipe, as before a configuration is selected or after
        // an unplug.
        for (auto& [h, p] : pipes_)
            if (p.endpoint == endpoint) return p.maxTransfer;
        return 0;
    }
    bool isConnected() {
        std::lock_guard<ShortLock> g(mu_);
        return !gone_;
    }
    PDEVICE_OBJECT pdo() const { return pdo_; }
    UsbDevice* device() const { return device_; }

private:
    UsbBus* bus_;
    // Not owned. It must stay alive until unplug has returned; after that the port makes no more
    // calls into it.
    UsbDevice* device_;
    PDEVICE_OBJECT pdo_;
    ULONG port_;
    // Taken before mu_ where both are needed, since the device calls back into functions that take
    // mu_.
    std::mutex callMu_;  // one call into the device at a time
    bool disconnected_ = false;  // under callMu_
    ShortLock mu_;  // everything below
    // Set once by unplug and not cleared: a device plugged again gets a new BusDevice and a new
    // PDO.
    bool gone_ = false;
    // In order of arrival, reads of all endpoints and vendor requests together. An entry whose
    // cancel routine is gone belongs to that routine.
    std::vector<PendingIo> pending_;
    std::unordered_map<PURB, CaptureHead> captured_;  // requests submitted while a capture was on
    // Completions queued per endpoint: endpoint number, and the IN ones apart.
    std::array<Fifo<InCompletion>, 32> inQueue_;
    // The low four bits are the endpoint number and the direction bit moves from 0x80 to 0x10.
    // Endpoint 0x02 uses queue 2, 0x81 uses queue 17, and the highest, 0x8F, uses 31, the last
    // one.
    Fifo<InCompletion>& inQueueOf(uint8_t endpoint) { return inQueue_[(endpoint & 0x0F) | ((endpoint & 0x80) >> 3)]; }
    std::vector<std::pair<PVOID, Pipe>> pipes_;  // a handful
    uint8_t configuration_ = 0;
    std::set<TimerId> timers_;
    // Work a device call caused, run once it has returned: matching an
    // endpoint's reads with its queued completions, or a function.
    struct Deferred {
        int match = -1;  // the endpoint, or -1: fn
        std::function<void()> fn;
    };
    Fifo<Deferred> deferred_;
    // Changed under mu_ together with the queue. Reading it alone lets drain return without the
    // lock when this thread has queued nothing.
    std::atomic<size_t> deferredCount_{0};  // deferred_.size(), read without mu_
    Bytes outData_;  // a written packet as the device sees it; under callMu_
    // Buffers of packets delivered, for the next ones (packetBuffer).
    static constexpr size_t kSpareBuffers = 128;  // an extended answer's packets
    std::vector<Bytes> spareBuffers_;
    std::atomic<uint64_t> nextSerial_{1};
    const bool readerChecks_;
    ReaderWireCheck wire_;  // under mu_
};

// ------------------------------------------------------------------ dispatch
namespace {

// Null for a PDO that belongs to a backend, so callers try BackendOf first.
BusDevice* DeviceOf(PDEVICE_OBJECT pdo) { return static_cast<PdoExtension*>(pdo->DeviceExtension)->device; }
PdoBackend* BackendOf(PDEVICE_OBJECT pdo) { return static_cast<PdoExtension*>(pdo->DeviceExtension)->backend; }

// For IRPs without a URB, or refused before their URB is looked at.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchSuccess(PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, STATUS_SUCCESS); }

NTSTATUS DispatchRefuse(PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST); }

NTSTATUS DispatchInternal(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    // The control code is checked before Argument1 is used, as only a submit request carries a URB
    // there.
    if (loc->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB)
        return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    PURB urb = static_cast<PURB>(loc->Parameters.Others.Argument1);
    if (PdoBackend* b = BackendOf(pdo)) return b->submitUrb(irp, urb);
    return DeviceOf(pdo)->submit(irp, urb);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT pdo, PIRP irp) {
    if (PdoBackend* b = BackendOf(pdo)) return b->pnp(irp);
    return DeviceOf(pdo)->pnp(irp);
}
NTSTATUS DispatchPower(PDEVICE_OBJECT pdo, PIRP irp) {
    if (PdoBackend* b = BackendOf(pdo)) return b->power(irp);
    return DeviceOf(pdo)->power(irp);
}

}  // namespace

// ------------------------------------------------------------------ UsbBus
UsbBus::UsbBus() {
    driver_ = host::createHostDriver("usbbus");
    // Every slot is filled with a refusal first and the supported ones are set after it. The bound
    // is inclusive because IRP_MJ_MAXIMUM_FUNCTION is the highest index, not a count.
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver_->MajorFunction[i] = DispatchRefuse;
    driver_->MajorFunction[IRP_MJ_CREATE] = DispatchSuccess;
    driver_->MajorFunction[IRP_MJ_CLOSE] = DispatchSuccess;
    driver_->MajorFunction[IRP_MJ_CLEANUP] = DispatchSuccess;
    driver_->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSuccess;
    driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
    driver_->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver_->MajorFunction[IRP_MJ_POWER] = DispatchPower;
}

UsbBus::~UsbBus() {
    // The list is copied because destroy takes mu_ and erases from the maps itself. The driver
    // object goes last, after the device objects created from it.
    std::vector<PDEVICE_OBJECT> pdos;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& [pdo, dev] : devices_) pdos.push_back(pdo);
        for (auto& [pdo, backend] : backends_) pdos.push_back(pdo);
    }
    for (PDEVICE_OBJECT pdo : pdos) destroy(pdo);
    host::deleteHostDriver(driver_);
}

PDEVICE_OBJECT UsbBus::plug(UsbDevice* device) {
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(driver_, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo)))
        return nullptr;
    ULONG port;
    {
        std::lock_guard<std::mutex> g(mu_);
        port = static_cast<ULONG>(nextPort_++);
    }
    auto dev = std::make_shared<BusDevice>(this, device, pdo, port, readerChecks_);
    // The extension is filled before DO_DEVICE_INITIALIZING is cleared, and the device is on the
    // map before connect runs, so the dispatch routines and lookups by PDO work from the device's
    // first call on. The map's reference keeps ext->device valid.
    auto* ext = static_cast<PdoExtension*>(pdo->DeviceExtension);
    ext->bus = this;
    ext->device = dev.get();
    ext->backend = nullptr;
    pdo->Flags |= DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        std::lock_guard<std::mutex> g(mu_);
        devices_[pdo] = dev;
    }
    dev->deviceCall([&] { device->connect(dev.get()); });
    if (tracing()) trace("PLUG port " + std::to_string(port));
    return pdo;
}

// The counterpart of plug for a device whose requests are handled elsewhere. Ports are numbered
// from the same counter. A null backend or a failed IoCreateDevice returns null, and attached is
// then not called.
PDEVICE_OBJECT UsbBus::plugBackend(std::shared_ptr<PdoBackend> backend) {
    PDEVICE_OBJECT pdo = nullptr;
    if (!backend ||
        !NT_SUCCESS(IoCreateDevice(driver_, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo)))
        return nullptr;
    ULONG port;
    {
        std::lock_guard<std::mutex> g(mu_);
        port = static_cast<ULONG>(nextPort_++);
    }
    auto* ext = static_cast<PdoExtension*>(pdo->DeviceExtension);
    ext->bus = this;
    ext->device = nullptr;
    ext->backend = backend.get();
    pdo->Flags |= DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // The backend learns its PDO and port before it is entered in the map, so a lookup by PDO made
    // from within attached does not find it yet.
    backend->attached(pdo, port);
    {
        std::lock_guard<std::mutex> g(mu_);
        backends_[pdo] = std::move(backend);
    }
    trace("PLUG port " + std::to_string(port));
    return pdo;
}

std::shared_ptr<PdoBackend> UsbBus::findBackend(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = backends_.find(pdo);
    return it == backends_.end() ? nullptr : it->second;
}

std::shared_ptr<BusDevice> UsbBus::find(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = devices_.find(pdo);
    // Returned as a shared reference, taken under mu_: a destroy on another thread can then remove
    // the entry without freeing the device under the caller.
    return it == devices_.end() ? nullptr : it->second;
}

UsbBus* UsbBus::of(PDEVICE_OBJECT pdo) { return static_cast<PdoExtension*>(pdo->DeviceExtension)->bus; }

// Pulls the device but keeps the PDO and its entry, so the driver can still send requests and
// learn that the device is gone. destroy does the removal.
void UsbBus::disconnect(PDEVICE_OBJECT pdo) {
    if (auto d = find(pdo)) d->unplug();
    if (auto b = findBackend(pdo)) b->unplug();
}

void UsbBus::destroy(PDEVICE_OBJECT pdo) {
    std::shared_ptr<BusDevice> d;
    std::shared_ptr<PdoBackend> b;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Erased under mu_ and unplugged outside it. The local reference keeps the object alive
        // through unplug, and a PDO found in neither map returns early, so a repeated call deletes
        // nothing.
        if (auto it = devices_.find(pdo); it != devices_.end()) {
            d = it->second;
            devices_.erase(it);
        } else if (auto bt = backends_.find(pdo); bt != backends_.end()) {
            b = bt->second;
            backends_.erase(bt);
        } else {
            return;
        }
    }
    if (d) d->unplug();
    if (b) b->unplug();
    // Last, because unplug completes requests that were sent to this device object, and its
    // extension goes with it.
    IoDeleteDevice(pdo);
}

// Runs fn under the device's own call discipline, followed by a drain. It does nothing for a
// backend's PDO, an unknown one or a disconnected device.
void UsbBus::callDevice(PDEVICE_OBJECT pdo, const std::function<void()>& fn) {
    if (auto d = find(pdo)) d->deviceCall(fn);
}

size_t UsbBus::queuedIn(PDEVICE_OBJECT pdo, uint8_t endpoint) {
    auto d = find(pdo);
    return d ? d->queued(endpoint) : 0;
}

size_t UsbBus::pendingRequests(PDEVICE_OBJECT pdo) {
    auto d = find(pdo);
    return d ? d->pendingCount() : 0;
}

uint8_t UsbBus::configuration(PDEVICE_OBJECT pdo) {
    auto d = find(pdo);
    return d ? d->configuration() : 0;
}

ULONG UsbBus::maximumTransferSize(PDEVICE_OBJECT pdo, uint8_t endpoint) {
    auto d = find(pdo);
    return d ? d->maxTransfer(endpoint) : 0;
}

bool UsbBus::connected(PDEVICE_OBJECT pdo) {
    if (auto b = findBackend(pdo)) return b->connected();
    auto d = find(pdo);
    // A PDO in neither map counts as not connected.
    return d && d->isConnected();
}

void UsbBus::setReaderChecks(bool on) { readerChecks_ = on; }

void UsbBus::setTrace(TraceFn trace) {
    std::lock_guard<std::mutex> g(mu_);
    trace_ = std::move(trace);
    // The flag changes under the same lock as the hook, so callers can skip building a line when
    // nobody listens.
    tracing_.store(static_cast<bool>(trace_), std::memory_order_relaxed);
}

void UsbBus::trace(const std::string& line) {
    TraceFn t;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Copied under mu_ and called outside it, so a hook may call back into the bus. A thread
        // that has made its copy can still call the old hook shortly after setTrace replaced it.
        t = trace_;
    }
    if (t) t(line);
}

void UsbBus::setCapture(CaptureFn capture) {
    std::lock_guard<std::mutex> g(mu_);
    capture_ = std::move(capture);
    capturing_.store(static_cast<bool>(capture_), std::memory_order_relaxed);
}

void UsbBus::capture(const UsbCaptureRecord& record) {
    CaptureFn c;
    {
        std::lock_guard<std::mutex> g(mu_);
        // As with trace, the hook runs without mu_. Records from different threads can therefore
        // reach it at the same time, and it has to do its own locking.
        c = capture_;
    }
    if (c) c(record);
}

}  // namespace vx::usb
