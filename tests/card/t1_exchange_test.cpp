// The T=1 exchange: block loop, gather, and the EMV verdicts with their
// repeat and R-block limits, over the scripted link and library.
#include "tests/card/card_fixture.h"
#include "tests/card/t1_block.h"

namespace cardtest {
namespace {

// The block as the reader delivers it: data packets of up to six bytes.
std::vector<Answer> Packets(const Bytes& block) {
    std::vector<Answer> out;
    for (size_t at = 0; at < block.size(); at += 6)
        out.push_back(Data(Bytes(block.begin() + at, block.begin() + std::min(block.size(), at + 6))));
    return out;
}

class TransmitT1Test : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
        ext.ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
        reader.CurrentDl = 3;
        reader.T1Cwi = 5;
        reader.T1Bwi = 4;
        reader.ReplyTimeout = 1700;
        ext.T1.Wtx = 0;
        ResetStartValue();
        blocks.clear();
        results.clear();
        lib().t1Request = [this](PSMARTCARD_EXTENSION e) -> NTSTATUS {
            // The exchange clears NAD and the length before each request.
            EXPECT_EQ(e->T1.NAD, 0);
            EXPECT_EQ(e->SmartcardRequest.BufferLength, 0u);
            if (blocks.empty()) {
                ADD_FAILURE() << "no block scripted";
                return STATUS_INTERNAL_ERROR;
            }
            Bytes b = blocks.front();
            if (blocks.size() > 1) blocks.erase(blocks.begin());  // the last one is sent again and again
            std::copy(b.begin(), b.end(), e->SmartcardRequest.Buffer);
            e->SmartcardRequest.BufferLength = (ULONG)b.size();
            return STATUS_SUCCESS;
        };
        lib().t1Reply = [this](PSMARTCARD_EXTENSION) -> NTSTATUS {
            if (results.empty()) return STATUS_SUCCESS;
            NTSTATUS s = results.front();
            results.erase(results.begin());
            return s;
        };
    }
    void ResetStartValue() {
        reader.LastReceivedBlock = {1, 1, 0, 0, 0};  // as every ATR check leaves it
    }
    void Emv() { reader.EmvMode = 1; }
    std::vector<Bytes> Exchanges() const {  // the CMD_T1_EXCHANGE packets written
        std::vector<Bytes> out;
        for (const Bytes& b : TheWire().written)
            if (b[0] == PKT_CONTROL && b[1] == CMD_T1_EXCHANGE) out.push_back(b);
        return out;
    }
    // The blocks written, reassembled from the data packets before each command.
    std::vector<Bytes> SentBlocks() const {
        std::vector<Bytes> out;
        Bytes cur;
        for (const Bytes& b : TheWire().written) {
            if (b[0] == PKT_DATA) cur.insert(cur.end(), b.begin() + 2, b.begin() + 2 + b[1]);
            if (b[0] == PKT_CONTROL && b[1] == CMD_T1_EXCHANGE) {
                out.push_back(cur);
                cur.clear();
            }
        }
        return out;
    }
    void ExpectGivenUp(NTSTATUS s, int restarts) {
        EXPECT_EQ(s, STATUS_IO_TIMEOUT);
        EXPECT_EQ(State(), (ULONG)SCARD_SWALLOWED);
        EXPECT_EQ(wire().written.back(), Cmd(CMD_POWER_OFF));
        EXPECT_EQ(wire().trackingStates, (std::vector<ULONG>{SCARD_SWALLOWED}));
        EXPECT_EQ(wire().statusReadStarts, restarts);
        EXPECT_EQ(lib().t1ReplyCalls, 0);
    }

    std::vector<Bytes> blocks;
    std::vector<NTSTATUS> results;
};

const Bytes kIBlock0 = {0x00, 0x00, 0x02, 0x90, 0x00, 0x92};  // N(S) 0, 90 00
const Bytes kIBlock1 = {0x00, 0x40, 0x02, 0x90, 0x00, 0xD2};  // N(S) 1, 90 00

TEST_F(TransmitT1Test, BlocksGoOutCutAndRepliesReachTheLibrary) {
    Bytes first = Block(0x20, Bytes(9, 0x11));  // 13 bytes, chained
    Bytes second = Block(0x40, Bytes(8, 0x22));  // 12 bytes
    blocks = {first, second};
    results = {STATUS_MORE_PROCESSING_REQUIRED, NTSTATUS_FROM(0x4321)};
    ext.T1.Wtx = 7;
    reader.StatusReadPending = TRUE;
    Script(Packets(Block(0x90)));
    Script(Packets(kIBlock0));
    EXPECT_EQ(TransmitT1(&ext), NTSTATUS_FROM(0x4321));

    std::vector<UCHAR> counts;
    for (const Bytes& b : wire().written)
        if (b[0] == PKT_DATA) counts.push_back(b[1]);
    EXPECT_EQ(counts, (std::vector<UCHAR>{6, 6, 1, 6, 6}));
    EXPECT_EQ(Exchanges(), (std::vector<Bytes>{Cmd(CMD_T1_EXCHANGE, {13, 1, 7, 3, 5, 4}),
                                               Cmd(CMD_T1_EXCHANGE, {12, 1, 7, 3, 5, 4})}));
    EXPECT_EQ(SentBlocks(), (std::vector<Bytes>{first, second}));
    EXPECT_EQ(lib().t1Replies, (std::vector<Bytes>{Block(0x90), kIBlock0}));
    // The first block's answer came through the standing read, the second's
    // by a direct read without a limit.
    EXPECT_EQ(wire().waitLimits, (std::vector<ULONG>{0}));
    EXPECT_EQ(wire().readLimits, (std::vector<LONG>{0}));
    EXPECT_EQ(wire().statusReadStarts, 1);
    // LastSentBlock holds the prologue of the last block sent.
    EXPECT_EQ(reader.LastSentBlock.Type, 1u);
    EXPECT_EQ(reader.LastSentBlock.SequenceBit, 1u);
}

TEST_F(TransmitT1Test, CrcEpilogueIsAnnouncedAndGathered) {
    ext.CardCapabilities.T1.EDC = T1_CRC_CHECK;
    blocks = {{0x00, 0x00, 0x01, 0x55, 0xAB, 0xCD}};
    Script({Data({0x00, 0x00, 0x02, 0x90, 0x00, 0x12}), Data({0x34})});
    EXPECT_EQ(TransmitT1(&ext), STATUS_SUCCESS);
    EXPECT_EQ(Exchanges()[0][3], 2);
    EXPECT_EQ(lib().t1Replies, (std::vector<Bytes>{{0x00, 0x00, 0x02, 0x90, 0x00, 0x12, 0x34}}));
    // Further packets wait ReplyTimeout.
    EXPECT_EQ(wire().readLimits, (std::vector<LONG>{0, 1700}));
}

TEST_F(TransmitT1Test, LongBlockIsAnnouncedModulo256) {
    SizeBuffers(320, kBuffer);
    blocks = {Bytes(300, 0x00)};
    Script(Packets(kIBlock0));
    EXPECT_EQ(TransmitT1(&ext), STATUS_SUCCESS);
    EXPECT_EQ(Exchanges()[0][2], 300 % 256);
    EXPECT_EQ(SentBlocks()[0].size(), 300u);
}

TEST_F(TransmitT1Test, LibraryRefusalAndFailedBlockWriteEndTheCallAsTheyAre) {
    reader.RestartStatusRead = TRUE;
    lib().t1Request = [](PSMARTCARD_EXTENSION) -> NTSTATUS { return STATUS_BUFFER_TOO_SMALL; };
    EXPECT_EQ(TransmitT1(&ext), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(wire().written.empty());

    SetUp();
    reader.RestartStatusRead = TRUE;
    blocks = {Block(0x00, Bytes(9, 0x11))};
    wire().writeStatus[2] = STATUS_DEVICE_NOT_CONNECTED;  // the last of three data packets
    EXPECT_EQ(TransmitT1(&ext), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(Exchanges().empty());
    EXPECT_EQ(State(), (ULONG)SCARD_SPECIFIC);
    EXPECT_EQ(wire().statusReadStarts, 0);
    EXPECT_TRUE(reader.RestartStatusRead);  // left for the next reader function
}

// Any data packet of a block that is not written, refused or out of time,
// ends the call before CMD_T1_EXCHANGE announces the block.
TEST_F(TransmitT1Test, ABlockPacketNotWrittenEndsTheCallBeforeItsCommand) {
    struct Row {
        size_t packet;
        NTSTATUS write, result;
    } rows[] = {
        {0, STATUS_TIMEOUT, STATUS_IO_TIMEOUT},
        {1, STATUS_TIMEOUT, STATUS_IO_TIMEOUT},
        {2, STATUS_TIMEOUT, STATUS_IO_TIMEOUT},
        {0, STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
        {1, STATUS_DEVICE_NOT_CONNECTED, STATUS_DEVICE_NOT_CONNECTED},
    };
    for (const Row& r : rows) {
        SetUp();
        blocks = {Block(0x00, Bytes(9, 0x11))};  // 13 bytes: packets of 6, 6 and 1
        wire().writeStatus[r.packet] = r.write;
        EXPECT_EQ(TransmitT1(&ext), r.result) << r.packet;
        EXPECT_EQ(wire().written.size(), r.packet + 1) << r.packet;
        EXPECT_TRUE(Exchanges().empty()) << r.packet;
        EXPECT_EQ(lib().t1ReplyCalls, 0) << r.packet;
        EXPECT_EQ(State(), (ULONG)SCARD_SPECIFIC) << r.packet;
    }
}

TEST_F(TransmitT1Test, CardRemovedAtAnyPacketOfTheGather) {
    for (int at = 0; at < 2; ++at) {
        SetUp();
        Emv();
        reader.StatusReadPending = TRUE;
        blocks = {kIBlock0};
        if (at == 1) Script({Data({0x00, 0x40, 0x02, 0x90})});
        Script({Ctl(RSP_CARD_EVENT, 0)});
        EXPECT_EQ(TransmitT1(&ext), STATUS_NO_MEDIA) << at;
        EXPECT_EQ(wire().Count(CMD_POWER_OFF), 0) << at;
        EXPECT_EQ(wire().trackingStates, (std::vector<ULONG>{SCARD_ABSENT})) << at;
        EXPECT_FALSE(reader.StatusReadPending) << at;
        EXPECT_EQ(wire().statusReadStarts, 0) << at;
        EXPECT_TRUE(reader.RestartStatusRead) << at;
    }
}

TEST_F(TransmitT1Test, OneByteFirstReplyGivesUpAndRestartsTheRead) {
    blocks = {kIBlock0};
    reader.StatusReadPending = TRUE;
    Script({Data({0x00})});
    ExpectGivenUp(TransmitT1(&ext), 1);
}

TEST_F(TransmitT1Test, NothingFromTheStandingReadThenSilenceIsAnEmptyBlock) {
    blocks = {kIBlock0};
    reader.StatusReadPending = TRUE;
    Script({NoCapture()});
    EXPECT_EQ(TransmitT1(&ext), STATUS_SUCCESS);
    EXPECT_EQ(wire().readLimits, (std::vector<LONG>{1900}));
    EXPECT_EQ(lib().t1Replies, (std::vector<Bytes>{Bytes{}}));
}

TEST_F(TransmitT1Test, EmptyFirstDataPacketIsAnEmptyBlock) {
    blocks = {kIBlock0};
    Script({Data({})});
    EXPECT_EQ(TransmitT1(&ext), STATUS_SUCCESS);
    EXPECT_EQ(lib().t1Replies, (std::vector<Bytes>{Bytes{}}));
}

TEST_F(TransmitT1Test, BlockOverrunningItsLengthEndsAtTheTimeOut) {
    blocks = {kIBlock0};
    // LEN 2 wants 6 bytes; 4 + 4 steps past it and the reader then stops.
    Script({Data({0x00, 0x00, 0x02, 0x90}), Data({0x00, 0x92, 0x00, 0x00})});
    EXPECT_EQ(TransmitT1(&ext), STATUS_SUCCESS);
    EXPECT_EQ(lib().t1Replies, (std::vector<Bytes>{Bytes{}}));
}

// Outside EMV mode, a reply that holds no block data ends the request.
TEST_F(TransmitT1Test, UnusableRepliesOutsideEmvMode) {
    struct Row {
        const char* name;
        std::vector<Answer> answers;
        NTSTATUS result;
        ULONG replySize;
    } rows[] = {
        {"status after the first packet", {Data({0x00, 0x00, 0x02}), Ctl(RSP_VERSION, 4)},
         STATUS_DEVICE_PROTOCOL_ERROR, kBuffer},
        {"card inserted after the first packet", {Data({0x00, 0x00, 0x02}), Ctl(RSP_CARD_EVENT, 1)},
         STATUS_DEVICE_PROTOCOL_ERROR, kBuffer},
        {"read fails after the first packet", {Data({0x00, 0x00, 0x02}), Fail(STATUS_DEVICE_NOT_CONNECTED)},
         STATUS_DEVICE_NOT_CONNECTED, kBuffer},
        {"block larger than the reply buffer", Packets(Block(0x00, Bytes(5, 0x33))), STATUS_DEVICE_PROTOCOL_ERROR,
         8},
    };
    for (const Row& r : rows) {
        SetUp();
        SizeBuffers(kBuffer, r.replySize);
        blocks = {kIBlock0};
        reader.StatusReadPending = TRUE;
        Script(r.answers);
        EXPECT_EQ(TransmitT1(&ext), r.result) << r.name;
        EXPECT_EQ(lib().t1ReplyCalls, 0) << r.name;
        EXPECT_EQ(State(), (ULONG)SCARD_SPECIFIC) << r.name;
        EXPECT_EQ(wire().Count(CMD_POWER_OFF), 0) << r.name;
        EXPECT_EQ(wire().statusReadStarts, 1) << r.name;
        EXPECT_TRUE(ReplyGuardIntact()) << r.name;
    }
}

// Outside EMV mode a block the reader reports damaged, or cut off by the
// card, reaches the library as an empty block; its own error handling asks
// again, and the request fails only when that recovery fails.
TEST_F(TransmitT1Test, DamagedBlockReportsOutsideEmvModeGoToTheLibraryEmpty) {
    const Bytes rblock = Block(0x82);  // the library's R-block, "other error"
    struct Row {
        const char* name;
        Answer report;
    } rows[] = {
        {"parity error", Ctl(RSP_T1_BLOCK_ERROR)},
        {"card stopped within the block", Ctl(RSP_T1_TIMEOUT, 0)},
        {"card stopped, byte 2 non-zero", Ctl(RSP_T1_TIMEOUT, 1)},
    };
    for (const Row& r : rows) {
        SetUp();
        blocks = {kIBlock0, rblock, kIBlock0};
        results = {STATUS_MORE_PROCESSING_REQUIRED};
        std::vector<Answer> answers = {r.report};
        for (const Answer& a : Packets(kIBlock0)) answers.push_back(a);
        Script(answers);
        EXPECT_EQ(TransmitT1(&ext), STATUS_SUCCESS) << r.name;
        EXPECT_EQ(lib().t1Replies, (std::vector<Bytes>{{}, kIBlock0})) << r.name;
        EXPECT_EQ(SentBlocks(), (std::vector<Bytes>{kIBlock0, rblock})) << r.name;
        EXPECT_EQ(State(), (ULONG)SCARD_SPECIFIC) << r.name;
        EXPECT_EQ(wire().Count(CMD_POWER_OFF), 0) << r.name;
    }
    // The library's recovery gives up: its status is the request's.
    SetUp();
    blocks = {kIBlock0, rblock};
    results = {STATUS_MORE_PROCESSING_REQUIRED, STATUS_MORE_PROCESSING_REQUIRED, STATUS_DEVICE_PROTOCOL_ERROR};
    Script({Ctl(RSP_T1_BLOCK_ERROR), Ctl(RSP_T1_BLOCK_ERROR), Ctl(RSP_T1_BLOCK_ERROR)});
    EXPECT_EQ(TransmitT1(&ext), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(lib().t1Replies, (std::vector<Bytes>{{}, {}, {}}));
}

TEST_F(TransmitT1Test, EmvAcceptsAGoodBlock) {
    Emv();
    blocks = {kIBlock0};
    Script(Packets(kIBlock0));
    EXPECT_EQ(TransmitT1(&ext), STATUS_SUCCESS);
    EXPECT_EQ(lib().t1Replies, (std::vector<Bytes>{kIBlock0}));
    EXPECT_EQ(reader.LastReceivedBlock.SequenceBit, 0u);
}

TEST_F(TransmitT1Test, EmvThreeBlockErrorsGiveTwoRBlocksThenUp) {
    Emv();
    blocks = {kIBlock0};
    reader.StatusReadPending = TRUE;
    Script({Ctl(RSP_T1_BLOCK_ERROR), Ctl(RSP_T1_BLOCK_ERROR), Ctl(RSP_T1_BLOCK_ERROR)});
    ExpectGivenUp(TransmitT1(&ext), 0);
    const Bytes r = {0x00, 0x81, 0x00, 0x81};
    EXPECT_EQ(SentBlocks(), (std::vector<Bytes>{kIBlock0, r, r}));
    EXPECT_EQ(lib().t1RequestCalls, 1);
    EXPECT_FALSE(reader.StatusReadPending);
    EXPECT_TRUE(reader.RestartStatusRead);
}

TEST_F(TransmitT1Test, EmvFatalTimeOutGivesUpAtOnce) {
    Emv();
    blocks = {Block(0xC1, {0xFE})};  // even after an S-request
    Script({Ctl(RSP_T1_TIMEOUT, 3)});
    ExpectGivenUp(TransmitT1(&ext), 0);
    EXPECT_EQ(Exchanges().size(), 1u);
}

TEST_F(TransmitT1Test, EmvResendsTheLibraryBlockTwiceThenGivesUp) {
    Emv();
    const Bytes ifs = Block(0xC1, {0xFE});
    blocks = {ifs};
    Script({Ctl(RSP_T1_TIMEOUT, 0), Ctl(RSP_T1_TIMEOUT, 0), Ctl(RSP_T1_TIMEOUT, 0)});
    ExpectGivenUp(TransmitT1(&ext), 0);
    EXPECT_EQ(SentBlocks(), (std::vector<Bytes>{ifs, ifs, ifs}));
    EXPECT_EQ(lib().t1RequestCalls, 3);
}

TEST_F(TransmitT1Test, EmvWtxAnsweringIfsIsResentThenIfsResponseAccepted) {
    Emv();
    const Bytes ifs = Block(0xC1, {0xFE});
    blocks = {ifs};
    Script(Packets(Block(0xC3, {0x01})));
    Script(Packets(Block(0xE1, {0xFE})));
    EXPECT_EQ(TransmitT1(&ext), STATUS_SUCCESS);
    EXPECT_EQ(SentBlocks(), (std::vector<Bytes>{ifs, ifs}));
    EXPECT_EQ(lib().t1Replies, (std::vector<Bytes>{Block(0xE1, {0xFE})}));
}

TEST_F(TransmitT1Test, EmvRBlockAskingForTheNextBlockThenTheCardsIBlock) {
    Emv();
    blocks = {kIBlock0};
    Script(Packets(Block(0x90)));  // N(R) 1 after our N(S) 0: verdict 4
    Script(Packets(kIBlock0));     // the card's I-block N(S) 0, as the R-block asked
    EXPECT_EQ(TransmitT1(&ext), STATUS_SUCCESS);
    EXPECT_EQ(SentBlocks(), (std::vector<Bytes>{kIBlock0, {0x00, 0x80, 0x00, 0x80}}));
    EXPECT_EQ(lib().t1Replies, (std::vector<Bytes>{kIBlock0}));
    EXPECT_EQ(reader.LastReceivedBlock.SequenceBit, 0u);
}

TEST_F(TransmitT1Test, EmvRBlockForAnEdcErrorAfterAnAcceptedIBlock) {
    Emv();
    blocks = {kIBlock0, kIBlock1};
    results = {STATUS_MORE_PROCESSING_REQUIRED, STATUS_SUCCESS};
    Script(Packets(kIBlock0));
    Bytes bad = kIBlock1;
    bad[3] ^= 0x01;
    Script(Packets(bad));
    Script(Packets(kIBlock1));
    EXPECT_EQ(TransmitT1(&ext), STATUS_SUCCESS);
    EXPECT_EQ(SentBlocks(), (std::vector<Bytes>{kIBlock0, kIBlock1, {0x00, 0x91, 0x00, 0x91}}));
    EXPECT_EQ(lib().t1Replies, (std::vector<Bytes>{kIBlock0, kIBlock1}));
}

TEST_F(TransmitT1Test, EmvUnusableRepliesAreRecoveredAsDamagedBlocks) {
    struct Row {
        const char* name;
        std::vector<Answer> answers;
        ULONG replySize;
    } rows[] = {
        {"other status as first packet", {Ctl(RSP_VERSION)}, kBuffer},
        {"status after the first packet", {Data({0x00, 0x00, 0x02}), Ctl(RSP_VERSION)}, kBuffer},
        {"read fails after the first packet", {Data({0x00, 0x00, 0x02}), Fail(STATUS_CANCELLED)}, kBuffer},
        {"block larger than the reply buffer", Packets(Block(0x00, Bytes(5, 0x33))), 8},
    };
    for (const Row& r : rows) {
        SetUp();
        Emv();
        SizeBuffers(kBuffer, r.replySize);
        blocks = {kIBlock0};
        Script(r.answers);
        Script(Packets(kIBlock0));
        EXPECT_EQ(TransmitT1(&ext), STATUS_SUCCESS) << r.name;
        EXPECT_EQ(SentBlocks(), (std::vector<Bytes>{kIBlock0, {0x00, 0x81, 0x00, 0x81}})) << r.name;
        EXPECT_EQ(lib().t1Replies, (std::vector<Bytes>{kIBlock0})) << r.name;
        EXPECT_TRUE(ReplyGuardIntact()) << r.name;
    }
}

TEST_F(TransmitT1Test, EmvCountsStartAfreshWithEveryAcceptedBlock) {
    Emv();
    blocks = {kIBlock0, kIBlock1};
    results = {STATUS_MORE_PROCESSING_REQUIRED, STATUS_SUCCESS};
    // First block: one damaged answer, then good.
    Script({Ctl(RSP_T1_BLOCK_ERROR)});
    Script(Packets(kIBlock0));
    // Second block: two damaged answers are still recovered, then good.
    Script({Ctl(RSP_T1_BLOCK_ERROR), Ctl(RSP_T1_BLOCK_ERROR)});
    Script(Packets(kIBlock1));
    EXPECT_EQ(TransmitT1(&ext), STATUS_SUCCESS);
    EXPECT_EQ(lib().t1Replies, (std::vector<Bytes>{kIBlock0, kIBlock1}));
    EXPECT_EQ(lib().t1RequestCalls, 2);
}

TEST_F(TransmitT1Test, EmvVerdictFourRefusedAfterTwoRepeats) {
    Emv();
    blocks = {kIBlock0};
    // R(N(R)=1) -> R-block; R again -> resend; twice; then R(1) once more.
    for (int i = 0; i < 2; ++i) {
        Script(Packets(Block(0x90)));
        Script(Packets(Block(0x90)));
    }
    Script(Packets(Block(0x90)));
    ExpectGivenUp(TransmitT1(&ext), 0);
    const Bytes r = {0x00, 0x80, 0x00, 0x80};
    EXPECT_EQ(SentBlocks(), (std::vector<Bytes>{kIBlock0, r, kIBlock0, r, kIBlock0}));
}


// A CMD_T1_EXCHANGE whose write runs out of time never reached the reader: no
// answer is read for it, in particular no direct read beside the standing read
// that is still outstanding. Outside EMV mode the request ends; in EMV mode it
// is a block that never came, recovered with an R-block.
TEST_F(TransmitT1Test, ACommandPacketNotWrittenReadsNoAnswer) {
    struct Row {
        const char* name;
        BOOLEAN standingRead;
        NTSTATUS write;
    } rows[] = {
        {"through the standing read, out of time", TRUE, STATUS_TIMEOUT},
        {"direct, out of time", FALSE, STATUS_TIMEOUT},
        {"through the standing read, refused", TRUE, STATUS_DEVICE_NOT_CONNECTED},
    };
    for (const Row& r : rows) {
        SetUp();
        blocks = {kIBlock0};
        reader.StatusReadPending = r.standingRead;
        wire().writeStatus[1] = r.write;  // the block's one data packet goes out, its command does not
        const NTSTATUS expected = r.write == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : r.write;
        EXPECT_EQ(TransmitT1(&ext), expected) << r.name;
        EXPECT_TRUE(wire().readLimits.empty()) << r.name;
        EXPECT_TRUE(wire().waitLimits.empty()) << r.name;
        EXPECT_EQ(lib().t1ReplyCalls, 0) << r.name;
        EXPECT_EQ(State(), (ULONG)SCARD_SPECIFIC) << r.name;
    }

    SetUp();
    Emv();
    blocks = {kIBlock0};
    reader.StatusReadPending = TRUE;
    wire().writeStatus[1] = STATUS_TIMEOUT;
    Script(Packets(kIBlock0));  // the R-block's answer: the card's block
    EXPECT_EQ(TransmitT1(&ext), STATUS_SUCCESS);
    EXPECT_EQ(SentBlocks(), (std::vector<Bytes>{kIBlock0, {0x00, 0x81, 0x00, 0x81}}));
    EXPECT_EQ(wire().waitLimits.size(), 1u);  // only the R-block's command waited for an answer
    EXPECT_EQ(lib().t1Replies, (std::vector<Bytes>{kIBlock0}));
}

// Byte 1 of every reply packet but a status counts the block bytes it
// carries: a packet of neither kind adds its bytes as a data packet does (at
// most six), and one with byte 1 = 1 as the first reply is a failed exchange.
TEST_F(TransmitT1Test, PacketsOfAnotherKindCarryBlockBytes) {
    for (UCHAR kind : {(UCHAR)0x00, (UCHAR)0x03, (UCHAR)0xFF}) {
        SetUp();
        blocks = {kIBlock0};
        Script({Raw({kind, 0x04, 0x00, 0x00, 0x02, 0x90, 0x77, 0x77}),  // 4 of the 6 bytes
                Raw({kind, 0x09, 0x00, 0x92, 0x55, 0x55, 0x55, 0x55})}); // count above 6: 6 bytes, past the end
        Script({Raw({kind, 0x02, 0x00, 0x92})});
        EXPECT_EQ(TransmitT1(&ext), STATUS_SUCCESS) << (int)kind;
        // 4 + 6 bytes step past the 6 expected: the gather reads on until a
        // read runs out of time, and the library gets an empty block.
        EXPECT_EQ(lib().t1Replies, (std::vector<Bytes>{Bytes{}})) << (int)kind;

        SetUp();
        blocks = {kIBlock0};
        Script({Raw({kind, 0x04, 0x00, 0x00, 0x02, 0x90}), Raw({kind, 0x02, 0x00, 0x92})});
        EXPECT_EQ(TransmitT1(&ext), STATUS_SUCCESS) << (int)kind;
        EXPECT_EQ(lib().t1Replies, (std::vector<Bytes>{kIBlock0})) << (int)kind;

        SetUp();
        blocks = {kIBlock0};
        reader.StatusReadPending = TRUE;
        Script({Raw({kind, 0x01, 0x00})});
        ExpectGivenUp(TransmitT1(&ext), 1);
    }
}


// An R-block always ends in a one-byte LRC, yet with CRC selected its command
// goes on announcing a two-byte epilogue for the card's answer.
TEST_F(TransmitT1Test, EmvRBlockUnderCrcKeepsItsLrcAndTheAnnouncedCrc) {
    Emv();
    ext.CardCapabilities.T1.EDC = T1_CRC_CHECK;
    blocks = {{0x00, 0x00, 0x01, 0x55, 0xAB, 0xCD}};
    Script({Ctl(RSP_T1_BLOCK_ERROR), Ctl(RSP_T1_TIMEOUT, 1)});
    ExpectGivenUp(TransmitT1(&ext), 0);
    EXPECT_EQ(SentBlocks(), (std::vector<Bytes>{{0x00, 0x00, 0x01, 0x55, 0xAB, 0xCD}, {0x00, 0x81, 0x00, 0x81}}));
    EXPECT_EQ(Exchanges(), (std::vector<Bytes>{Cmd(CMD_T1_EXCHANGE, {6, 2, 0, 3, 5, 4}),
                                               Cmd(CMD_T1_EXCHANGE, {4, 2, 0, 3, 5, 4})}));
}

}  // namespace
}  // namespace cardtest
