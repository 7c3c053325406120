// The bus's second kind of device: a USB device of this machine, opened with
// libusb-1.0 and served behind a PDO of the bus (UsbBus::plugBackend).
//
// What the PDO's URBs become:
// - get-descriptor from the device: a GET_DESCRIPTOR control transfer (5 s
//   limit; the answer's length is reported in TransferBufferLength);
// - select configuration: the configuration is set when it is not the active
//   one, every interface in the URB is claimed and its alternate setting
//   selected; the interface records get NumberOfPipes and one PipeHandle per
//   endpoint in descriptor order, and each pipe's MaximumTransferSize, as the
//   caller set it, bounds later transfers. A null descriptor releases the
//   interfaces (unconfigured);
// - bulk or interrupt transfers: asynchronous libusb transfers on the pipe's
//   endpoint, completed with the NTSTATUS and USBD status a bus driver gives
//   (MapTransferStatus); an IRP cancelled while its transfer is in flight
//   cancels the transfer and completes once libusb has given it back;
// - abort pipe: every transfer in flight on the pipe is cancelled; the abort
//   completes when the last of them has come back (STATUS_CANCELLED);
// - reset pipe: the endpoint's halt is cleared;
// - vendor requests on the default pipe, with their data stage, without a
//   time limit of their own (the caller cancels).
// Malformed URBs are refused as the modelled bus refuses them
// (STATUS_INVALID_PARAMETER, STATUS_NOT_SUPPORTED for other functions).
//
// The device gone: when a transfer ends with LIBUSB_TRANSFER_NO_DEVICE, a
// call fails with LIBUSB_ERROR_NO_DEVICE, or libusb's hotplug reports the
// device left, every request in flight ends with STATUS_DEVICE_NOT_CONNECTED
// (USBD_STATUS_DEVICE_GONE), new ones fail at once, and the port's gone
// callback runs once (in the event thread): the owner then takes the device
// out of the stack (surprise removal, removal), as the PnP manager does.
//
// Threads: libusb's events are handled by one thread of the host run
// ("libusb events", owned by LibusbHost); completions run there. The run
// must use the real clock: that thread waits in the machine's poll, which
// virtual time cannot see.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/kernel/host.h"
#include "host/usb/usb_bus.h"

struct libusb_context;
struct libusb_device;

namespace vx::usb {

// The reader's identity on the bus.
inline constexpr uint16_t kReaderVendorId = 0x2F4E;
inline constexpr uint16_t kReaderProductId = 0x0101;

// Which device to open: the first one with a vendor and product id, or the
// one at a bus number and device address.
struct DeviceSelector {
    enum class Kind { Identity, BusAddress };
    Kind kind = Kind::Identity;
    uint16_t vendorId = kReaderVendorId;
    uint16_t productId = kReaderProductId;
    uint8_t bus = 0;
    uint8_t address = 0;
};

// "usb" (the reader's identity), "usb:BUS:ADDR" (decimal, e.g. usb:1:2 or
// usb:001:002) or "usb:VVVV:PPPP" (four hexadecimal digits each). false with
// a message for anything else.
bool ParseDeviceSelector(const std::string& text, DeviceSelector* out, std::string* error);
// "usb:VVVV/PPPP:libudev:0:/dev/bus/usb/BBB/DDD", as pcscd passes a hotplugged
// device (also "usb:VVVV/PPPP" alone): the bus and address from the path,
// else the identity.
bool ParseDeviceName(const std::string& text, DeviceSelector* out, std::string* error);

// One device of the machine.
struct UsbDeviceEntry {
    uint8_t bus = 0;
    uint8_t address = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string path;  // /dev/bus/usb/BBB/DDD
    std::string manufacturer, product, serial;  // "" when not read
    int openError = 0;  // libusb's error when the device could not be opened to read them
};

// Devices whose (vendor, product) is one of ids, in bus and address order.
// false with a message when libusb cannot be used at all.
bool ListUsbDevices(const std::vector<std::pair<uint16_t, uint16_t>>& ids, std::vector<UsbDeviceEntry>* out,
                    std::string* error);

// "LIBUSB_ERROR_ACCESS (access denied: ...)" for a libusb error code.
std::string LibusbErrorText(int code);

// What a transfer's end (a libusb_transfer_status) becomes for the IRP and
// its URB.
struct TransferOutcome {
    NTSTATUS status;
    USBD_STATUS usbd;
};
TransferOutcome MapTransferStatus(int transferStatus);
// The same for a libusb error code returned by a call (submit, claim, ...).
TransferOutcome MapLibusbError(int code);

class LibusbPort;

// A libusb context and the thread of the host run that handles its events.
// Create it inside a run on the real clock; destroy it before the run ends,
// after every port it opened.
class LibusbHost {
public:
    LibusbHost();
    ~LibusbHost();
    LibusbHost(const LibusbHost&) = delete;
    LibusbHost& operator=(const LibusbHost&) = delete;

    // false (with error()) when libusb could not be initialised or the run
    // does not use the real clock; nothing else works then.
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    // Opens the selected device and claims its interface 0. nullptr with a
    // message naming the cause (no such device, permissions, in use) and
    // libusb's code in *code.
    std::shared_ptr<LibusbPort> open(const DeviceSelector& selector, std::string* error, int* code = nullptr);

    libusb_context* context() const { return ctx_; }

    // Internal: hotplug and port bookkeeping.
    void deviceLeft(libusb_device* device);
    void forget(LibusbPort* port);

private:
    libusb_context* ctx_ = nullptr;
    bool ok_ = false;
    std::string error_;
    int hotplug_ = 0;
    bool hotplugRegistered_ = false;
    std::mutex mu_;
    std::vector<std::weak_ptr<LibusbPort>> ports_;
    struct EventLoop;
    std::unique_ptr<EventLoop> loop_;
};

class LibusbPort : public PdoBackend, public std::enable_shared_from_this<LibusbPort> {
public:
    ~LibusbPort() override;

    // ---- PdoBackend
    NTSTATUS submitUrb(PIRP irp, PURB urb) override;
    NTSTATUS pnp(PIRP irp) override;
    NTSTATUS power(PIRP irp) override;
    void unplug() override;
    bool connected() override;
    void attached(PDEVICE_OBJECT pdo, ULONG port) override;

    uint8_t busNumber() const { return busNumber_; }
    uint8_t address() const { return address_; }
    uint16_t vendorId() const { return vendorId_; }
    uint16_t productId() const { return productId_; }
    std::string path() const;  // /dev/bus/usb/BBB/DDD
    libusb_device* device() const { return device_; }

    // Runs once, in the event thread, when the device turned out to be gone.
    void setGoneCallback(std::function<void()> fn);
    // Each bulk or interrupt transfer that moved data: OUT (toDevice) once
    // written, IN once read. Called without the port's locks.
    using PacketTrace = std::function<void(bool toDevice, const std::vector<uint8_t>& bytes)>;
    void setPacketTrace(PacketTrace fn);

    // Requests in flight (tests: nothing may be left pending).
    size_t pendingRequests();

    // Internal: the device is gone (reportedByDevice: libusb said so, and
    // the gone callback runs).
    void markGone(bool reportedByDevice);

    struct Inflight;
    struct AbortGroup;
    struct Impl;

private:
    friend class LibusbHost;
    friend class PortOps;
    LibusbPort() = default;
    std::unique_ptr<Impl> impl_;
    libusb_device* device_ = nullptr;
    uint8_t busNumber_ = 0, address_ = 0;
    uint16_t vendorId_ = 0, productId_ = 0;
};

}  // namespace vx::usb
