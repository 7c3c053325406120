// One reader with one card on a whole stack in virtual time, opened and ready
// for requests, for the benchmarks: host kernel, smart card library, driver,
// USB bus and the reader firmware.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "driver/device/driver_entry.h"
#include "driver/platform/smartcard.h"
#include "emu/cards/card.h"
#include "emu/reader/reader.h"
#include "host/kernel/host.h"
#include "tools/stack/stack.h"

namespace vx::bench {

using Bytes = std::vector<uint8_t>;

// GET CHALLENGE of 8 bytes: a short case 2 APDU that needs no file selected.
inline const Bytes kGetChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};
// READ BINARY of 256 bytes (Le 00) from the start of the current file.
inline const Bytes kReadBinary256 = {0x00, 0xB0, 0x00, 0x00, 0x00};
// READ BINARY of n bytes (1 to 255) and UPDATE BINARY of n bytes (0, 1, 2,
// ...) from the start of the current file.
inline Bytes ReadBinary(size_t n) { return {0x00, 0xB0, 0x00, 0x00, static_cast<uint8_t>(n)}; }
inline Bytes UpdateBinary(size_t n) {
    Bytes a = {0x00, 0xD6, 0x00, 0x00, static_cast<uint8_t>(n)};
    for (size_t i = 0; i < n; ++i) a.push_back(static_cast<uint8_t>(i));
    return a;
}
// The cards' application, and its 600-byte transparent file.
inline const Bytes kSelectAid = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x05, 0x99, 0x56, 0x58, 0x01, 0x00};
inline const Bytes kSelectEf = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x01};

inline std::vector<uint8_t> Ulong(ULONG v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

inline uint16_t Sw(const Bytes& answer) {
    return answer.size() < 2 ? 0 : static_cast<uint16_t>((answer[answer.size() - 2] << 8) | answer.back());
}

// What a benchmark reads of the run around the operations it measures.
struct Sample {
    uint64_t allocations = 0;  // pool and IRPs the driver and library allocated
    uint64_t irps = 0;
    uint64_t packets = 0;      // 8-byte packets on the two pipes, both ways
    uint64_t packetsIn = 0;    // of which from the host to the reader
    uint64_t timeUs = 0;       // host time (virtual)
};

class BenchStack {
public:
    // The card from its profile; the reader with the given options.
    // With VX_BENCH_TRACE set in the environment the reader's trace goes to
    // stderr (to see what a figure is made of; not for timing).
    BenchStack(const std::string& profile, const emu::ReaderOptions& options)
        : BenchStack(emu::MakeCard(profile), options) {}
    BenchStack(std::unique_ptr<emu::Card> card, const emu::ReaderOptions& options) : reader_(options) {
        if (!card) { fail("no such card"); return; }
        if (std::getenv("VX_BENCH_TRACE"))
            reader_.setTrace([](const emu::TraceRecord& r) { std::cerr << emu::FormatTrace(r) << "\n"; });
        if (stack_.load(DriverEntry) != STATUS_SUCCESS) { fail("DriverEntry failed"); return; }
        reader_.insertCard(std::move(card));
        if (stack_.plug(&reader_, &pdo_) != STATUS_SUCCESS) { fail("the reader did not start"); return; }
        if (stack_.open(pdo_, &handle_) != STATUS_SUCCESS) { fail("the reader could not be opened"); return; }
        // The driver asks the reader for the card status and its version on
        // the first request; done here so that no measurement includes it.
        if (handle_.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4).status != STATUS_SUCCESS) {
            fail("the first request failed");
            return;
        }
        ok_ = true;
    }
    ~BenchStack() {
        if (pdo_) stack_.unplug(pdo_, &handle_);
        if (stack_.loaded()) stack_.unload();
    }
    BenchStack(const BenchStack&) = delete;
    BenchStack& operator=(const BenchStack&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // "" when nothing is left behind; call once, after the last request.
    std::string finish() {
        stack_.unplug(pdo_, &handle_);
        pdo_ = nullptr;
        stack_.unload();
        return stack_.leakReport();
    }

    NTSTATUS coldReset() {
        const NTSTATUS status = handle_.deviceControlSync(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status;
        protocol_ = selectedProtocol();
        return status;
    }
    NTSTATUS setProtocol(ULONG mask) {
        const NTSTATUS status = handle_.deviceControlSync(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(mask), 4).status;
        protocol_ = selectedProtocol();
        return status;
    }
    ULONG selectedProtocol() {
        return stack_.deviceExtension(pdo_)->SmartcardExtension.CardCapabilities.Protocol.Selected;
    }
    // The answer (data and SW) of one APDU in the protocol selected; empty
    // when the request failed. The protocol is the one in force after the
    // last reset or SET PROTOCOL, kept from then: a caller sending APDU after
    // APDU knows the protocol it set, and asks no one for it again. The
    // answer is the stack's own buffer, valid until the next transmit: as a
    // caller sending APDU after APDU would, the request, its result and the
    // answer keep their room from one APDU to the next.
    const Bytes& transmit(const Bytes& apdu) {
        // SCARD_IO_REQUEST (protocol, its length 8), then the APDU.
        const ULONG header[2] = {protocol_, 8};
        in_.resize(sizeof header);
        std::memcpy(in_.data(), header, sizeof header);
        in_.insert(in_.end(), apdu.begin(), apdu.end());
        handle_.deviceControlSync(IOCTL_SMARTCARD_TRANSMIT, in_, 8 + 1024, &result_);
        answer_.clear();
        if (result_.status == STATUS_SUCCESS && result_.information >= 8)
            answer_.assign(result_.output.begin() + 8, result_.output.begin() + static_cast<long>(result_.information));
        return answer_;
    }
    // Cold reset and the protocol negotiated from mask; false (and error())
    // when either failed.
    bool powerAndNegotiate(ULONG mask) {
        if (coldReset() != STATUS_SUCCESS) return fail("cold reset failed");
        if (setProtocol(mask) != STATUS_SUCCESS) return fail("protocol selection failed");
        return true;
    }
    // The application and its big transparent file selected. Over T=0 the
    // card's answer to the application's SELECT is fetched with GET RESPONSE.
    bool selectFile() {
        Bytes r = transmit(kSelectAid);
        if ((Sw(r) >> 8) == 0x61) r = transmit({0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(Sw(r) & 0xFF)});
        if (Sw(r) != 0x9000) return fail("SELECT of the application failed");
        if (Sw(transmit(kSelectEf)) != 0x9000) return fail("SELECT of the file failed");
        return true;
    }

    // Counters now; waits until the run is idle so that the reader's
    // statistics are settled.
    Sample sample() {
        host::waitIdle();
        Sample s;
        s.allocations = host::allocationCount();
        s.irps = host::irpAllocationCount();
        s.packets = reader_.stats().packetsIn + reader_.stats().packetsOut;
        s.packetsIn = reader_.stats().packetsIn;
        s.timeUs = host::nowUs();
        return s;
    }

    emu::Reader& reader() { return reader_; }
    // The information field sizes in force over T=1 (card's, host's).
    ULONG ifsc() { return stack_.deviceExtension(pdo_)->SmartcardExtension.T1.IFSC; }
    ULONG ifsd() { return stack_.deviceExtension(pdo_)->SmartcardExtension.T1.IFSD; }

private:
    bool fail(const std::string& what) {
        error_ = what;
        ok_ = false;
        return false;
    }

    ULONG protocol_ = 0;    // in force since the last reset or SET PROTOCOL
    Bytes in_;              // transmit's request, answer and result, reused
    Bytes answer_;
    host::IoResult result_;
    emu::Reader reader_;  // outlives the stack
    stack::Stack stack_;
    PDEVICE_OBJECT pdo_ = nullptr;
    host::Handle handle_;
    bool ok_ = false;
    std::string error_;
};

// Protocol mask for a card profile's own protocol.
inline ULONG ProtocolOf(const std::string& profile) {
    return profile.rfind("t1", 0) == 0 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
}

}  // namespace vx::bench
