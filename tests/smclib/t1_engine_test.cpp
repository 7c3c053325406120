// The T=1 engine against a card side written for these tests: chaining both
// ways, IFS, WTX, ABORT, retransmission, resynchronisation and the final failure.
#include "tests/smclib/library_fixture.h"
#include "tests/smclib/t1_card.h"

using namespace smclib_test;

namespace {

// Tests reach the engine either through Exchange, which lets T1Card answer, or by calling
// SmartcardT1Request and SmartcardT1Reply themselves with hand-built replies when the exact
// sequence matters. Card has to run first, because it performs the reset and selects T=1.
class T1Engine : public LibraryTest {
protected:
    // A T=1 card with the given IFSC (and CRC when asked); MaxIFSD 32 unless
    // the test wants the IFS request.
    void Card(uint8_t ifsc = 32, bool crc = false, ULONG maxIfsd = 32) {
        // MaxIFSD has to be in place before the first request. At 32, the default IFSD of T=1, the
        // engine has nothing to negotiate and wire[0] is the command itself; at a larger value an
        // S(IFS request) comes first.
        ext.ReaderCapabilities.MaxIFSD = maxIfsd;
        // TD1 (81) announces T=1 and a TD2, and TD2 (71) announces TA3, TB3 and TC3. So ifsc lands
        // in TA3, 45 in TB3 as BWI 4 and CWI 5, and bit 0 of TC3 picks CRC over LRC. An answer to
        // reset that offers T=1 needs the check byte, hence WithTck.
        std::vector<uint8_t> atr = {0x3B, 0x80, 0x81, 0x71, ifsc, 0x45, (uint8_t)(crc ? 1 : 0)};
        ASSERT_EQ(Reset(WithTck(atr)), STATUS_SUCCESS);
        // The protocol and the state are set directly, so the tests start at the point where a
        // protocol has already been selected.
        ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
        ext.ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
        card.crc = crc;
        card.ifsc = ifsc;
    }

    // The driver's loop: request a block, let the card answer, hand the answer back.
    NTSTATUS Exchange(const std::vector<uint8_t>& apdu, ULONG outLength = 300, int maxBlocks = 200) {
        // The records are cleared on each call, so wire[0] is the first block of the latest
        // exchange. Sequence numbers are not reset here: they live in ext.T1 and in the card and
        // carry on from one exchange to the next.
        SetTransmitBuffers(apdu, outLength);
        wire.clear();
        wtx.clear();
        // The bound turns an endless retry loop into a test failure instead of a hang.
        for (int i = 0; i < maxBlocks; ++i) {
            ext.T1.NAD = 0;
            ext.SmartcardRequest.BufferLength = 0;
            NTSTATUS s = SmartcardT1Request(&ext);
            if (!NT_SUCCESS(s)) return s;
            std::vector<uint8_t> block(ext.SmartcardRequest.Buffer,
                                       ext.SmartcardRequest.Buffer + ext.SmartcardRequest.BufferLength);
            wire.push_back(ToHex(block));
            // Wtx is read between request and reply, while it still holds the value meant for the
            // wait on this block's answer.
            wtx.push_back(ext.T1.Wtx);
            std::vector<uint8_t> answer = card.Answer(block);
            // An empty answer stands for a silent card. Nothing is copied then, and the reply is
            // handed over with length 0.
            if (!answer.empty()) std::memcpy(ext.SmartcardReply.Buffer, answer.data(), answer.size());
            ext.SmartcardReply.BufferLength = (ULONG)answer.size();
            s = SmartcardT1Reply(&ext);
            // STATUS_MORE_PROCESSING_REQUIRED is the sole result that continues the loop; success
            // and failure both end the exchange.
            if (s != STATUS_MORE_PROCESSING_REQUIRED) return s;
        }
        ADD_FAILURE() << "the exchange did not end";
        return STATUS_UNSUCCESSFUL;
    }

    // Counting bytes make a lost, doubled or swapped part visible in a comparison. The values wrap
    // after 256, so Bytes(300, 9) runs from 9 through 255 and starts again at 0.
    static std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(seed + i);
        return v;
    }

    T1Card card;
    std::vector<std::string> wire;  // the blocks the library built, in order
    std::vector<UCHAR> wtx;         // T1.Wtx as each block went out
};

TEST_F(T1Engine, OneBlockEachWayWithLrc) {
    Card();
    card.applet = [](const std::vector<uint8_t>&) { return Hex("01 02 90 00"); };
    ASSERT_EQ(Exchange(Hex("00 B0 00 00 02")), STATUS_SUCCESS);
    ASSERT_EQ(wire.size(), 1u);
    // The prologue is NAD 00, PCB 00 (I-block, N(S) 0, last) and LEN 05. The LRC is the XOR of all
    // bytes before it: 05 ^ B0 ^ 02 = B7.
    EXPECT_EQ(wire[0], "00 00 05 00 B0 00 00 02 B7");
    // The count includes the 8-byte SCARD_IO_REQUEST in front of the answer: 8 + 4 = 12. The
    // header holds protocol 2 (T=1) and its own length 8, both little-endian.
    EXPECT_EQ(information, 12u);
    EXPECT_EQ(ToHex(io.data(), 8), "02 00 00 00 08 00 00 00");
    EXPECT_EQ(ToHex(Answer()), "01 02 90 00");
    // The next command carries N(S) 1.
    ASSERT_EQ(Exchange(Hex("00 B0 00 00 02")), STATUS_SUCCESS);
    EXPECT_EQ(wire[0].substr(0, 5), "00 40");
}

TEST_F(T1Engine, CrcEpilogueBothWays) {
    Card(32, true);
    ASSERT_EQ(Exchange(Hex("00 A4 00 00")), STATUS_SUCCESS);
    std::vector<uint8_t> sent = Hex(wire[0]);
    // Three prologue bytes, four command bytes, and a two-byte CRC where the LRC would take one.
    ASSERT_EQ(sent.size(), 3u + 4 + 2);
    EXPECT_TRUE(smclib::T1EdcValid(sent.data(), sent.size(), true));
    EXPECT_EQ(ToHex(Answer()), "90 00");
    // 906E is the well-known check value of CRC-16/X-25 for these nine digits. It ties the CRC to
    // the standard, which a round trip between two sides sharing the same mistake would not do.
    EXPECT_EQ(smclib::T1Crc((const uint8_t*)"123456789", 9), 0x906E);
}

TEST_F(T1Engine, LongCommandIsChainedInIfscParts) {
    Card(16);
    std::vector<uint8_t> apdu = Bytes(40, 0x10);
    ASSERT_EQ(Exchange(apdu), STATUS_SUCCESS);
    ASSERT_EQ(wire.size(), 3u);
    std::vector<uint8_t> b0 = Hex(wire[0]), b1 = Hex(wire[1]), b2 = Hex(wire[2]);
    EXPECT_EQ(b0[1], 0x20);  // N(S) 0, more
    EXPECT_EQ(b0[2], 16);
    EXPECT_EQ(b1[1], 0x60);  // N(S) 1, more
    EXPECT_EQ(b1[2], 16);
    EXPECT_EQ(b2[1], 0x00);  // N(S) 0, last
    EXPECT_EQ(b2[2], 8);
    // The card joins the three parts, 16 + 16 + 8, into a single command, so the chain must reach
    // the applet once and in order.
    ASSERT_EQ(card.commands.size(), 1u);
    EXPECT_EQ(card.commands[0], apdu);
}

// This is the boundary case: 16 bytes fill the block and nothing is left over. An off-by-one in
// the "more" decision would give PCB 20 and need a second, empty block.
TEST_F(T1Engine, CommandOfExactlyIfscBytesIsOneBlock) {
    Card(16);
    ASSERT_EQ(Exchange(Bytes(16, 1)), STATUS_SUCCESS);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(Hex(wire[0])[1], 0x00);
}

TEST_F(T1Engine, ChainedAnswerIsCollectedWithRBlocks) {
    Card();
    std::vector<uint8_t> response = Bytes(70, 0x30);
    response.push_back(0x90);
    response.push_back(0x00);
    card.applet = [&](const std::vector<uint8_t>&) { return response; };
    ASSERT_EQ(Exchange(Hex("00 B0 00 00 00")), STATUS_SUCCESS);
    // 72 bytes at IFSD 32: three I-blocks from the card, two R-blocks asking for more.
    ASSERT_EQ(wire.size(), 3u);
    // In an R-block, bit 10 of the PCB is N(R), the number of the I-block expected next. After the
    // card's block 0 the engine asks for 1 (90), then for 0 again (80), as the numbers run modulo
    // 2. With no data and NAD 00 the LRC equals the PCB.
    EXPECT_EQ(wire[1], "00 90 00 90");  // N(R) 1
    EXPECT_EQ(wire[2], "00 80 00 80");  // N(R) 0
    EXPECT_EQ(Answer(), response);
}

TEST_F(T1Engine, AnswerTooLongForTheCallerStillEndsTheChain) {
    Card();
    card.applet = [](const std::vector<uint8_t>&) { return std::vector<uint8_t>(100, 0x61); };
    // Of the 60 bytes 8 go to the header, which leaves 52 for the answer. The second I-block
    // brings the total to 64 and overflows, yet the card is still in its chain, so the engine must
    // go on acknowledging until the last part.
    EXPECT_EQ(Exchange(Hex("00 B0 00 00 00"), 60), STATUS_BUFFER_TOO_SMALL);
    // 100 bytes arrive as 32 + 32 + 32 + 4, so one command block and three R-blocks go out.
    EXPECT_EQ(wire.size(), 4u);  // the whole chain was taken
    EXPECT_EQ(information, 0u);
    // Bytes from 60 on lie beyond the length given to the engine and must still hold the fill
    // value EE.
    for (size_t i = 60; i < io.size(); ++i) ASSERT_EQ(io[i], 0xEE) << "written past the caller's buffer at " << i;
    // The protocol is still in step.
    card.applet = [](const std::vector<uint8_t>&) { return Hex("90 00"); };
    EXPECT_EQ(Exchange(Hex("00 A4 00 00")), STATUS_SUCCESS);
    EXPECT_EQ(ToHex(Answer()), "90 00");
}

TEST_F(T1Engine, IfsdIsNegotiatedFirstAfterEachNewCard) {
    Card(32, false, 252);
    ASSERT_EQ(Exchange(Hex("00 A4 00 00")), STATUS_SUCCESS);
    ASSERT_EQ(wire.size(), 2u);
    // C1 is the S(IFS request) and FC is 252. The LRC is C1 ^ 01 ^ FC = 3C.
    EXPECT_EQ(wire[0], "00 C1 01 FC 3C");
    EXPECT_EQ(ext.T1.IFSD, 252);
    EXPECT_EQ(card.ifsd, 252);
    ASSERT_EQ(Exchange(Hex("00 A4 00 00")), STATUS_SUCCESS);
    EXPECT_EQ(wire.size(), 1u);  // once per card
    // A new answer to reset starts over.
    Card(32, false, 252);
    // Card has reset the library's side. The card object still holds the numbers and IFSD of the
    // earlier exchanges, so it is replaced as well and both ends start from the beginning.
    card = T1Card();
    ASSERT_EQ(Exchange(Hex("00 A4 00 00")), STATUS_SUCCESS);
    EXPECT_EQ(wire[0], "00 C1 01 FC 3C");
}

TEST_F(T1Engine, IfsRequestFromTheCardChangesIfsc) {
    Card(16);
    card.ifsRequestBeforeAnswer = 40;
    std::vector<uint8_t> apdu = Bytes(80, 0);
    ASSERT_EQ(Exchange(apdu), STATUS_SUCCESS);
    // First block 16 bytes; the card asks for IFSC 40; the rest goes in blocks of 40.
    ASSERT_GE(wire.size(), 4u);
    EXPECT_EQ(Hex(wire[0])[2], 16);
    // The S(IFS response) repeats the requested size, 28 hex = 40. Of the 80 bytes 16 are already
    // sent, so the remaining 64 go out as 40 + 24.
    EXPECT_EQ(wire[1], "00 E1 01 28 C8");
    EXPECT_EQ(Hex(wire[2])[2], 40);
    EXPECT_EQ(Hex(wire[3])[2], 24);
    EXPECT_EQ(ext.T1.IFSC, 40);
    EXPECT_EQ(card.commands.at(0), apdu);
}

TEST_F(T1Engine, WtxIsGrantedForOneBlockOnly) {
    Card();
    card.wtxBeforeAnswer = 5;
    ASSERT_EQ(Exchange(Hex("00 A4 00 00")), STATUS_SUCCESS);
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[1], "00 E3 01 05 E7");
    // The first block goes out with no extension. The S(WTX response) goes out with multiplier 5,
    // which covers the wait for the card's next block. Once that block arrives the value must be
    // back at 0, or later waits would be stretched too.
    EXPECT_EQ(wtx, (std::vector<UCHAR>{0, 5}));
    EXPECT_EQ(ext.T1.Wtx, 0);
    EXPECT_EQ(card.wtxGranted, (std::vector<uint8_t>{5}));
}

TEST_F(T1Engine, AbortFromTheCardEndsTheRequest) {
    Card(16);
    card.abortAfterFirstBlock = true;
    EXPECT_EQ(Exchange(Bytes(40, 0)), STATUS_DEVICE_PROTOCOL_ERROR);
    ASSERT_EQ(wire.size(), 2u);
    // The engine confirms the abort with an S(ABORT response) before it fails the request, so the
    // card gets its answer and two blocks are seen on the wire.
    EXPECT_EQ(wire[1], "00 E2 00 E2");
    EXPECT_EQ(information, 0u);
}

// The low bits of the R-block give the reason: 1 for an EDC error, 2 for any other error. N(R)
// stays 0 in these cases because the card's I-block 0 has not been accepted yet.
struct FaultCase {
    const char* name;
    T1Card::Fault fault;
    const char* rblock;  // what the library asks with
};

class T1Faults : public T1Engine, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(T1Faults, ABadAnswerIsAskedForAgain) {
    Card();
    // Faults are keyed by the index of the card's answer, counted from 0, so this one spoils the
    // first answer and leaves the repeat intact.
    card.faults[0] = GetParam().fault;
    card.applet = [](const std::vector<uint8_t>&) { return Hex("6A 82"); };
    ASSERT_EQ(Exchange(Hex("00 A4 00 00")), STATUS_SUCCESS);
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[1], GetParam().rblock);
    EXPECT_EQ(ToHex(Answer()), "6A 82");
    // The card has to repeat its answer, not run the command again; a second execution could
    // change card state.
    EXPECT_EQ(card.commands.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, T1Faults,
                         ::testing::Values(FaultCase{"BadEdc", T1Card::Fault::DamageEdc, "00 81 00 81"},
                                           FaultCase{"Silence", T1Card::Fault::Silence, "00 82 00 82"},
                                           FaultCase{"BadLength", T1Card::Fault::WrongLen, "00 82 00 82"},
                                           FaultCase{"WrongSequence", T1Card::Fault::WrongSequence, "00 82 00 82"}),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

TEST_F(T1Engine, BadAnswerInTheMiddleOfAChainedAnswer) {
    Card();
    std::vector<uint8_t> response = Bytes(50, 0);
    response.push_back(0x90);
    response.push_back(0x00);
    card.applet = [&](const std::vector<uint8_t>&) { return response; };
    // The answer of 52 bytes comes as 32 + 20. Index 1 is the part with 20 bytes, so the engine
    // must keep the first 32 and discard just the damaged block.
    card.faults[1] = T1Card::Fault::DamageEdc;  // the second part
    ASSERT_EQ(Exchange(Hex("00 B0 00 00 00")), STATUS_SUCCESS);
    ASSERT_EQ(wire.size(), 3u);
    EXPECT_EQ(wire[1], "00 90 00 90");
    EXPECT_EQ(wire[2], "00 91 00 91");  // asks again for N(S) 1, EDC error
    EXPECT_EQ(Answer(), response);
}

TEST_F(T1Engine, ResynchronisesAfterThreeTriesAndRestartsTheCommand) {
    Card(16);
    // The silence after the command block counts as the first try. Two R-blocks make up the other
    // two, and after the third silence S(RESYNCH request), C0, goes out.
    card.faults = {{0, T1Card::Fault::Silence}, {1, T1Card::Fault::Silence}, {2, T1Card::Fault::Silence}};
    std::vector<uint8_t> apdu = Bytes(20, 0);
    ASSERT_EQ(Exchange(apdu), STATUS_SUCCESS);
    ASSERT_GE(wire.size(), 6u);
    EXPECT_EQ(Hex(wire[0])[1], 0x20);
    EXPECT_EQ(wire[1], "00 82 00 82");
    EXPECT_EQ(wire[2], "00 82 00 82");
    EXPECT_EQ(wire[3], "00 C0 00 C0");
    // After the resynchronisation the command starts again from N(S) 0.
    EXPECT_EQ(wire[4].substr(0, 8), "00 20 10");
    EXPECT_EQ(wire[5].substr(0, 8), "00 40 04");
    EXPECT_EQ(card.commands.size(), 1u);
    EXPECT_EQ(card.commands[0], apdu);
}

TEST_F(T1Engine, FailsAfterThreeResynchronisations) {
    Card();
    // Twenty silent answers are more than the six blocks the engine sends before it gives up, so
    // no late answer can rescue the request.
    for (int i = 0; i < 20; ++i) card.faults[i] = T1Card::Fault::Silence;
    EXPECT_EQ(Exchange(Hex("00 A4 00 00")), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(wire, (std::vector<std::string>{"00 00 04 00 A4 00 00 A0", "00 82 00 82", "00 82 00 82", "00 C0 00 C0",
                                              "00 C0 00 C0", "00 C0 00 C0"}));
    EXPECT_EQ(information, 0u);
    // The next request starts afresh and works with a card that answers again.
    card.faults.clear();
    EXPECT_EQ(Exchange(Hex("00 A4 00 00")), STATUS_SUCCESS);
}

TEST_F(T1Engine, CardAskingForRetransmissionGetsTheSameBlock) {
    Card();
    // The card's first answer is damaged on the way in: the card answers R(N(R)=0).
    std::vector<uint8_t> apdu = Hex("00 A4 00 00");
    SetTransmitBuffers(apdu, 300);
    ASSERT_EQ(SmartcardT1Request(&ext), STATUS_SUCCESS);
    std::vector<uint8_t> first(ext.SmartcardRequest.Buffer, ext.SmartcardRequest.Buffer + ext.SmartcardRequest.BufferLength);
    // PCB 81 is an R-block with N(R) 0 and an EDC error. N(R) equal to the N(S) just sent means
    // "send it again"; N(R) 1 would have acknowledged it. Seal adds the check bytes in the card's
    // current mode.
    std::vector<uint8_t> r = card.Seal(Hex("00 81 00"));
    std::memcpy(ext.SmartcardReply.Buffer, r.data(), r.size());
    ext.SmartcardReply.BufferLength = (ULONG)r.size();
    ASSERT_EQ(SmartcardT1Reply(&ext), STATUS_MORE_PROCESSING_REQUIRED);
    ASSERT_EQ(SmartcardT1Request(&ext), STATUS_SUCCESS);
    EXPECT_EQ(ToHex(ext.SmartcardRequest.Buffer, ext.SmartcardRequest.BufferLength), ToHex(first));
    std::vector<uint8_t> answer = card.Seal(Hex("00 00 02 90 00"));
    std::memcpy(ext.SmartcardReply.Buffer, answer.data(), answer.size());
    ext.SmartcardReply.BufferLength = (ULONG)answer.size();
    EXPECT_EQ(SmartcardT1Reply(&ext), STATUS_SUCCESS);
    EXPECT_EQ(ToHex(Answer()), "90 00");
}

// The card lowers its IFSC with an S(IFS request) in the middle of a chained
// command and then asks for the block again: the block is sent again cut to
// the new IFSC (chained on when the rest no longer fits), never at its old size.
TEST_F(T1Engine, BlockSentAgainAfterTheCardLoweredItsIfscFitsTheNewIfsc) {
    Card(254);
    std::vector<uint8_t> apdu = Bytes(300, 0);
    SetTransmitBuffers(apdu, 300);
    auto request = [&] {
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // lambda that returns a vector.
        ext.T1.NAD = 0;
        ext.SmartcardRequest.BufferLength = 0;
        EXPECT_EQ(SmartcardT1Request(&ext), STATUS_SUCCESS);
        return std::vector<uint8_t>(ext.SmartcardRequest.Buffer,
                                    ext.SmartcardRequest.Buffer + ext.SmartcardRequest.BufferLength);
    };
    auto reply = [&](const char* hex) {
        std::vector<uint8_t> b = card.Seal(Hex(hex));
        std::memcpy(ext.SmartcardReply.Buffer, b.data(), b.size());
        ext.SmartcardReply.BufferLength = (ULONG)b.size();
        return SmartcardT1Reply(&ext);
    };
    std::vector<uint8_t> first = request();
    ASSERT_EQ(first.size(), 3u + 254 + 1);
    EXPECT_EQ(first[1], 0x20);  // N(S) 0, more to come
    ASSERT_EQ(reply("00 C1 01 10"), STATUS_MORE_PROCESSING_REQUIRED);  // S(IFS request), IFSC 16
    EXPECT_EQ(ToHex(request()), "00 E1 01 10 F0");
    ASSERT_EQ(reply("00 80 00"), STATUS_MORE_PROCESSING_REQUIRED);  // R(N(R) 0): the I-block again
    std::vector<uint8_t> again = request();
    ASSERT_EQ(again.size(), 3u + 16 + 1);
    EXPECT_EQ(again[1], 0x20);
    EXPECT_EQ(again[2], 16);
    EXPECT_EQ(std::vector<uint8_t>(again.begin() + 3, again.begin() + 19), Bytes(16, 0));
    // The chain goes on from byte 16 in parts of 16.
    ASSERT_EQ(reply("00 90 00"), STATUS_MORE_PROCESSING_REQUIRED);
    std::vector<uint8_t> next = request();
    ASSERT_EQ(next.size(), 3u + 16 + 1);
    EXPECT_EQ(next[1], 0x60);
    EXPECT_EQ(std::vector<uint8_t>(next.begin() + 3, next.begin() + 19), Bytes(16, 16));
}

TEST_F(T1Engine, RequestTwiceWithoutReplyBuildsTheSameBlock) {
    Card(16, false, 252);
    SetTransmitBuffers(Bytes(20, 3), 300);
    ASSERT_EQ(SmartcardT1Request(&ext), STATUS_SUCCESS);
    std::string a = ToHex(ext.SmartcardRequest.Buffer, ext.SmartcardRequest.BufferLength);
    // The length and the old bytes are wiped so that a match proves the second call built the
    // block again. The pending block here is the S(IFS request), since MaxIFSD is 252.
    ext.SmartcardRequest.BufferLength = 0;
    std::memset(ext.SmartcardRequest.Buffer, 0, 16);
    ASSERT_EQ(SmartcardT1Request(&ext), STATUS_SUCCESS);
    EXPECT_EQ(ToHex(ext.SmartcardRequest.Buffer, ext.SmartcardRequest.BufferLength), a);
    EXPECT_EQ(a, "00 C1 01 FC 3C");
}

TEST_F(T1Engine, RequestChecksTheCallersBuffers) {
    Card();
    SetTransmitBuffers(Hex("00 A4 00"), 300);  // three bytes are no command
    EXPECT_EQ(SmartcardT1Request(&ext), STATUS_INVALID_PARAMETER);
    // Nine bytes leave one after the 8-byte header, and the shortest answer, SW1 SW2, needs two.
    SetTransmitBuffers(Hex("00 A4 00 00"), 9);  // no room for a status word
    EXPECT_EQ(SmartcardT1Request(&ext), STATUS_BUFFER_TOO_SMALL);
    SetTransmitBuffers(Hex("00 A4 00 00"), 300);
    ext.IoRequest.RequestBuffer = nullptr;
    EXPECT_EQ(SmartcardT1Request(&ext), STATUS_INVALID_PARAMETER);
    // A reply without a request is refused, and so is a reply longer than its buffer.
    EXPECT_EQ(SmartcardT1Reply(&ext), STATUS_INVALID_DEVICE_STATE);
    SetTransmitBuffers(Hex("00 A4 00 00"), 300);
    ASSERT_EQ(SmartcardT1Request(&ext), STATUS_SUCCESS);
    // The length is larger than the reply buffer, so the engine may not read that far. It treats
    // the reply like any other bad block and asks again with R(N(R) 0, other error).
    ext.SmartcardReply.BufferLength = 5000;
    EXPECT_EQ(SmartcardT1Reply(&ext), STATUS_MORE_PROCESSING_REQUIRED);
    ASSERT_EQ(SmartcardT1Request(&ext), STATUS_SUCCESS);
    EXPECT_EQ(ToHex(ext.SmartcardRequest.Buffer, ext.SmartcardRequest.BufferLength), "00 82 00 82");
}

TEST_F(T1Engine, CommandLongerThanAnyBlockIsTakenInParts) {
    std::vector<uint8_t> apdu = Bytes(600, 7);
    std::vector<uint8_t> response = Bytes(300, 9);
    response.push_back(0x90);
    response.push_back(0x00);
    Card(254, false, 254);
    card.applet = [&](const std::vector<uint8_t>&) { return response; };
    // The output size is an exact fit: 8 for the header plus 300 data bytes and the status word.
    // The command goes out as 254 + 254 + 92 and the answer comes back as 254 + 48.
    ASSERT_EQ(Exchange(apdu, 8 + 302), STATUS_SUCCESS);
    EXPECT_EQ(card.commands.at(0), apdu);
    EXPECT_EQ(Answer(), response);
}

}  // namespace

namespace {

TEST_F(T1Engine, NoPoolForTheCommandCopyChangesNothing) {
    Card();
    SetTransmitBuffers(Hex("00 A4 00 00"), 300);
    // The whole T=1 state is compared afterwards, so a request that fails for lack of memory may
    // not advance a sequence number or leave a half-started command behind.
    T1_DATA before = ext.T1;
    vx::host::failAllocationsWithTag(smclib::kPoolTag);
    EXPECT_EQ(SmartcardT1Request(&ext), STATUS_INSUFFICIENT_RESOURCES);
    vx::host::clearAllocationFaults();
    EXPECT_EQ(std::memcmp(&before, &ext.T1, sizeof before), 0);
    EXPECT_EQ(SmartcardT1Reply(&ext), STATUS_INVALID_DEVICE_STATE);  // no request was started
    EXPECT_EQ(Exchange(Hex("00 A4 00 00")), STATUS_SUCCESS);
    EXPECT_EQ(wire.at(0), "00 00 04 00 A4 00 00 A0");
}

TEST_F(T1Engine, CardIgnoringTheIfsRequestIsResynchronisedAndServed) {
    Card(32, false, 252);
    // The card answers the S(IFS request) with an R-block, three times over.
    std::vector<uint8_t> r = card.Seal(Hex("00 82 00"));
    SetTransmitBuffers(Hex("00 A4 00 00"), 300);
    std::vector<std::string> sent;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(SmartcardT1Request(&ext), STATUS_SUCCESS);
        sent.push_back(ToHex(ext.SmartcardRequest.Buffer, ext.SmartcardRequest.BufferLength));
        std::memcpy(ext.SmartcardReply.Buffer, r.data(), r.size());
        ext.SmartcardReply.BufferLength = (ULONG)r.size();
        ASSERT_EQ(SmartcardT1Reply(&ext), STATUS_MORE_PROCESSING_REQUIRED);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"00 C1 01 FC 3C", "00 82 00 82", "00 82 00 82"}));
    ASSERT_EQ(SmartcardT1Request(&ext), STATUS_SUCCESS);
    EXPECT_EQ(ToHex(ext.SmartcardRequest.Buffer, ext.SmartcardRequest.BufferLength), "00 C0 00 C0");
    std::vector<uint8_t> resynch = card.Seal(Hex("00 E0 00"));
    std::memcpy(ext.SmartcardReply.Buffer, resynch.data(), resynch.size());
    ext.SmartcardReply.BufferLength = (ULONG)resynch.size();
    ASSERT_EQ(SmartcardT1Reply(&ext), STATUS_MORE_PROCESSING_REQUIRED);
    ASSERT_EQ(SmartcardT1Request(&ext), STATUS_SUCCESS);
    // After the S(RESYNCH response) the engine goes straight to the command with N(S) 0. IFSD
    // stays at 32, since the card never confirmed 252.
    EXPECT_EQ(ToHex(ext.SmartcardRequest.Buffer, ext.SmartcardRequest.BufferLength), "00 00 04 00 A4 00 00 A0");
    EXPECT_EQ(ext.T1.IFSD, 32);
    std::vector<uint8_t> answer = card.Seal(Hex("00 00 02 90 00"));
    std::memcpy(ext.SmartcardReply.Buffer, answer.data(), answer.size());
    ext.SmartcardReply.BufferLength = (ULONG)answer.size();
    EXPECT_EQ(SmartcardT1Reply(&ext), STATUS_SUCCESS);
    // The IFS request is not tried again for this card.
    card = T1Card();
    ASSERT_EQ(Exchange(Hex("00 A4 00 00")), STATUS_SUCCESS);
    // 40 is an I-block with N(S) 1, following the 0 used by the hand-driven command. A renewed IFS
    // request would begin with 00 C1.
    EXPECT_EQ(wire.at(0).substr(0, 5), "00 40");
}

}  // namespace
