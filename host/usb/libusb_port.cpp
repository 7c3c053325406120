/*
 * Carries a driver's USB request blocks to a real device through libusb, and finds, lists and
 * opens such devices. LibusbHost owns the libusb context and its event thread, and opens ports. A
 * port's submitUrb checks a request; transfers and asynchronous control requests go through start,
 * which enters them in the in-flight map and submits them. The libusb callback, the IRP's cancel
 * routine and start then settle under the port's lock which of them completes the IRP. An unplug,
 * a device that leaves or the port's release cancels what is in flight.
 */
#include "host/usb/libusb_port.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "host/usb/port_pnp.h"
#include "host/usb/trace_text.h"

namespace vx::usb {
namespace {

constexpr USBD_STATUS kUsbdStatusBabble = static_cast<USBD_STATUS>(0xC0000012u);
constexpr USBD_STATUS kUsbdStatusTimeout = static_cast<USBD_STATUS>(0xC0006000u);
constexpr unsigned kDescriptorTimeoutMs = 5000;
constexpr uint8_t kGetDescriptor = 0x06;

std::atomic<uint64_t> g_nextHandle{1};

// Makes opaque handles for configurations, interfaces and pipes: the counter values 1 and 2 give
// 0x18 and 0x28. They are not addresses and must not be dereferenced. Since numbers are not
// reused, a pipe handle from an earlier configuration does not match a new pipe.
PVOID NewHandle() { return reinterpret_cast<PVOID>(static_cast<uintptr_t>(g_nextHandle.fetch_add(1) << 4 | 0x8)); }

// Takes exactly four hexadecimal digits in either case; 1a2B goes through 1, 26 and 418 to 6699.
// *v is written on success alone.
bool ParseHex4(const std::string& s, uint16_t* v) {
    if (s.size() != 4) return false;
    unsigned x = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        x = x * 16 + static_cast<unsigned>(d);
    }
    *v = static_cast<uint16_t>(x);
    return true;
}

// At most three digits, so x stays below 1000 and cannot overflow before the test against max.
// Leading zeros are fine: 007 gives 7.
bool ParseDecimal(const std::string& s, unsigned max, unsigned* v) {
    if (s.empty() || s.size() > 3) return false;
    unsigned x = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        x = x * 10 + static_cast<unsigned>(c - '0');
    }
    if (x > max) return false;
    *v = x;
    return true;
}

// Keeps empty parts, which the path test in ParseDeviceName relies on: /dev/bus splits into an
// empty string, dev and bus. A text without the separator comes back as one part.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t next = s.find(sep, at);
        parts.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) return parts;
        at = next + 1;
    }
}

std::string DevicePath(uint8_t bus, uint8_t address) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "/dev/bus/usb/%03u/%03u", bus, address);
    return buf;
}

// Completes a request at once with the given result and no data. The statuses go in before
// IoCompleteRequest, after which the IRP and URB belong to the driver again and must not be
// touched.
NTSTATUS CompleteWith(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd) {
    if (urb) urb->UrbHeader.Status = usbd;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

// ------------------------------------------------------------------ texts and mappings
bool ParseDeviceSelector(const std::string& text, DeviceSelector* out, std::string* error) {
    DeviceSelector sel;
    if (text == "usb") {
        *out = sel;
        return true;
    }
    std::vector<std::string> parts = Split(text, ':');
    if (parts.size() == 3 && parts[0] == "usb") {
        uint16_t vid, pid;
        // No text fits both forms: ids have four characters, bus and address three at most. So
        // usb:1234:0001 is an identity and usb:1:7 a place on the bus.
        if (ParseHex4(parts[1], &vid) && ParseHex4(parts[2], &pid)) {
            sel.kind = DeviceSelector::Kind::Identity;
            sel.vendorId = vid;
            sel.productId = pid;
            *out = sel;
            return true;
        }
        unsigned bus, address;
        if (ParseDecimal(parts[1], 255, &bus) && ParseDecimal(parts[2], 255, &address) && bus > 0 && address > 0) {
            sel.kind = DeviceSelector::Kind::BusAddress;
            sel.bus = static_cast<uint8_t>(bus);
            sel.address = static_cast<uint8_t>(address);
            *out = sel;
            return true;
        }
    }
    *error = "'" + text +
             "' names no USB device: use usb, usb:BUS:ADDR (decimal, up to three digits each) or usb:VVVV:PPPP "
             "(vendor and product id, four hexadecimal digits each)";
    return false;
}

bool ParseDeviceName(const std::string& text, DeviceSelector* out, std::string* error) {
    // usb:VVVV/PPPP[:libudev:0:/dev/bus/usb/BBB/DDD]
    DeviceSelector sel;
    // The ids are joined by a slash, so splitting at colons leaves them together in parts[1] and
    // puts the path in parts[4]. The parts between are not looked at.
    std::vector<std::string> parts = Split(text, ':');
    std::vector<std::string> ids = parts.size() >= 2 ? Split(parts[1], '/') : std::vector<std::string>{};
    if (parts.size() < 2 || parts[0] != "usb" || ids.size() != 2 || !ParseHex4(ids[0], &sel.vendorId) ||
        !ParseHex4(ids[1], &sel.productId)) {
        *error = "device name '" + text + "' is not usb:VVVV/PPPP[:libudev:0:/dev/bus/usb/BBB/DDD]";
        return false;
    }
    if (parts.size() >= 5) {
        const std::string& path = parts[4];
        std::vector<std::string> p = Split(path, '/');
        unsigned bus, address;
        // "", "dev", "bus", "usb", BBB, DDD
        if (p.size() == 6 && p[0].empty() && p[1] == "dev" && p[2] == "bus" && p[3] == "usb" &&
            ParseDecimal(p[4], 255, &bus) && ParseDecimal(p[5], 255, &address)) {
            sel.kind = DeviceSelector::Kind::BusAddress;
            sel.bus = static_cast<uint8_t>(bus);
            sel.address = static_cast<uint8_t>(address);
        } else {
            *error = "device name '" + text + "' has no /dev/bus/usb/BBB/DDD path";
            return false;
        }
    }
    *out = sel;
    return true;
}

// Puts the libusb name first and a plain explanation behind it, as in LIBUSB_ERROR_PIPE (the
// device stalled the request). Codes without a text here get libusb's own.
std::string LibusbErrorText(int code) {
    const char* what = "";
    switch (code) {
        case LIBUSB_ERROR_ACCESS:
            what = "access denied: this user may not open the device; see the README for the udev rule or group";
            break;
        case LIBUSB_ERROR_BUSY: what = "the device is in use by another program or a kernel driver"; break;
        case LIBUSB_ERROR_NO_DEVICE: what = "the device is gone (unplugged)"; break;
        case LIBUSB_ERROR_NOT_FOUND: what = "no such device or interface"; break;
        case LIBUSB_ERROR_NO_MEM: what = "out of memory"; break;
        case LIBUSB_ERROR_TIMEOUT: what = "the device did not answer in time"; break;
        case LIBUSB_ERROR_PIPE: what = "the device stalled the request"; break;
        case LIBUSB_ERROR_IO: what = "input/output error"; break;
        case LIBUSB_ERROR_NOT_SUPPORTED: what = "not supported on this system"; break;
        default: what = libusb_strerror(code); break;
    }
    return std::string(libusb_error_name(code)) + " (" + what + ")";
}

// Gives both results a driver looks at: the NTSTATUS for the IRP and the USBD status for the URB.
// It knows the transfer's own status alone; finish replaces the result when the port is gone and
// that explains the failure.
TransferOutcome MapTransferStatus(int transferStatus) {
    switch (transferStatus) {
        case LIBUSB_TRANSFER_COMPLETED: return {STATUS_SUCCESS, USBD_STATUS_SUCCESS};
        case LIBUSB_TRANSFER_CANCELLED: return {STATUS_CANCELLED, USBD_STATUS_CANCELED};
        // A stalled bulk or interrupt endpoint stays halted until URB_FUNCTION_RESET_PIPE clears
        // it.
        case LIBUSB_TRANSFER_STALL: return {STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID};
        case LIBUSB_TRANSFER_NO_DEVICE: return {STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE};
        case LIBUSB_TRANSFER_OVERFLOW: return {STATUS_UNSUCCESSFUL, kUsbdStatusBabble};
        case LIBUSB_TRANSFER_TIMED_OUT: return {STATUS_IO_TIMEOUT, kUsbdStatusTimeout};
        case LIBUSB_TRANSFER_ERROR:
        default: return {STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING};
    }
}

// For the codes that libusb calls return. They are numbered apart from the transfer statuses
// above, so the two mappings cannot be swapped: errors are negative here, while
// LIBUSB_TRANSFER_ERROR is 1.
TransferOutcome MapLibusbError(int code) {
    switch (code) {
        case LIBUSB_SUCCESS: return {STATUS_SUCCESS, USBD_STATUS_SUCCESS};
        case LIBUSB_ERROR_NO_DEVICE: return {STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE};
        case LIBUSB_ERROR_BUSY: return {STATUS_DEVICE_BUSY, USBD_STATUS_DEV_NOT_RESPONDING};
        case LIBUSB_ERROR_ACCESS: return {STATUS_ACCESS_DENIED, USBD_STATUS_DEV_NOT_RESPONDING};
        case LIBUSB_ERROR_PIPE: return {STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID};
        case LIBUSB_ERROR_TIMEOUT: return {STATUS_IO_TIMEOUT, kUsbdStatusTimeout};
        case LIBUSB_ERROR_OVERFLOW: return {STATUS_UNSUCCESSFUL, kUsbdStatusBabble};
        case LIBUSB_ERROR_NO_MEM: return {STATUS_INSUFFICIENT_RESOURCES, USBD_STATUS_DEV_NOT_RESPONDING};
        case LIBUSB_ERROR_INVALID_PARAM: return {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
        case LIBUSB_ERROR_NOT_FOUND: return {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
        default: return {STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING};
    }
}

// ------------------------------------------------------------------ listing
namespace {

// Index 0 means that the device has no such string, so it is not asked. A failed read also gives
// an empty text, which keeps a listing going.
std::string StringDescriptor(libusb_device_handle* h, uint8_t index) {
    if (!index) return "";
    unsigned char buf[256];
    int n = libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
    return n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) : "";
}

}  // namespace

// Lists the plugged-in devices with the wanted ids, or with whatever ids when the list is empty,
// in a libusb context of its own. A device that cannot be opened is listed too, with the error in
// openError and without its strings read.
bool ListUsbDevices(const std::vector<std::pair<uint16_t, uint16_t>>& ids, std::vector<UsbDeviceEntry>* out,
                    std::string* error) {
    out->clear();
    libusb_context* ctx = nullptr;
    int r = libusb_init(&ctx);
    if (r < 0) {
        *error = "libusb cannot be used: " + LibusbErrorText(r);
        return false;
    }
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) {
        *error = "the USB devices cannot be listed: " + LibusbErrorText(static_cast<int>(n));
        libusb_exit(ctx);
        return false;
    }
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) < 0) continue;
        bool match = ids.empty();
        for (auto& [v, p] : ids)
            if (d.idVendor == v && d.idProduct == p) match = true;
        if (!match) continue;
        UsbDeviceEntry e;
        e.bus = libusb_get_bus_number(list[i]);
        e.address = libusb_get_device_address(list[i]);
        e.vendorId = d.idVendor;
        e.productId = d.idProduct;
        e.path = DevicePath(e.bus, e.address);
        libusb_device_handle* h = nullptr;
        e.openError = libusb_open(list[i], &h);
        if (e.openError == 0) {
            e.manufacturer = StringDescriptor(h, d.iManufacturer);
            e.product = StringDescriptor(h, d.iProduct);
            e.serial = StringDescriptor(h, d.iSerialNumber);
            libusb_close(h);
        }
        out->push_back(e);
    }
    // The 1 drops the references the list holds; the entries keep copied values, so nothing points
    // into the list afterwards.
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    std::sort(out->begin(), out->end(), [](const UsbDeviceEntry& a, const UsbDeviceEntry& b) {
        return a.bus != b.bus ? a.bus < b.bus : a.address < b.address;
    });
    return true;
}

// ------------------------------------------------------------------ the port
struct LibusbPort::AbortGroup {
    // An abort request waiting for the transfers it cancelled; finish completes irp when remaining
    // falls to 0. The count changes under the port's lock.
    PIRP irp = nullptr;
    PURB urb = nullptr;
    size_t remaining = 0;
};

// One request in flight on the device. The map of the port holds it from
// submission to completion; whoever calls into libusb with its transfer
// holds a reference too, so the transfer is never freed under a call.
struct LibusbPort::Inflight {
    enum class Kind { Transfer, Descriptor, Vendor };
    LibusbPort* port = nullptr;
    PIRP irp = nullptr;
    PURB urb = nullptr;
    Kind kind = Kind::Transfer;
    uint8_t endpoint = 0;  // 0 on the default pipe
    bool in = false;
    ULONG requested = 0;  // bytes the transfer asked for
    bool interrupt = false;  // on an interrupt pipe (else bulk)
    // Stays 0 when no capture ran at submission; captureComplete then records nothing, so a
    // capture does not get an end without its start.
    uint64_t captureId = 0;  // its submission went to a capture
    libusb_transfer* transfer = nullptr;
    // libusb reads and writes here while the transfer is in flight, so it must not be resized
    // after the fill call in getDescriptor or vendor.
    std::vector<uint8_t> buffer;  // control transfers: setup packet and data stage

    // Who completes the IRP, under the port's lock.
    bool submitting = true;       // the dispatch has not finished submitting
    bool routineSet = false;      // our cancel routine is (or was, until taken) set
    bool cancelRunning = false;   // the cancel routine has started and not finished
    bool cancelFinished = false;
    bool done = false;            // libusb gave the transfer back
    int transferStatus = LIBUSB_TRANSFER_COMPLETED;
    int actualLength = 0;
    std::shared_ptr<AbortGroup> abort;

    // Runs when the map and the callers inside libusb have dropped their references; the pointer
    // is null if the allocation in make failed.
    ~Inflight() {
        if (transfer) libusb_free_transfer(transfer);
    }
};

// What a pipe handle stands for. findPipe hands out copies, so a request keeps its values when
// selectConfiguration replaces the table or markGone empties it.
struct Pipe {
    uint8_t endpoint = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
    ULONG maxTransfer = 0;
};

struct LibusbPort::Impl {
    LibusbHost* host = nullptr;
    libusb_device_handle* handle = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    ULONG port = 0;

    std::mutex mu;  // everything below
    std::condition_variable idle;
    bool gone = false;
    // Kept apart from gone, because unplug sets gone without telling the owner; a later report by
    // the device can then still reach onGone, once.
    bool goneReported = false;
    // Keyed by IRP, which is how the cancel routine finds its request. An entry leaves when its
    // completer is settled, before the IRP completes.
    std::map<PIRP, std::shared_ptr<Inflight>> inflight;
    std::map<PVOID, Pipe> pipes;
    // Interfaces claimed through handle: LibusbHost::open enters 0 and selectConfiguration adds
    // others. They are released before a configuration change and before the handle closes.
    std::set<int> claimed;
    uint8_t configuration = 0;
    std::function<void()> onGone;
    PacketTrace packetTrace;
};

namespace {

LibusbPort* PortOf(PDEVICE_OBJECT pdo) {
    // The cast is unchecked: the device object must have a LibusbPort as its backend, as it has
    // for the IRPs cancelRoutine is set on.
    std::shared_ptr<PdoBackend> b = UsbBus::of(pdo)->findBackend(pdo);
    return static_cast<LibusbPort*>(b.get());
}

}  // namespace

// Completion and cancellation live in free functions with access through
// the port's public surface and Impl; they are friends in spirit only.
class PortOps {
public:
    static void trace(LibusbPort* self, const std::string& line) {
        if (self->impl_->pdo) UsbBus::of(self->impl_->pdo)->trace(line);
    }

    // ---- capture: the request as usbmon would show it on this machine's bus
    static UsbBus* capturingBus(LibusbPort* self) {
        UsbBus* bus = self->impl_->pdo ? UsbBus::of(self->impl_->pdo) : nullptr;
        return bus && bus->capturing() ? bus : nullptr;
    }

    static UsbCaptureRecord captureHead(LibusbPort* self, const LibusbPort::Inflight& f) {
        UsbCaptureRecord r;
        if (f.kind == LibusbPort::Inflight::Kind::Transfer) {
            r.transfer = f.interrupt ? UsbCaptureRecord::Transfer::Interrupt : UsbCaptureRecord::Transfer::Bulk;
            r.endpoint = f.endpoint;
        } else {
            r.transfer = UsbCaptureRecord::Transfer::Control;
            r.endpoint = f.in ? 0x80 : 0x00;
        }
        r.bus = self->busNumber();
        r.device = self->address();
        r.id = f.captureId;
        return r;
    }

    // Before the transfer goes to libusb, so that its completion cannot come first.
    static void captureSubmit(LibusbPort* self, LibusbPort::Inflight& f) {
        UsbBus* bus = capturingBus(self);
        if (!bus) return;
        f.captureId = NextCaptureId();
        UsbCaptureRecord r = captureHead(self, f);
        r.event = UsbCaptureRecord::Event::Submit;
        r.status = kCaptureInProgress;
        if (f.kind == LibusbPort::Inflight::Kind::Transfer) {
            r.length = f.requested;
            if (!f.in && f.requested) {
                const uint8_t* data = static_cast<const uint8_t*>(f.urb->UrbBulkOrInterruptTransfer.TransferBuffer);
                r.data.assign(data, data + f.requested);
            }
        } else {
            r.setupPresent = true;
            std::copy(f.buffer.begin(), f.buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE, r.setup);
            // The setup packet takes the first 8 bytes of the buffer; what follows is the data
            // stage.
            r.length = static_cast<uint32_t>(f.buffer.size() - LIBUSB_CONTROL_SETUP_SIZE);
            if (!f.in) r.data.assign(f.buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE, f.buffer.end());
        }
        r.timeUs = host::nowUs();
        bus->capture(r);
    }

    // usbmon's status for how libusb ended the transfer.
    static int32_t CaptureStatusOf(int transferStatus, bool gone) {
        switch (transferStatus) {
            case LIBUSB_TRANSFER_COMPLETED: return 0;
            // Transfers that markGone cancelled come back as cancelled too; gone tells an unplug
            // from a driver's own cancel.
            case LIBUSB_TRANSFER_CANCELLED: return gone ? kCaptureShutdown : kCaptureCancelled;
            case LIBUSB_TRANSFER_STALL: return kCaptureStall;
            case LIBUSB_TRANSFER_NO_DEVICE: return kCaptureShutdown;
            case LIBUSB_TRANSFER_TIMED_OUT: return kCaptureTimeout;
            case LIBUSB_TRANSFER_OVERFLOW: return kCaptureOverflow;
            default: return gone ? kCaptureShutdown : kCaptureProtocol;
        }
    }

    static void captureComplete(LibusbPort* self, const LibusbPort::Inflight& f, int32_t status, ULONG length,
                                const uint8_t* data) {
        if (!f.captureId) return;
        UsbBus* bus = capturingBus(self);
        if (!bus) return;
        UsbCaptureRecord r = captureHead(self, f);
        r.event = UsbCaptureRecord::Event::Complete;
        r.status = status;
        r.length = length;
        if (f.in && status == 0 && data && length) r.data.assign(data, data + length);
        r.timeUs = host::nowUs();
        bus->capture(r);
    }

    // Fills the URB and completes the IRP of a finished request; under no lock.
    static void finish(LibusbPort* self, const std::shared_ptr<LibusbPort::Inflight>& f) {
        LibusbPort::Impl& m = *self->impl_;
        bool gone;
        LibusbPort::PacketTrace packets;
        {
            std::lock_guard<std::mutex> g(m.mu);
            gone = m.gone;
            packets = m.packetTrace;
        }
        TransferOutcome o = MapTransferStatus(f->transferStatus);
        // Cancelled because the device went away: the device is the cause.
        if (gone && (f->transferStatus == LIBUSB_TRANSFER_CANCELLED || f->transferStatus == LIBUSB_TRANSFER_ERROR))
            o = {STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE};
        ULONG length = f->actualLength > 0 ? static_cast<ULONG>(f->actualLength) : 0;
        PURB urb = f->urb;
        std::vector<uint8_t> traced;
        switch (f->kind) {
            case LibusbPort::Inflight::Kind::Transfer: {
                auto& t = urb->UrbBulkOrInterruptTransfer;
                if (length > t.TransferBufferLength) length = t.TransferBufferLength;
                // The driver reads the byte count from here. For a bulk or interrupt transfer it
                // is kept on failure too, so a cancelled IN still reports bytes that had arrived.
                t.TransferBufferLength = length;
                // The data went straight to or from the driver's buffer; this copy serves the
                // trace, the packet hook and the capture.
                if (length) traced.assign(static_cast<uint8_t*>(t.TransferBuffer), static_cast<uint8_t*>(t.TransferBuffer) + length);
                if (f->in) {
                    if (o.status == STATUS_SUCCESS)
                        trace(self, "IN " + (length < f->requested ? "short " + std::to_string(length) + ": " : std::string()) +
                                        HexBytes(traced.data(), traced.size()));
                    else if (f->transferStatus == LIBUSB_TRANSFER_OVERFLOW)
                        trace(self, "IN overrun " + std::to_string(length) + " bytes");
                    else if (o.status == STATUS_CANCELLED)
                        trace(self, "IN cancelled");
                    else
                        trace(self, "IN fail " + Hex32(static_cast<uint32_t>(o.status)));
                } else if (o.status != STATUS_SUCCESS) {
                    trace(self, "OUT fail " + Hex32(static_cast<uint32_t>(o.status)));
                }
                break;
            }
            case LibusbPort::Inflight::Kind::Descriptor: {
                auto& d = urb->UrbControlDescriptorRequest;
                if (length > d.TransferBufferLength) length = d.TransferBufferLength;
                // Control data lands in f->buffer behind the setup packet and has to be copied to
                // the driver's buffer before the IRP completes.
                if (length) std::memcpy(d.TransferBuffer, f->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, length);
                d.TransferBufferLength = o.status == STATUS_SUCCESS ? length : 0;
                trace(self, "CTRL get-descriptor type " + std::to_string(d.DescriptorType) + ": " +
                                (o.status == STATUS_SUCCESS ? std::to_string(length) + " bytes"
                                                            : Hex32(static_cast<uint32_t>(o.status))));
                break;
            }
            case LibusbPort::Inflight::Kind::Vendor: {
                auto& v = urb->UrbControlVendorClassRequest;
                if (length > v.TransferBufferLength) length = v.TransferBufferLength;
                if (f->in && length) std::memcpy(v.TransferBuffer, f->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, length);
                v.TransferBufferLength = o.status == STATUS_SUCCESS ? length : 0;
                trace(self, "CTRL vendor done " + Hex32(static_cast<uint32_t>(o.status)));
                break;
            }
        }
        if (packets && f->kind == LibusbPort::Inflight::Kind::Transfer && o.status == STATUS_SUCCESS && !traced.empty())
            packets(!f->in, traced);
        if (f->captureId) {
            const uint8_t* moved = f->kind == LibusbPort::Inflight::Kind::Transfer
                                       ? traced.data()
                                       : f->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE;
            captureComplete(self, *f, CaptureStatusOf(f->transferStatus, gone), length, moved);
        }
        // Last use of the URB and IRP: once IoCompleteRequest is called the driver may free or
        // reuse them.
        urb->UrbHeader.Status = o.usbd;
        f->irp->IoStatus.Status = o.status;
        f->irp->IoStatus.Information = 0;
        IoCompleteRequest(f->irp, IO_NO_INCREMENT);

        // An abort waiting for this transfer.
        std::shared_ptr<LibusbPort::AbortGroup> group;
        {
            std::lock_guard<std::mutex> g(m.mu);
            // Counted down after the IRP has completed, so the abort finishes behind the transfers
            // it waited for.
            if (f->abort && --f->abort->remaining == 0) group = f->abort;
        }
        if (group) CompleteWith(group->irp, group->urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        {
            std::lock_guard<std::mutex> g(m.mu);
            // Wakes the wait in the port's destructor.
            if (m.inflight.empty()) m.idle.notify_all();
        }
    }

    // Takes the request off the map when it is done and nobody else still
    // has a say; under the lock. Returns true when the caller completes it.
    static bool claimLocked(LibusbPort::Impl& m, LibusbPort::Inflight& f) {
        // Three parties may arrive last: the libusb callback sets done, start clears submitting
        // and cancelRoutine clears cancelRunning. Each calls here after its change, and the one
        // that finds the conditions met erases the entry and goes on to complete the IRP.
        if (!f.done || f.submitting || f.cancelRunning) return false;
        if (f.routineSet) {
            // IoSetCancelRoutine returns the routine it removed. Null means that IoCancelIrp has
            // taken it: with cancelFinished still false the routine has yet to run, with it true
            // there is nothing more to wait for.
            if (IoSetCancelRoutine(f.irp, nullptr) == nullptr && !f.cancelFinished) {
                // IoCancelIrp took the routine and is about to call it; the
                // routine completes the request when it has run.
                return false;
            }
            f.routineSet = false;
        }
        m.inflight.erase(f.irp);
        return true;
    }

    static void LIBUSB_CALL callback(libusb_transfer* t) {
        // Runs on the thread that is handling libusb events. The raw pointer is good because the
        // map holds the request until claimLocked; f then keeps the request and its transfer alive
        // until finish has returned.
        auto* raw = static_cast<LibusbPort::Inflight*>(t->user_data);
        LibusbPort* self = raw->port;
        LibusbPort::Impl& m = *self->impl_;
        std::shared_ptr<LibusbPort::Inflight> f;
        bool complete = false;
        {
            std::lock_guard<std::mutex> g(m.mu);
            auto it = m.inflight.find(raw->irp);
            if (it == m.inflight.end() || it->second.get() != raw) return;  // cannot happen: the map owns it
            f = it->second;
            f->done = true;
            f->transferStatus = t->status;
            f->actualLength = t->actual_length;
            complete = claimLocked(m, *f);
        }
        // Comes before finish, so that the port already counts as gone when the result is mapped.
        if (t->status == LIBUSB_TRANSFER_NO_DEVICE) self->markGone(true);
        if (complete) finish(self, f);
    }

    static void cancelRoutine(PDEVICE_OBJECT pdo, PIRP irp) {
        // IoCancelIrp calls this with the cancel spin lock held. It is given back first, because
        // the port's lock and a libusb call follow.
        IoReleaseCancelSpinLock(irp->CancelIrql);
        LibusbPort* self = PortOf(pdo);
        if (!self) return;
        LibusbPort::Impl& m = *self->impl_;
        std::shared_ptr<LibusbPort::Inflight> f;
        {
            std::lock_guard<std::mutex> g(m.mu);
            auto it = m.inflight.find(irp);
            if (it == m.inflight.end()) return;
            f = it->second;
            // Holds back the callback: if the transfer ends while libusb_cancel_transfer runs,
            // claimLocked returns false there and the claim below completes the IRP.
            f->cancelRunning = true;
        }
        if (!f->done) {
            trace(self, f->kind == LibusbPort::Inflight::Kind::Transfer ? "IN cancel requested" : "CTRL cancel requested");
            // This asks and does not wait. The transfer still comes back through callback, as
            // cancelled or with the result it reached first.
            libusb_cancel_transfer(f->transfer);
        }
        bool complete;
        {
            std::lock_guard<std::mutex> g(m.mu);
            f->cancelRunning = false;
            // From here claimLocked accepts the null that IoSetCancelRoutine returns, so a
            // callback that comes later completes the IRP.
            f->cancelFinished = true;
            complete = claimLocked(m, *f);
        }
        if (complete) finish(self, f);
    }

    // Pends the IRP and submits the transfer of f; returns what the dispatch returns.
    static NTSTATUS start(LibusbPort* self, std::shared_ptr<LibusbPort::Inflight> f) {
        LibusbPort::Impl& m = *self->impl_;
        f->transfer->user_data = f.get();
        f->transfer->callback = &PortOps::callback;
        // Marked before submission, since the callback may run on another thread as soon as the
        // transfer is in. From here on the dispatch must return STATUS_PENDING, on the failure
        // path too.
        IoMarkIrpPending(f->irp);
        f->urb->UrbHeader.Status = USBD_STATUS_PENDING;
        {
            std::lock_guard<std::mutex> g(m.mu);
            // submitUrb tested gone earlier and then let the lock go. Testing again together with
            // the insertion means that either this sees gone or markGone's sweep sees the request.
            if (m.gone) {
                f->done = true;
                f->submitting = false;
            }
            // In the map before the submission, because callback looks the request up here and
            // ignores one it does not find.
            m.inflight[f->irp] = f;
        }
        if (!f->done) captureSubmit(self, *f);
        int r = f->done ? LIBUSB_ERROR_NO_DEVICE : libusb_submit_transfer(f->transfer);
        // A failed submission brings no callback, so the request is taken off the map and
        // completed here. The cancel routine has not been set yet, so there is none to take back.
        if (r < 0) {
            captureComplete(self, *f, r == LIBUSB_ERROR_NO_DEVICE ? kCaptureShutdown : kCaptureProtocol, 0, nullptr);
            {
                std::lock_guard<std::mutex> g(m.mu);
                m.inflight.erase(f->irp);
                if (m.inflight.empty()) m.idle.notify_all();
            }
            // Placed after the erase, so the sweep in markGone leaves this request alone, and
            // before the completion, so the port is gone by the time the driver sees the failure.
            if (r == LIBUSB_ERROR_NO_DEVICE) self->markGone(true);
            TransferOutcome o = MapLibusbError(r);
            trace(self, "URB failed: " + LibusbErrorText(r));
            if (f->kind == LibusbPort::Inflight::Kind::Transfer) f->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
            CompleteWith(f->irp, f->urb, o.status, o.usbd);
            return STATUS_PENDING;
        }
        bool complete = false, cancelNow = false;
        {
            std::lock_guard<std::mutex> g(m.mu);
            // Until now callback could record a result but not complete the IRP; a transfer that
            // has already ended is claimed a few lines below.
            f->submitting = false;
            if (!f->done) {
                // Set after the submission, because the routine calls libusb_cancel_transfer,
                // which needs a submitted transfer.
                IoSetCancelRoutine(f->irp, &PortOps::cancelRoutine);
                f->routineSet = true;
                // Taking the routine back makes this thread the one to cancel. If the call returns
                // null, IoCancelIrp has the routine, and that does the cancelling.
                if (f->irp->Cancel && IoSetCancelRoutine(f->irp, nullptr) != nullptr) {
                    // Cancelled before the routine was in place.
                    f->routineSet = false;
                    cancelNow = true;
                }
                // Taken out of the stack while this was being submitted: the
                // sweep of markGone may have come before the transfer was in
                // flight, so it is cancelled here.
                if (m.gone) cancelNow = true;
            }
            complete = claimLocked(m, *f);
        }
        // Called without the lock, which callback takes. cancelNow needs done to be false and
        // complete needs it true, so at most one of these two lines acts.
        if (cancelNow) libusb_cancel_transfer(f->transfer);
        if (complete) finish(self, f);
        return STATUS_PENDING;
    }

    // Refuses a malformed request. The IRP is completed here, so a caller returns this value
    // straight away and must not use irp or urb again.
    static NTSTATUS bad(LibusbPort* self, PIRP irp, PURB urb, const std::string& why,
                        USBD_STATUS usbd = USBD_STATUS_INVALID_PARAMETER) {
        trace(self, "URB refused: " + why);
        return CompleteWith(irp, urb, STATUS_INVALID_PARAMETER, usbd);
    }

    static std::shared_ptr<LibusbPort::Inflight> make(LibusbPort* self, PIRP irp, PURB urb,
                                                      LibusbPort::Inflight::Kind kind) {
        auto f = std::make_shared<LibusbPort::Inflight>();
        f->port = self;
        f->irp = irp;
        f->urb = urb;
        f->kind = kind;
        // No isochronous packets are needed, hence 0. The result may be null, which the callers
        // test before they use it.
        f->transfer = libusb_alloc_transfer(0);
        return f;
    }

    static NTSTATUS getDescriptor(LibusbPort* self, PIRP irp, PURB urb) {
        if (urb->UrbHeader.Length != URB_SIZE_CONTROL) return bad(self, irp, urb, "descriptor request length");
        auto& d = urb->UrbControlDescriptorRequest;
        if (d.TransferBufferMDL) return bad(self, irp, urb, "descriptor request with an MDL");
        if (d.TransferBufferLength && !d.TransferBuffer) return bad(self, irp, urb, "descriptor request without a buffer");
        auto f = make(self, irp, urb, LibusbPort::Inflight::Kind::Descriptor);
        if (!f->transfer) return CompleteWith(irp, urb, STATUS_INSUFFICIENT_RESOURCES, USBD_STATUS_DEV_NOT_RESPONDING);
        // wLength has 16 bits, so a larger buffer is served with a request for 65535 bytes.
        const uint16_t length = static_cast<uint16_t>(std::min<ULONG>(d.TransferBufferLength, 0xFFFF));
        f->in = true;
        f->buffer.assign(LIBUSB_CONTROL_SETUP_SIZE + length, 0);
        // wValue has the descriptor type in its high byte and the index in its low one: string
        // descriptor 2 (type 3) is 0x0302, with the language id in wIndex.
        libusb_fill_control_setup(f->buffer.data(), 0x80 /* in, standard, device */,
                                  kGetDescriptor, static_cast<uint16_t>(d.DescriptorType << 8 | d.Index), d.LanguageId,
                                  length);
        libusb_fill_control_transfer(f->transfer, self->impl_->handle, f->buffer.data(), nullptr, nullptr,
                                     kDescriptorTimeoutMs);
        return start(self, f);
    }

    static NTSTATUS vendor(LibusbPort* self, PIRP irp, PURB urb) {
        if (urb->UrbHeader.Length != URB_SIZE_CONTROL) return bad(self, irp, urb, "vendor request length");
        auto& v = urb->UrbControlVendorClassRequest;
        if (v.TransferBufferMDL || v.UrbLink) return bad(self, irp, urb, "vendor request with an MDL or a linked URB");
        if (v.TransferBufferLength && !v.TransferBuffer) return bad(self, irp, urb, "vendor request without a buffer");
        // A larger stage does not fit wLength; the cast below would turn 65536 into 0.
        if (v.TransferBufferLength > 0xFFFF) return bad(self, irp, urb, "vendor data stage over 65535 bytes");
        auto f = make(self, irp, urb, LibusbPort::Inflight::Kind::Vendor);
        if (!f->transfer) return CompleteWith(irp, urb, STATUS_INSUFFICIENT_RESOURCES, USBD_STATUS_DEV_NOT_RESPONDING);
        f->in = (v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        // Bit 7 is the direction, bits 5 and 6 say vendor, and the URB's low five bits name the
        // recipient: a vendor read from the device is 0xC0, one from an endpoint 0xC2.
        const uint8_t requestType = static_cast<uint8_t>((f->in ? 0xC0 : 0x40) | (v.RequestTypeReservedBits & 0x1F));
        const uint16_t length = static_cast<uint16_t>(v.TransferBufferLength);
        f->buffer.assign(LIBUSB_CONTROL_SETUP_SIZE + length, 0);
        libusb_fill_control_setup(f->buffer.data(), requestType, v.Request, v.Value, v.Index, length);
        if (!f->in && length) std::memcpy(f->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, v.TransferBuffer, length);
        trace(self, VendorRequestText(requestType, v.Request, v.Value, v.Index, length));
        // Timeout 0 is no limit: the request lasts until the device answers, it fails or it is
        // cancelled.
        libusb_fill_control_transfer(f->transfer, self->impl_->handle, f->buffer.data(), nullptr, nullptr, 0);
        return start(self, f);
    }

    static bool findPipe(LibusbPort* self, USBD_PIPE_HANDLE h, Pipe* out) {
        std::lock_guard<std::mutex> g(self->impl_->mu);
        auto it = self->impl_->pipes.find(h);
        if (it == self->impl_->pipes.end()) return false;
        *out = it->second;
        return true;
    }

    static NTSTATUS transfer(LibusbPort* self, PIRP irp, PURB urb) {
        if (urb->UrbHeader.Length != URB_SIZE_TRANSFER) return bad(self, irp, urb, "transfer length");
        auto& t = urb->UrbBulkOrInterruptTransfer;
        Pipe pipe;
        if (!findPipe(self, t.PipeHandle, &pipe))
            return bad(self, irp, urb, "unknown pipe handle", USBD_STATUS_INVALID_PIPE_HANDLE);
        if (t.TransferBufferMDL || t.UrbLink) return bad(self, irp, urb, "transfer with an MDL or a linked URB");
        if (t.TransferBufferLength && !t.TransferBuffer) return bad(self, irp, urb, "transfer without a buffer");
        if (t.TransferBufferLength > pipe.maxTransfer)
            return bad(self, irp, urb,
                       "transfer of " + std::to_string(t.TransferBufferLength) + " bytes over the pipe's maximum " +
                           std::to_string(pipe.maxTransfer));
        const bool in = (t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        // Bit 7 of the endpoint address is set for IN: 0x81 takes IN transfers and 0x02 OUT
        // transfers.
        if (in != ((pipe.endpoint & 0x80) != 0)) return bad(self, irp, urb, "transfer direction against the pipe");
        auto f = make(self, irp, urb, LibusbPort::Inflight::Kind::Transfer);
        if (!f->transfer) return CompleteWith(irp, urb, STATUS_INSUFFICIENT_RESOURCES, USBD_STATUS_DEV_NOT_RESPONDING);
        f->in = in;
        f->endpoint = pipe.endpoint;
        f->requested = t.TransferBufferLength;
        f->interrupt = pipe.type == UsbdPipeTypeInterrupt;
        auto* data = static_cast<unsigned char*>(t.TransferBuffer);
        const int length = static_cast<int>(t.TransferBufferLength);
        if (!in) trace(self, "OUT " + HexBytes(data, t.TransferBufferLength));
        // libusb works on the driver's own buffer here, without a copy, so that buffer must stay
        // valid until the IRP completes. With timeout 0 an IN may wait for as long as the device
        // is silent; a cancel, an abort or an unplug ends it.
        if (pipe.type == UsbdPipeTypeInterrupt)
            libusb_fill_interrupt_transfer(f->transfer, self->impl_->handle, pipe.endpoint, data, length, nullptr, nullptr, 0);
        else
            libusb_fill_bulk_transfer(f->transfer, self->impl_->handle, pipe.endpoint, data, length, nullptr, nullptr, 0);
        return start(self, f);
    }

    static NTSTATUS pipeRequest(LibusbPort* self, PIRP irp, PURB urb) {
        if (urb->UrbHeader.Length != URB_SIZE_PIPE) return bad(self, irp, urb, "pipe request length");
        Pipe pipe;
        if (!findPipe(self, urb->UrbPipeRequest.PipeHandle, &pipe))
            return bad(self, irp, urb, "unknown pipe handle", USBD_STATUS_INVALID_PIPE_HANDLE);
        char ep[8];
        std::snprintf(ep, sizeof ep, "%02X", pipe.endpoint);
        LibusbPort::Impl& m = *self->impl_;
        if (urb->UrbHeader.Function == URB_FUNCTION_RESET_PIPE) {
            // A blocking call that clears the halt at the device; the IRP is completed before the
            // dispatch returns.
            int r = libusb_clear_halt(m.handle, pipe.endpoint);
            trace(self, std::string("CTRL reset pipe ") + ep + (r < 0 ? ": " + LibusbErrorText(r) : std::string()));
            // A reset on a device that has left succeeds, as it does in submitUrb when the port is
            // already known to be gone.
            if (r == LIBUSB_ERROR_NO_DEVICE) {
                self->markGone(true);
                return CompleteWith(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
            }
            TransferOutcome o = MapLibusbError(r);
            return CompleteWith(irp, urb, o.status, o.usbd);
        }
        // Abort: cancel what is in flight on the pipe, complete when it is all back.
        std::vector<std::shared_ptr<LibusbPort::Inflight>> victims;
        auto group = std::make_shared<LibusbPort::AbortGroup>();
        group->irp = irp;
        group->urb = urb;
        {
            std::lock_guard<std::mutex> g(m.mu);
            // Counting is done in one hold of the lock. finish needs the same lock to count down,
            // so remaining cannot reach 0 while transfers are still being added.
            for (auto& [p, f] : m.inflight) {
                // Control requests are left alone, being of another kind. A transfer reports to
                // one abort at most, so one that is already counted is passed over.
                if (f->kind == LibusbPort::Inflight::Kind::Transfer && f->endpoint == pipe.endpoint && !f->abort) {
                    f->abort = group;
                    ++group->remaining;
                    victims.push_back(f);
                }
            }
        }
        trace(self, std::string("CTRL abort pipe ") + ep + " (" + std::to_string(victims.size()) + " in flight)");
        if (victims.empty()) return CompleteWith(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        IoMarkIrpPending(irp);
        urb->UrbHeader.Status = USBD_STATUS_PENDING;
        for (auto& f : victims)
            if (!f->done) libusb_cancel_transfer(f->transfer);
        return STATUS_PENDING;
    }

    // Works in three stages: it checks the interface records of the URB against the device's
    // descriptors, then sets up the device, then fills the records and puts the new pipe table in
    // place. A malformed record is thus refused before the device is touched.
    static NTSTATUS selectConfiguration(LibusbPort* self, PIRP irp, PURB urb) {
        LibusbPort::Impl& m = *self->impl_;
        auto& s = urb->UrbSelectConfiguration;
        const SIZE_T head = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
        if (urb->UrbHeader.Length < head) return bad(self, irp, urb, "select-configuration length");
        if (!s.ConfigurationDescriptor) {
            std::set<int> claimed;
            {
                std::lock_guard<std::mutex> g(m.mu);
                m.pipes.clear();
                m.configuration = 0;
                claimed.swap(m.claimed);
            }
            for (int i : claimed) libusb_release_interface(m.handle, i);
            trace(self, "CTRL select configuration 0");
            return CompleteWith(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        }
        const uint8_t value = s.ConfigurationDescriptor->bConfigurationValue;
        libusb_config_descriptor* cfg = nullptr;
        int r = libusb_get_config_descriptor_by_value(self->device_, value, &cfg);
        if (r < 0) return bad(self, irp, urb, "device has no configuration " + std::to_string(value));
        struct Fill {
            PUSBD_INTERFACE_INFORMATION info;
            const libusb_interface_descriptor* desc;
        };
        std::vector<Fill> fills;
        PUCHAR base = reinterpret_cast<PUCHAR>(urb);
        SIZE_T offset = head;
        std::string why;
        while (why.empty() && offset < urb->UrbHeader.Length) {
            // The fixed part must lie inside the URB before info->Length may be read.
            if (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > urb->UrbHeader.Length) {
                why = "interface record past the end of the URB";
                break;
            }
            auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + offset);
            // The lower bound also keeps the loop moving: a Length of 0 would leave offset where
            // it is for good.
            if (info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || offset + info->Length > urb->UrbHeader.Length) {
                why = "interface record length " + std::to_string(info->Length);
                break;
            }
            const libusb_interface_descriptor* found = nullptr;
            for (int i = 0; i < cfg->bNumInterfaces && !found; ++i)
                for (int a = 0; a < cfg->interface[i].num_altsetting && !found; ++a) {
                    const libusb_interface_descriptor& alt = cfg->interface[i].altsetting[a];
                    if (alt.bInterfaceNumber == info->InterfaceNumber && alt.bAlternateSetting == info->AlternateSetting)
                        found = &alt;
                }
            if (!found) {
                why = "no interface " + std::to_string(info->InterfaceNumber) + " alternate " +
                      std::to_string(info->AlternateSetting);
                break;
            }
            // The driver must have left room for one pipe entry per endpoint, since the loop below
            // writes them into this record.
            if (info->Length < USBD_INTERFACE_INFORMATION_SIZE(found->bNumEndpoints)) {
                why = "interface record too short for its " + std::to_string(found->bNumEndpoints) + " pipes";
                break;
            }
            // desc points into cfg, so cfg may be freed after the last use of fills and not
            // before.
            fills.push_back(Fill{info, found});
            offset += info->Length;
        }
        if (why.empty() && fills.empty()) why = "select-configuration without interfaces";
        if (!why.empty()) {
            libusb_free_config_descriptor(cfg);
            return bad(self, irp, urb, why);
        }

        // The device side: configuration, claims, alternate settings.
        int active = 0;
        r = libusb_get_configuration(m.handle, &active);
        // libusb refuses to change the configuration while interfaces are claimed, so they are
        // released first. When the value is already active nothing is changed, and the claim from
        // LibusbHost::open stays.
        if (r == 0 && active != value) {
            std::set<int> claimed;
            {
                std::lock_guard<std::mutex> g(m.mu);
                claimed.swap(m.claimed);
            }
            for (int i : claimed) libusb_release_interface(m.handle, i);
            r = libusb_set_configuration(m.handle, value);
        }
        for (size_t i = 0; r == 0 && i < fills.size(); ++i) {
            const int number = fills[i].desc->bInterfaceNumber;
            bool have;
            {
                std::lock_guard<std::mutex> g(m.mu);
                have = m.claimed.count(number) != 0;
            }
            if (!have) {
                r = libusb_claim_interface(m.handle, number);
                if (r == 0) {
                    std::lock_guard<std::mutex> g(m.mu);
                    m.claimed.insert(number);
                }
            }
            // libusb sets the alternate setting on a claimed interface, hence the claim before it.
            if (r == 0) r = libusb_set_interface_alt_setting(m.handle, number, fills[i].desc->bAlternateSetting);
        }
        if (r < 0) {
            libusb_free_config_descriptor(cfg);
            if (r == LIBUSB_ERROR_NO_DEVICE) self->markGone(true);
            trace(self, "CTRL select configuration " + std::to_string(value) + ": " + LibusbErrorText(r));
            TransferOutcome o = MapLibusbError(r);
            return CompleteWith(irp, urb, o.status, o.usbd);
        }

        // Built aside and moved in below, so findPipe sees the old table or the complete new one.
        std::map<PVOID, Pipe> pipes;
        for (auto& fl : fills) {
            PUSBD_INTERFACE_INFORMATION info = fl.info;
            info->Class = fl.desc->bInterfaceClass;
            info->SubClass = fl.desc->bInterfaceSubClass;
            info->Protocol = fl.desc->bInterfaceProtocol;
            info->InterfaceHandle = NewHandle();
            info->NumberOfPipes = fl.desc->bNumEndpoints;
            for (int e = 0; e < fl.desc->bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ed = fl.desc->endpoint[e];
                PUSBD_PIPE_INFORMATION p = &info->Pipes[e];
                p->EndpointAddress = ed.bEndpointAddress;
                // The low two bits of bmAttributes are the transfer type, numbered as in
                // USBD_PIPE_TYPE: 2 is bulk, 3 interrupt.
                p->PipeType = static_cast<USBD_PIPE_TYPE>(ed.bmAttributes & 3);
                p->MaximumPacketSize = ed.wMaxPacketSize;
                p->Interval = ed.bInterval;
                p->PipeHandle = NewHandle();
                // MaximumTransferSize is read from the record and not written: it is the driver's
                // input and becomes the limit in transfer. If it is 0, that pipe takes empty
                // transfers alone.
                pipes[p->PipeHandle] = Pipe{p->EndpointAddress, p->PipeType, p->MaximumTransferSize};
            }
        }
        libusb_free_config_descriptor(cfg);
        s.ConfigurationHandle = NewHandle();
        {
            std::lock_guard<std::mutex> g(m.mu);
            m.pipes = std::move(pipes);
            m.configuration = value;
        }
        trace(self, "CTRL select configuration " + std::to_string(value));
        return CompleteWith(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
};

LibusbPort::~LibusbPort() {
    if (!impl_) return;
    Impl& m = *impl_;
    // Nothing may be in flight when the handle closes: cancel what is left
    // and wait (a short, real-time wait) for libusb to give it back.
    std::vector<std::shared_ptr<Inflight>> left;
    {
        std::lock_guard<std::mutex> g(m.mu);
        m.gone = true;
        for (auto& [irp, f] : m.inflight) left.push_back(f);
    }
    for (auto& f : left)
        if (!f->done) libusb_cancel_transfer(f->transfer);
    // These references would otherwise last until the end of the destructor and free the transfers
    // after libusb_close.
    left.clear();
    {
        std::unique_lock<std::mutex> g(m.mu);
        m.idle.wait_for(g, std::chrono::seconds(5), [&] { return m.inflight.empty(); });
    }
    std::set<int> claimed;
    {
        std::lock_guard<std::mutex> g(m.mu);
        claimed.swap(m.claimed);
    }
    if (m.handle) {
        for (int i : claimed) libusb_release_interface(m.handle, i);
        libusb_close(m.handle);
    }
    if (device_) libusb_unref_device(device_);
    // LibusbHost::open sets host after the last step that can fail, so a port that was not entered
    // there does not ask to be forgotten.
    if (m.host) m.host->forget(this);
}

void LibusbPort::attached(PDEVICE_OBJECT pdo, ULONG port) {
    impl_->pdo = pdo;
    impl_->port = port;
}

std::string LibusbPort::path() const { return DevicePath(busNumber_, address_); }

void LibusbPort::setGoneCallback(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->onGone = std::move(fn);
}

void LibusbPort::setPacketTrace(PacketTrace fn) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->packetTrace = std::move(fn);
}

size_t LibusbPort::pendingRequests() {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->inflight.size();
}

bool LibusbPort::connected() {
    std::lock_guard<std::mutex> g(impl_->mu);
    return !impl_->gone;
}

// Puts the port out of service, on a hotplug event, a libusb call or transfer that found no
// device, or unplug. The owner's callback and the sweep happen once at most, however many of these
// arrive.
void LibusbPort::markGone(bool reportedByDevice) {
    Impl& m = *impl_;
    // The owner hears of it before any request can fail for it, so that
    // whoever sees such a failure can tell that the device left.
    std::function<void()> report;
    {
        std::lock_guard<std::mutex> g(m.mu);
        if (reportedByDevice && !m.goneReported) {
            m.goneReported = true;
            report = m.onGone;
        }
    }
    // Called without the lock, so the owner may call back into the port.
    if (report) report();
    std::vector<std::shared_ptr<Inflight>> left;
    bool first;
    {
        std::lock_guard<std::mutex> g(m.mu);
        first = !m.gone;
        m.gone = true;
        // The IRPs are not completed here: the cancelled transfers return through callback, and
        // finish turns cancelled into device gone. Clearing the pipes makes the old handles
        // unknown.
        if (first) {
            for (auto& [irp, f] : m.inflight) left.push_back(f);
            m.pipes.clear();
            m.configuration = 0;
        }
    }
    if (first) PortOps::trace(this, reportedByDevice ? "UNPLUG (the device is gone)" : "UNPLUG");
    for (auto& f : left)
        if (!f->done) libusb_cancel_transfer(f->transfer);
}

// Here the stack takes the port away while the device itself may still be plugged in, so the owner
// is not told.
void LibusbPort::unplug() { markGone(false); }

// Dispatches by URB function. Each branch completes the IRP itself or leaves it pending, so the
// result is for returning and the IRP must not be completed again.
NTSTATUS LibusbPort::submitUrb(PIRP irp, PURB urb) {
    if (!urb) return CompleteWith(irp, nullptr, STATUS_INVALID_PARAMETER, 0);
    bool gone;
    {
        std::lock_guard<std::mutex> g(impl_->mu);
        gone = impl_->gone;
    }
    if (gone) {
        // Cleaning up after a removal works without errors: there is no device left to reset, and
        // the cancelling has been asked for elsewhere.
        if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE || urb->UrbHeader.Function == URB_FUNCTION_RESET_PIPE)
            return CompleteWith(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        PortOps::trace(this, "URB failed: device not connected");
        // The count is cleared when the URB has the size of a transfer request; a shorter one may
        // not contain the field.
        if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
            urb->UrbHeader.Length == URB_SIZE_TRANSFER)
            urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        return CompleteWith(irp, urb, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    }
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return PortOps::getDescriptor(this, irp, urb);
        case URB_FUNCTION_SELECT_CONFIGURATION: return PortOps::selectConfiguration(this, irp, urb);
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return PortOps::transfer(this, irp, urb);
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_RESET_PIPE: return PortOps::pipeRequest(this, irp, urb);
        case URB_FUNCTION_VENDOR_DEVICE: return PortOps::vendor(this, irp, urb);
        default:
            PortOps::trace(this, "URB refused: unknown function " + Hex32(urb->UrbHeader.Function));
            return CompleteWith(irp, urb, STATUS_NOT_SUPPORTED, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

NTSTATUS LibusbPort::pnp(PIRP irp) {
    return CompletePortPnp(irp, impl_->port, [this] { unplug(); });
}

NTSTATUS LibusbPort::power(PIRP irp) {
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (loc->MinorFunction == IRP_MN_SET_POWER) {
        if (loc->Parameters.Power.Type == DevicePowerState) {
            PoSetPowerState(impl_->pdo, DevicePowerState, loc->Parameters.Power.State);
            DEVICE_POWER_STATE d = loc->Parameters.Power.State.DeviceState;
            // PowerDeviceD0 has the value 1, so 1 is taken off to get the D number: PowerDeviceD3
            // is 4 and shows as D3.
            PortOps::trace(this, d == PowerDeviceD0 ? "POWER D0" : "POWER D" + std::to_string(static_cast<int>(d) - 1));
        }
        status = STATUS_SUCCESS;
    } else if (loc->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS;
    } else if (loc->MinorFunction == IRP_MN_WAIT_WAKE) {
        status = STATUS_NOT_SUPPORTED;
    }
    // PoStartNextPowerIrp needs the IRP while it is still ours, so it comes before the completion.
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ------------------------------------------------------------------ the host side of libusb
struct LibusbHost::EventLoop {
    std::atomic<bool> stop{false};
    host::Thread thread;
};

namespace {

int LIBUSB_CALL HotplugLeft(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* user) {
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) static_cast<LibusbHost*>(user)->deviceLeft(device);
    return 0;
}

}  // namespace

LibusbHost::LibusbHost() {
    if (!host::inRun() || host::clockMode() != host::ClockMode::Real) {
        error_ = "a real USB device needs a host run on the real clock";
        return;
    }
    int r = libusb_init(&ctx_);
    if (r < 0) {
        ctx_ = nullptr;
        error_ = "libusb cannot be used: " + LibusbErrorText(r);
        return;
    }
    // Without hotplug support, or if the registration fails, the host goes on; a loss is then
    // noticed when a transfer or call reports that the device is gone.
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        r = libusb_hotplug_register_callback(ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS,
                                             LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                             &HotplugLeft, this, &hotplug_);
        hotplugRegistered_ = r == LIBUSB_SUCCESS;
    }
    loop_ = std::make_unique<EventLoop>();
    EventLoop* loop = loop_.get();
    libusb_context* ctx = ctx_;
    // libusb delivers completions and hotplug events from inside the handling call, so this thread
    // has to run for asynchronous requests to end. The lambda takes raw pointers, which stay valid
    // because the destructor joins the thread before it resets loop_ or ends the context.
    loop_->thread = host::spawn("libusb events", [loop, ctx] {
        while (!loop->stop.load()) {
            timeval tv{1, 0};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
    });
    ok_ = true;
}

LibusbHost::~LibusbHost() {
    // The order matters: stop is set before the wake-up, so the thread sees it on return, and the
    // join comes before the context goes. Ports hold a plain pointer to this host and a handle in
    // its context, so they must be released before it.
    if (loop_) {
        loop_->stop = true;
        libusb_interrupt_event_handler(ctx_);
        loop_->thread.join();
        loop_.reset();
    }
    if (hotplugRegistered_) libusb_hotplug_deregister_callback(ctx_, hotplug_);
    if (ctx_) libusb_exit(ctx_);
}

// Finds the device, opens it and claims interface 0, so a missing device, denied access or a
// competing program shows up here and not at the first request. A null return comes with *error
// set, and *code too if the caller passed one.
std::shared_ptr<LibusbPort> LibusbHost::open(const DeviceSelector& selector, std::string* error, int* code) {
    int dummy;
    if (!code) code = &dummy;
    *code = 0;
    if (!ok_) {
        *error = error_;
        *code = LIBUSB_ERROR_OTHER;
        return nullptr;
    }
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    if (n < 0) {
        *code = static_cast<int>(n);
        *error = "the USB devices cannot be listed: " + LibusbErrorText(*code);
        return nullptr;
    }
    libusb_device* chosen = nullptr;
    libusb_device_descriptor desc{};
    // The first match wins: of two devices with the same ids, the one libusb lists first is
    // opened.
    for (ssize_t i = 0; i < n && !chosen; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) < 0) continue;
        bool match = selector.kind == DeviceSelector::Kind::Identity
                         ? d.idVendor == selector.vendorId && d.idProduct == selector.productId
                         : libusb_get_bus_number(list[i]) == selector.bus &&
                               libusb_get_device_address(list[i]) == selector.address;
        if (match) {
            // A reference of the port's own, since freeing the list drops the list's; the port's
            // destructor gives it back.
            chosen = libusb_ref_device(list[i]);
            desc = d;
        }
    }
    libusb_free_device_list(list, 1);
    char what[64];
    if (selector.kind == DeviceSelector::Kind::Identity)
        std::snprintf(what, sizeof what, "USB device %04x:%04x", selector.vendorId, selector.productId);
    else
        std::snprintf(what, sizeof what, "USB device at bus %u address %u", selector.bus, selector.address);
    if (!chosen) {
        *code = LIBUSB_ERROR_NOT_FOUND;
        *error = std::string("no ") + what + " is plugged in (vortanex list shows the readers found)";
        return nullptr;
    }
    std::shared_ptr<LibusbPort> port(new LibusbPort());
    port->impl_ = std::make_unique<LibusbPort::Impl>();
    port->device_ = chosen;
    port->busNumber_ = libusb_get_bus_number(chosen);
    port->address_ = libusb_get_device_address(chosen);
    port->vendorId_ = desc.idVendor;
    port->productId_ = desc.idProduct;
    const std::string path = port->path();
    int r = libusb_open(chosen, &port->impl_->handle);
    if (r < 0) {
        port->impl_->handle = nullptr;
        *code = r;
        *error = std::string("the ") + what + " (" + path + ") cannot be opened: " + LibusbErrorText(r);
        return nullptr;
    }
    r = libusb_claim_interface(port->impl_->handle, 0);
    if (r < 0) {
        *code = r;
        *error = std::string("interface 0 of the ") + what + " (" + path + ") cannot be claimed: " + LibusbErrorText(r);
        return nullptr;
    }
    // Entered so that selectConfiguration does not claim it again and the destructor releases it.
    // No lock is needed while the port is known to this function alone.
    port->impl_->claimed.insert(0);
    port->impl_->host = this;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Kept as a weak reference: the host does not keep the port alive and drops the entry in
        // forget.
        ports_.push_back(port);
    }
    return port;
}

// Comparing pointers works because the port holds a reference to its device, so libusb cannot
// reuse that address for another one.
void LibusbHost::deviceLeft(libusb_device* device) {
    std::vector<std::shared_ptr<LibusbPort>> hit;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& w : ports_)
            if (auto p = w.lock())
                if (p->device() == device) hit.push_back(p);
    }
    // Called with mu_ released, because markGone runs the owner's callback and that may end in
    // forget, which takes mu_.
    for (auto& p : hit) p->markGone(true);
}

void LibusbHost::forget(LibusbPort* port) {
    std::lock_guard<std::mutex> g(mu_);
    ports_.erase(std::remove_if(ports_.begin(), ports_.end(),
                                [port](const std::weak_ptr<LibusbPort>& w) {
                                    auto p = w.lock();
                                    // When the port's destructor calls, its weak reference has
                                    // expired and gives null, so the first test removes it, along
                                    // with entries of other ports that have ended.
                                    return !p || p.get() == port;
                                }),
                 ports_.end());
}

}  // namespace vx::usb
