// The vendor codes end to end: the whole driver, the smart card library and
// the USB bus, the reader's firmware model with a memory card in its slot.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/device/driver_entry.h"
#include "driver/vendor/vendor_codes.h"
#include "emu/cards/memory_card.h"
#include "emu/reader/reader.h"
#include "tools/stack/stack.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Le(ULONG v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

// Joins byte runs in the order given. A single ULONG argument still needs its own braces, as in
// Cat({Le(v)}), because the parameter is a list of runs.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class VendorIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture keeps only a raw pointer, taken before the move, because reader_ owns the
        // card from insertCard on. card_ may be used only while the card stays in reader_.
        auto card = std::make_unique<vx::emu::MemoryCard>();
        card_ = card.get();
        reader_.insertCard(std::move(card));
        // The order matters: plug needs the loaded driver and yields pdo_, and open needs pdo_ and
        // yields handle_. Each ASSERT ends the setup at the first failure.
        ASSERT_EQ(stack_.load(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(stack_.plug(&reader_, &pdo_), STATUS_SUCCESS);
        ASSERT_EQ(stack_.open(pdo_, &handle_), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Teardown runs in reverse, and the leak report is read only after unload, so that it
        // counts what the driver still holds once it is gone.
        EXPECT_EQ(stack_.unplug(pdo_, &handle_), STATUS_SUCCESS);
        stack_.unload();
        EXPECT_EQ(stack_.leakReport(), "");
    }

    vx::host::IoResult Call(ULONG code, const Bytes& in, ULONG out) { return handle_.deviceControlSync(code, in, out); }

    // Twelve bytes: the zone padded to four, then length and address as little-endian ULONGs.
    // ReadRequest(0, 4, 0x1000) gives 00 00 00 00, 04 00 00 00, 00 10 00 00.
    Bytes ReadRequest(uint8_t zone, ULONG length, ULONG address) {
        return Cat({{zone, 0, 0, 0}, Le(length), Le(address)});
    }

    vx::stack::Stack stack_;
    vx::emu::Reader reader_;
    vx::emu::MemoryCard* card_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    vx::host::Handle handle_;
};

TEST_F(VendorIntegrationTest, SelectVerifyWriteAndReadBackAMemoryCard) {
    auto r = Call(IOCTL_MEM_SELECT, {0x00}, 1);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 1u);
    EXPECT_EQ(r.output[0], vx::emu::kMemOk);

    r = Call(IOCTL_MEM_GET_ATR, {}, 40);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.information, 40u);
    // The four ATR bytes start at offset 1, not 0. Byte 36 is 4, as many as the bytes compared
    // here.
    EXPECT_EQ(Bytes(r.output.begin() + 1, r.output.begin() + 5), vx::emu::MemoryCard::SyncAtr());
    EXPECT_EQ(r.output[36], 4);

    // Writing needs the PIN.
    Bytes write(268, 0);
    // Layout of the 268-byte write request: data from offset 1, its length (13 here) at 260 and
    // the card address (0x10) at 264. The bytes between the data and the length stay zero.
    const Bytes data = {0xC0, 0xFF, 0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::copy(data.begin(), data.end(), write.begin() + 1);
    const Bytes length = Le((ULONG)data.size()), address = Le(0x10);
    std::copy(length.begin(), length.end(), write.begin() + 260);
    std::copy(address.begin(), address.end(), write.begin() + 264);
    r = Call(IOCTL_MEM_WRITE, write, 1);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // The card's refusal travels in the reply byte while the call itself succeeds, so a caller has
    // to check both.
    EXPECT_EQ(r.output[0], vx::emu::kMemPinRequired);

    // The PIN follows four zero bytes as a little-endian ULONG. The write after it sends the same
    // buffer again, so the PIN is all that differs between refusal and success.
    r = Call(IOCTL_MEM_OP_1C, Cat({{0, 0, 0, 0}, Le(vx::emu::MemoryCard::kDefaultPin)}), 1);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output[0], vx::emu::kMemOk);

    r = Call(IOCTL_MEM_WRITE, write, 1);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output[0], vx::emu::kMemOk);

    r = Call(IOCTL_MEM_READ, ReadRequest(0, (ULONG)data.size(), 0x10), (ULONG)data.size());
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, data.size());
    EXPECT_EQ(r.output, data);

    // Data and then one protection flag per byte.
    r = Call(IOCTL_MEM_READ_EX, ReadRequest(0, (ULONG)data.size(), 0x10), 2 * (ULONG)data.size());
    // For 13 bytes read the reply holds 26. Only the first half is compared; the values of the
    // flags are left open.
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 2 * data.size());
    EXPECT_EQ(Bytes(r.output.begin(), r.output.begin() + data.size()), data);

    r = Call(IOCTL_MEM_OP_20, {}, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // Asks the card model directly, since this code returns no data that could show that the PIN
    // no longer counts as verified.
    EXPECT_FALSE(card_->verified());
    r = Call(IOCTL_MEM_GET_LAST_STATUS, {}, 1);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output[0], MEM_STATUS_OK);
}

TEST_F(VendorIntegrationTest, AReadTheCardRefusesEndsWithStatusThree) {
    ASSERT_EQ(Call(IOCTL_MEM_SELECT, {0x00}, 1).status, STATUS_SUCCESS);
    // Address past the card's 256 bytes: the reader answers with a result
    // status instead of data.
    auto r = Call(IOCTL_MEM_READ, ReadRequest(0, 4, 0x1000), 4);
    // Unlike the refused write above, this failure shows in the call's status. The next call then
    // fetches the memory status that the driver kept from the failed read.
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);
    r = Call(IOCTL_MEM_GET_LAST_STATUS, {}, 1);
    EXPECT_EQ(r.output[0], MEM_STATUS_NO_REPLY);
}

TEST_F(VendorIntegrationTest, ReaderParameterAndMaintenanceModeShowInTheReaderInformation) {
    // Parameter 1 (card clock, kHz) := 5000.
    auto r = Call(IOCTL_RDR_REQUEST_50, Cat({Le((1u << 16) | 5000u)}), 1);
    // The parameter number sits in the high word and the value in the low word: (1 << 16) | 5000
    // is 0x00011388, sent as 88 13 01 00.
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output[0], RDR_REPLY_DONE);

    r = Call(IOCTL_RDR_GET_INFO, {}, 16);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.information, 16u);
    EXPECT_EQ(Bytes(r.output.begin(), r.output.begin() + 3), (Bytes{5, 1, 2}));  // firmware 2.1 build 5
    EXPECT_EQ(Bytes(r.output.begin() + 4, r.output.begin() + 8), Le(5000));
    EXPECT_EQ(r.output[12], READER_INFO_STATE_ANSWERED);

    // A parameter out of range makes the reader stall the request.
    r = Call(IOCTL_RDR_REQUEST_50, Cat({Le((1u << 16) | 1u)}), 1);
    // NTSTATUS errors are negative. The test accepts whichever error the stall turns into, but the
    // reply byte must arrive along with it.
    EXPECT_LT(r.status, 0);
    EXPECT_EQ(r.output[0], RDR_REPLY_FAILED);

    r = Call(IOCTL_RDR_REQUEST_10, {}, 1);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output[0], RDR_REPLY_FAILED);  // not in maintenance mode: not sent

    r = Call(IOCTL_RDR_ENTER_MAINTENANCE, {}, 1);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output[0], RDR_REPLY_DONE);
    // Checks the reader model itself, so that a mode change noted only in the driver would not
    // pass.
    EXPECT_TRUE(reader_.maintenanceMode());

    r = Call(IOCTL_RDR_REQUEST_10, {}, 1);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output[0], RDR_REPLY_DONE);

    r = Call(IOCTL_RDR_GET_INFO, {}, 16);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // From offset 4 on: first value 0, second value 0xFFFF, state 4. The 5000 set earlier no
    // longer shows, because the record carries no reader answer in this mode.
    EXPECT_EQ(Bytes(r.output.begin() + 4, r.output.end()), (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 4, 0, 0, 0}));
}

}  // namespace
