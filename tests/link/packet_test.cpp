// Building and gathering reader packets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/link/pipe_transfer.h"

// These pure routines run without the host kernel: a failed NT_ASSERT fails the test.
void RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR) {
    // ADD_FAILURE records the failure and lets the routine continue, so the expectations after it
    // still run.
    ADD_FAILURE() << "NT_ASSERT(" << static_cast<const char*>(FailedAssertion) << ") at "
                  << static_cast<const char*>(FileName) << ":" << LineNumber;
}

namespace {

// Takes all 8 raw bytes, so unused payload bytes are compared as well.
std::vector<UCHAR> Bytes(const ReaderPacket& p) {
    const UCHAR* b = reinterpret_cast<const UCHAR*>(&p);
    return std::vector<UCHAR>(b, b + sizeof(p));
}

TEST(ReaderPacketTest, ControlPacketIsZeroedApartFromKindAndCode) {
    ReaderPacket p;
    // The fill makes any byte the routine leaves unwritten show up as 0xEE instead of passing for
    // zero.
    std::memset(&p, 0xEE, sizeof(p));
    InitControlPacket(&p, CMD_T1_EXCHANGE);
    EXPECT_EQ(Bytes(p), (std::vector<UCHAR>{0x02, 0x14, 0, 0, 0, 0, 0, 0}));
}

TEST(ReaderPacketTest, DataPacketCarriesAtMostSixBytes) {
    // Two bytes more than a packet holds: with a count of 8, the values 7 and 8 must be left out
    // and the count byte must read 6.
    const UCHAR src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        ULONG count;
        std::vector<UCHAR> expected;
    } cases[] = {
        {0, {0x01, 0, 0, 0, 0, 0, 0, 0}},
        {3, {0x01, 3, 1, 2, 3, 0, 0, 0}},
        {6, {0x01, 6, 1, 2, 3, 4, 5, 6}},
        {8, {0x01, 6, 1, 2, 3, 4, 5, 6}},  // capped: a data packet never claims more than it holds
    };
    for (const Case& c : cases) {
        ReaderPacket p;
        std::memset(&p, 0xEE, sizeof(p));
        InitDataPacket(&p, src, c.count);
        EXPECT_EQ(Bytes(p), c.expected) << "count " << c.count;
    }
}

// Kind, code and the first payload byte must all match. The rows change one of them at a time, and
// a null packet counts as no removal.
TEST(ReaderPacketTest, CardRemovedIsOnlyTheEventWithByteTwoZero) {
    struct Case {
        ReaderPacket p;
        bool removed;
    } cases[] = {
        {{PKT_CONTROL, RSP_CARD_EVENT, {0, 0, 0, 0, 0, 0}}, true},
        {{PKT_CONTROL, RSP_CARD_EVENT, {1, 0, 0, 0, 0, 0}}, false},
        {{PKT_CONTROL, RSP_CARD_EVENT, {7, 0, 0, 0, 0, 0}}, false},  // a removal to the listener, not here
        {{PKT_DATA, RSP_CARD_EVENT, {0, 0, 0, 0, 0, 0}}, false},
        {{PKT_CONTROL, RSP_VERSION, {0, 0, 0, 0, 0, 0}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsCardRemovedPacket(&c.p), c.removed) << int(c.p.Kind) << " " << int(c.p.Data[0]);
    EXPECT_FALSE(IsCardRemovedPacket(nullptr));
}

// The return value is the packet's own count, capped at 6, not the number of bytes copied. With
// capacity 10 and 6 bytes already present, a 6-byte packet copies 4, returns 6 and leaves the
// length at 10.
TEST(ReaderPacketTest, AppendNeverWritesPastCapacity) {
    struct Case {
        ReaderPacket p;
        ULONG capacity;
        ULONG start;
        ULONG announced;
        ULONG end;
    } cases[] = {
        {{PKT_DATA, 4, {1, 2, 3, 4, 9, 9}}, 10, 0, 4, 4},
        {{PKT_DATA, 6, {1, 2, 3, 4, 5, 6}}, 10, 6, 6, 10},  // only what fits
        {{PKT_DATA, 9, {1, 2, 3, 4, 5, 6}}, 20, 0, 6, 6},   // bad count capped at 6
        {{PKT_DATA, 0, {1, 2, 3, 4, 5, 6}}, 10, 2, 0, 2},
        {{PKT_DATA, 3, {1, 2, 3, 4, 5, 6}}, 10, 10, 3, 10},  // already full
        {{PKT_DATA, 3, {1, 2, 3, 4, 5, 6}}, 10, 12, 3, 12},  // length beyond capacity: nothing copied
        {{PKT_CONTROL, 0x83, {1, 2, 3, 4, 5, 6}}, 10, 0, 0, 0},  // a status carries no payload
    };
    for (const Case& c : cases) {
        // The buffer is larger than the biggest capacity, 20, so a write past the end lands on a
        // 0xAA byte and is caught.
        std::vector<UCHAR> buf(24, 0xAA);
        ULONG length = c.start;
        EXPECT_EQ(AppendPacketPayload(&c.p, buf.data(), c.capacity, &length), c.announced);
        EXPECT_EQ(length, c.end);
        // When start equals end this loop does not run, and the next one requires the whole buffer
        // to be untouched.
        for (ULONG i = c.start; i < c.end; ++i) EXPECT_EQ(buf[i], c.p.Data[i - c.start]);
        for (ULONG i = 0; i < buf.size(); ++i) {
            if (i < c.start || i >= c.end) {
                EXPECT_EQ(buf[i], 0xAA) << "byte " << i << " written";
            }
        }
    }
}

TEST(ReaderPacketTest, GatheringPacketsRebuildsThePayload) {
    // A 14-byte reply in packets of 6, 6 and 2 bytes, gathered in order.
    std::vector<UCHAR> reply(14);
    // Each byte has its own value, 0x30 to 0x3D, so a swapped or misplaced packet would show.
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = UCHAR(0x30 + i);
    UCHAR buf[32] = {};
    ULONG length = 0;
    for (size_t off = 0; off < reply.size(); off += 6) {
        ReaderPacket p;
        // Passes all that remains, 14, 8 and then 2 bytes, and relies on InitDataPacket to cap the
        // first two at 6.
        InitDataPacket(&p, reply.data() + off, ULONG(reply.size() - off));
        AppendPacketPayload(&p, buf, sizeof(buf), &length);
    }
    // Stops the test on a wrong length, since comparing the contents would then mean little.
    ASSERT_EQ(length, reply.size());
    EXPECT_EQ(0, std::memcmp(buf, reply.data(), reply.size()));
}

}  // namespace
