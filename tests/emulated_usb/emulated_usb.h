// An emulated USB device for libusb, made with umockdev: a testbed with the
// device in sysfs (its descriptors included, which libusb needs to list it)
// and a node in /dev/bus/usb, and an ioctl handler on that node that serves
// the usbfs requests libusb issues by driving a vx::usb::UsbDevice model
// (the reader of emu/reader, or a test's own device).
//
// Served: SUBMITURB (control, bulk and interrupt URBs), REAPURB and
// REAPURBNDELAY, DISCARDURB, CONTROL and BULK (synchronous transfers),
// CLAIMINTERFACE and RELEASEINTERFACE, SETINTERFACE, SETCONFIGURATION,
// CLEAR_HALT, RESETEP, RESET, GET_CAPABILITIES, GETDRIVER (no kernel driver)
// and CONNECTINFO; anything else fails with ENOTTY.
//
// URBs follow the model: an OUT transfer goes to UsbDevice::outTransfer (a
// failure stalls it, -EPIPE); an IN transfer waits for a completion the
// device queues with DevicePort::sendIn: more bytes than the URB's buffer
// end it with -EOVERFLOW, kStatusUnsuccessful with -EPIPE (stall),
// kStatusIoTimeout with -ETIMEDOUT, kStatusDeviceNotConnected with -ENODEV.
// Standard GET_DESCRIPTOR requests are answered from the model's
// descriptors; vendor requests go to UsbDevice::controlTransfer.
//
// Whoever opens the node must run under umockdev's preload with UMOCKDEV_DIR
// set to root() (the testbed sets it in this process's environment, so a
// child started afterwards with LD_PRELOAD=libumockdev-preload.so.0 sees the
// device; so does this process when it runs under the preload). The process
// that holds the fixture needs the preload too for unplug()'s uevent: umockdev
// sends it through libudev, which looks the device up in /sys.
//
// Time is real: the model's timers run on a thread of the fixture.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "host/usb/usb_device.h"

namespace vx::testing {

struct EmulatedUsbOptions {
    uint8_t bus = 1;
    uint8_t address = 2;
    // CLAIMINTERFACE fails with EBUSY, as when another program holds the device.
    bool claimBusy = false;
};

class EmulatedUsb {
public:
    // Plugs the device in (connects it to the fixture's port). The device
    // must outlive the fixture.
    explicit EmulatedUsb(usb::UsbDevice* device, EmulatedUsbOptions options = {});
    // Unplugs the device if it is still in, tears the testbed down.
    ~EmulatedUsb();
    EmulatedUsb(const EmulatedUsb&) = delete;
    EmulatedUsb& operator=(const EmulatedUsb&) = delete;

    bool ok() const;
    const std::string& error() const;
    std::string root() const;     // UMOCKDEV_DIR of the testbed
    std::string devnode() const;  // /dev/bus/usb/BBB/DDD
    std::string sysfsPath() const;

    // Pulls the device out: a "remove" uevent, every URB in flight ends with
    // -ESHUTDOWN (still reapable), further requests fail with ENODEV, the
    // device is disconnected and leaves sysfs.
    void unplug();
    bool plugged() const;

    // Runs fn in the device's context (no call into the device overlaps it).
    void callDevice(const std::function<void()>& fn);

    // usbfs requests seen so far, by request code; URBs submitted and not
    // yet reaped.
    std::map<unsigned long, uint64_t> ioctlCounts() const;
    size_t urbsInFlight() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vx::testing
