// The T=1 blocks that the packet traces put together from the reader's packets.
#include <gtest/gtest.h>

#include <vector>

#include "emu/reader/protocol.h"
#include "tools/vortanex/packet_trace.h"

namespace vx::cli {
namespace {

using Kind = emu::TraceRecord::Kind;

// One step of a case: the packet to feed in and the exact text that note() must return for it.
struct Packet {
    Kind kind;
    Bytes bytes;
    const char* note;  // what the gatherer adds under the packet's line ("" nothing)
};

// Sets only the kind and the bytes; the other fields of the record keep their defaults, so the
// expected notes must not depend on them.
emu::TraceRecord Record(const Packet& p) {
    emu::TraceRecord r;
    r.kind = p.kind;
    r.bytes = p.bytes;
    return r;
}

const Kind H = Kind::HostPacket, R = Kind::ReaderPacket;
// I(0,0) with the INF 90 00 and its LRC, in two of the reader's data packets.
const Bytes kAnswerFirst = {0x01, 0x04, 0x00, 0x00, 0x02, 0x90, 0, 0};
// Byte 1 is the count of payload bytes and the payload starts at byte 2; the rest pads the packet
// to eight bytes. Joined, the two packets give 00 00 02 90 00 92, where 92 = 02 ^ 90 is the LRC.
const Bytes kAnswerLast = {0x01, 0x02, 0x00, 0x92, 0, 0, 0, 0};
const Bytes kSendBlock = {0x01, 0x05, 0x00, 0x00, 0x01, 0xB0, 0xB1, 0};  // I(0,0) INF B0, LRC B1
// The T=1 exchange command, which sends the payload gathered before it. Its byte 3 picks the
// epilogue: 1 for LRC here, 2 for CRC in the second case.
const Bytes kExchangeLrc = {0x02, 0x14, 0x00, 0x01, 0, 0, 0, 0};

struct Case {
    const char* what;
    std::vector<Packet> packets;
};

// In the CRC case the block sent needs 3 + 1 + 2 = 6 bytes and has 5. The answer needs 3 + 2 + 2 =
// 7, so the two packets with 6 bytes do not complete it and the note comes with the third.
TEST(T1BlockGathererTest, NotesEachBlockOnThePacketThatCompletesIt) {
    // The cases keep plain pointers into this string and the next one, so both must outlive the
    // table.
    const std::string sent = "\n" + std::string(24, ' ') + "sends T=1 I-block N(S)=0 M=0 (NAD 00 PCB 00 LEN 1) INF B0, LRC ok";
    const std::string answered =
        "\n" + std::string(24, ' ') + "card answers T=1 I-block N(S)=0 M=0 (NAD 00 PCB 00 LEN 2) INF 90 00, LRC ok";
    const Case cases[] = {
        {"an exchange and its answer over two packets",
         {{H, kSendBlock, ""}, {H, kExchangeLrc, sent.c_str()}, {R, kAnswerFirst, ""}, {R, kAnswerLast, answered.c_str()},
          {R, kAnswerLast, ""}}},
        {"the answer is judged with the CRC the command names",
         {{H, kSendBlock, ""},
          {H, {0x02, 0x14, 0x00, 0x02, 0, 0, 0, 0}, "\n                        sends T=1 I-block N(S)=0 M=0 (NAD 00 PCB 00 LEN 1), 5 bytes only"},
          {R, kAnswerFirst, ""},
          {R, kAnswerLast, ""},
          {R, {0x01, 0x01, 0x00, 0, 0, 0, 0, 0},
           "\n                        card answers T=1 I-block N(S)=0 M=0 (NAD 00 PCB 00 LEN 2) INF 90 00, CRC WRONG"}}},
        {"the reader's one-byte failure report ends the wait for an answer",
         {{H, kExchangeLrc, "\n                        sends T=1 block too short: "},
          {R, {0x01, 0x01, 0x01, 0, 0, 0, 0, 0}, ""},
          {R, kAnswerFirst, ""},
          {R, kAnswerLast, ""}}},
        {"a status packet ends the wait for an answer",
         {{H, kExchangeLrc, "\n                        sends T=1 block too short: "},
          {R, {0x02, 0x87, 0x00, 0, 0, 0, 0, 0}, ""},
          {R, kAnswerFirst, ""},
          {R, kAnswerLast, ""}}},
        {"another command drops the payload before it and ends the wait",
         {{H, kSendBlock, ""},
          {H, {0x02, 0x09, 0, 0, 0, 0, 0, 0}, ""},
          {R, kAnswerFirst, ""},
          {R, kAnswerLast, ""},
          {H, kExchangeLrc, "\n                        sends T=1 block too short: "}}},
        {"a data packet that claims more than six bytes carries six",
         {{H, {0x01, 0xFF, 0x00, 0x00, 0x01, 0xB0, 0xB1, 0xEE}, ""},
          {H, kExchangeLrc,
           "\n                        sends T=1 I-block N(S)=0 M=0 (NAD 00 PCB 00 LEN 1) INF B0, LRC ok"}}},
        {"packets of another size are passed over",
         {{H, {0x01, 0x02, 0x00}, ""}, {H, kSendBlock, ""}, {H, kExchangeLrc, sent.c_str()}}},
    };
    for (const Case& c : cases) {
        // The gatherer remembers payload and an awaited answer from packet to packet, so each case
        // starts with a new one and feeds its packets in order.
        T1BlockGatherer g;
        for (size_t i = 0; i < c.packets.size(); ++i)
            EXPECT_EQ(g.note(Record(c.packets[i])), c.packets[i].note) << c.what << ", packet " << i;
    }
}

}  // namespace
}  // namespace vx::cli
