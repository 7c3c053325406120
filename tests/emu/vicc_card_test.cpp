// The vicc card in the reader firmware, against a peer in the test that
// speaks vicc's side of the protocol (and, for the faults, breaks it). The
// reader runs on a fake port; only the peer's own waits are real time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "emu/cards/vicc_card.h"
#include "emu/reader/protocol.h"
#include "emu/reader/reader.h"
#include "tests/emu/fake_port.h"
#include "tests/emu/t1_block.h"
#include "tests/emu/vicc_connection.h"

namespace vx::emu {
namespace {

using test::FakePort;
using test::Packet;
using Packets = std::vector<usb::Bytes>;

const Bytes kViccAtr = {0x3B, 0x95, 0x13, 0x81, 0x01, 0x80, 0x73, 0xFF, 0x01, 0x00, 0x0B};  // T=1, BWI 4
const Bytes kT0Atr = {0x3B, 0x60, 0x00, 0x00};

using test::T1Block;

// vicc's side: connects to the slot and answers as its script says.
class Peer {
public:
    using Script = std::function<void(Peer&)>;
    Peer(uint16_t port, Script script) : conn_(port) {
        thread_ = std::thread([this, script] {
            if (conn_.connected()) script(*this);
        });
    }
    ~Peer() {
        close();
        finish();
    }
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    bool connected() const { return conn_.connected(); }

    // One message; false when the slot closed the connection.
    bool read(Bytes* m) {
        if (!conn_.read(m)) return false;
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(*m);
        return true;
    }
    void send(const Bytes& payload) { conn_.send(payload); }
    void raw(const Bytes& bytes) { conn_.raw(bytes); }
    void close() { conn_.shutdown(); }
    // Answers like vicc: get ATR with atr, APDUs with answer(apdu), the
    // other control codes with nothing; until the slot closes or answer
    // returns an empty answer (then the script goes on).
    bool serve(const Bytes& atr, const std::function<Bytes(const Bytes&)>& answer) {
        Bytes m;
        while (read(&m)) {
            if (m.size() == 1) {
                if (m[0] == 0x04) send(atr);
                continue;
            }
            Bytes r = answer(m);
            if (r.empty()) return true;
            send(r);
        }
        return false;
    }
    std::vector<Bytes> seen() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }

private:
    test::ViccConnection conn_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<Bytes> seen_;
};

Bytes Echo9000(const Bytes& apdu) {
    Bytes r(apdu.begin(), apdu.end());
    r.push_back(0x90);
    r.push_back(0x00);
    return r;
}

class ViccSlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        reader.setTrace([this](const TraceRecord& r) { trace += FormatTrace(r) + "\n"; });
        reader.connect(&port);
        ViccOptions o;
        o.answerLimitUs = 300000;
        auto c = std::make_unique<ViccCard>(o);
        card = c.get();
        reader.insertCard(std::move(c));
        port.advance(0);
        ASSERT_TRUE(card->listening()) << trace;
    }
    void TearDown() override {
        reader.disconnect();
        if (HasFailure()) std::cerr << trace;
    }
    Packets take() {
        Packets out;
        for (auto& d : port.take()) out.push_back(std::move(d.packet));
        return out;
    }
    // Runs the slot's polls until the card is present (or absent).
    bool waitPresent(bool present) {
        for (int i = 0; i < 500; ++i) {
            if (card->present() == present) {
                port.advance(0);
                return true;
            }
            port.advance(10000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    Packets command(const Bytes& payload, std::initializer_list<uint8_t> cmd) {
        size_t pos = 0;
        while (pos < payload.size()) {
            const size_t n = std::min<size_t>(6, payload.size() - pos);
            usb::Bytes p(8, 0);
            p[0] = kPktData;
            p[1] = static_cast<uint8_t>(n);
            std::copy(payload.begin() + static_cast<long>(pos), payload.begin() + static_cast<long>(pos + n), p.begin() + 2);
            reader.outTransfer(Reader::kOutEndpoint, p);
            pos += n;
        }
        reader.outTransfer(Reader::kOutEndpoint, Packet(cmd));
        port.advance(0);
        return take();
    }
    Bytes coldReset() { return Gather(command({}, {kPktControl, kCmdColdReset})); }
    Packets t1(const Bytes& block, uint8_t wtx = 0) {
        return command(block, {kPktControl, kCmdT1Exchange, static_cast<uint8_t>(block.size()), 1, wtx, reader.dl(), 13, reader.bwi()});
    }
    Packets t0(const Bytes& tpdu, uint8_t le) {
        return command(tpdu, {kPktControl, kCmdT0Exchange, static_cast<uint8_t>(tpdu.size()), reader.dl(), le, 0});
    }
    static Bytes Gather(const Packets& packets) {
        Bytes out;
        for (const auto& p : packets)
            if (p[0] == kPktData) out.insert(out.end(), p.begin() + 2, p.begin() + 2 + p[1]);
        return out;
    }
    static const usb::Bytes& CardIn() {
        static const usb::Bytes p = Packet({kPktControl, kRspCardEvent, 1});
        return p;
    }
    static const usb::Bytes& CardOut() {
        static const usb::Bytes p = Packet({kPktControl, kRspCardEvent, 0});
        return p;
    }

    FakePort port;
    Reader reader{ReaderOptions::ZeroLatency()};
    ViccCard* card = nullptr;
    std::string trace;
};

TEST_F(ViccSlotTest, CardArrivesWithViccAndAnswersThroughT1) {
    EXPECT_FALSE(card->present());
    EXPECT_EQ(command({}, {kPktControl, kCmdColdReset}), Packets{CardOut()}) << "no vicc, no card";
    Peer vicc(card->port(), [](Peer& p) {
        p.serve(kViccAtr, [](const Bytes& apdu) {
            if (apdu[1] == 0x84) return Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00};
            return Bytes{0x90, 0x00};
        });
    });
    ASSERT_TRUE(vicc.connected());
    ASSERT_TRUE(waitPresent(true));
    EXPECT_EQ(take(), Packets{CardIn()});

    EXPECT_EQ(coldReset(), kViccAtr);
    EXPECT_EQ(Gather(t1(T1Block(0x00, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}))), T1Block(0x00, {0x90, 0x00}));
    EXPECT_EQ(Gather(t1(T1Block(0x40, {0x00, 0x84, 0x00, 0x00, 0x08}))),
              T1Block(0x40, {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}));
    command({}, {kPktControl, kCmdPowerOff});
    command({}, {kPktControl, kCmdWarmReset});  // not powered: a cold one

    vicc.close();
    vicc.finish();
    ASSERT_TRUE(waitPresent(false));
    EXPECT_EQ(take(), Packets{CardOut()});
    // Power on, get ATR, two commands, power off, power on, get ATR.
    const std::vector<Bytes> expected = {{0x01}, {0x04}, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, {0x00, 0x84, 0x00, 0x00, 0x08},
                                         {0x00}, {0x01}, {0x04}};
    EXPECT_EQ(vicc.seen(), expected);
    EXPECT_EQ(command({}, {kPktControl, kCmdColdReset}), Packets{CardOut()}) << "gone: no card to reset";
}

TEST_F(ViccSlotTest, ChainingBothWaysAroundOneViccCommand) {
    Peer vicc(card->port(), [](Peer& p) { p.serve(kViccAtr, Echo9000); });
    ASSERT_TRUE(waitPresent(true));
    take();
    ASSERT_EQ(coldReset(), kViccAtr);
    // 40 bytes of command: the host sends 32 (IFSC) and 8; vicc gets one
    // APDU and its 42-byte answer comes back in blocks of IFSD 32 and 10.
    Bytes apdu = {0x80, 0x10, 0x00, 0x00, 35};
    for (uint8_t i = 0; i < 35; ++i) apdu.push_back(i);
    EXPECT_EQ(Gather(t1(T1Block(0x20, Bytes(apdu.begin(), apdu.begin() + 32)))), T1Block(0x90, {}));
    Bytes answer = apdu;
    answer.push_back(0x90);
    answer.push_back(0x00);
    EXPECT_EQ(Gather(t1(T1Block(0x40, Bytes(apdu.begin() + 32, apdu.end())))), T1Block(0x20, Bytes(answer.begin(), answer.begin() + 32)));
    EXPECT_EQ(Gather(t1(T1Block(0x90, {}))), T1Block(0x40, Bytes(answer.begin() + 32, answer.end())));
    EXPECT_EQ(vicc.seen().back(), apdu);
}

TEST_F(ViccSlotTest, AViccThatThinksLongerThanHalfTheBlockWaitingTimeGetsWtx) {
    // BWI 0: a block waiting time of about 90 ms at 4 MHz.
    const Bytes atr = {0x3B, 0x80, 0x81, 0x31, 0x20, 0x05, 0x15};
    Peer vicc(card->port(), [&](Peer& p) {
        p.serve(atr, [](const Bytes&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
            return Bytes{0x90, 0x00};
        });
    });
    ASSERT_TRUE(waitPresent(true));
    take();
    ASSERT_EQ(coldReset(), atr);
    ASSERT_EQ(reader.bwi(), 0);
    EXPECT_EQ(Gather(t1(T1Block(0x00, {0x00, 0x84, 0x00, 0x00, 0x08}))), T1Block(0xC3, {0x02}));
    EXPECT_EQ(Gather(t1(T1Block(0xE3, {0x02}), 2)), T1Block(0x00, {0x90, 0x00}));
}

TEST_F(ViccSlotTest, T0CardKeepsTheAnswerForGetResponse) {
    Peer vicc(card->port(), [](Peer& p) {
        p.serve(kT0Atr, [](const Bytes& apdu) {
            if (apdu[1] == 0xA4) return Bytes{0x6F, 0x03, 0x83, 0x01, 0x3F, 0x90, 0x00};  // an FCI
            return Bytes{0x11, 0x22, 0x33, 0x90, 0x00};
        });
    });
    ASSERT_TRUE(waitPresent(true));
    take();
    ASSERT_EQ(coldReset(), kT0Atr);
    // Case 3 SELECT: vicc gets header and data (no Le); its answer waits.
    EXPECT_EQ(Gather(t0({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, 0)), (Bytes{0x61, 0x05}));
    EXPECT_EQ(Gather(t0({0x00, 0xC0, 0x00, 0x00, 0x05}, 5)), (Bytes{0x6F, 0x03, 0x83, 0x01, 0x3F, 0x90, 0x00}));
    // Case 2: a shorter answer than Le asked for is told with 6Cxx.
    EXPECT_EQ(Gather(t0({0x00, 0x84, 0x00, 0x00, 0x08}, 8)), (Bytes{0x6C, 0x03}));
    EXPECT_EQ(Gather(t0({0x00, 0x84, 0x00, 0x00, 0x03}, 3)), (Bytes{0x11, 0x22, 0x33, 0x90, 0x00}));
    const std::vector<Bytes> seen = vicc.seen();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[2], (Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}));
    EXPECT_EQ(seen.size(), 5u) << "GET RESPONSE stays on the card side";
}

// Peers that break the protocol: the card leaves the slot (the reader tells
// the host), and the next vicc brings it back.
TEST_F(ViccSlotTest, APeerThatBreaksTheProtocolTakesTheCardOut) {
    struct Case {
        const char* what;
        bool atApdu;      // the fault is in the answer to an APDU (else to get ATR)
        Bytes reply;      // raw bytes sent instead of the answer
        bool closeAfter;  // the peer then closes
    };
    const Case cases[] = {
        {"ATR of one byte", false, {0x00, 0x01, 0x3B}, false},
        {"ATR longer than 33 bytes", false, {0x00, 0x28}, false},
        {"answer of one byte", true, {0x00, 0x01, 0x90}, false},
        {"empty answer", true, {0x00, 0x00}, false},
        {"answer longer than a short command can get", true, {0x01, 0x2C}, false},
        {"connection closed in the middle of an answer", true, {0x00, 0x0A, 0x01, 0x02, 0x03}, true},
        {"connection closed before the answer", true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer bad(card->port(), [&](Peer& p) {
            Bytes m;
            while (p.read(&m)) {
                const bool apdu = m.size() > 1;
                if (!apdu && m[0] != 0x04) continue;
                if (!apdu && c.atApdu) {
                    p.send(kViccAtr);
                    continue;
                }
                p.raw(c.reply);
                if (c.closeAfter) p.close();
            }
        });
        ASSERT_TRUE(waitPresent(true));
        EXPECT_EQ(take(), Packets{CardIn()});
        // The card leaves at the slot's next look, after the exchange.
        auto andNextPoll = [this](Packets p) {
            port.advance(10000);
            for (auto& q : take()) p.push_back(q);
            return p;
        };
        if (c.atApdu) {
            ASSERT_EQ(coldReset(), kViccAtr);
            // No block within the waiting time, then the card leaves.
            EXPECT_EQ(andNextPoll(t1(T1Block(0x00, {0x00, 0x84, 0x00, 0x00, 0x08}))),
                      (Packets{Packet({kPktControl, kRspT1Timeout, 0}), CardOut()}));
        } else {
            // No usable ATR: the reader reports the mute card, then its removal.
            EXPECT_EQ(andNextPoll(command({}, {kPktControl, kCmdColdReset})),
                      (Packets{Packet({kPktData, 1, kFailMute}), CardOut()}));
        }
        EXPECT_FALSE(card->present());
        bad.finish();
    }
    // The reader keeps working: a good vicc brings the card back.
    Peer good(card->port(), [](Peer& p) { p.serve(kViccAtr, Echo9000); });
    ASSERT_TRUE(waitPresent(true));
    EXPECT_EQ(take(), Packets{CardIn()});
    EXPECT_EQ(coldReset(), kViccAtr);
    EXPECT_EQ(card->connections(), 8u);
}

TEST_F(ViccSlotTest, APeerThatSaysNothingMakesTheCardMuteNotGone) {
    // The first APDU is answered only after the card's limit (300 ms): the
    // card gives no block (the reader runs into the waiting time), stays in
    // the slot, and skips the late answer when the next reset asks for the ATR.
    Peer slow(card->port(), [](Peer& p) {
        Bytes m;
        bool first = true;
        while (p.read(&m)) {
            if (m.size() == 1) {
                if (m[0] == 0x04) p.send(kViccAtr);
                continue;
            }
            if (first) std::this_thread::sleep_for(std::chrono::milliseconds(450));
            first = false;
            p.send({0x6A, 0x82});
        }
    });
    ASSERT_TRUE(waitPresent(true));
    take();
    ASSERT_EQ(coldReset(), kViccAtr);
    // BWT 1.4 s > 2 x 300 ms: no WTX, the card goes mute within the limit.
    EXPECT_EQ(t1(T1Block(0x00, {0x00, 0xB0, 0x00, 0x00, 0x01})), Packets{Packet({kPktControl, kRspT1Timeout, 0})});
    EXPECT_TRUE(card->present());
    EXPECT_TRUE(t1(T1Block(0x00, {0x00, 0xB0, 0x00, 0x00, 0x01})).size() == 1) << "mute until reset";
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the late answer is in
    EXPECT_EQ(coldReset(), kViccAtr);
    EXPECT_EQ(Gather(t1(T1Block(0x00, {0x00, 0xB0, 0x00, 0x00, 0x01}))), T1Block(0x00, {0x6A, 0x82}));
    EXPECT_TRUE(card->present());
}

TEST_F(ViccSlotTest, NoAnswerToGetAtrIsAMuteCard) {
    Peer mute(card->port(), [](Peer& p) {
        Bytes m;
        while (p.read(&m)) {
        }
    });
    ASSERT_TRUE(waitPresent(true));
    take();
    EXPECT_EQ(command({}, {kPktControl, kCmdColdReset}), Packets{Packet({kPktData, 1, kFailMute})});
    EXPECT_TRUE(card->present()) << "a mute card is still in the slot";
}

TEST_F(ViccSlotTest, OneViccAtATimeAndNothingUnasked) {
    Peer first(card->port(), [](Peer& p) {
        Bytes m;
        while (p.read(&m)) {
        }
    });
    ASSERT_TRUE(waitPresent(true));
    take();
    Peer second(card->port(), [](Peer& p) {
        Bytes m;
        EXPECT_FALSE(p.read(&m)) << "the slot closes a second connection";
    });
    for (int i = 0; i < 5; ++i) port.advance(10000);
    second.finish();
    EXPECT_TRUE(card->present());
    EXPECT_EQ(card->connections(), 1u);
    EXPECT_TRUE(take().empty());

    // A message nobody asked for: the peer is dropped.
    first.send({0x90, 0x00});
    ASSERT_TRUE(waitPresent(false));
    EXPECT_EQ(take(), Packets{CardOut()});
    first.finish();
}

TEST(ViccProfile, PortsAndForms) {
    EXPECT_EQ(ViccProfilePort("vicc:35963"), 35963);
    EXPECT_EQ(ViccProfilePort("vicc:1"), 1);
    for (const char* bad : {"vicc:", "vicc:0", "vicc:65536", "vicc:12x", "vicc:-1", "vicc: 1", "vicc:123456", "t1"})
        EXPECT_EQ(ViccProfilePort(bad), 0) << bad;
    EXPECT_TRUE(MakeCard("vicc:35963"));
    EXPECT_FALSE(MakeCard("vicc:0"));
    EXPECT_EQ(MakeCard("vicc:35963")->profile(), "vicc:35963");
    EXPECT_FALSE(MakeCard("vicc:35963")->present()) << "no vicc yet";
}

}  // namespace
}  // namespace vx::emu
