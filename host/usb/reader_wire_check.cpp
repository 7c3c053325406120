/*
 * Keeps a running tally of data packets and compares it with the length a later command announces.
 * Data packets add to the tally, and a control packet takes it and clears it, so each command is
 * judged by what came since the previous one. Problems come back as text, and an empty string
 * means nothing to report.
 */
#include "host/usb/reader_wire_check.h"

#include <cstdio>

namespace vx::usb {
namespace {

constexpr uint8_t kPacketData = 0x01;
constexpr uint8_t kPacketControl = 0x02;
constexpr uint8_t kMaxDataCount = 6;
constexpr uint8_t kCmdPpsExchange = 0x12;
constexpr uint8_t kCmdT0Exchange = 0x13;
constexpr uint8_t kCmdT1Exchange = 0x14;

const char* CommandName(uint8_t code) {
    switch (code) {
        case kCmdPpsExchange: return "CMD_PPS_EXCHANGE";
        case kCmdT0Exchange: return "CMD_T0_EXCHANGE";
        case kCmdT1Exchange: return "CMD_T1_EXCHANGE";
        default: return "command";
    }
}

}  // namespace

std::string ReaderWireCheck::written(const uint8_t* packet, size_t size) {
    if (size != 8) return "";
    if (packet[0] == kPacketData) {
        // A count above 6 adds no bytes, yet the packet itself is still tallied.
        uint8_t count = packet[1] <= kMaxDataCount ? packet[1] : 0;
        ++dataPackets_;
        dataBytes_ += count;
        lastCount_ = count;
        return "";
    }
    if (packet[0] != kPacketControl) return "";
    const uint8_t code = packet[1];
    // Copied out first because reset() clears the tally, which happens for any control packet,
    // even one that announces no payload.
    const size_t packets = dataPackets_, bytes = dataBytes_;
    const uint8_t lastCount = lastCount_;
    reset();
    if (code != kCmdPpsExchange && code != kCmdT0Exchange && code != kCmdT1Exchange) return "";
    const uint8_t announced = packet[2];
    // Byte 2 holds the low 8 bits: 43 packets of 6 bytes make 258, which matches an announced 2.
    bool whole = packets > 0 && (bytes & 0xFF) == announced;
    if (code == kCmdPpsExchange) whole = packets == 1 && lastCount == announced;
    if (whole) return "";
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "%s announces %u payload bytes (byte 2) but the reader received %zu data packet(s) "
                  "with %zu bytes before it",
                  CommandName(code), announced, packets, bytes);
    return buf;
}

// Keeps no state; the caller supplies the number of reads already pending, without the new one.
std::string ReaderWireCheck::readIssued(uint8_t endpoint, size_t outstanding) {
    if (outstanding == 0) return "";
    char buf[120];
    std::snprintf(buf, sizeof buf, "a read on the input pipe %02X while %zu read(s) are outstanding on it", endpoint,
                  outstanding);
    return buf;
}

void ReaderWireCheck::reset() {
    dataPackets_ = 0;
    dataBytes_ = 0;
    lastCount_ = 0;
}

}  // namespace vx::usb
