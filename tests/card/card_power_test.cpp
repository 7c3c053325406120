// Card power and the answer to reset, over the scripted link and library.
#include "tests/card/card_fixture.h"

namespace cardtest {
namespace {

constexpr LONGLONG kSettle = -1000000;  // 100 ms, relative, in 100 ns units

// Drives CardPower with a scripted library that decides when the answer to reset is whole, which
// lets a test choose the packet at which gathering stops.
class CardPowerTest : public CardFixture {
protected:
    // The library takes the answer as complete once it holds `complete` bytes
    // and derives the capabilities given.
    void LibraryCompletesAt(size_t complete, ULONG protocol = SCARD_PROTOCOL_T0, ULONG wt = 9600,
                            ULONG bwt = 1600000, UCHAR n = 3) {
        // Captures by value, because the hook runs long after this function has returned. Failing
        // while the ATR is short is what makes the driver read another packet.
        lib().update = [=](PSMARTCARD_EXTENSION e) -> NTSTATUS {
            if (e->CardCapabilities.ATR.Length < complete) return STATUS_UNSUCCESSFUL;
            e->CardCapabilities.Protocol.Selected = protocol;
            e->CardCapabilities.T0.WT = wt;
            e->CardCapabilities.T1.BWT = bwt;
            e->CardCapabilities.N = n;
            return STATUS_SUCCESS;
        };
    }
    NTSTATUS Power(ULONG minor) {
        ext.MinorIoControlCode = minor;
        return CardPower(&ext);
    }
    Bytes CallerReply(size_t n) const { return Bytes(callerReply.begin(), callerReply.begin() + n); }
};

// Code 7 is no known request and still yields STATUS_NO_MEDIA, so the presence check has to come
// before the minor code is looked at.
TEST_F(CardPowerTest, AbsentCardSendsNothing) {
    for (ULONG minor : {0u, 1u, 2u, 7u}) {
        ext.ReaderCapabilities.CurrentState = SCARD_ABSENT;
        EXPECT_EQ(Power(minor), STATUS_NO_MEDIA) << minor;
    }
    EXPECT_TRUE(wire().written.empty());
}

// The only write is scripted to fail, yet the state, the reply timeout and the cold reset mark
// must all return to their defaults. No read may follow, as a power-off has no answer to wait for
// here.
TEST_F(CardPowerTest, PowerDownWritesPowerOffAndSucceedsWhateverTheWrite) {
    ext.ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
    reader.ReplyTimeout = 116;
    reader.ColdResetUsed = 1;
    wire().writeStatus[0] = STATUS_DEVICE_NOT_CONNECTED;
    EXPECT_EQ(Power(SCARD_POWER_DOWN), STATUS_SUCCESS);
    EXPECT_EQ(wire().written, (std::vector<Bytes>{Cmd(CMD_POWER_OFF)}));
    EXPECT_TRUE(wire().readLimits.empty());
    EXPECT_EQ(State(), (ULONG)SCARD_PRESENT);
    EXPECT_EQ(reader.ReplyTimeout, 1900u);
    EXPECT_EQ(reader.ColdResetUsed, 0);
}

// The odd timeout of 333 shows that these paths return before the default of 1900 is put back.
TEST_F(CardPowerTest, OtherMinorCodesAndSelectedMemoryCardDoNothing) {
    reader.ReplyTimeout = 333;
    EXPECT_EQ(Power(3), STATUS_SUCCESS);
    reader.MemoryCardSelected = TRUE;
    EXPECT_EQ(Power(SCARD_COLD_RESET), STATUS_SUCCESS);
    EXPECT_EQ(Power(SCARD_WARM_RESET), STATUS_SUCCESS);
    EXPECT_TRUE(wire().written.empty());
    EXPECT_EQ(reader.ReplyTimeout, 333u);
    EXPECT_EQ(State(), (ULONG)SCARD_PRESENT);
}

TEST_F(CardPowerTest, ColdResetDirectGathersAtrAcrossPackets) {
    // 3B 02 14 50 03 2A: T0 says two historical bytes; the library wants 6.
    LibraryCompletesAt(6, SCARD_PROTOCOL_T0, 9600, 0, 5);
    Script({Data({0x3B, 0x04, 0x14, 0x50}), Data({0x03, 0x2A})});
    EXPECT_EQ(Power(SCARD_COLD_RESET), STATUS_SUCCESS);
    EXPECT_EQ(wire().written, (std::vector<Bytes>{Cmd(CMD_COLD_RESET), Cmd(CMD_SET_GUARD_TIME, {5})}));
    EXPECT_EQ(wire().readLimits, (std::vector<LONG>{50000, 50000}));
    // The library is asked after each packet: it refuses at 4 bytes and accepts at 6.
    EXPECT_EQ(lib().updateCalls, 2);
    EXPECT_EQ(State(), (ULONG)SCARD_SPECIFIC);
    // The waiting time is in microseconds and the timeout in milliseconds: 9600 / 1000 gives 9,
    // plus a margin of 100 makes 109.
    EXPECT_EQ(reader.ReplyTimeout, 9600u / 1000 + 100);
    EXPECT_EQ(wire().delays, (std::vector<LONGLONG>{kSettle}));
    // The seventh byte still holds the fill value, so the copy stopped at the ATR's length.
    EXPECT_EQ(CallerReply(7), (Bytes{0x3B, 0x04, 0x14, 0x50, 0x03, 0x2A, 0xCC}));
    EXPECT_EQ(information, 6u);
    EXPECT_EQ(wire().statusReadStarts, 0);  // never went through the standing read
}

// With T=1 selected the timeout comes from the block waiting time, 1600000 microseconds, giving
// 1700 ms. The waiting time for T=0 is zero here, so using it by mistake would show as 100.
TEST_F(CardPowerTest, ResetThroughStandingReadRestartsItAtTheEnd) {
    LibraryCompletesAt(2, SCARD_PROTOCOL_T1, 0, 1600000);
    reader.StatusReadPending = TRUE;
    Script({Data({0x3B, 0x00})});
    EXPECT_EQ(Power(SCARD_WARM_RESET), STATUS_SUCCESS);
    EXPECT_EQ(wire().written[0], Cmd(CMD_WARM_RESET));
    EXPECT_EQ(wire().waitLimits, (std::vector<ULONG>{50000}));
    EXPECT_TRUE(wire().readLimits.empty());
    EXPECT_EQ(reader.ReplyTimeout, 1600u + 100);
    EXPECT_EQ(wire().statusReadStarts, 1);
    EXPECT_FALSE(reader.RestartStatusRead);
}

// The listener wait uses up the empty wakeup, and the ATR then arrives by one direct read with the
// same 50 second limit.
TEST_F(CardPowerTest, ListenerWokenWithoutPacketReadsTheFirstDirectly) {
    LibraryCompletesAt(2);
    reader.StatusReadPending = TRUE;
    Script({NoCapture(), Data({0x3B, 0x00})});
    EXPECT_EQ(Power(SCARD_COLD_RESET), STATUS_SUCCESS);
    EXPECT_EQ(wire().readLimits, (std::vector<LONG>{50000}));
}

// The starting state is SCARD_NEGOTIABLE so that the last check can tell an untouched state from
// one that was set to specific.
TEST_F(CardPowerTest, AcceptedAtrWithoutProtocolKeepsDefaultTiming) {
    LibraryCompletesAt(2, SCARD_PROTOCOL_UNDEFINED);
    ext.ReaderCapabilities.CurrentState = SCARD_NEGOTIABLE;
    Script({Data({0x3B, 0x00})});
    EXPECT_EQ(Power(SCARD_COLD_RESET), STATUS_SUCCESS);
    EXPECT_EQ(wire().written, (std::vector<Bytes>{Cmd(CMD_COLD_RESET)}));  // no guard time
    EXPECT_EQ(reader.ReplyTimeout, 1900u);
    EXPECT_EQ(State(), (ULONG)SCARD_NEGOTIABLE);
}

// 999 / 1000 is zero in integer arithmetic, which leaves only the margin of 100.
TEST_F(CardPowerTest, WaitingTimeBelowOneMillisecondTruncates) {
    LibraryCompletesAt(2, SCARD_PROTOCOL_T0, 999);
    Script({Data({0x3B, 0x00})});
    EXPECT_EQ(Power(SCARD_COLD_RESET), STATUS_SUCCESS);
    EXPECT_EQ(reader.ReplyTimeout, 100u);
}

// The ATR has 4 bytes and the caller has room for 3. The size check comes after the card is set
// up, so the guard time has been sent and the state is specific, while neither the caller's buffer
// nor its count is touched.
TEST_F(CardPowerTest, ReplyBufferTooSmallLeavesCardPoweredAndReadDown) {
    LibraryCompletesAt(4);
    reader.StatusReadPending = TRUE;
    ext.IoRequest.ReplyBufferLength = 3;
    Script({Data({0x3B, 0x02, 0x14, 0x50})});
    EXPECT_EQ(Power(SCARD_COLD_RESET), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(State(), (ULONG)SCARD_SPECIFIC);
    EXPECT_EQ(wire().Count(CMD_SET_GUARD_TIME), 1);
    EXPECT_EQ(CallerReply(1), (Bytes{0xCC}));
    EXPECT_EQ(information, 0xDEADu);
    EXPECT_TRUE(reader.RestartStatusRead);  // the next reader function restarts the read
    EXPECT_EQ(wire().statusReadStarts, 0);
}

TEST_F(CardPowerTest, AtrOf33BytesPassesAnd34Fails) {
    for (size_t total : {size_t{33}, size_t{34}}) {
        // Starts the second length on fresh records; otherwise the writes and update calls of the
        // first would be counted again.
        SetUp();
        LibraryCompletesAt(total);
        Bytes atr(total, 0x00);
        atr[0] = 0x3B;
        atr[1] = 0x0F;  // fifteen historical bytes, no interface bytes
        // Cuts the ATR into packets of six. 33 bytes make five full packets and one of 3, 34 make
        // five and one of 4, so the two cases differ only at the sixth packet.
        for (size_t at = 0; at < total; at += 6)
            Script({Data(Bytes(atr.begin() + at, atr.begin() + std::min(total, at + 6)))});
        NTSTATUS s = Power(SCARD_COLD_RESET);
        if (total == 33) {
            EXPECT_EQ(s, STATUS_SUCCESS);
            EXPECT_EQ(information, 33u);
        } else {
            EXPECT_EQ(s, STATUS_IO_TIMEOUT);
            EXPECT_EQ(State(), (ULONG)SCARD_SWALLOWED);
            EXPECT_EQ(wire().written.back(), Cmd(CMD_POWER_OFF));
            EXPECT_EQ(lib().updateCalls, 5);  // 6, 12, .. 30 bytes; 36 is never handed over
        }
    }
}

// One scripted failure and its visible effects: the status returned, the card state left behind,
// whether the card is switched off, and the states reported to card tracking.
struct FailureRow {
    const char* name;
    std::vector<Answer> answers;
    NTSTATUS result;
    ULONG state;
    bool powerOff;
    std::vector<ULONG> tracking;
};

// The result depends on how far the answer got. Silence before a second packet arrives gives
// STATUS_UNRECOGNIZED_MEDIA, and silence or a failed read after one gives STATUS_IO_TIMEOUT. A
// further packet that is a control packet or claims more than six bytes is handled as a removed
// card. An exhausted script reads as a timeout, so the rows need not spell out the silence.
TEST_F(CardPowerTest, FailureTable) {
    const FailureRow rows[] = {
        {"first read times out", {}, STATUS_UNRECOGNIZED_MEDIA, SCARD_SWALLOWED, true, {}},
        {"first read fails", {Fail(STATUS_DEVICE_NOT_CONNECTED)}, STATUS_UNRECOGNIZED_MEDIA, SCARD_SWALLOWED, true, {}},
        {"first packet one byte", {Data({0x3B})}, STATUS_UNRECOGNIZED_MEDIA, SCARD_SWALLOWED, true, {}},
        {"only the first packet came", {Data({0x3B, 0x00})}, STATUS_UNRECOGNIZED_MEDIA, SCARD_SWALLOWED, true, {}},
        {"further packet then silence", {Data({0x3B, 0x00}), Data({0x11})}, STATUS_IO_TIMEOUT, SCARD_SWALLOWED, true,
         {}},
        {"further read fails", {Data({0x3B, 0x00}), Data({0x11}), Fail(STATUS_CANCELLED)}, STATUS_IO_TIMEOUT,
         SCARD_SWALLOWED, true, {}},
        {"card removed first", {Ctl(RSP_CARD_EVENT, 0)}, STATUS_NO_MEDIA, SCARD_ABSENT, false, {SCARD_ABSENT}},
        {"card removed further", {Data({0x3B, 0x00}), Ctl(RSP_CARD_EVENT, 0)}, STATUS_NO_MEDIA, SCARD_ABSENT, false,
         {SCARD_ABSENT}},
        {"further control packet", {Data({0x3B, 0x00}), Ctl(RSP_CARD_EVENT, 1)}, STATUS_NO_MEDIA, SCARD_ABSENT, false,
         {SCARD_ABSENT}},
        {"further data packet of 7", {Data({0x3B, 0x00}), Data({1, 2, 3, 4, 5, 6}, 7)}, STATUS_NO_MEDIA,
         SCARD_ABSENT, false, {SCARD_ABSENT}},
        // A first packet that is no ATR data adds nothing; the further reads go on.
        {"first packet a status, then silence", {Ctl(RSP_VERSION)}, STATUS_UNRECOGNIZED_MEDIA, SCARD_SWALLOWED, true,
         {}},
    };
    for (const FailureRow& r : rows) {
        SetUp();
        LibraryCompletesAt(99);  // never complete
        Script(r.answers);
        EXPECT_EQ(Power(SCARD_COLD_RESET), r.result) << r.name;
        EXPECT_EQ(State(), r.state) << r.name;
        EXPECT_EQ(wire().Count(CMD_POWER_OFF), r.powerOff ? 1 : 0) << r.name;
        EXPECT_EQ(wire().Count(CMD_WARM_RESET), 0) << r.name;  // a failed attempt is not retried
        EXPECT_EQ(wire().trackingStates, r.tracking) << r.name;
        // The reset was sent with no standing read pending, so the power-off failures have nothing
        // to restart. The removal path starts the read regardless.
        EXPECT_EQ(wire().statusReadStarts, r.powerOff ? 0 : 1) << r.name;  // R always restarts
        EXPECT_EQ(information, 0xDEADu) << r.name;
    }
}

// The scripted STATUS_TIMEOUT passes NT_SUCCESS, so this also checks that a listener wait that ran
// out is not mistaken for a received packet.
TEST_F(CardPowerTest, FirstReadRanOutAfter50SecondsOnBothPaths) {
    LibraryCompletesAt(99);
    reader.StatusReadPending = TRUE;
    Script({Fail(STATUS_TIMEOUT)});
    EXPECT_EQ(Power(SCARD_COLD_RESET), STATUS_UNRECOGNIZED_MEDIA);
    EXPECT_EQ(wire().waitLimits, (std::vector<ULONG>{50000}));
    // Failure A restarts the standing read that the command used.
    EXPECT_EQ(wire().statusReadStarts, 1);
    EXPECT_FALSE(reader.RestartStatusRead);
}

// T0 of 80 announces TD1 alone, and the low half of 0E is the protocol number 14. One answer is
// scripted for each reset: the cold one is refused, the warm one is refused too, and the card is
// switched off instead of being reset a third time.
TEST_F(CardPowerTest, RefusedColdAtrGetsOneWarmReset) {
    LibraryCompletesAt(3);
    // TD1 naming T=14 is refused in every mode.
    Script({Data({0x3B, 0x80, 0x0E}), Data({0x3B, 0x80, 0x0E})});
    EXPECT_EQ(Power(SCARD_COLD_RESET), STATUS_IO_TIMEOUT);
    EXPECT_EQ(wire().written, (std::vector<Bytes>{Cmd(CMD_COLD_RESET), Cmd(CMD_WARM_RESET), Cmd(CMD_POWER_OFF)}));
    EXPECT_EQ(State(), (ULONG)SCARD_SWALLOWED);
}

// T0 of 20 announces TB1 alone, so the third byte is TB1. The same bytes are served twice, which
// leaves the kind of reset as the only difference between refusal and acceptance.
TEST_F(CardPowerTest, RefusedColdAtrThenAcceptedWarmAtr) {
    LibraryCompletesAt(3);
    reader.EmvMode = 1;
    // EMV: a cold-reset TB1 of 01 is refused, the same after a warm reset accepted.
    Script({Data({0x3B, 0x20, 0x01}), Data({0x3B, 0x20, 0x01})});
    EXPECT_EQ(Power(SCARD_COLD_RESET), STATUS_SUCCESS);
    EXPECT_EQ(wire().written, (std::vector<Bytes>{Cmd(CMD_COLD_RESET), Cmd(CMD_WARM_RESET), Cmd(CMD_SET_GUARD_TIME, {3})}));
    EXPECT_EQ(ext.CardCapabilities.Protocol.Selected, (ULONG)SCARD_PROTOCOL_T0);
}

// A caller that asked for a warm reset gets no second attempt; a retry would show up as another
// warm reset ahead of the power-off.
TEST_F(CardPowerTest, RefusedWarmRequestIsNotRetried) {
    LibraryCompletesAt(3);
    Script({Data({0x3B, 0x80, 0x01})});
    EXPECT_EQ(Power(SCARD_WARM_RESET), STATUS_IO_TIMEOUT);
    EXPECT_EQ(wire().written, (std::vector<Bytes>{Cmd(CMD_WARM_RESET), Cmd(CMD_POWER_OFF)}));
}

// Follows one card through the rule: a cold reset is spent, a second is refused, a warm reset
// still works, and power-down clears the mark so that a cold reset works again.
TEST_F(CardPowerTest, EmvAllowsOneColdResetPerCard) {
    LibraryCompletesAt(3);
    reader.EmvMode = 1;
    Script({Data({0x3B, 0x20, 0x00})});
    EXPECT_EQ(Power(SCARD_COLD_RESET), STATUS_SUCCESS);
    EXPECT_EQ(reader.ColdResetUsed, 1);
    const size_t written = wire().written.size();
    reader.ReplyTimeout = 777;
    EXPECT_EQ(Power(SCARD_COLD_RESET), STATUS_UNRECOGNIZED_MEDIA);
    // The refusal comes before anything is written, so the card keeps its power, yet the reply
    // timeout has already gone back to its default.
    EXPECT_EQ(wire().written.size(), written);
    EXPECT_EQ(reader.ReplyTimeout, 1900u);
    Script({Data({0x3B, 0x20, 0x00})});
    EXPECT_EQ(Power(SCARD_WARM_RESET), STATUS_SUCCESS);
    // A power-down gives the cold reset back.
    EXPECT_EQ(Power(SCARD_POWER_DOWN), STATUS_SUCCESS);
    Script({Data({0x3B, 0x20, 0x00})});
    EXPECT_EQ(Power(SCARD_COLD_RESET), STATUS_SUCCESS);
}

// Repeats the reset on the same records without SetUp, so a mark left by one round would make the
// next one fail.
TEST_F(CardPowerTest, ColdResetsAreNotCountedOutsideEmv) {
    LibraryCompletesAt(2);
    for (int i = 0; i < 3; ++i) {
        Script({Data({0x3B, 0x00})});
        EXPECT_EQ(Power(SCARD_COLD_RESET), STATUS_SUCCESS) << i;
    }
    EXPECT_EQ(reader.ColdResetUsed, 0);
}

}  // namespace
}  // namespace cardtest
