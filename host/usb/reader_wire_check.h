// Checks, on the bus side of the cable, two rules of the VORTANEX reader's
// packet protocol that every driver of the reader must keep whatever happens
// on the host (failed allocations, time-outs, sleep, unplug):
// - at most one read is outstanding on the input pipe;
// - a command that announces a payload (CMD_PPS_EXCHANGE, CMD_T0_EXCHANGE,
//   CMD_T1_EXCHANGE, whose byte 2 gives the payload's length, low 8 bits) is
//   preceded by all of its data packets: at least one, and as many bytes as
//   it announces (one data packet of exactly that many for the PPS request).
// A data packet counts once the reader accepted its write; a power loss, an
// abort of the output pipe or a disconnect empties what the reader gathered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/usb/usb_device.h"

namespace vx::usb {

class ReaderWireCheck {
public:
    // A write the reader accepted; returns what is wrong with it ("" when
    // nothing).
    std::string written(const Bytes& packet) { return written(packet.data(), packet.size()); }
    std::string written(const uint8_t* packet, size_t size);
    // A read about to pend on the input pipe while `outstanding` others do.
    static std::string readIssued(uint8_t endpoint, size_t outstanding);
    // The reader lost what it had gathered (power off, output pipe abort,
    // disconnect).
    void reset();

private:
    size_t dataPackets_ = 0;
    size_t dataBytes_ = 0;
    uint8_t lastCount_ = 0;
};

}  // namespace vx::usb
