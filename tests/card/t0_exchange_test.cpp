// The T=0 exchange of Transmit, over the scripted link and library.
#include "tests/card/card_fixture.h"

namespace cardtest {
namespace {

// Checks how Transmit carries a T=0 exchange: the library builds the command, data packets of at
// most 6 bytes take it to the reader, CMD_T0_EXCHANGE starts the exchange, and the answer is
// gathered and handed back to the library. A test calls Command for the library's side and Script
// for the reader's, then Transmit, and compares the packets, read limits and card state. The
// answer is complete at Le + 2 bytes, or at once when the first packet holds just two status
// bytes. The tests also follow the standing read, which some exits restart and others leave down.
class TransmitT0Test : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
        reader.CurrentDl = 3;
        reader.ReplyTimeout = 220;
    }
    // The library's T=0 command: `length` bytes 0, 1, 2, ... and Le.
    void Command(ULONG length, ULONG le) {
        // Captures by value because the library function runs later, inside Transmit, when the
        // parameters of Command are gone. The byte values wrap after 255, which matters only for
        // the 260-byte row.
        lib().t0Request = [=](PSMARTCARD_EXTENSION e) -> NTSTATUS {
            for (ULONG i = 0; i < length; ++i) e->SmartcardRequest.Buffer[i] = (UCHAR)i;
            e->SmartcardRequest.BufferLength = length;
            e->T0.Le = le;
            return STATUS_SUCCESS;
        };
    }
    // The second byte of a data packet is its number of payload bytes, so the result shows how the
    // command was cut; control packets are left out.
    std::vector<UCHAR> Counts() const {
        std::vector<UCHAR> c;
        for (const Bytes& b : TheWire().written)
            if (b[0] == PKT_DATA) c.push_back(b[1]);
        return c;
    }
};

// 13 bytes go out as 6 + 6 + 1. The command then carries the length 13, the index 3 from CurrentDl
// and Le 4. The answer ends at 4 + 2 = 6 bytes, and the library's own status comes back as the
// result.
TEST_F(TransmitT0Test, CommandGoesOutCutAndAnswerIsGathered) {
    Command(13, 4);
    lib().t0Reply = [](PSMARTCARD_EXTENSION) -> NTSTATUS { return NTSTATUS_FROM(0x1234); };
    Script({Data({0xA0, 0xA1, 0xA2}), Data({0xA3, 0x90, 0x00})});
    EXPECT_EQ(Transmit(&ext), NTSTATUS_FROM(0x1234));
    ASSERT_EQ(wire().written.size(), 4u);
    EXPECT_EQ(wire().written[0], DataPkt({0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(wire().written[1], DataPkt({6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(wire().written[2], DataPkt({12}));
    EXPECT_EQ(wire().written[3], Cmd(CMD_T0_EXCHANGE, {13, 3, 4, 0}));
    EXPECT_EQ(wire().readLimits, (std::vector<LONG>{0, 220}));  // first without a limit
    EXPECT_EQ(lib().t0Replies, (std::vector<Bytes>{{0xA0, 0xA1, 0xA2, 0xA3, 0x90, 0x00}}));
    EXPECT_EQ(wire().statusReadStarts, 0);
}

// An empty command still sends one data packet, with count 0, while 12 bytes make exactly two and
// no empty third. Le 255 and Le 256 both put FF in the third parameter; the fourth, 0 or 1, tells
// them apart.
TEST_F(TransmitT0Test, CommandBytesByLengthAndLe) {
    struct Row {
        ULONG length, le;
        std::vector<UCHAR> counts;
        Bytes params;
    } rows[] = {
        {0, 0, {0}, {0, 3, 0x00, 0}},
        {12, 255, {6, 6}, {12, 3, 0xFF, 0}},
        {5, 256, {5}, {5, 3, 0xFF, 1}},
        {260, 0, {}, {4, 3, 0x00, 0}},  // 260 modulo 256; the whole command travels in data packets
    };
    for (const Row& r : rows) {
        SetUp();
        Command(r.length, r.le);
        Script({Data({0x90, 0x00})});
        EXPECT_EQ(Transmit(&ext), STATUS_SUCCESS) << r.length;
        EXPECT_EQ(wire().written.back(), Cmd(CMD_T0_EXCHANGE, r.params)) << r.length;
        // An empty list means that the cut is not compared for this row; the sum below still shows
        // that all the bytes were sent.
        if (!r.counts.empty()) {
            EXPECT_EQ(Counts(), r.counts) << r.length;
        }
        ULONG sent = 0;
        for (UCHAR c : Counts()) sent += c;
        EXPECT_EQ(sent, r.length);
    }
}

// A data packet of the command that is not written (refused, failed, out of
// time) ends the call before CMD_T0_EXCHANGE could announce bytes the reader
// never got.
TEST_F(TransmitT0Test, ACommandPacketNotWrittenEndsTheCallBeforeTheExchange) {
    // Packets count from 0, so the 13 bytes use 0 to 2. A timed-out write comes back as
    // STATUS_IO_TIMEOUT, other failures unchanged.
    struct Row {
        size_t packet;
        NTSTATUS write, result;
    } rows[] = {
        {0, STATUS_TIMEOUT, STATUS_IO_TIMEOUT},
        {1, STATUS_TIMEOUT, STATUS_IO_TIMEOUT},
        {2, STATUS_TIMEOUT, STATUS_IO_TIMEOUT},
        {0, STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
        {2, STATUS_DEVICE_NOT_CONNECTED, STATUS_DEVICE_NOT_CONNECTED},
    };
    for (const Row& r : rows) {
        SetUp();
        Command(13, 0);
        wire().writeStatus[r.packet] = r.write;
        EXPECT_EQ(Transmit(&ext), r.result) << r.packet;
        // The failed write is logged as well, so a failure at packet 2 leaves three entries.
        EXPECT_EQ(wire().written.size(), r.packet + 1) << r.packet;
        EXPECT_EQ(wire().Count(CMD_T0_EXCHANGE), 0) << r.packet;
        EXPECT_TRUE(wire().readLimits.empty()) << r.packet;
        EXPECT_EQ(lib().t0ReplyCalls, 0) << r.packet;
        EXPECT_EQ(wire().statusReadStarts, 1) << r.packet;  // tracking goes on
    }
}

// Le 16 would call for 18 bytes, but a first packet of exactly two is a bare status. Reading on
// would wait for data that the card is not going to send.
TEST_F(TransmitT0Test, TwoStatusBytesInTheFirstPacketEndTheAnswer) {
    Command(5, 16);
    Script({Data({0x6A, 0x82})});
    EXPECT_EQ(Transmit(&ext), STATUS_SUCCESS);
    EXPECT_EQ(wire().readLimits.size(), 1u);
    EXPECT_EQ(lib().t0Replies, (std::vector<Bytes>{{0x6A, 0x82}}));
}

// 3 + 42 * 6 = 255 bytes, and the last packet adds 3 to reach 256 + 2 = 258. If Le were kept in
// one byte, 256 would become 0 and the answer would be taken as complete far too early.
TEST_F(TransmitT0Test, LeOf256Expects258Bytes) {
    Command(5, 256);
    Script({Data({1, 2, 3})});
    for (int i = 0; i < 42; ++i) Script({Data({1, 2, 3, 4, 5, 6})});  // 255 bytes so far
    Script({Data({7, 0x90, 0x00})});
    EXPECT_EQ(Transmit(&ext), STATUS_SUCCESS);
    ASSERT_EQ(lib().t0Replies.size(), 1u);
    EXPECT_EQ(lib().t0Replies[0].size(), 258u);
    EXPECT_TRUE(ReplyGuardIntact());
}

TEST_F(TransmitT0Test, ThroughStandingReadRestartsItAtTheEnd) {
    Command(5, 0);
    reader.StatusReadPending = TRUE;
    Script({Data({0x90, 0x00})});
    EXPECT_EQ(Transmit(&ext), STATUS_SUCCESS);
    EXPECT_EQ(wire().waitLimits, (std::vector<ULONG>{0}));
    EXPECT_EQ(wire().statusReadStarts, 1);
    EXPECT_FALSE(reader.RestartStatusRead);
}

// The wake-up alone proves nothing about the answer: with no packet captured, the call must read
// directly instead of treating the card as failed, so the state stays and no power-off goes out.
TEST_F(TransmitT0Test, ListenerWokenWithoutThePacketReadsTheAnswerDirectly) {
    ext.ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
    Command(5, 16);
    reader.StatusReadPending = TRUE;
    Script({NoCapture(), Data({0x61, 0x10})});
    EXPECT_EQ(Transmit(&ext), STATUS_SUCCESS);
    EXPECT_EQ(lib().t0Replies, (std::vector<Bytes>{{0x61, 0x10}}));
    EXPECT_EQ(State(), SCARD_SPECIFIC);
    EXPECT_EQ(wire().Count(CMD_POWER_OFF), 0);
}

TEST_F(TransmitT0Test, LibraryRefusalSendsNothing) {
    lib().t0Request = [](PSMARTCARD_EXTENSION) -> NTSTATUS { return STATUS_INVALID_PARAMETER; };
    EXPECT_EQ(Transmit(&ext), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(wire().written.empty());
    // The standing read is started even though none was pending and nothing was sent, so that card
    // tracking goes on after a refusal.
    EXPECT_EQ(wire().statusReadStarts, 1);
}

struct T0FailureRow {
    const char* name;
    // When set, the standing read is pending and the first answer arrives through it; the
    // remaining answers are read directly.
    bool viaListener;
    std::vector<Answer> answers;
    NTSTATUS result;
    ULONG state;
    bool powerOff;
    // The card states reported to the tracking request, in order; empty when the failure leaves
    // the card state unchanged.
    std::vector<ULONG> tracking;
    int statusReadStarts;
};

TEST_F(TransmitT0Test, FailureTable) {
    // Le 16 expects 18 bytes, so a first packet of 3 forces a further read. A single byte is the
    // one case here that marks the card swallowed and powers it off, although its status is the
    // same STATUS_IO_TIMEOUT as for a missing further packet. An announced count of 7 is refused
    // because a packet carries at most 6 payload bytes.
    const T0FailureRow rows[] = {
        {"first read fails", false, {Fail(STATUS_DEVICE_NOT_CONNECTED)}, STATUS_DEVICE_NOT_CONNECTED, SCARD_SPECIFIC,
         false, {}, 1},
        {"listener woken, direct first read fails", true, {NoCapture(), Fail(STATUS_CANCELLED)}, STATUS_CANCELLED,
         SCARD_SPECIFIC, false, {}, 1},
        {"further packet does not come", false, {Data({0x01, 0x02, 0x03})}, STATUS_IO_TIMEOUT, SCARD_SPECIFIC, false, {}, 1},
        {"card removed first", false, {Ctl(RSP_CARD_EVENT, 0)}, STATUS_NO_MEDIA, SCARD_ABSENT, false,
         {SCARD_ABSENT}, 0},
        {"card removed further", true, {Data({0x01, 0x02, 0x03}), Ctl(RSP_CARD_EVENT, 0)}, STATUS_NO_MEDIA,
         SCARD_ABSENT, false, {SCARD_ABSENT}, 0},
        {"first packet one byte", true, {Data({0x6F})}, STATUS_IO_TIMEOUT, SCARD_SWALLOWED, true, {SCARD_SWALLOWED},
         0},
        // Packets that are no answer data end the exchange; they never become data.
        {"first packet a status", false, {Ctl(RSP_VERSION, 2)}, STATUS_DEVICE_PROTOCOL_ERROR, SCARD_SPECIFIC, false,
         {}, 1},
        {"first packet announces 7 bytes", false, {Data({1, 2, 3, 4, 5, 6}, 7)}, STATUS_DEVICE_PROTOCOL_ERROR,
         SCARD_SPECIFIC, false, {}, 1},
        {"card inserted among the answer", false, {Data({1, 2, 3}), Ctl(RSP_CARD_EVENT, 1)},
         STATUS_DEVICE_PROTOCOL_ERROR, SCARD_SPECIFIC, false, {}, 1},
        {"further packet of another kind", false, {Data({1, 2, 3}), Raw({0x05, 0x02, 0x90, 0x00})},
         STATUS_DEVICE_PROTOCOL_ERROR, SCARD_SPECIFIC, false, {}, 1},
    };
    for (const T0FailureRow& r : rows) {
        SetUp();
        ext.ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
        Command(5, 16);
        reader.StatusReadPending = r.viaListener ? TRUE : FALSE;
        Script(r.answers);
        EXPECT_EQ(Transmit(&ext), r.result) << r.name;
        EXPECT_EQ(State(), r.state) << r.name;
        EXPECT_EQ(wire().Count(CMD_POWER_OFF), r.powerOff ? 1 : 0) << r.name;
        EXPECT_EQ(wire().trackingStates, r.tracking) << r.name;
        EXPECT_EQ(wire().statusReadStarts, r.statusReadStarts) << r.name;
        // No failure may pass a partial answer to the library, not even when some data has already
        // been gathered.
        EXPECT_EQ(lib().t0ReplyCalls, 0) << r.name;
        if (r.statusReadStarts == 0) {
            // These exits leave the standing read down and the restart flag
            // as it was, for the next reader function.
            EXPECT_FALSE(reader.StatusReadPending) << r.name;
            EXPECT_EQ(reader.RestartStatusRead, r.viaListener ? TRUE : FALSE) << r.name;
        }
    }
}

// The first 6 bytes fit into the 8-byte buffer, but the next 6 would reach 12. The call has to
// compare the total with the buffer before it copies, and the guard behind the buffer shows that
// nothing was written past it.
TEST_F(TransmitT0Test, AnswerNeverStoredPastTheReplyBuffer) {
    SizeBuffers(kBuffer, 8);
    Command(5, 16);
    Script({Data({1, 2, 3, 4, 5, 6}), Data({1, 2, 3, 4, 5, 6})});
    EXPECT_EQ(Transmit(&ext), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_TRUE(ReplyGuardIntact());
    EXPECT_EQ(lib().t0ReplyCalls, 0);
}

TEST_F(TransmitT0Test, ProtocolSelectionDecidesThePath) {
    // No protocol yet: T=0.
    ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
    Command(5, 0);
    Script({Data({0x90, 0x00})});
    EXPECT_EQ(Transmit(&ext), STATUS_SUCCESS);
    EXPECT_EQ(lib().t0RequestCalls, 1);
    // T=1: the T=1 exchange, whose library refusal comes back unchanged.
    ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    lib().t1Request = [](PSMARTCARD_EXTENSION) -> NTSTATUS { return STATUS_BUFFER_TOO_SMALL; };
    EXPECT_EQ(Transmit(&ext), STATUS_BUFFER_TOO_SMALL);
    // Still 1 from the call above, so the T=1 path did not ask the library for a T=0 command
    // first.
    EXPECT_EQ(lib().t0RequestCalls, 1);
    EXPECT_EQ(lib().t1RequestCalls, 1);
}

}  // namespace
}  // namespace cardtest
