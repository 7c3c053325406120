/*
 * Sorts what the host sends into queues for a script and sends the script's answers back through
 * the bus port. A packet written by the host is first tried against the auto-reply rules and is
 * queued only when none matches; a control request is queued and its completion callback kept
 * apart, under the same serial, until the script completes it. State is guarded by one mutex,
 * which is released before calling the port, a completion or the activity hook. Before connect and
 * after disconnect there is no port, and replies are dropped.
 */
#include "emu/script/scripted_reader.h"

#include <utility>

namespace vx::emu {

usb::Bytes ScriptedReader::DefaultConfigurationDescriptor() {
    // Bytes 2 and 3 are the total length, low byte first: 0x0020 is 32, the sum 9 + 9 + 7 + 7 of
    // the descriptors below, so it must change with them.
    return {
        0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration 1, one interface
        0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,  // interface 0, alternate 0, two endpoints
        0x07, 0x05, 0x81, 0x02, 0x08, 0x00, 0x00,              // bulk IN 0x81, 8 bytes
        0x07, 0x05, 0x02, 0x02, 0x08, 0x00, 0x00,              // bulk OUT 0x02, 8 bytes
    };
}

usb::Bytes ScriptedReader::DefaultDeviceDescriptor() {
    return {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x51, 0x51,
            0x58, 0x4C, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
}

ScriptedReader::ScriptedReader(usb::Bytes configurationDescriptor) : config_(std::move(configurationDescriptor)) {
    // The first IN endpoint of the descriptor carries the reader's packets.
    size_t i = 0;
    // Walks from descriptor to descriptor by the length byte. With the default configuration i
    // goes 0, 9, 18, where type 0x05 and address 0x81 match. If no IN endpoint is found,
    // inEndpoint_ keeps its initial 0x81.
    while (i + 2 <= config_.size()) {
        uint8_t len = config_[i];
        // A length below 2 could stop i from advancing, and one past the end would be read out of
        // bounds.
        if (len < 2 || i + len > config_.size()) break;
        if (config_[i + 1] == 0x05 && len >= 7 && (config_[i + 2] & 0x80)) {
            inEndpoint_ = config_[i + 2];
            break;
        }
        i += len;
    }
}

void ScriptedReader::setActivityHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(mu_);
    hook_ = std::move(hook);
}

void ScriptedReader::notify() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Copied so that the call runs unlocked: a hook that calls takeWritten() would otherwise
        // lock the non-recursive mutex twice.
        hook = hook_;
    }
    if (hook) hook();
}

std::optional<ScriptedReader::Written> ScriptedReader::takeWritten() {
    std::lock_guard<std::mutex> g(mu_);
    if (written_.empty()) return std::nullopt;
    Written w = std::move(written_.front());
    written_.pop_front();
    return w;
}

std::optional<ScriptedReader::Control> ScriptedReader::takeControl() {
    std::lock_guard<std::mutex> g(mu_);
    if (controls_.empty()) return std::nullopt;
    Control c = std::move(controls_.front());
    controls_.pop_front();
    return c;
}

size_t ScriptedReader::writtenCount() const {
    std::lock_guard<std::mutex> g(mu_);
    return written_.size();
}

size_t ScriptedReader::controlCount() const {
    std::lock_guard<std::mutex> g(mu_);
    return controls_.size();
}

bool ScriptedReader::connected() const {
    std::lock_guard<std::mutex> g(mu_);
    return port_ != nullptr;
}

uint8_t ScriptedReader::configuration() const {
    std::lock_guard<std::mutex> g(mu_);
    return configuration_;
}

void ScriptedReader::reply(const usb::Bytes& packet) {
    usb::DevicePort* port;
    {
        std::lock_guard<std::mutex> g(mu_);
        port = port_;
    }
    if (port) port->sendIn(inEndpoint_, usb::InCompletion{usb::kStatusSuccess, packet});
}

void ScriptedReader::replyShort(size_t length) { reply(usb::Bytes(length, 0)); }

void ScriptedReader::replyFail(usb::Status status) {
    usb::DevicePort* port;
    {
        std::lock_guard<std::mutex> g(mu_);
        port = port_;
    }
    if (port) port->sendIn(inEndpoint_, usb::InCompletion{status, {}});
}

bool ScriptedReader::completeControl(uint64_t serial, usb::Status status) {
    usb::ControlDone done;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            if (it->first == serial) {
                // Moved out and erased before the call, so a second completion with the same
                // serial returns false.
                done = std::move(it->second);
                open_.erase(it);
                break;
            }
        }
    }
    if (!done) return false;
    // The completion carries no data, even for a request that reads from the device.
    done(status, {});
    return true;
}

usb::Bytes ScriptedReader::deviceDescriptor() { return DefaultDeviceDescriptor(); }
usb::Bytes ScriptedReader::configurationDescriptor() { return config_; }

void ScriptedReader::connect(usb::DevicePort* port) {
    std::lock_guard<std::mutex> g(mu_);
    port_ = port;
}

void ScriptedReader::disconnect() {
    std::lock_guard<std::mutex> g(mu_);
    port_ = nullptr;
    configuration_ = 0;
    // Queued packets, queued controls and rules survive the unplug; only the completions go.
    open_.clear();  // the bus has failed them already
}

void ScriptedReader::configured(uint8_t configurationValue) {
    std::lock_guard<std::mutex> g(mu_);
    configuration_ = configurationValue;
}

void ScriptedReader::addAutoReply(AutoReply rule) {
    // A shorter pattern is filled with zeros, not wildcards: {0x12, -1} matches 0x12, any byte,
    // then six zeros. A longer one is cut to 8.
    rule.written.resize(8, 0);
    std::lock_guard<std::mutex> g(mu_);
    rules_.push_back(std::move(rule));
}

void ScriptedReader::clearAutoReplies() {
    std::lock_guard<std::mutex> g(mu_);
    rules_.clear();
}

size_t ScriptedReader::autoReplied() const {
    std::lock_guard<std::mutex> g(mu_);
    return autoReplied_;
}

usb::Status ScriptedReader::outTransfer(uint8_t endpoint, const usb::Bytes& data) {
    std::vector<usb::Bytes> answers;
    bool answered = false, later = false;
    uint64_t delayUs = 0;
    usb::DevicePort* port;
    {
        std::lock_guard<std::mutex> g(mu_);
        port = port_;
        for (auto it = rules_.begin(); it != rules_.end(); ++it) {
            // Patterns have 8 entries, so a packet of another size matches no rule and is queued.
            bool match = data.size() == it->written.size();
            for (size_t i = 0; match && i < data.size(); ++i)
                match = it->written[i] < 0 || it->written[i] == data[i];
            if (!match) continue;
            // Copied out first, because erasing a once rule below destroys its replies.
            answers = it->replies;
            answered = true;
            later = it->later;
            delayUs = it->delayUs;
            ++autoReplied_;
            if (it->once) rules_.erase(it);
            break;
        }
        if (!answered) written_.push_back(Written{endpoint, data, port_ ? port_->nowUs() : 0});
    }
    if (answered && port && later) {
        uint8_t in = inEndpoint_;
        // The answers are captured by value, since the timer runs after this call's locals are
        // gone.
        port->schedule(delayUs, [port, in, answers] {
            for (const usb::Bytes& a : answers) port->sendIn(in, usb::InCompletion{usb::kStatusSuccess, a});
        });
    } else if (answered && port) {
        for (const usb::Bytes& a : answers) port->sendIn(inEndpoint_, usb::InCompletion{usb::kStatusSuccess, a});
    }
    // Runs for packets answered by a rule too, after their replies were sent or scheduled.
    notify();
    return usb::kStatusSuccess;
}

void ScriptedReader::controlTransfer(const usb::ControlSetup& setup, const usb::Bytes& dataOut,
                                     usb::ControlDone done) {
    {
        std::lock_guard<std::mutex> g(mu_);
        uint64_t serial = nextSerial_++;
        controls_.push_back(Control{serial, setup, dataOut, port_ ? port_->nowUs() : 0});
        // Stored under the same lock as the queue entry, so whoever takes the control finds its
        // completion open.
        open_.emplace_back(serial, std::move(done));
    }
    notify();
}

}  // namespace vx::emu
