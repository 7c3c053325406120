// A library record set up as the reader driver sets it up, inside a host run.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/platform/smartcard.h"
#include "host/kernel/host.h"
#include "host/smclib/smclib_private.h"
#include "tests/smclib/test_util.h"

namespace smclib_test {

// Prepares a library record and a transmit buffer for tests that call the library directly,
// without a device. FillReaderRecord clears and fills the record, and SetUp initializes it inside
// a host run. A test then calls Reset to derive the card's values, SetTransmitBuffers to lay out a
// command, and Answer to read what came back. The record, the buffer and the returned byte count
// are shared fixture state.
inline ULONG* TestDataRates() {
    // Static because the record keeps a pointer to the list after this function returns.
    static ULONG rates[3] = {9600, 19200, 38400};
    return rates;
}

inline void FillReaderRecord(SMARTCARD_EXTENSION& e) {
    std::memset(&e, 0, sizeof e);
    e.Version = SMCLIB_VERSION;
    e.SmartcardRequest.BufferSize = MIN_BUFFER_SIZE;
    e.SmartcardReply.BufferSize = MIN_BUFFER_SIZE;
    e.ReaderCapabilities.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    e.ReaderCapabilities.ReaderType = SCARD_READER_TYPE_USB;
    e.ReaderCapabilities.CurrentState = SCARD_PRESENT;
    e.ReaderCapabilities.CLKFrequency.Default = 3571;
    e.ReaderCapabilities.CLKFrequency.Max = 3571;
    e.ReaderCapabilities.DataRate.Default = 9600;
    e.ReaderCapabilities.DataRate.Max = 9600;
    e.ReaderCapabilities.MaxIFSD = 252;
    e.ReaderCapabilities.DataRatesSupported.List = TestDataRates();
    // Must match the number of rates in TestDataRates.
    e.ReaderCapabilities.DataRatesSupported.Entries = 3;
}

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        run_ = std::make_unique<vx::host::HostRun>();
        FillReaderRecord(ext);
        ASSERT_EQ(SmartcardInitialize(&ext), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Runs before the pool check, which expects the library to have given back its blocks.
        SmartcardExit(&ext);
        EXPECT_EQ(vx::host::outstandingPoolBlocks(smclib::kPoolTag), 0u);
        run_.reset();
    }

    // Sets the answer to reset and lets the library derive the card's values.
    NTSTATUS Reset(const std::vector<uint8_t>& atr, UCHAR ptsType = PTS_TYPE_OPTIMAL) {
        // Clears values left by an earlier reset. The PTS type is set afterwards, or it would be
        // wiped too; the ATR must fit its fixed buffer.
        std::memset(&ext.CardCapabilities, 0, sizeof ext.CardCapabilities);
        ext.CardCapabilities.PtsData.Type = ptsType;
        std::memcpy(ext.CardCapabilities.ATR.Buffer, atr.data(), atr.size());
        ext.CardCapabilities.ATR.Length = (UCHAR)atr.size();
        return SmartcardUpdateCardCapabilities(&ext);
    }

    // The caller's buffer of a transmit request: header + command in, header + answer out.
    void SetTransmitBuffers(const std::vector<uint8_t>& apdu, ULONG outLength) {
        ULONG inLength = (ULONG)(8 + apdu.size());
        // One buffer serves both directions, so it takes the larger size: a 5-byte command gives
        // 13 bytes in, and with 266 out the buffer is 266. The 0xEE filler makes bytes nobody
        // wrote stand out.
        io.assign(inLength > outLength ? inLength : outLength, 0xEE);
        // The header holds two little-endian ULONGs, the selected protocol and the header length
        // 8. Call this after the protocol has been selected.
        io[0] = (uint8_t)ext.CardCapabilities.Protocol.Selected;
        io[1] = io[2] = io[3] = 0;
        io[4] = 8;
        io[5] = io[6] = io[7] = 0;
        if (!apdu.empty()) std::memcpy(io.data() + 8, apdu.data(), apdu.size());
        information = 0;
        // Taken after assign, which may move the storage. The answer overwrites the command in
        // place.
        ext.IoRequest.RequestBuffer = io.data();
        ext.IoRequest.RequestBufferLength = inLength;
        ext.IoRequest.ReplyBuffer = io.data();
        ext.IoRequest.ReplyBufferLength = outLength;
        ext.IoRequest.Information = &information;
    }

    std::vector<uint8_t> Answer() const {
        // The count includes the 8-byte header: 18 yields 10 answer bytes, and anything below 8
        // yields an empty answer.
        if (information < 8) return {};
        return std::vector<uint8_t>(io.begin() + 8, io.begin() + information);
    }

    SMARTCARD_EXTENSION ext;
    std::vector<uint8_t> io;
    ULONG_PTR information = 0;

private:
    std::unique_ptr<vx::host::HostRun> run_;
};

}  // namespace smclib_test
