// The vicc card behind the whole stack, on the real clock: the driver and the
// library see the card arrive with its peer, talk T=1 to it, and see it leave
// when the peer breaks off in the middle of an answer; nothing is left behind.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "driver/device/driver_entry.h"
#include "driver/platform/smartcard.h"
#include "emu/cards/vicc_card.h"
#include "emu/reader/reader.h"
#include "host/kernel/host.h"
#include "tests/emu/vicc_connection.h"
#include "tools/stack/stack.h"

namespace vx::emu {
namespace {

std::vector<uint8_t> Ulong(ULONG v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

const Bytes kViccAtr = {0x3B, 0x95, 0x13, 0x81, 0x01, 0x80, 0x73, 0xFF, 0x01, 0x00, 0x0B};

// A vicc stand-in: answers get ATR, and each APDU with what answer() gives
// as raw bytes (length included); an empty answer closes the connection.
class Peer {
public:
    Peer(uint16_t port, std::function<Bytes(const Bytes&)> answer, Bytes atr = kViccAtr) : conn_(port) {
        EXPECT_TRUE(conn_.connected());
        thread_ = std::thread([this, answer, atr] {
            Bytes m;
            while (conn_.read(&m)) {
                if (m.size() == 1) {
                    if (m[0] == 0x04) conn_.send(atr);
                    continue;
                }
                const Bytes r = answer(m);
                if (!r.empty()) conn_.raw(r);
                if (r.empty() || r.size() < 2 + (size_t{r[0]} << 8 | r[1])) {
                    conn_.shutdown();
                    return;
                }
            }
        });
    }
    ~Peer() {
        conn_.shutdown();
        thread_.join();
    }
    static Bytes Frame(const Bytes& p) { return test::ViccConnection::Frame(p); }

private:
    test::ViccConnection conn_;
    std::thread thread_;
};

class ViccStackTest : public ::testing::Test {
protected:
    static stack::StackOptions RealClock() {
        stack::StackOptions o;
        o.clock = host::ClockMode::Real;
        return o;
    }
    void SetUp() override {
        reader.setTrace([this](const TraceRecord& r) {
            std::lock_guard<std::mutex> g(traceMu);
            trace += FormatTrace(r) + "\n";
        });
        auto c = std::make_unique<ViccCard>(ViccOptions{});
        card = c.get();
        reader.insertCard(std::move(c));
        ASSERT_EQ(stack.load(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(stack.plug(&reader, &pdo), STATUS_SUCCESS);
        ASSERT_EQ(stack.open(pdo, &handle), STATUS_SUCCESS);
        port = card->port();
        ASSERT_NE(port, 0);
        // The first request runs the driver's first-use reads (card status,
        // version) before any peer connects: a card event that arrives
        // between those two reads is taken for the version's reply.
        ASSERT_EQ(handle.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS);
    }
    void TearDown() override {
        stack.unplug(pdo, &handle);
        stack.unload();
        EXPECT_EQ(stack.leakReport(), "");
        if (HasFailure()) std::cerr << trace;
    }
    bool WaitPresent() {
        host::Request r = handle.deviceControl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        if (r.wait(5000)) return r.status() == STATUS_SUCCESS;
        r.cancel();
        r.wait();
        return false;
    }
    NTSTATUS Connect(const Bytes& atr = kViccAtr) {
        host::IoResult p = handle.deviceControlSync(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
        if (p.status != STATUS_SUCCESS) return p.status;
        EXPECT_EQ(Bytes(p.output.begin(), p.output.begin() + static_cast<long>(p.information)), atr);
        return handle.deviceControlSync(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status;
    }
    Bytes Transmit(const Bytes& apdu, NTSTATUS* status) {
        std::vector<uint8_t> in = Ulong(SCARD_PROTOCOL_T1);
        const std::vector<uint8_t> len = Ulong(8);
        in.insert(in.end(), len.begin(), len.end());
        in.insert(in.end(), apdu.begin(), apdu.end());
        const host::IoResult r = handle.deviceControlSync(IOCTL_SMARTCARD_TRANSMIT, in, 8 + 300);
        *status = r.status;
        if (r.status != STATUS_SUCCESS || r.information < 8) return {};
        return Bytes(r.output.begin() + 8, r.output.begin() + static_cast<long>(r.information));
    }

    stack::Stack stack{RealClock()};
    Reader reader;
    ViccCard* card = nullptr;
    uint16_t port = 0;
    PDEVICE_OBJECT pdo = nullptr;
    host::Handle handle;
    std::mutex traceMu;
    std::string trace;
};

TEST_F(ViccStackTest, TheCardComesAndGoesWithItsPeerAndTheReaderKeepsWorking) {
    {
        // The peer gives up in the middle of its second answer.
        int n = 0;
        Peer vicc(port, [&n](const Bytes&) {
            return ++n == 1 ? Peer::Frame({0x01, 0x02, 0x03, 0x04, 0x90, 0x00}) : Bytes{0x00, 0x08, 0x01, 0x02};
        });
        ASSERT_TRUE(WaitPresent());
        ASSERT_EQ(Connect(), STATUS_SUCCESS);
        NTSTATUS st;
        EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x04}, &st), (Bytes{0x01, 0x02, 0x03, 0x04, 0x90, 0x00}));
        EXPECT_EQ(st, STATUS_SUCCESS);
        EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x04}, &st), Bytes{});
        EXPECT_EQ(st, STATUS_NO_MEDIA);
        EXPECT_EQ(stack.currentState(pdo), static_cast<ULONG>(SCARD_ABSENT));
    }
    // The next vicc brings the card back.
    Peer again(port, [](const Bytes&) { return Peer::Frame({0x6A, 0x82}); });
    ASSERT_TRUE(WaitPresent());
    ASSERT_EQ(Connect(), STATUS_SUCCESS);
    NTSTATUS st;
    EXPECT_EQ(Transmit({0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x01}, &st), (Bytes{0x6A, 0x82}));
    EXPECT_EQ(st, STATUS_SUCCESS);
}

TEST_F(ViccStackTest, AViccSlowerThanTheBlockWaitingTimeIsWaitedForWithWtx) {
    // BWI 0 (about 90 ms at 4 MHz); vicc takes 250 ms: the card asks for
    // waiting time extensions, the library grants them, the answer comes.
    const Bytes atr = {0x3B, 0x80, 0x81, 0x31, 0x20, 0x05, 0x15};
    Peer vicc(
        port,
        [](const Bytes&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            return Peer::Frame({0x42, 0x90, 0x00});
        },
        atr);
    ASSERT_TRUE(WaitPresent());
    ASSERT_EQ(Connect(atr), STATUS_SUCCESS);
    NTSTATUS st;
    EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x01}, &st), (Bytes{0x42, 0x90, 0x00}));
    EXPECT_EQ(st, STATUS_SUCCESS);
    std::lock_guard<std::mutex> g(traceMu);
    EXPECT_NE(trace.find("<rdr  01 05 00 C3 01 02"), std::string::npos) << "no S(WTX request) from the card";
}

}  // namespace
}  // namespace vx::emu
