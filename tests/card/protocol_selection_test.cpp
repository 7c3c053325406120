// Protocol and parameter selection, with its fallbacks and re-powers.
#include "tests/card/card_fixture.h"

namespace cardtest {
namespace {

// Drives SetProtocol against a scripted link and library and checks which packets go out, which
// limits the reads get and what the caller's record holds afterwards. A test sets card and reader
// fields, queues answers with Script in the order they are consumed, calls Select and compares the
// wire's log. A wrong echo or a read timeout leads to a re-power and another pass, falling back to
// default parameters and then to a request without PPS1. Each re-power consumes an answer of its
// own, so a script needs an ATR right after the answer that causes one.
class SetProtocolTest : public CardFixture {
protected:
    // Also called directly by the tests that loop over rows, so that each row starts from the same
    // fields and an empty wire log; state left by one row would upset the counts of the next.
    void SetUp() override {
        CardFixture::SetUp();
        ext.CardCapabilities.Protocol.Supported = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
        ext.CardCapabilities.PtsData.Type = PTS_TYPE_DEFAULT;
        ext.CardCapabilities.PtsData.Fl = 1;
        ext.CardCapabilities.PtsData.Dl = 3;
        // The limits that follow from these times are checked after success as time / 1000 + 100:
        // 12000 gives a ReplyTimeout of 112 for T=0, and 2500000 gives 2600 for T=1.
        ext.CardCapabilities.T0.WT = 12000;
        ext.CardCapabilities.T1.BWT = 2500000;
        ext.ReaderCapabilities.CurrentState = SCARD_NEGOTIABLE;
        // Differs from Dl 3 on purpose: the exchange command must carry the old index 1, and only
        // a confirmed exchange moves this field to 3.
        reader.CurrentDl = 1;
        // The re-power inside is answered by a two-byte ATR that the library
        // accepts; it leaves Fl/Dl and the protocol of the pass as they are,
        // so the re-power ends with CMD_SET_GUARD_TIME.
        lib().update = [](PSMARTCARD_EXTENSION e) -> NTSTATUS {
            return e->CardCapabilities.ATR.Length >= 2 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        };
    }
    // The mask travels in MinorIoControlCode, which a re-power overwrites with SCARD_COLD_RESET,
    // so the field can't be relied on to hold the mask after the call.
    NTSTATUS Select(ULONG mask) {
        ext.MinorIoControlCode = mask;
        return SetProtocol(&ext);
    }
    // The answer to the re-power's cold reset.
    static Answer Atr() { return Data({0x3B, 0x00}); }
    // The copy is not bounds-checked, so n must not exceed the size of callerReply. Bytes still at
    // 0xCC were not written by the call.
    Bytes ReplyBytes(size_t n) const { return Bytes(callerReply.begin(), callerReply.begin() + n); }
};

// A data packet of 4 bytes, padded to 8: FF, then 11 (PPS1 present, protocol 1), 13 (Fl 1, Dl 3)
// and the check byte, FF ^ 11 ^ 13 = FD. Without PPS1 the second byte is 01 and the check byte FF
// ^ 01 = FE, 3 bytes in all.
const Bytes kT1Request = {0x01, 0x04, 0xFF, 0x11, 0x13, 0xFD, 0x00, 0x00};
const Bytes kT1NoPps1 = {0x01, 0x03, 0xFF, 0x01, 0xFE, 0x00, 0x00, 0x00};

TEST_F(SetProtocolTest, AlreadySpecificWithAcceptableProtocolSendsNothing) {
    ext.ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
    ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    EXPECT_EQ(Select(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), STATUS_SUCCESS);
    EXPECT_TRUE(wire().written.empty());
    EXPECT_EQ(ReplyBytes(4), (Bytes{0xCC, 0xCC, 0xCC, 0xCC}));
    // The value set before the call is still there: this early exit reports success without
    // writing the reply or its length.
    EXPECT_EQ(information, 0xDEADu);
    // Asked for T=1 alone, a PPS for T=1 is tried.
    Script({Raw(kT1Request)});
    EXPECT_EQ(Select(SCARD_PROTOCOL_T1), STATUS_SUCCESS);
    EXPECT_EQ(wire().written[0], kT1Request);
}

TEST_F(SetProtocolTest, BothAcceptableNegotiatesT1) {
    Script({Raw(kT1Request)});
    EXPECT_EQ(Select(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), STATUS_SUCCESS);
    EXPECT_EQ(wire().written, (std::vector<Bytes>{kT1Request, Cmd(CMD_PPS_EXCHANGE, {4, 1})}));
    EXPECT_EQ(wire().readLimits, (std::vector<LONG>{1900}));
    EXPECT_EQ(ReplyBytes(4), (Bytes{0x02, 0x00, 0x00, 0x00}));
    EXPECT_EQ(information, 4u);
    EXPECT_EQ(ext.CardCapabilities.Protocol.Selected, (ULONG)SCARD_PROTOCOL_T1);
    EXPECT_EQ(State(), (ULONG)SCARD_SPECIFIC);
    EXPECT_EQ(reader.ReplyTimeout, 2500u + 100);
    EXPECT_EQ(reader.CurrentDl, 3);
}

TEST_F(SetProtocolTest, TheEchoIsJudgedByItsPpsBytesNotByThePacketsUnusedBytes) {
    Script({Raw({0x01, 0x04, 0xFF, 0x11, 0x13, 0xFD, 0xEE, 0x5A})});
    EXPECT_EQ(Select(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), STATUS_SUCCESS);
    EXPECT_EQ(ext.CardCapabilities.Protocol.Selected, (ULONG)SCARD_PROTOCOL_T1);
    EXPECT_EQ(State(), (ULONG)SCARD_SPECIFIC);
}

// The first answer arrives through the standing read, hence one wait and only three direct reads
// for four answers. The card event, the version and the data packet announcing 9 bytes are passed
// over until the echo comes; ending at the first of them would fail a good exchange.
TEST_F(SetProtocolTest, T0ThroughStandingReadSkipsOtherControlPackets) {
    reader.StatusReadPending = TRUE;
    reader.ReplyTimeout = 640;
    const Bytes t0 = {0x01, 0x04, 0xFF, 0x10, 0x13, 0xFC, 0x00, 0x00};
    Script({Ctl(RSP_CARD_EVENT, 1), Ctl(RSP_VERSION, 5), Data({1, 2, 3, 4, 5, 6}, 9), Raw(t0)});
    EXPECT_EQ(Select(SCARD_PROTOCOL_T0), STATUS_SUCCESS);
    EXPECT_EQ(wire().written, (std::vector<Bytes>{t0, Cmd(CMD_PPS_EXCHANGE, {4, 1})}));
    EXPECT_EQ(wire().waitLimits, (std::vector<ULONG>{0}));
    EXPECT_EQ(wire().readLimits, (std::vector<LONG>{640, 640, 640}));
    EXPECT_EQ(ReplyBytes(4), (Bytes{0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(reader.ReplyTimeout, 12u + 100);
    EXPECT_EQ(wire().statusReadStarts, 1);
}

TEST_F(SetProtocolTest, MaskWithoutT0OrT1IsRefused) {
    ext.CardCapabilities.Protocol.Supported |= SCARD_PROTOCOL_RAW;
    for (ULONG mask : {0u, (ULONG)SCARD_PROTOCOL_RAW, 0x80u}) {
        // Set again for each mask, so that the 0 below proves that this very call wrote it.
        information = 0xDEAD;
        EXPECT_EQ(Select(mask), STATUS_INVALID_DEVICE_REQUEST) << mask;
        EXPECT_EQ(information, 0u);
    }
    // T=1 asked for, but the card offers T=0 only.
    ext.CardCapabilities.Protocol.Supported = SCARD_PROTOCOL_T0;
    EXPECT_EQ(Select(SCARD_PROTOCOL_T1), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(wire().written.empty());
    EXPECT_EQ(ext.CardCapabilities.Protocol.Selected, 0u);
}

TEST_F(SetProtocolTest, ReplyBufferShorterThanFourBytesIsRefusedBeforeAnything) {
    // The selected protocol is returned as a four-byte ULONG, so 3 is the largest length that must
    // be refused.
    ext.IoRequest.ReplyBufferLength = 3;
    EXPECT_EQ(Select(SCARD_PROTOCOL_T1), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(wire().written.empty());
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(ReplyBytes(4), (Bytes{0xCC, 0xCC, 0xCC, 0xCC}));
}

// With default parameters the first pass is already the default one, so the single re-power is
// followed directly by the request without PPS1. When that fails too, there is no further
// re-power, and the selected protocol and the returned length are cleared.
TEST_F(SetProtocolTest, DefaultParametersMismatchTwiceFailsAfterOneRepower) {
    // Right bytes, wrong length byte; then silence.
    Script({Raw({0x01, 0x05, 0xFF, 0x11, 0x13, 0xFD}), Atr()});
    EXPECT_EQ(Select(SCARD_PROTOCOL_T1), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(wire().written, (std::vector<Bytes>{kT1Request, Cmd(CMD_PPS_EXCHANGE, {4, 1}), Cmd(CMD_COLD_RESET),
                                                   Cmd(CMD_SET_GUARD_TIME), kT1NoPps1, Cmd(CMD_PPS_EXCHANGE, {3, 1})}));
    EXPECT_EQ(ext.CardCapabilities.Protocol.Selected, 0u);
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(ext.MinorIoControlCode, (ULONG)SCARD_COLD_RESET);
}

// In EMV mode with the cold reset already used up, the re-power could not send CMD_COLD_RESET
// unless the budget were restored first. The read timeout counts as a missing echo, not as a
// transfer error, and so leads to the re-power.
TEST_F(SetProtocolTest, ColdResetBudgetIsGivenBackBeforeEachRepower) {
    reader.EmvMode = 1;
    reader.ColdResetUsed = 1;
    // EMV ATR with TB1 00, answered to the re-power.
    Script({Fail(STATUS_TIMEOUT), Data({0x3B, 0x20, 0x00}), Raw(kT1NoPps1)});
    EXPECT_EQ(Select(SCARD_PROTOCOL_T1), STATUS_SUCCESS);
    EXPECT_EQ(wire().Count(CMD_COLD_RESET), 1);
}

// Three passes with two re-powers between them. The second request has the same bytes as the first
// because the scripted library leaves Fl and Dl alone; only the type changes to PTS_TYPE_DEFAULT.
TEST_F(SetProtocolTest, OtherParametersFallBackToDefaultThenWithoutPps1) {
    ext.CardCapabilities.PtsData.Type = PTS_TYPE_OPTIMAL;
    Script({Fail(STATUS_TIMEOUT), Atr(), Fail(STATUS_TIMEOUT), Atr(), Raw(kT1NoPps1)});
    EXPECT_EQ(Select(SCARD_PROTOCOL_T1), STATUS_SUCCESS);
    EXPECT_EQ(wire().written, (std::vector<Bytes>{kT1Request, Cmd(CMD_PPS_EXCHANGE, {4, 1}), Cmd(CMD_COLD_RESET),
                                                   Cmd(CMD_SET_GUARD_TIME), kT1Request, Cmd(CMD_PPS_EXCHANGE, {4, 1}), Cmd(CMD_COLD_RESET),
                                                   Cmd(CMD_SET_GUARD_TIME), kT1NoPps1, Cmd(CMD_PPS_EXCHANGE, {3, 1})}));
    EXPECT_EQ(ext.CardCapabilities.PtsData.Type, PTS_TYPE_DEFAULT);
    // The reads keep the limit in force at entry, whatever the re-power set.
    for (LONG limit : wire().readLimits) EXPECT_TRUE(limit == 1900 || limit == 50000) << limit;
}

TEST_F(SetProtocolTest, TransferErrorWithDefaultParametersFailsAtOnce) {
    Script({Fail(STATUS_DEVICE_NOT_CONNECTED)});
    EXPECT_EQ(Select(SCARD_PROTOCOL_T1), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(wire().Count(CMD_COLD_RESET), 0);
    EXPECT_EQ(wire().Count(CMD_PPS_EXCHANGE), 1);
}

TEST_F(SetProtocolTest, TransferErrorWithOtherParametersRepowersOnce) {
    ext.CardCapabilities.PtsData.Type = PTS_TYPE_USER;
    Script({Fail(STATUS_CANCELLED), Atr(), Fail(STATUS_CANCELLED)});
    EXPECT_EQ(Select(SCARD_PROTOCOL_T1), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(wire().Count(CMD_COLD_RESET), 1);
    EXPECT_EQ(wire().Count(CMD_PPS_EXCHANGE), 2);  // no pass without PPS1 after a transfer error
}

// Writes are indexed from 0 in the order they go out: 0 is the PPS request and 1 is
// CMD_PPS_EXCHANGE. With the command not delivered, no echo is read.
TEST_F(SetProtocolTest, CommandWriteFailureIsATransferError) {
    wire().writeStatus[1] = STATUS_DEVICE_NOT_CONNECTED;
    EXPECT_EQ(Select(SCARD_PROTOCOL_T0), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_TRUE(wire().readLimits.empty());
}

// A timeout has two meanings here: on the read it leads to a re-power, but on the write of the
// request it fails the call at once under default parameters. The failed write is still logged,
// hence a size of 1.
TEST_F(SetProtocolTest, RequestNotWrittenIsATransferErrorWithoutTheCommand) {
    for (NTSTATUS write : {STATUS_TIMEOUT, STATUS_DEVICE_NOT_CONNECTED}) {
        SetUp();
        wire().writeStatus[0] = write;
        EXPECT_EQ(Select(SCARD_PROTOCOL_T0), STATUS_DEVICE_PROTOCOL_ERROR) << write;
        EXPECT_EQ(wire().written.size(), 1u) << write;
        EXPECT_EQ(wire().Count(CMD_PPS_EXCHANGE), 0) << write;
        EXPECT_TRUE(wire().readLimits.empty()) << write;
    }
}

// Removal ends the call without a re-power. Unlike the failed negotiations, this exit leaves the
// selected protocol and the returned length as they stood, so callers must go by the status.
TEST_F(SetProtocolTest, CardRemovedDuringExchange) {
    reader.StatusReadPending = TRUE;
    Script({Ctl(RSP_CARD_EVENT, 0)});
    EXPECT_EQ(Select(SCARD_PROTOCOL_T1), STATUS_NO_MEDIA);
    EXPECT_EQ(State(), (ULONG)SCARD_ABSENT);
    EXPECT_EQ(wire().trackingStates, (std::vector<ULONG>{SCARD_ABSENT}));
    EXPECT_EQ(wire().statusReadStarts, 1);
    EXPECT_EQ(ext.CardCapabilities.Protocol.Selected, (ULONG)SCARD_PROTOCOL_T1);
    EXPECT_EQ(information, 0xDEADu);
}

TEST_F(SetProtocolTest, StandingReadRestartedBeforeRepowerAndAtFailure) {
    reader.StatusReadPending = TRUE;
    // Both echoes are wrong in the check byte alone, FC for FD and FF for FE, which is enough to
    // count as a mismatch.
    Script({Raw({0x01, 0x04, 0xFF, 0x11, 0x13, 0xFC}), Atr(), Raw({0x01, 0x03, 0xFF, 0x01, 0xFF})});
    EXPECT_EQ(Select(SCARD_PROTOCOL_T1), STATUS_DEVICE_PROTOCOL_ERROR);
    // Before the re-power, after the reset inside it, and at the end.
    EXPECT_EQ(wire().statusReadStarts, 3);
    EXPECT_EQ(wire().waitLimits, (std::vector<ULONG>{0, 50000, 0}));
    EXPECT_FALSE(reader.RestartStatusRead);
}


// The PPS request and CMD_PPS_EXCHANGE as built for each protocol and
// parameter set: PPS1 is Fl in bits 7..4 and Dl in bits 3..0, PCK makes the
// request XOR to zero, byte 3 of the command is the index in force before the
// exchange, and the request left without PPS1 (after a mismatch) names the
// protocol alone. On success the new index is the one the card confirmed.
TEST_F(SetProtocolTest, RequestBytesByProtocolAndParameters) {
    struct Row {
        const char* name;
        ULONG mask;
        UCHAR fl, dl, dlBefore;
        Bytes firstRequest;  // with PPS1
        Bytes lastRequest;   // the one the card confirms
        std::vector<Bytes> commands;
    } rows[] = {
        {"T=1, Fl 9, Dl 4", SCARD_PROTOCOL_T1, 9, 4, 1, {0x01, 0x04, 0xFF, 0x11, 0x94, 0x7A},
         {0x01, 0x04, 0xFF, 0x11, 0x94, 0x7A}, {Cmd(CMD_PPS_EXCHANGE, {4, 1})}},
        {"T=0, Fl 9, Dl 4, index 6 in force", SCARD_PROTOCOL_T0, 9, 4, 6, {0x01, 0x04, 0xFF, 0x10, 0x94, 0x7B},
         {0x01, 0x04, 0xFF, 0x10, 0x94, 0x7B}, {Cmd(CMD_PPS_EXCHANGE, {4, 6})}},
        {"T=0 without PPS1", SCARD_PROTOCOL_T0, 9, 4, 1, {0x01, 0x04, 0xFF, 0x10, 0x94, 0x7B},
         {0x01, 0x03, 0xFF, 0x00, 0xFF}, {Cmd(CMD_PPS_EXCHANGE, {4, 1}), Cmd(CMD_PPS_EXCHANGE, {3, 1})}},
        {"T=1 without PPS1", SCARD_PROTOCOL_T1, 1, 3, 2, {0x01, 0x04, 0xFF, 0x11, 0x13, 0xFD},
         {0x01, 0x03, 0xFF, 0x01, 0xFE}, {Cmd(CMD_PPS_EXCHANGE, {4, 2}), Cmd(CMD_PPS_EXCHANGE, {3, 1})}},  // the re-power's ATR set index 1
    };
    for (const Row& r : rows) {
        SetUp();
        ext.CardCapabilities.PtsData.Fl = r.fl;
        ext.CardCapabilities.PtsData.Dl = r.dl;
        reader.CurrentDl = r.dlBefore;
        Bytes first = r.firstRequest, last = r.lastRequest;
        first.resize(8, 0x00);
        last.resize(8, 0x00);
        // Rows with two commands need the first pass to fail, so a wrong echo and the ATR of the
        // re-power are queued ahead of the good echo.
        if (r.commands.size() > 1) Script({Raw({0x01, 0x04, 0xFF, 0x00, 0x00, 0x00}), Atr()});  // a mismatch
        Script({Raw(last)});
        EXPECT_EQ(Select(r.mask), STATUS_SUCCESS) << r.name;
        EXPECT_EQ(wire().written.front(), first) << r.name;
        std::vector<Bytes> commands;
        for (const Bytes& b : wire().written)
            if (b[0] == PKT_CONTROL && b[1] == CMD_PPS_EXCHANGE) commands.push_back(b);
        EXPECT_EQ(commands, r.commands) << r.name;
        // The last write is CMD_PPS_EXCHANGE, so the request it belongs to is the one before it.
        EXPECT_EQ(wire().written[wire().written.size() - 2], last) << r.name;  // the request the card confirmed
        EXPECT_EQ(reader.CurrentDl, r.dl) << r.name;
    }
}

}  // namespace
}  // namespace cardtest
