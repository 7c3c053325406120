// The reader functions the library calls, handed a record without the
// driver's reader record: each refuses the call before it touches anything.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/card/card_services.h"

namespace {

// Runs the same check over a table of CardPower, Transmit and SetProtocol: a null extension and a
// zeroed one must both give STATUS_INVALID_PARAMETER, with the card state left alone.
struct ReaderFunction {
    const char* name;
    NTSTATUS (*function)(PSMARTCARD_EXTENSION);
};

class WithoutAReaderRecord : public ::testing::TestWithParam<ReaderFunction> {};

TEST_P(WithoutAReaderRecord, TheCallIsRefusedAsAnInvalidParameter) {
    EXPECT_EQ(GetParam().function(nullptr), STATUS_INVALID_PARAMETER);
    SMARTCARD_EXTENSION ext;
    std::memset(&ext, 0, sizeof(ext));
    ext.ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
    // Transmit chooses its path by the selected protocol, so the call is made with T=0 and again
    // with T=1 to cover both.
    ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    EXPECT_EQ(GetParam().function(&ext), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ext.ReaderCapabilities.CurrentState, (ULONG)SCARD_SPECIFIC);
    ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    EXPECT_EQ(GetParam().function(&ext), STATUS_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(Functions, WithoutAReaderRecord,
                         ::testing::Values(ReaderFunction{"CardPower", CardPower}, ReaderFunction{"Transmit", Transmit},
                                           ReaderFunction{"SetProtocol", SetProtocol}),
                         [](const ::testing::TestParamInfo<ReaderFunction>& info) {
                             // Becomes part of the test name, so it must be unique and hold only
                             // letters, digits or underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
