// A DevicePort for driving the reader firmware without a bus: a manual
// clock, a timer queue run in time order, and the IN completions collected.
// schedule() may be called from other threads (as the bus allows); the
// device calls themselves are made by the test thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "emu/reader/reader.h"
#include "host/usb/usb_device.h"

namespace vx::emu::test {

struct Delivered {
    uint64_t timeUs;
    usb::Bytes packet;
};

class FakePort : public usb::DevicePort {
public:
    void sendIn(uint8_t endpoint, usb::InCompletion c) override {
        std::lock_guard<std::mutex> l(mu_);
        if (endpoint == 0x81 && c.status == usb::kStatusSuccess) in_.push_back({now_, std::move(c.data)});
    }
    uint64_t nowUs() override {
        std::lock_guard<std::mutex> l(mu_);
        return now_;
    }
    usb::TimerId schedule(uint64_t delayUs, std::function<void()> fn) override {
        std::lock_guard<std::mutex> l(mu_);
        const usb::TimerId id = ++nextId_;
        timers_.emplace(std::make_pair(now_ + delayUs, id), std::move(fn));
        return id;
    }
    void cancel(usb::TimerId id) override {
        std::lock_guard<std::mutex> l(mu_);
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (it->first.second == id) {
                timers_.erase(it);
                return;
            }
    }

    // Runs every timer due up to now + us, in order, moving the clock.
    void advance(uint64_t us) {
        uint64_t end;
        {
            std::lock_guard<std::mutex> l(mu_);
            end = now_ + us;
        }
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard<std::mutex> l(mu_);
                if (timers_.empty() || timers_.begin()->first.first > end) {
                    now_ = end;
                    return;
                }
                auto it = timers_.begin();
                now_ = std::max(now_, it->first.first);
                fn = std::move(it->second);
                timers_.erase(it);
            }
            fn();
        }
    }
    // Runs timers until none is left (bounded, in case a device keeps one armed).
    void runAll(uint64_t limitUs = 600000000) { advance(limitUs); }

    std::vector<Delivered> take() {
        std::lock_guard<std::mutex> l(mu_);
        return std::exchange(in_, {});
    }
    size_t pendingTimers() {
        std::lock_guard<std::mutex> l(mu_);
        return timers_.size();
    }

private:
    std::mutex mu_;
    uint64_t now_ = 0;
    usb::TimerId nextId_ = 0;
    std::map<std::pair<uint64_t, usb::TimerId>, std::function<void()>> timers_;
    std::vector<Delivered> in_;
};

inline usb::Bytes Packet(std::initializer_list<uint8_t> bytes) {
    usb::Bytes p(bytes.size() < 8 ? 8 : bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), p.begin());
    return p;
}

// A connected reader and the helpers to talk to it packet by packet.
class ReaderBench {
public:
    explicit ReaderBench(ReaderOptions o = {}) : reader(o) { reader.connect(&port); }
    ~ReaderBench() { reader.disconnect(); }

    // Writes data packets for the payload then the command, runs the clock
    // until the reader is quiet and returns what it sent.
    std::vector<usb::Bytes> command(const usb::Bytes& payload, std::initializer_list<uint8_t> cmd, bool sendPayload = true) {
        if (sendPayload) writePayload(payload);
        write(Packet(cmd));
        return drain();
    }
    void writePayload(const usb::Bytes& payload) {
        size_t pos = 0;
        do {
            const size_t n = std::min<size_t>(6, payload.size() - pos);
            usb::Bytes p(8, 0);
            p[0] = 0x01;
            p[1] = static_cast<uint8_t>(n);
            std::copy(payload.begin() + static_cast<long>(pos), payload.begin() + static_cast<long>(pos + n), p.begin() + 2);
            write(p);
            pos += n;
        } while (pos < payload.size());
    }
    void write(const usb::Bytes& p) { lastStatus = reader.outTransfer(0x02, p); }
    std::vector<usb::Bytes> drain() {
        port.runAll();
        std::vector<usb::Bytes> out;
        for (auto& d : port.take()) {
            times.push_back(d.timeUs);
            out.push_back(std::move(d.packet));
        }
        return out;
    }
    // The data bytes of a run of data packets.
    static usb::Bytes Gather(const std::vector<usb::Bytes>& packets) {
        usb::Bytes out;
        for (const auto& p : packets)
            if (p[0] == 0x01) out.insert(out.end(), p.begin() + 2, p.begin() + 2 + p[1]);
        return out;
    }

    FakePort port;
    Reader reader;
    usb::Status lastStatus = 0;
    std::vector<uint64_t> times;
};

}  // namespace vx::emu::test
