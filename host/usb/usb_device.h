// The device side of the USB cable: what an emulated USB device implements and
// what the bus offers it. This header is all that emulated devices see of the
// host; it uses plain standard types only.
//
// Rules the bus keeps:
// - Calls into one device (the virtual functions below and the callbacks of
//   its timers) never overlap; a device needs no lock of its own.
// - A device may call any DevicePort method from inside any of its calls.
//   Work that this causes on the host side (completing a pending read, a
//   control request) runs after the device call has returned, never inside it.
// - After disconnect() the device's timers are cancelled and the port must
//   not be used again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vx::usb {

using Bytes = std::vector<uint8_t>;

// Transfer and request results are NT status values (0 = success); the device
// side spells the few it needs itself.
using Status = int32_t;
inline constexpr Status kStatusSuccess = 0;
inline constexpr Status kStatusUnsuccessful = static_cast<Status>(0xC0000001u);
inline constexpr Status kStatusCancelled = static_cast<Status>(0xC0000120u);
inline constexpr Status kStatusDeviceNotConnected = static_cast<Status>(0xC000009Du);
inline constexpr Status kStatusIoTimeout = static_cast<Status>(0xC00000B5u);

// One completion of an IN transfer: success with these bytes (fewer than the
// read asked for is a short transfer), or a failure status.
struct InCompletion {
    Status status = kStatusSuccess;
    Bytes data;
};

// A request on the default control pipe.
struct ControlSetup {
    uint8_t requestType = 0;  // bmRequestType: 0x40 vendor, host to device; 0xC0 vendor, device to host
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;  // of the data stage
};

// Completes a control request: its status and, for a device-to-host request,
// the data stage. A device that never calls it lets the request time out.
using ControlDone = std::function<void(Status status, Bytes dataIn)>;

using TimerId = uint64_t;

// What the bus gives a connected device.
class DevicePort {
public:
    virtual ~DevicePort() = default;
    // Queue one completion for the next read on an IN endpoint (0x81, ...):
    // it completes the read outstanding now, or the next one to arrive.
    virtual void sendIn(uint8_t endpoint, InCompletion completion) = 0;
    // An empty buffer for the data of a completion the device is about to
    // queue: a port that keeps the buffers of completions it has delivered
    // hands one back with its room, so that a packet costs no heap allocation.
    virtual Bytes packetBuffer() { return {}; }
    // Host time in microseconds (virtual or real, as the run is).
    virtual uint64_t nowUs() = 0;
    // Run fn after delayUs of host time, in the device's call discipline.
    virtual TimerId schedule(uint64_t delayUs, std::function<void()> fn) = 0;
    virtual void cancel(TimerId id) = 0;
};

class UsbDevice {
public:
    virtual ~UsbDevice() = default;
    virtual Bytes deviceDescriptor() = 0;
    virtual Bytes configurationDescriptor() = 0;
    // The device is plugged in; port stays valid until disconnect().
    virtual void connect(DevicePort* port) = 0;
    virtual void disconnect() = 0;
    // The host selected this configuration value (0: unconfigured).
    virtual void configured(uint8_t /*configurationValue*/) {}
    // The host wrote on an OUT endpoint (0x02, ...). A non-zero result fails
    // the write with that status.
    virtual Status outTransfer(uint8_t endpoint, const Bytes& data) = 0;
    // A request on the default pipe (vendor requests); dataOut is the
    // host-to-device data stage.
    virtual void controlTransfer(const ControlSetup& setup, const Bytes& dataOut, ControlDone done) = 0;
    // The host aborted the pipe of this endpoint: reads in flight ended
    // cancelled; completions the device queued stay queued.
    virtual void pipeAborted(uint8_t /*endpoint*/) {}
    // Device power: false when the host put it in D3, true on D0.
    virtual void powerChanged(bool /*on*/) {}
};

}  // namespace vx::usb
