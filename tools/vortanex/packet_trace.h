// The packet traces (the command's --trace, the IFD handler's log): the
// packets of a real reader as trace records, and the T=1 blocks that travel
// over the cable, put together from the reader's 8-byte packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/reader/reader.h"
#include "tools/vortanex/hex.h"

namespace vx::cli {

// A packet the libusb port saw go to the device (toDevice) or come from it, as
// the emulated reader's trace hook reports its own, stamped with the host time.
emu::TraceRecord UsbPacketRecord(bool toDevice, const std::vector<uint8_t>& bytes);

// A T=1 block in words: "I(0,0) NAD 00 LEN 5 INF ... LRC ok".
std::string DescribeT1Block(const Bytes& block, size_t edcLength);

// Follows one reader's packets in the order they crossed the cable: the data
// packets the host writes before CMD_T1_EXCHANGE are the block it sends, the
// reader's data packets after it the card's answer (3 + LEN + EDC bytes).
// Not thread-safe: one per reader, fed from its trace hook.
class T1BlockGatherer {
public:
    // What a packet completed, as lines to put under its trace line: "" for
    // most packets, "\n<indent>sends T=1 ..." after the exchange command,
    // "\n<indent>card answers T=1 ..." after the answer's last packet.
    std::string note(const emu::TraceRecord& r);

private:
    Bytes host_;    // the payload the host wrote since its last command
    Bytes reader_;  // the answer to the exchange in progress
    bool awaiting_ = false;
    size_t edc_ = 1;
};

}  // namespace vx::cli
