/*
 * Presents a software usb::UsbDevice to libusb clients as sysfs entries and a device node in a
 * umockdev testbed, and answers the node's usbfs ioctls itself. A request enters through the
 * GObject handler into Impl::handle; a submitted URB goes to the device model or waits in a
 * pending map, and once finished it moves to the reapable queue, from which a reap request
 * collects it. The model answers through the DevicePort methods, on whatever thread it likes, and
 * a timer thread runs its delayed work and ends reaps that found nothing. One recursive mutex
 * guards the shared state and a second one serialises calls into the model; the second is taken
 * first, and the state mutex is let go while the model runs.
 */
#include "tests/emulated_usb/emulated_usb.h"

#include <sys/ioctl.h>
// The ioctl macros first, then usbfs.
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace vx::testing {

// ------------------------------------------------------------------ the ioctl handler type

extern "C" {
struct VxUsbfsHandler {
    // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
    // parent, and the casts in this file rely on that.
    UMockdevIoctlBase parent;
    EmulatedUsb::Impl* owner;
};
struct VxUsbfsHandlerClass {
    UMockdevIoctlBaseClass parent_class;
};
}

// Declared ahead because class_init stores its address, while its body needs the complete Impl.
static gboolean VxUsbfsHandleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client);

// Generates vx_usbfs_handler_get_type() and refers to the class_init and init functions below by
// these exact names.
G_DEFINE_TYPE(VxUsbfsHandler, vx_usbfs_handler, umockdev_ioctl_base_get_type())

static void vx_usbfs_handler_class_init(VxUsbfsHandlerClass* klass) {
    reinterpret_cast<UMockdevIoctlBaseClass*>(klass)->handle_ioctl = VxUsbfsHandleIoctl;
}
// The owner is filled in by the EmulatedUsb constructor after g_object_new and before the handler
// is attached, so a request finds it set.
static void vx_usbfs_handler_init(VxUsbfsHandler* self) { self->owner = nullptr; }

namespace {

// An empty REAPURBNDELAY is answered after a while unless a URB completes
// first. The node is a socket that poll always finds writable, so libusb
// asks again at once; holding the answer keeps that loop from spinning. The
// client's other requests wait behind a held one, so the hold is short while
// the client is busy and longer once it has been quiet for a while.
constexpr auto kBusyReapHold = std::chrono::microseconds(1000);
constexpr auto kQuietReapHold = std::chrono::milliseconds(20);
// Measured from the last submit, discard or delivered URB. With 40 ms of quiet an empty reap is
// held 1 ms, with 150 ms it is held 20 ms.
constexpr auto kQuietAfter = std::chrono::milliseconds(100);

// Promises that the code below has to keep: submit sets no upper limit on a buffer's length, and
// handle still accepts reaps after the device has gone.
constexpr unsigned kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

using Clock = std::chrono::steady_clock;

// A plain handle, copied freely without touching the reference count. One reference goes with each
// accepted URB as it moves between containers, and it is dropped when the URB is reaped or when
// the destructor empties the queue.
struct Urb {
    UMockdevIoctlData* data = nullptr;  // the client's usbdevfs_urb (a reference held)
    UMockdevIoctlData* buffer = nullptr;  // its buffer, resolved (owned by data)
    uint64_t serial = 0;
    // A view into umockdev's copy of the client's structure, so status and actual_length written
    // through it land in the data handed back to the client.
    usbdevfs_urb* u() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
};

struct Timer {
    Clock::time_point due;
    uint64_t id;
    std::function<void()> fn;
};

}  // namespace

struct EmulatedUsb::Impl : usb::DevicePort {
    usb::UsbDevice* device = nullptr;
    EmulatedUsbOptions options;
    UMockdevTestbed* testbed = nullptr;
    VxUsbfsHandler* handler = nullptr;
    std::string sysPath, interfacePath, node, rootDir, error;
    bool ok = false;
    // Zero point of the clock the model sees through nowUs().
    Clock::time_point epoch = Clock::now();

    // Everything below; the device's calls run under it too (recursive: a
    // device calls the port from inside its calls).
    mutable std::recursive_mutex mu;
    std::mutex callMu;  // one call into the device at a time
    // The _any variant is needed because the lock it waits with is on a recursive_mutex, which
    // std::condition_variable does not take.
    std::condition_variable_any wake;
    bool connected = false;
    bool gone = false;
    bool stop = false;
    int depth = 0;              // device calls in progress
    bool matchPending = false;  // completions queued during a device call
    // Answers of the model that found no URB waiting, by endpoint address; they keep their order
    // until matchAll pairs them.
    std::map<uint8_t, std::deque<usb::InCompletion>> inQueue;
    std::map<uint8_t, std::deque<Urb>> pendingIn;
    // Keyed by serial and not by client address, since a client may reuse the same URB structure
    // while an old answer of the model is still on its way.
    std::map<uint64_t, Urb> pendingControl;
    // Finished URBs in the order they ended, which is also the order in which they are reaped.
    std::deque<Urb> reapable;
    // Non-null exactly while a reap is unanswered. There is room for one, and parkedSlot, the
    // place for the URB pointer, is set and cleared with it.
    UMockdevIoctlClient* parked = nullptr;  // a REAPURB(NDELAY) waiting
    UMockdevIoctlData* parkedSlot = nullptr;
    bool parkedBlocking = false;
    Clock::time_point parkedUntil;
    Clock::time_point lastActivity = Clock::now();
    std::vector<Timer> timers;
    uint64_t nextTimer = 1, nextSerial = 1;
    std::map<unsigned long, uint64_t> counts;
    std::thread timerThread;

    // ---- DevicePort
    void sendIn(uint8_t endpoint, usb::InCompletion completion) override {
        std::lock_guard<std::recursive_mutex> g(mu);
        if (gone) return;
        inQueue[endpoint].push_back(std::move(completion));
        if (depth) matchPending = true;
        else matchAll();
    }
    uint64_t nowUs() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch).count());
    }
    // The function never runs inline, not even with a delay of 0: the timer thread picks it up and
    // runs it through deviceCall. The notify makes that thread work out its sleep again, in case
    // this timer is due before the others.
    usb::TimerId schedule(uint64_t delayUs, std::function<void()> fn) override {
        std::lock_guard<std::recursive_mutex> g(mu);
        uint64_t id = nextTimer++;
        timers.push_back(Timer{Clock::now() + std::chrono::microseconds(delayUs), id, std::move(fn)});
        wake.notify_all();
        return id;
    }
    // An id that is unknown or whose function has already been started is ignored, so cancelling
    // does not stop a callback that is under way.
    void cancel(usb::TimerId id) override {
        std::lock_guard<std::recursive_mutex> g(mu);
        for (auto it = timers.begin(); it != timers.end(); ++it)
            if (it->id == id) {
                timers.erase(it);
                return;
            }
    }

    // A call into the device, then the work it caused. The caller holds mu
    // once; it is let go during the call, so that the device's own locks
    // (taken inside its calls, and around its calls to the port from other
    // threads) always come after callMu and before mu.
    template <typename F>
    void deviceCall(F&& fn) {
        if (!connected) return;
        ++depth;
        mu.unlock();
        {
            std::lock_guard<std::mutex> c(callMu);
            bool still;
            {
                std::lock_guard<std::recursive_mutex> g(mu);
                // Looked at again because unplug may have run while this thread waited for callMu.
                // unplug clears connected before it takes callMu for disconnect(), so a call that
                // waited behind it no longer reaches the model.
                still = connected;
            }
            if (still) fn();
        }
        mu.lock();
        --depth;
        // Only the last call to return does the matching; with two calls overlapping, the first
        // one back leaves the flag for the second.
        if (depth == 0 && matchPending) {
            matchPending = false;
            matchAll();
        }
    }

    // ---- URB ends; under mu
    void finishUrb(Urb urb, int status, int actual) {
        urb.u()->status = status;
        urb.u()->actual_length = actual;
        reapable.push_back(urb);
        serveParked();
    }

    // Answers the waiting reap if there is something to say. Finished URBs come before ENODEV, so
    // after an unplug the client first collects all that ended and only then learns that the
    // device is gone.
    void serveParked() {
        if (!parked) return;
        if (!reapable.empty()) {
            Urb urb = reapable.front();
            reapable.pop_front();
            lastActivity = Clock::now();
            umockdev_ioctl_data_set_ptr(parkedSlot, 0, urb.data);
            // Gives back the reference taken in submit; the URB is no longer tracked from here on.
            g_object_unref(urb.data);
            complete(parked, 0, 0);
        } else if (gone) {
            complete(parked, -1, ENODEV);
        } else {
            return;
        }
        parked = nullptr;
        parkedSlot = nullptr;
    }

    // Answers a request and drops the reference that handle took, so it must run exactly once per
    // request.
    void complete(UMockdevIoctlClient* client, long result, int err) {
        umockdev_ioctl_client_complete(client, result, err);
        g_object_unref(client);
    }

    // Pairs the oldest completion with the oldest URB of the same endpoint until one side runs
    // out. One completion ends one URB: it is neither split over several nor merged with the next.
    // The caller holds mu.
    void matchAll() {
        for (auto& [ep, q] : inQueue) {
            auto& urbs = pendingIn[ep];
            while (!q.empty() && !urbs.empty()) {
                usb::InCompletion c = std::move(q.front());
                q.pop_front();
                Urb urb = urbs.front();
                urbs.pop_front();
                const int want = urb.u()->buffer_length;
                if (c.status < 0) {
                    int st = c.status == usb::kStatusDeviceNotConnected ? -ENODEV
                             : c.status == usb::kStatusIoTimeout        ? -ETIMEDOUT
                                                                         : -EPIPE;
                    finishUrb(urb, st, 0);
                    continue;
                }
                const int n = static_cast<int>(c.data.size());
                // With a 64-byte URB, a 10-byte completion gives status 0 and length 10, while a
                // 100-byte one gives -EOVERFLOW and length 64, and the other 36 bytes are dropped.
                const int copy = n < want ? n : want;
                if (copy > 0) std::memcpy(urb.buffer->data, c.data.data(), static_cast<size_t>(copy));
                finishUrb(urb, n > want ? -EOVERFLOW : 0, copy);
            }
        }
    }

    // ---- requests from the client (umockdev's worker thread)
    bool handle(UMockdevIoctlClient* client) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        // Keeps the client alive past this call, because a parked reap is answered later and
        // perhaps by another thread. complete() drops the reference.
        g_object_ref(client);
        std::lock_guard<std::recursive_mutex> g(mu);
        // Counted before any check, so refused and unknown requests show up in ioctlCounts() too.
        ++counts[request];
        GError* err = nullptr;
        auto fail = [&](int e) {
            complete(client, -1, e);
            return TRUE;
        };
        auto done = [&](long result) {
            complete(client, result, 0);
            return TRUE;
        };
        const bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
        // Reaps and discards go on after an unplug so that the client can collect its ended URBs;
        // everything else gets ENODEV.
        if (gone && !reap && request != USBDEVFS_DISCARDURB) return fail(ENODEV);

        if (request == USBDEVFS_GET_CAPABILITIES) {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &err);
            if (!d) return fail(EFAULT);
            uint32_t caps = kCapabilities;
            std::memcpy(d->data, &caps, sizeof caps);
            return done(0);
        }
        if (request == USBDEVFS_CLAIMINTERFACE) return options.claimBusy ? fail(EBUSY) : done(0);
        if (request == USBDEVFS_RELEASEINTERFACE || request == USBDEVFS_SETINTERFACE || request == USBDEVFS_CLEAR_HALT ||
            request == USBDEVFS_RESETEP || request == USBDEVFS_RESET)
            return done(0);
        if (request == USBDEVFS_SETCONFIGURATION) {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), &err);
            if (!d) return fail(EFAULT);
            unsigned value;
            std::memcpy(&value, d->data, sizeof value);
            deviceCall([&] { device->configured(static_cast<uint8_t>(value)); });
            return done(0);
        }
        // ENODATA is how usbfs says that no kernel driver is bound to the interface, so libusb
        // sees nothing to detach.
        if (request == USBDEVFS_GETDRIVER) return fail(ENODATA);
        if (request == USBDEVFS_CONNECTINFO) {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_connectinfo), &err);
            if (!d) return fail(EFAULT);
            usbdevfs_connectinfo ci{};
            ci.devnum = options.address;
            std::memcpy(d->data, &ci, sizeof ci);
            return done(0);
        }
        // Reaps are left out on purpose: a client that only polls must count as quiet, or the
        // longer hold would never apply.
        if (request == USBDEVFS_SUBMITURB || request == USBDEVFS_DISCARDURB) lastActivity = Clock::now();
        if (request == USBDEVFS_SUBMITURB) return submit(client, arg);
        if (request == USBDEVFS_DISCARDURB) return discard(client, arg);
        if (reap) {
            UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &err);
            if (!slot) return fail(EFAULT);
            if (parked) return fail(EAGAIN);  // one at a time; the client serialises its requests anyway
            parked = client;
            parkedSlot = slot;
            parkedBlocking = request == USBDEVFS_REAPURB;
            const Clock::time_point now = Clock::now();
            parkedUntil = now + (now - lastActivity < kQuietAfter ? std::chrono::duration_cast<Clock::duration>(kBusyReapHold)
                                                                   : std::chrono::duration_cast<Clock::duration>(kQuietReapHold));
            // Tried at once, because a URB may have finished before this reap came in.
            serveParked();
            // The timer thread may be asleep for up to a second and has to take parkedUntil into
            // account.
            if (parked) wake.notify_all();
            return TRUE;
        }
        if (request == USBDEVFS_CONTROL) return syncControl(client, arg);
        return fail(ENOTTY);
    }

    // Standard requests the device model does not see itself; returns false
    // for a vendor request. status/dataIn receive the answer.
    bool standardRequest(const usb::ControlSetup& s, int* status, usb::Bytes* dataIn) {
        // Bits 5 and 6 of the request type tell standard (0) from class and vendor requests. 0x80
        // & 0x60 is 0 and is handled here; 0xC0 & 0x60 is 0x40 and goes to the model, as does a
        // class request such as 0x21.
        if ((s.requestType & 0x60) != 0) return false;
        *status = 0;
        if (s.requestType == 0x80 && s.request == 0x06) {
            usb::Bytes desc;
            bool known = true;
            deviceCall([&] {
                // The high byte of the value is the descriptor type and the low byte its index:
                // 0x0100 asks for the device descriptor, 0x0200 for the first configuration.
                // Others, strings among them, end in a stall (-EPIPE).
                if ((s.value >> 8) == 1 && (s.value & 0xFF) == 0) desc = device->deviceDescriptor();
                else if ((s.value >> 8) == 2 && (s.value & 0xFF) == 0) desc = device->configurationDescriptor();
                else known = false;
            });
            if (!known) *status = -EPIPE;
            // A host may ask for less than there is, for example the first 9 bytes of a
            // configuration to learn its total length. The cut also keeps the descriptor within
            // the room the client gave.
            if (desc.size() > s.length) desc.resize(s.length);
            *dataIn = desc;
        } else if (s.requestType == 0x00 && s.request == 0x09) {
            deviceCall([&] { device->configured(static_cast<uint8_t>(s.value)); });
        } else if (s.requestType == 0x80 && s.request == 0x08) {
            *dataIn = {1};
        } else if (s.requestType == 0x02 && s.request == 0x01) {
            // CLEAR_FEATURE(ENDPOINT_HALT)
        } else {
            *status = -EPIPE;
        }
        return true;
    }

    // Refuses a malformed request through the ioctl's own result. Once the URB is accepted the
    // ioctl is answered with 0, and from then on errors can only be reported in the URB's status,
    // which the client gets by reaping.
    gboolean submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        GError* err = nullptr;
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &err);
        if (!d) {
            complete(client, -1, EFAULT);
            return TRUE;
        }
        auto* u = reinterpret_cast<usbdevfs_urb*>(d->data);
        // Isochronous URBs are refused here along with unknown types.
        if (u->buffer_length < 0 || (u->type != USBDEVFS_URB_TYPE_CONTROL && u->type != USBDEVFS_URB_TYPE_BULK &&
                                      u->type != USBDEVFS_URB_TYPE_INTERRUPT)) {
            complete(client, -1, EINVAL);
            return TRUE;
        }
        Urb urb;
        urb.data = d;
        urb.serial = nextSerial++;
        if (u->buffer_length > 0) {
            // Follows the buffer pointer inside the client's structure. The result belongs to d,
            // so the reference taken on d below covers the buffer as well.
            urb.buffer = umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u->buffer_length), &err);
            if (!urb.buffer) {
                complete(client, -1, EFAULT);
                return TRUE;
            }
        }
        // Taken only after the last check that can refuse the request, so the early returns have
        // nothing to release. It keeps the structure and the buffer alive once the ioctl has been
        // answered.
        g_object_ref(d);
        const uint8_t* buf = urb.buffer ? urb.buffer->data : nullptr;
        const int len = u->buffer_length;
        u->status = -EINPROGRESS;
        u->actual_length = 0;
        complete(client, 0, 0);

        if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
            // A control URB's buffer begins with the 8-byte setup packet, and the data stage
            // follows at offset 8.
            if (len < 8) {
                finishUrb(urb, -EINVAL, 0);
                return TRUE;
            }
            usb::ControlSetup s;
            s.requestType = buf[0];
            s.request = buf[1];
            // The 16-bit setup fields are little-endian: the bytes 00 01 give 0x0100.
            s.value = static_cast<uint16_t>(buf[2] | buf[3] << 8);
            s.index = static_cast<uint16_t>(buf[4] | buf[5] << 8);
            s.length = static_cast<uint16_t>(buf[6] | buf[7] << 8);
            // The data stage must fit behind the setup packet: with a 26-byte buffer wLength may
            // be at most 18. The copies to and from offset 8 depend on this.
            if (s.length > len - 8) {
                finishUrb(urb, -EINVAL, 0);
                return TRUE;
            }
            int status = 0;
            usb::Bytes in;
            if (standardRequest(s, &status, &in)) {
                if (!in.empty()) std::memcpy(urb.buffer->data + 8, in.data(), in.size());
                // actual_length counts the data stage without the setup packet, so a full device
                // descriptor reports 18 and not 26.
                finishUrb(urb, status, status ? 0 : static_cast<int>((s.requestType & 0x80) ? in.size() : s.length));
                return TRUE;
            }
            usb::Bytes out;
            if (!(s.requestType & 0x80)) out.assign(buf + 8, buf + 8 + s.length);
            const uint64_t serial = urb.serial;
            // Registered before the call, because the model may answer from inside controlTransfer
            // and the callback has to find the entry.
            pendingControl[serial] = urb;
            const bool dirIn = (s.requestType & 0x80) != 0;
            const uint16_t wLength = s.length;
            deviceCall([&] {
                // May run during the call or much later on another thread, so it captures the
                // serial and not the URB. If a discard or an unplug has already ended the URB, the
                // serial is missing and the late answer is ignored.
                device->controlTransfer(s, out, [this, serial, dirIn, wLength](usb::Status st, usb::Bytes dataIn) {
                    std::lock_guard<std::recursive_mutex> g2(mu);
                    auto it = pendingControl.find(serial);
                    if (it == pendingControl.end()) return;  // discarded meanwhile
                    Urb c = it->second;
                    pendingControl.erase(it);
                    if (st < 0) {
                        finishUrb(c, -EPIPE, 0);
                        return;
                    }
                    // An IN answer is cut to wLength, since only that much room was checked: 64
                    // bytes for a wLength of 18 deliver 18. An OUT transfer reports its whole
                    // wLength.
                    size_t n = dirIn ? std::min<size_t>(dataIn.size(), wLength) : wLength;
                    if (dirIn && n) std::memcpy(c.buffer->data + 8, dataIn.data(), n);
                    finishUrb(c, 0, static_cast<int>(n));
                });
            });
            return TRUE;
        }
        // Bulk or interrupt.
        const uint8_t ep = u->endpoint;
        // Bit 7 of the endpoint address marks IN. Such a URB waits for a completion, and matching
        // runs at once because the model may have queued one earlier.
        if (ep & 0x80) {
            pendingIn[ep].push_back(urb);
            matchAll();
            return TRUE;
        }
        usb::Bytes data(buf, buf + len);
        // The starting value stands if deviceCall skips the call because the device has gone; the
        // URB then ends with -EPIPE and length 0.
        usb::Status st = usb::kStatusDeviceNotConnected;
        deviceCall([&] { st = device->outTransfer(ep, data); });
        finishUrb(urb, st < 0 ? -EPIPE : 0, st < 0 ? 0 : len);
        return TRUE;
    }

    // Ends a waiting URB with -ENOENT; the client still has to reap it. A URB that has already
    // finished is in neither pending map, so the answer is EINVAL and the client reaps its real
    // result.
    gboolean discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        // The argument is the URB's address in the client.
        gulong addr = 0;
        std::memcpy(&addr, arg->data, std::min<size_t>(sizeof addr, static_cast<size_t>(arg->data_len)));
        auto take = [&](Urb urb) {
            finishUrb(urb, -ENOENT, 0);
            complete(client, 0, 0);
            return TRUE;
        };
        for (auto& [ep, urbs] : pendingIn)
            for (auto it = urbs.begin(); it != urbs.end(); ++it)
                if (it->data->client_addr == addr) {
                    Urb urb = *it;
                    urbs.erase(it);
                    return take(urb);
                }
        for (auto it = pendingControl.begin(); it != pendingControl.end(); ++it)
            if (it->second.data->client_addr == addr) {
                Urb urb = it->second;
                pendingControl.erase(it);
                return take(urb);
            }
        complete(client, -1, EINVAL);
        return TRUE;
    }

    // Serves the blocking control ioctl for standard requests only. The fields arrive as integers
    // in the structure, so no bytes are decoded as in submit, and the ioctl returns the length of
    // the data stage or a positive errno.
    gboolean syncControl(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        GError* err = nullptr;
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ctrltransfer), &err);
        if (!d) {
            complete(client, -1, EFAULT);
            return TRUE;
        }
        auto* c = reinterpret_cast<usbdevfs_ctrltransfer*>(d->data);
        usb::ControlSetup s{c->bRequestType, c->bRequest, c->wValue, c->wIndex, c->wLength};
        UMockdevIoctlData* data = nullptr;
        if (c->wLength) {
            data = umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_ctrltransfer, data), c->wLength, &err);
            if (!data) {
                complete(client, -1, EFAULT);
                return TRUE;
            }
        }
        int status = 0;
        usb::Bytes in;
        if (!standardRequest(s, &status, &in)) {
            // Vendor requests are served asynchronously by the model; the
            // synchronous form is not used by libusb's transfers.
            complete(client, -1, EPIPE);
            return TRUE;
        }
        if (status) {
            complete(client, -1, -status);
            return TRUE;
        }
        if (!in.empty() && data) std::memcpy(data->data, in.data(), in.size());
        complete(client, static_cast<long>((s.requestType & 0x80) ? in.size() : s.length), 0);
        return TRUE;
    }

    void unplug(bool announce);

    // ---- the timer thread: the model's timers and the empty reaps
    void timerLoop() {
        std::unique_lock<std::recursive_mutex> g(mu);
        while (!stop) {
            Clock::time_point now = Clock::now();
            // Only the non-blocking form runs out of time. A blocking reap stays parked until a
            // URB finishes or the device goes.
            if (parked && !parkedBlocking && now >= parkedUntil) {
                complete(parked, -1, EAGAIN);
                parked = nullptr;
                parkedSlot = nullptr;
            }
            size_t at = timers.size();
            // Picks the earliest timer that is due; on a tie the lower id wins, so functions
            // scheduled for the same moment run in the order they were scheduled. at stays at
            // timers.size() when none is due.
            for (size_t i = 0; i < timers.size(); ++i)
                if (timers[i].due <= now && (at == timers.size() || timers[i].due < timers[at].due ||
                                             (timers[i].due == timers[at].due && timers[i].id < timers[at].id)))
                    at = i;
            if (at != timers.size()) {
                // Taken out of the list before it runs, because the function may schedule or
                // cancel timers and so change the vector during the call.
                Timer t = std::move(timers[at]);
                timers.erase(timers.begin() + static_cast<long>(at));
                deviceCall([&] { t.fn(); });
                // Starts over with a fresh time, since the call may have taken long and altered
                // the timers, the parked reap or stop.
                continue;
            }
            Clock::time_point next = now + std::chrono::seconds(1);
            for (auto& t : timers) next = std::min(next, t.due);
            if (parked && !parkedBlocking) next = std::min(next, parkedUntil);
            wake.wait_until(g, next);
        }
    }
};

static gboolean VxUsbfsHandleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
    auto* self = reinterpret_cast<VxUsbfsHandler*>(base);
    return self->owner->handle(client);
}

// ------------------------------------------------------------------ EmulatedUsb
EmulatedUsb::EmulatedUsb(usb::UsbDevice* device, EmulatedUsbOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.device = device;
    m.options = options;
    m.testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(m.testbed);
    m.rootDir = root;
    g_free(root);
    char name[32], node[40], bus[8], dev[8];
    // Bus 1 with address 5 gives the sysfs name usb1/1-1, the first port of that bus's root hub,
    // and the node /dev/bus/usb/001/005.
    std::snprintf(name, sizeof name, "usb%u/%u-1", options.bus, options.bus);
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", options.bus, options.address);
    std::snprintf(bus, sizeof bus, "%u", options.bus);
    std::snprintf(dev, sizeof dev, "%u", options.address);
    m.node = node;
    usb::Bytes dd = device->deviceDescriptor();
    usb::Bytes cd = device->configurationDescriptor();
    char vid[8], pid[8], bcd[8], value[8];
    // 18 bytes are a whole device descriptor and 9 a configuration header; the fixed offsets below
    // depend on both. On this and the other early returns ok stays false and the destructor
    // releases what exists so far.
    if (dd.size() < 18 || cd.size() < 9) {
        m.error = "the device has no device or configuration descriptor";
        return;
    }
    // The configuration is active from the start, as after the kernel's enumeration.
    std::snprintf(value, sizeof value, "%u", cd[5]);
    // Descriptor words are little-endian, so the high byte is printed first: the bytes 34 12
    // become "1234", as sysfs shows them.
    std::snprintf(vid, sizeof vid, "%02x%02x", dd[9], dd[8]);
    std::snprintf(pid, sizeof pid, "%02x%02x", dd[11], dd[10]);
    std::snprintf(bcd, sizeof bcd, "%02x%02x", dd[13], dd[12]);
    // The arguments after the parent are two lists of name and value pairs, sysfs attributes and
    // then uevent properties, each closed by its own nullptr.
    gchar* sys = umockdev_testbed_add_device(m.testbed, "usb", name, nullptr, "idVendor", vid, "idProduct", pid,
                                             "bcdDevice", bcd, "bConfigurationValue", value, "busnum", bus, "devnum", dev, "speed", "12", nullptr,
                                             "DEVNAME", node, "DEVTYPE", "usb_device", "PRODUCT",
                                             (std::string(vid) + "/" + pid + "/" + bcd).c_str(), "BUSNUM", bus, "DEVNUM",
                                             dev, nullptr);
    if (!sys) {
        m.error = "umockdev could not add the device";
        return;
    }
    m.sysPath = sys;
    g_free(sys);
    // libusb lists a device only with its descriptors in sysfs: the device
    // descriptor followed by the whole configuration.
    usb::Bytes all = dd;
    all.insert(all.end(), cd.begin(), cd.end());
    umockdev_testbed_set_attribute_binary(m.testbed, m.sysPath.c_str(), "descriptors", all.data(),
                                          static_cast<gint>(all.size()));
    // Interface 0 as a child device, as the kernel shows it: pcscd's hotplug
    // looks for the reader's interfaces.
    if (cd.size() >= 18 && cd[10] == 0x04) {
        char ifName[48], ifNum[8], ifClass[8], ifSub[8], ifProto[8], ifEps[8], ifProp[24];
        std::snprintf(ifName, sizeof ifName, "%s:%u.0", name, cd[5]);
        std::snprintf(ifNum, sizeof ifNum, "%02x", cd[11]);
        std::snprintf(ifClass, sizeof ifClass, "%02x", cd[14]);
        std::snprintf(ifSub, sizeof ifSub, "%02x", cd[15]);
        std::snprintf(ifProto, sizeof ifProto, "%02x", cd[16]);
        std::snprintf(ifEps, sizeof ifEps, "%02x", cd[13]);
        std::snprintf(ifProp, sizeof ifProp, "%u/%u/%u", cd[14], cd[15], cd[16]);
        // The parent path is passed separately, so only the last part of the name is used:
        // "1-1:1.0" from "usb1/1-1:1.0". A failure here is not an error; interfacePath stays empty
        // and unplug leaves out its uevent.
        gchar* iface = umockdev_testbed_add_device(
            m.testbed, "usb", std::strrchr(ifName, '/') + 1, m.sysPath.c_str(),
            "bInterfaceNumber", ifNum, "bAlternateSetting", " 0", "bInterfaceClass", ifClass, "bInterfaceSubClass",
            ifSub, "bInterfaceProtocol", ifProto, "bNumEndpoints", ifEps, nullptr, "DEVTYPE", "usb_interface",
            "INTERFACE", ifProp, "PRODUCT", (std::string(vid) + "/" + pid + "/" + bcd).c_str(), nullptr);
        if (iface) m.interfacePath = iface;
        g_free(iface);
    }
    // The node libusb opens; the handler below answers its ioctls.
    std::error_code ec;
    std::filesystem::create_directories(m.rootDir + std::filesystem::path(node).parent_path().string(), ec);
    std::ofstream(m.rootDir + node).flush();
    m.handler = static_cast<VxUsbfsHandler*>(g_object_new(vx_usbfs_handler_get_type(), nullptr));
    m.handler->owner = &m;
    GError* err = nullptr;
    if (!umockdev_testbed_attach_ioctl(m.testbed, node, reinterpret_cast<UMockdevIoctlBase*>(m.handler), &err)) {
        m.error = std::string("umockdev could not attach the ioctl handler: ") + (err ? err->message : "?");
        if (err) g_error_free(err);
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> g(m.mu);
        // Set before the call, because deviceCall does nothing while the device is not connected.
        m.connected = true;
        m.deviceCall([&] { device->connect(&m); });
    }
    // Started after connect(); timers that the model schedules while connecting wait in the list
    // until the thread runs.
    m.timerThread = std::thread([&m] { m.timerLoop(); });
    m.ok = true;
}

EmulatedUsb::~EmulatedUsb() {
    Impl& m = *impl_;
    // The end of the fixture is not an unplug someone watches: no uevent.
    if (m.ok) m.unplug(false);
    {
        std::lock_guard<std::recursive_mutex> g(m.mu);
        m.stop = true;
        m.wake.notify_all();
    }
    // Joined without holding mu, which the loop needs in order to see stop and leave.
    if (m.timerThread.joinable()) m.timerThread.join();
    // Has to happen while Impl is alive, because the handler's owner points to it.
    if (m.testbed && m.handler) umockdev_testbed_detach_ioctl(m.testbed, m.node.c_str(), nullptr);
    {
        std::lock_guard<std::recursive_mutex> g(m.mu);
        if (m.parked) {
            m.complete(m.parked, -1, ENODEV);
            m.parked = nullptr;
        }
        // URBs that finished but were never reaped still hold their reference.
        for (Urb& u : m.reapable) g_object_unref(u.data);
        m.reapable.clear();
    }
    if (m.handler) g_object_unref(m.handler);
    if (m.testbed) g_object_unref(m.testbed);
}

bool EmulatedUsb::ok() const { return impl_->ok; }
const std::string& EmulatedUsb::error() const { return impl_->error; }
std::string EmulatedUsb::root() const { return impl_->rootDir; }
std::string EmulatedUsb::devnode() const { return impl_->node; }
std::string EmulatedUsb::sysfsPath() const { return impl_->sysPath; }

bool EmulatedUsb::plugged() const {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    return impl_->ok && !impl_->gone;
}

void EmulatedUsb::unplug() { impl_->unplug(true); }

// Works once; later calls and calls on a fixture that failed to set up return at once. It must not
// be called from inside a device call, because it takes callMu itself.
void EmulatedUsb::Impl::unplug(bool announce) {
    Impl& m = *this;
    bool wasConnected = false;
    {
        std::lock_guard<std::recursive_mutex> g(m.mu);
        if (!m.ok || m.gone) return;
        // Set first, so that completions the model still sends are dropped and new submits get
        // ENODEV.
        m.gone = true;
        // What is in flight ends as the kernel ends it for a device that left.
        for (auto& [ep, urbs] : m.pendingIn)
            for (Urb& u : urbs) m.finishUrb(u, -ESHUTDOWN, 0);
        m.pendingIn.clear();
        for (auto& [serial, u] : m.pendingControl) m.finishUrb(u, -ESHUTDOWN, 0);
        m.pendingControl.clear();
        m.inQueue.clear();
        m.timers.clear();
        wasConnected = m.connected;
        m.connected = false;
        // If URBs were pending, the first one has already answered the parked reap; otherwise it
        // ends here with ENODEV.
        m.serveParked();
    }
    if (wasConnected) {
        // Taken only after mu was released, to keep the lock order. It waits for a running device
        // call to end, so disconnect() does not overlap with one.
        std::lock_guard<std::mutex> c(m.callMu);
        m.device->disconnect();
    }
    // As the kernel tells it: the interface leaves, then the device.
    if (announce && !m.interfacePath.empty()) umockdev_testbed_uevent(m.testbed, m.interfacePath.c_str(), "remove");
    if (announce) umockdev_testbed_uevent(m.testbed, m.sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(m.testbed, m.sysPath.c_str());
}

// Runs fn as the fixture's own calls into the model run: serialised with them, without mu held,
// and followed by the matching of what it sent. After an unplug fn is not run.
void EmulatedUsb::callDevice(const std::function<void()>& fn) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    impl_->deviceCall(fn);
}

std::map<unsigned long, uint64_t> EmulatedUsb::ioctlCounts() const {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    return impl_->counts;
}

size_t EmulatedUsb::urbsInFlight() const {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    // Finished URBs count until they are reaped. An OUT URB that the model is still handling is in
    // no container and is not counted.
    size_t n = impl_->reapable.size() + impl_->pendingControl.size();
    for (auto& [ep, urbs] : impl_->pendingIn) n += urbs.size();
    return n;
}

}  // namespace vx::testing
