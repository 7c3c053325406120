// One event of the traffic on the cable, as a USB monitor on the host sees it:
// every transfer and control request once when it is submitted and once when it
// completes. The fields follow the Linux usbmon record, so that a capture can be
// written without translation.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace vx::usb {

struct UsbCaptureRecord {
    enum class Event : uint8_t { Submit = 'S', Complete = 'C' };
    enum class Transfer : uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };

    Event event = Event::Submit;
    uint64_t id = 0;              // the same for a request's submission and its completion
    Transfer transfer = Transfer::Bulk;
    uint8_t endpoint = 0;         // with bit 7 set for IN
    uint8_t device = 1;           // device address on the bus
    uint16_t bus = 1;
    bool setupPresent = false;    // a control request's submission
    uint8_t setup[8] = {};        // bmRequestType, bRequest, wValue, wIndex, wLength (little endian)
    int32_t status = 0;           // 0, or a negative errno as usbmon reports it (-EINPROGRESS on submission)
    uint32_t length = 0;          // bytes asked for (submission) or moved (completion)
    std::vector<uint8_t> data;    // the bytes that travelled with this event
    uint64_t timeUs = 0;          // the run's clock
};

// usbmon's status values.
constexpr int32_t kCaptureInProgress = -115;  // -EINPROGRESS
constexpr int32_t kCaptureCancelled = -2;     // -ENOENT: unlinked
constexpr int32_t kCaptureStall = -32;        // -EPIPE
constexpr int32_t kCaptureOverflow = -75;     // -EOVERFLOW: babble
constexpr int32_t kCaptureShutdown = -108;    // -ESHUTDOWN: the device is gone
constexpr int32_t kCaptureTimeout = -110;     // -ETIMEDOUT
constexpr int32_t kCaptureProtocol = -71;     // -EPROTO: any other failure

using CaptureFn = std::function<void(const UsbCaptureRecord&)>;

// A request id for a capture, unique in the process (every port of the bus
// draws from the same numbers).
uint64_t NextCaptureId();

}  // namespace vx::usb
