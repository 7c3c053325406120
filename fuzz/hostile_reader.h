// A reader whose every packet, completion and control answer the input may
// change: the reader's firmware model with a card does the talking, and each
// thing it sends is delivered, lost, damaged, cut short, failed, sent twice,
// delayed, or preceded by a packet made of input bytes. When the input runs
// out the reader is honest again, so a run always has a way to finish.
#pragma once

#include <memory>
#include <mutex>

#include "emu/reader/reader.h"
#include "fuzz/fuzz_common.h"
#include "host/usb/usb_device.h"

namespace vx::fuzz {

// Choices are taken under a lock: device calls never overlap, but the
// request thread reads the input too.
class SharedInput {
public:
    SharedInput(const uint8_t* data, size_t size) : in_(data, size) {}
    uint8_t byte() {
        std::lock_guard<std::mutex> g(m_);
        return in_.byte();
    }
    uint32_t below(uint32_t bound) {
        std::lock_guard<std::mutex> g(m_);
        return in_.below(bound);
    }
    std::vector<uint8_t> bytes(size_t count) {
        std::lock_guard<std::mutex> g(m_);
        return in_.bytes(count);
    }
    bool empty() {
        std::lock_guard<std::mutex> g(m_);
        return in_.empty();
    }

private:
    std::mutex m_;
    Input in_;
};

class HostileReader : public usb::UsbDevice, private usb::DevicePort {
public:
    HostileReader(SharedInput* input, bool hostile) : input_(input), hostile_(hostile) {}
    emu::Reader& reader() { return reader_; }

    usb::Bytes deviceDescriptor() override { return reader_.deviceDescriptor(); }
    usb::Bytes configurationDescriptor() override { return reader_.configurationDescriptor(); }
    void connect(usb::DevicePort* port) override {
        port_ = port;
        reader_.connect(this);
    }
    void disconnect() override {
        reader_.disconnect();
        port_ = nullptr;
    }
    void configured(uint8_t value) override { reader_.configured(value); }
    usb::Status outTransfer(uint8_t endpoint, const usb::Bytes& data) override {
        if (hostile_ && !input_->empty() && input_->byte() % 16 == 0) return usb::kStatusUnsuccessful;
        return reader_.outTransfer(endpoint, data);
    }
    void controlTransfer(const usb::ControlSetup& setup, const usb::Bytes& dataOut, usb::ControlDone done) override {
        if (!hostile_ || input_->empty()) return reader_.controlTransfer(setup, dataOut, std::move(done));
        switch (input_->byte() % 6) {
            case 0: return;  // never answered: the request times out
            case 1: return done(usb::kStatusUnsuccessful, {});
            case 2: return done(usb::kStatusSuccess, input_->bytes(input_->below(setup.length + 2u)));
            default: return reader_.controlTransfer(setup, dataOut, std::move(done));
        }
    }
    void pipeAborted(uint8_t endpoint) override { reader_.pipeAborted(endpoint); }
    void powerChanged(bool on) override { reader_.powerChanged(on); }

private:
    // The firmware model's side of the port: what it sends passes here.
    void sendIn(uint8_t endpoint, usb::InCompletion c) override {
        if (!port_) return;
        if (!hostile_ || input_->empty()) return port_->sendIn(endpoint, std::move(c));
        switch (input_->byte() % 12) {
            case 0: return;  // lost
            case 1:          // a byte damaged
                if (!c.data.empty()) c.data[input_->below((uint32_t)c.data.size())] ^= (uint8_t)(1 + input_->below(255));
                break;
            case 2:  // cut short
                c.data.resize(input_->below((uint32_t)c.data.size() + 1));
                break;
            case 3: {  // failed
                static const usb::Status failures[] = {usb::kStatusUnsuccessful, usb::kStatusCancelled,
                                                       usb::kStatusDeviceNotConnected, usb::kStatusIoTimeout};
                c.status = failures[input_->below(4)];
                c.data.clear();
                break;
            }
            case 4:  // twice
                port_->sendIn(endpoint, c);
                break;
            case 5: {  // later
                const uint64_t delay = 1000ull * (1 + input_->below(3000));
                port_->schedule(delay, [this, endpoint, c] {
                    if (port_) port_->sendIn(endpoint, c);
                });
                return;
            }
            case 6: {  // a packet of the input's own first
                usb::InCompletion extra;
                extra.data = input_->bytes(1 + input_->below(12));
                port_->sendIn(endpoint, std::move(extra));
                break;
            }
            default: break;
        }
        port_->sendIn(endpoint, std::move(c));
    }
    uint64_t nowUs() override { return port_ ? port_->nowUs() : 0; }
    usb::TimerId schedule(uint64_t delayUs, std::function<void()> fn) override {
        return port_ ? port_->schedule(delayUs, std::move(fn)) : 0;
    }
    void cancel(usb::TimerId id) override {
        if (port_) port_->cancel(id);
    }

    SharedInput* input_;
    bool hostile_;
    emu::Reader reader_;
    usb::DevicePort* port_ = nullptr;
};

}  // namespace vx::fuzz
