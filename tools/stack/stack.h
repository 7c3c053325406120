// A whole stack for tools and tests: a host run, the USB bus, one load of a
// driver, and the readers plugged into it.
//
//   vx::stack::Stack s;                       // virtual clock by default
//   s.setRegistryDword("UseEMVMode", 1);      // under the driver's Parameters key
//   s.load(DriverEntry);                      // or a test driver's entry
//   PDEVICE_OBJECT pdo;
//   NTSTATUS st = s.plug(&reader, &pdo);       // PDO, AddDevice, IRP_MN_START_DEVICE
//   vx::host::Handle h;
//   s.open(pdo, &h);                           // IRP_MJ_CREATE on the reader's device
//   auto r = h.deviceControl(IOCTL_SMARTCARD_GET_STATE, {}, 4);  // async; r.wait(), r.cancel()
//   s.currentState(pdo);                       // ReaderCapabilities.CurrentState
//   s.unplug(pdo, {&h});                       // surprise removal, close h, removal
//   s.unload();                                // DriverUnload
//   s.leakReport();                            // "" when no pool, IRP or device is left
//
// All calls come from the thread that created the Stack or from threads of
// its run (vx::host::spawn). Every wait is a host wait, so virtual time moves
// only when every thread of the run is blocked.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/link/device_records.h"
#include "host/kernel/host.h"
#include "host/usb/usb_bus.h"
#include "tools/pcap/usb_pcap_writer.h"

namespace vx::stack {

struct StackOptions {
    host::ClockMode clock = host::ClockMode::Virtual;
    bool wdm110 = true;            // IoIsWdmVersionAvailable(1, 0x10)
    bool violationsFatal = true;   // false: kernel violations are recorded, see host::violations()
    bool checkAtEnd = true;        // end-of-run checks when the Stack is destroyed
    std::string service = "vortanex";  // the driver's service name
    uint64_t seed = 0;             // the run's scheduling seed (host::RunOptions::seed)
    bool readerChecks = true;      // the bus checks the reader's wire rules (UsbBus::setReaderChecks)
    // Called when the run must stop (a hang), before the process ends.
    std::function<void(const std::string& kind, const std::string& report)> onStop;
};

class Stack {
public:
    explicit Stack(StackOptions options = {});
    // Unplugs what is still plugged, unloads the driver, ends the run.
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    host::Run& run() { return *run_; }
    usb::UsbBus& bus() { return *bus_; }

    // "\Registry\Machine\System\CurrentControlSet\Services\<service>\Parameters".
    std::string parametersKey() const;
    void setRegistryDword(const std::string& name, ULONG value);
    void setRegistryBinary(const std::string& name, const std::vector<uint8_t>& data);

    // DriverEntry of the driver (once per Stack). Its status; on failure no driver is loaded.
    NTSTATUS load(PDRIVER_INITIALIZE entry);
    bool loaded() const { return driver_ != nullptr; }
    PDRIVER_OBJECT driver() const { return driver_; }
    // DriverUnload; every device must be gone.
    void unload();

    // Plugs a device: the bus creates its PDO, the PnP manager calls AddDevice
    // and sends IRP_MN_START_DEVICE, and this waits for the start. Returns the
    // start's status (or AddDevice's failure; STATUS_INSUFFICIENT_RESOURCES
    // when no PDO could be created, *pdo then NULL). The PDO stays until
    // unplug(), whatever the status.
    NTSTATUS plug(usb::UsbDevice* device, PDEVICE_OBJECT* pdo);
    // The same for a device the bus does not model (a real device through
    // libusb, host/usb/libusb_port.h).
    NTSTATUS plugBackend(std::shared_ptr<usb::PdoBackend> backend, PDEVICE_OBJECT* pdo);
    // The device is pulled out: the bus fails its transfers from now on,
    // IRP_MN_SURPRISE_REMOVAL, then the handles given that are open are
    // closed (cleanup and close, in order), then IRP_MN_REMOVE_DEVICE; the
    // PDO is deleted. Returns the status of the removal.
    NTSTATUS unplug(PDEVICE_OBJECT pdo, const std::vector<host::Handle*>& handles = {});
    NTSTATUS unplug(PDEVICE_OBJECT pdo, host::Handle* handle) {
        return unplug(pdo, std::vector<host::Handle*>{handle});
    }
    // The steps of unplug, one by one, for races between them and the rest:
    // the cable is pulled (the bus ends the device's transfers and fails new
    // ones; no PnP request yet); IRP_MN_SURPRISE_REMOVAL; IRP_MN_REMOVE_DEVICE
    // (returns its status); the bus deletes the PDO (after the removal; the
    // device is then no longer plugged). Each waits for its request.
    void disconnect(PDEVICE_OBJECT pdo);
    NTSTATUS surpriseRemove(PDEVICE_OBJECT pdo);
    NTSTATUS remove(PDEVICE_OBJECT pdo);
    void deletePdo(PDEVICE_OBJECT pdo);
    bool plugged(PDEVICE_OBJECT pdo) const;
    // System set-power to S3 / S0 through the device's stack; waits.
    NTSTATUS sleep(PDEVICE_OBJECT pdo);
    NTSTATUS wake(PDEVICE_OBJECT pdo);
    // Any other PnP request (it begins with STATUS_NOT_SUPPORTED); waits.
    NTSTATUS pnp(PDEVICE_OBJECT pdo, UCHAR minor);

    // Writes every request on the cable, from now until the Stack ends or
    // stopCapture(), to a pcapng file of Linux USB captures (Wireshark, tshark).
    // Times are the run's: wall-clock times on the real clock, from 1970-01-01
    // on the virtual clock. False, with *error set, when the file cannot be made.
    bool capture(const std::string& path, std::string* error);
    // Ends the capture; false, with *error set, when the file was not written whole.
    bool stopCapture(std::string* error);

    // The driver's device above the PDO (NULL when AddDevice did not attach one).
    PDEVICE_OBJECT functionDevice(PDEVICE_OBJECT pdo) const;
    // Opens a handle on the driver's device (IRP_MJ_CREATE); its status.
    NTSTATUS open(PDEVICE_OBJECT pdo, host::Handle* handle);
    // IRP_MJ_CLEANUP for the handle's file, without closing it; its status.
    NTSTATUS cleanup(host::Handle& handle);

    // The driver's device extension and the card state the library record holds.
    DeviceExtension* deviceExtension(PDEVICE_OBJECT pdo) const;
    ULONG currentState(PDEVICE_OBJECT pdo) const;

    std::vector<host::EventLogEntry> eventLog() const { return host::eventLog(); }
    // End-of-run checks now (pool, IRPs, devices, registry handles): "" when clean.
    std::string leakReport();

private:
    // A PDO the bus just made (nullptr: it could not): kept, given to the driver and started.
    NTSTATUS addAndStart(PDEVICE_OBJECT pdo);

    StackOptions options_;
    std::unique_ptr<host::Run> run_;
    std::unique_ptr<usb::UsbBus> bus_;
    std::shared_ptr<pcap::UsbPcapWriter> capture_;  // shared with the bus's capture function
    PDRIVER_OBJECT driver_ = nullptr;
    bool everLoaded_ = false;
    std::vector<PDEVICE_OBJECT> pdos_;
};

}  // namespace vx::stack
