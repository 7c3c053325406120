/*
 * Wraps packets seen on a USB port in the emulated reader's record type, so that one gatherer can
 * serve both sources, and puts the T=1 blocks they carry into words. T1BlockGatherer::note keeps
 * state between calls: it joins payload pieces until a block is whole, then passes it to
 * DescribeT1Block. It therefore needs the packets in cable order.
 */
#include "tools/vortanex/packet_trace.h"

#include <fmt/format.h>

#include <algorithm>

#include "emu/reader/protocol.h"
#include "host/kernel/host.h"
#include "host/smclib/t1_edc.h"

namespace vx::cli {

emu::TraceRecord UsbPacketRecord(bool toDevice, const std::vector<uint8_t>& bytes) {
    emu::TraceRecord r;
    r.timeUs = host::nowUs();
    r.kind = toDevice ? emu::TraceRecord::Kind::HostPacket : emu::TraceRecord::Kind::ReaderPacket;
    r.bytes = bytes;
    r.text = emu::DescribePacket(bytes, toDevice);
    return r;
}

std::string DescribeT1Block(const Bytes& block, size_t edcLength) {
    if (block.size() < 3) return "T=1 block too short: " + Hex(block);
    const uint8_t nad = block[0], pcb = block[1], len = block[2];
    std::string kind;
    if ((pcb & 0x80) == 0) {
        kind = fmt::format("I-block N(S)={} M={}", (pcb >> 6) & 1, (pcb >> 5) & 1);
    } else if ((pcb & 0xC0) == 0x80) {
        const int err = pcb & 0x03;
        kind = fmt::format("R-block N(R)={} {}", (pcb >> 4) & 1,
                           err == 0 ? "ok" : err == 1 ? "EDC/parity error" : "other error");
    } else {
        static const char* const kS[] = {"RESYNCH", "IFS", "ABORT", "WTX", "VPP error"};
        const int t = pcb & 0x1F;
        kind = fmt::format("S-block {} {}", t < 5 ? kS[t] : "unknown", (pcb & 0x20) ? "response" : "request");
    }
    std::string s = fmt::format("T=1 {} (NAD {:02X} PCB {:02X} LEN {})", kind, nad, pcb, len);
    // INF and EDC are read only past this check. LEN 2 with a one-byte EDC needs 3 + 2 + 1 = 6
    // bytes; bytes beyond that are ignored.
    if (block.size() < 3u + len + edcLength) return s + fmt::format(", {} bytes only", block.size());
    if (len) s += " INF " + Hex(block.data() + 3, len);
    // Judged as the library on the host side judges it.
    const bool crc = edcLength == 2;
    s += fmt::format(", {} {}", crc ? "CRC" : "LRC", smclib::T1EdcValid(block.data(), 3 + len + edcLength, crc) ? "ok" : "WRONG");
    return s;
}

std::string T1BlockGatherer::note(const emu::TraceRecord& r) {
    const Bytes& p = r.bytes;
    if (p.size() != emu::kPacketSize) return "";
    // Byte 1 counts the payload bytes. It is capped at 6, what an 8-byte packet holds after its
    // two leading bytes, so a larger count cannot read past the end.
    const auto payload = [&p](Bytes& to) { to.insert(to.end(), p.begin() + 2, p.begin() + 2 + std::min<size_t>(p[1], 6)); };
    const std::string indent = "\n" + std::string(24, ' ');
    std::string out;
    if (r.kind == emu::TraceRecord::Kind::HostPacket) {
        if (p[0] == emu::kPktData) {
            payload(host_);
        } else {
            if (p[1] == emu::kCmdT1Exchange) {
                // Kept for the answer too, whose end can only be found with the EDC length.
                edc_ = p[3] == 2 ? 2 : 1;
                out = indent + "sends " + DescribeT1Block(host_, edc_);
                awaiting_ = true;
                reader_.clear();
            } else {
                awaiting_ = false;
            }
            host_.clear();
        }
    } else if (r.kind == emu::TraceRecord::Kind::ReaderPacket && awaiting_) {
        if (p[0] == emu::kPktData) {
            payload(reader_);
            // The size is tested first because LEN sits at index 2. An answer with LEN 5 and a
            // one-byte EDC has 9 bytes, so it completes on the second packet (6 + 3).
            if (reader_.size() >= 3 && reader_.size() >= 3u + reader_[2] + edc_) {
                out = indent + "card answers " + DescribeT1Block(reader_, edc_);
                awaiting_ = false;
            } else if (reader_.size() == 1 && p[1] == 1) {
                awaiting_ = false;  // the reader's failure report
            }
        } else {
            awaiting_ = false;
        }
    }
    return out;
}

}  // namespace vx::cli
