// The USB bus driver: one physical device object (PDO) per plugged UsbDevice,
// below the function driver's device, serving IRP_MJ_INTERNAL_DEVICE_CONTROL
// with IOCTL_INTERNAL_USB_SUBMIT_URB on the device's behalf:
// - get-descriptor from the device (device and configuration descriptors; the
//   requested length is honoured and TransferBufferLength reports the bytes moved);
// - select configuration: each interface record gets NumberOfPipes and one
//   PipeHandle per endpoint in descriptor order; each pipe's
//   MaximumTransferSize, as the caller set it, bounds later transfers;
// - bulk or interrupt transfers: a write hands its bytes to the device; a read
//   pends until the device queues a completion (DevicePort::sendIn) or takes
//   one already queued; short reads report their length;
// - abort pipe (every transfer pending on the pipe ends with STATUS_CANCELLED
//   and USBD_STATUS_CANCELED) and reset pipe; a pending read or control
//   request can be cancelled through its IRP;
// - vendor requests on the default pipe, with their data stage;
// - a malformed URB (unknown function, wrong header length, a pipe handle not
//   given out for this device, a missing buffer or one longer than the pipe's
//   maximum transfer size, interface records past the URB) fails with
//   STATUS_INVALID_PARAMETER (STATUS_NOT_SUPPORTED for a function the bus does
//   not serve) and a USBD status that names the fault.
// Once the device is unplugged (disconnect(), or IRP_MN_SURPRISE_REMOVAL /
// IRP_MN_REMOVE_DEVICE on its PDO), pending transfers and control requests end
// with STATUS_DEVICE_NOT_CONNECTED and new ones fail at once; PnP and power
// requests still complete.
//
// PnP: start, capabilities (filled in as a USB hub would), surprise removal
// and removal complete with STATUS_SUCCESS; every other PnP request completes
// with the status already in it. Power: set-power succeeds (a device state
// is reported with PoSetPowerState and told to the device); wait-wake is not
// supported; other power requests keep their status. Create, close, cleanup
// and system-control requests succeed.
//
// The bus never calls into a device while holding a lock of its own or while
// completing requests, and completes no request inside a device call: the
// work a device call causes runs after it returns, in the same thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "driver/platform/usb.h"
#include "host/usb/usb_capture.h"
#include "host/usb/usb_device.h"

namespace vx::usb {

class BusDevice;

// A device behind a PDO that the bus does not model itself, such as a real
// device reached through the machine's USB stack (host/usb/libusb_port.h).
// The bus's dispatch hands it every request its PDO receives; it completes
// each one itself.
class PdoBackend {
public:
    virtual ~PdoBackend() = default;
    // IRP_MJ_INTERNAL_DEVICE_CONTROL with IOCTL_INTERNAL_USB_SUBMIT_URB.
    virtual NTSTATUS submitUrb(PIRP irp, PURB urb) = 0;
    virtual NTSTATUS pnp(PIRP irp) = 0;
    virtual NTSTATUS power(PIRP irp) = 0;
    // The device is pulled out: pending requests end with
    // STATUS_DEVICE_NOT_CONNECTED, new ones fail. Idempotent.
    virtual void unplug() = 0;
    virtual bool connected() = 0;
    // Called once the PDO exists, before any request reaches the backend.
    virtual void attached(PDEVICE_OBJECT /*pdo*/, ULONG /*port*/) {}
};

class UsbBus {
public:
    // Creates the bus's host driver object. Needs a host run.
    UsbBus();
    // Deletes the PDOs still present (their devices are disconnected first).
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Creates a PDO for the device and connects it; nullptr when the PDO
    // cannot be created. The device must outlive the PDO.
    PDEVICE_OBJECT plug(UsbDevice* device);
    // Creates a PDO served by the backend; nullptr when it cannot be created.
    // The bus keeps the backend until destroy().
    PDEVICE_OBJECT plugBackend(std::shared_ptr<PdoBackend> backend);
    // The device is pulled out: pending requests end, new ones fail, the
    // device is disconnected. Idempotent.
    void disconnect(PDEVICE_OBJECT pdo);
    // Deletes the PDO once the function driver has let go of it (after
    // IRP_MN_REMOVE_DEVICE); disconnects first if needed.
    void destroy(PDEVICE_OBJECT pdo);

    // Runs fn as a call into the PDO's device: it does not overlap other
    // calls into that device, and the host-side work it causes (completing
    // reads, control requests) runs once fn has returned. Does nothing once
    // the device is disconnected.
    void callDevice(PDEVICE_OBJECT pdo, const std::function<void()>& fn);

    // Completions the device queued that no read has taken yet.
    size_t queuedIn(PDEVICE_OBJECT pdo, uint8_t endpoint);
    // Transfers and control requests pending on the device.
    size_t pendingRequests(PDEVICE_OBJECT pdo);
    // The configuration selected (0: none), and a pipe's recorded maximum
    // transfer size (0 when the endpoint has no pipe).
    uint8_t configuration(PDEVICE_OBJECT pdo);
    ULONG maximumTransferSize(PDEVICE_OBJECT pdo, uint8_t endpoint);
    bool connected(PDEVICE_OBJECT pdo);

    // Lines describing bus traffic ("OUT ...", "IN ...", "CTRL ..."), for
    // tracing; called outside the bus's locks. The lines are only built while
    // a trace function is set: with none, a request costs one atomic load.
    using TraceFn = std::function<void(const std::string&)>;
    void setTrace(TraceFn trace);
    bool tracing() const { return tracing_.load(std::memory_order_relaxed); }

    // Every request the cable carries, as a USB monitor sees it (submitted,
    // completed), for captures; called outside the bus's locks, from whichever
    // thread submits or completes. nullptr turns the capture off.
    void setCapture(CaptureFn capture);
    bool capturing() const { return capturing_.load(std::memory_order_relaxed); }
    void capture(const UsbCaptureRecord& record);
    // Checks the reader's wire rules on every device plugged from now on
    // (host/usb/reader_wire_check.h); a broken rule is a kernel violation
    // of kind "bus invariant". Off by default.
    void setReaderChecks(bool on);
    bool readerChecks() const { return readerChecks_; }

    PDRIVER_OBJECT driverObject() const { return driver_; }

    // Internal: the bus of a PDO.
    static UsbBus* of(PDEVICE_OBJECT pdo);
    std::shared_ptr<BusDevice> find(PDEVICE_OBJECT pdo);
    std::shared_ptr<PdoBackend> findBackend(PDEVICE_OBJECT pdo);
    void trace(const std::string& line);

private:
    PDRIVER_OBJECT driver_ = nullptr;
    std::mutex mu_;
    std::unordered_map<PDEVICE_OBJECT, std::shared_ptr<BusDevice>> devices_;
    std::unordered_map<PDEVICE_OBJECT, std::shared_ptr<PdoBackend>> backends_;
    uint64_t nextPort_ = 1;
    TraceFn trace_;
    CaptureFn capture_;
    std::atomic<bool> capturing_{false};
    bool readerChecks_ = false;
    std::atomic<bool> tracing_{false};
};

}  // namespace vx::usb
