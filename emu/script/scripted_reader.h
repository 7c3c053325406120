// The scripted reader: a USB device that plays the reader's side of a
// scenario. It keeps, in order, every packet the host writes and every control
// request on the default pipe, for the script to take one by one; the script
// hands it the packets to answer with.
//
// The host-side calls (UsbDevice) arrive under the bus's call discipline. The
// script's calls that use the port (reply, replyShort, replyFail,
// completeControl) must run inside a device call of the bus as well (the bus
// offers one); the queue accessors (takeWritten, takeControl, counts) are
// safe from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "host/usb/usb_device.h"

namespace vx::emu {

class ScriptedReader : public usb::UsbDevice {
public:
    struct Written {
        uint8_t endpoint = 0;
        usb::Bytes data;
        uint64_t timeUs = 0;
    };
    struct Control {
        uint64_t serial = 0;  // to complete it later
        usb::ControlSetup setup;
        usb::Bytes dataOut;
        uint64_t timeUs = 0;
    };

    // Configuration 1, interface 0 alternate setting 0, bulk IN 0x81 and bulk
    // OUT 0x02 of 8 bytes each.
    static usb::Bytes DefaultConfigurationDescriptor();
    static usb::Bytes DefaultDeviceDescriptor();

    explicit ScriptedReader(usb::Bytes configurationDescriptor = DefaultConfigurationDescriptor());

    // Called after a packet was written or a control request arrived (outside
    // the reader's lock, inside the bus's device call).
    void setActivityHook(std::function<void()> hook);

    // "When the driver writes this, answer that": a packet written on the
    // output pipe that matches `written` (8 bytes; -1 matches any byte) is
    // answered at once with `replies`, in order, on the input pipe, and is
    // not kept for takeWritten(). The first matching rule applies; a `once`
    // rule is dropped when it has applied. Rules hold from the moment they
    // are added, during plug, wake or any other step. Safe from any thread.
    // With `later`, the answer is sent delayUs later from the host's timer
    // (the reader's own latency), racing what the host does meanwhile.
    struct AutoReply {
        std::vector<int> written;
        std::vector<usb::Bytes> replies;
        bool once = false;
        bool later = false;
        uint64_t delayUs = 0;
    };
    void addAutoReply(AutoReply rule);
    void clearAutoReplies();
    // How many written packets the rules have answered.
    size_t autoReplied() const;

    // ---- the script's side
    std::optional<Written> takeWritten();
    std::optional<Control> takeControl();
    size_t writtenCount() const;
    size_t controlCount() const;
    // Packets for the input pipe, in order (inside a device call).
    void reply(const usb::Bytes& packet);
    void replyShort(size_t length);
    void replyFail(usb::Status status);
    // Completes a control request taken earlier; false when it is no longer
    // open (the reader was unplugged). Inside a device call.
    bool completeControl(uint64_t serial, usb::Status status);
    bool connected() const;
    uint8_t inEndpoint() const { return inEndpoint_; }
    uint8_t configuration() const;

    // ---- UsbDevice
    usb::Bytes deviceDescriptor() override;
    usb::Bytes configurationDescriptor() override;
    void connect(usb::DevicePort* port) override;
    void disconnect() override;
    void configured(uint8_t configurationValue) override;
    usb::Status outTransfer(uint8_t endpoint, const usb::Bytes& data) override;
    void controlTransfer(const usb::ControlSetup& setup, const usb::Bytes& dataOut, usb::ControlDone done) override;

private:
    void notify();

    const usb::Bytes config_;
    uint8_t inEndpoint_ = 0x81;
    mutable std::mutex mu_;
    usb::DevicePort* port_ = nullptr;
    uint8_t configuration_ = 0;
    std::deque<Written> written_;
    std::deque<Control> controls_;
    std::deque<std::pair<uint64_t, usb::ControlDone>> open_;  // controls not completed yet
    uint64_t nextSerial_ = 1;
    std::function<void()> hook_;
    std::vector<AutoReply> rules_;
    size_t autoReplied_ = 0;
};

}  // namespace vx::emu
