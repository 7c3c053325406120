// SmartcardDeviceControl against a fake reader driver: each control code's
// buffer checks, what the reader functions see, and what the caller gets back.
#include "tests/smclib/fake_reader.h"
#include "tests/smclib/t1_card.h"

using namespace smclib_test;
using vx::host::IoResult;

namespace {

// Sends control codes through a fake reader driver and checks the returned status, length and
// output, along with the calls that reached the driver. A test first puts the extension into the
// card state it needs, installs a callback for the reader function concerned, and then calls
// Control. The callback works on the same extension: it reads IoRequest and the minor code, writes
// the reply buffer and sets Information. Requests that the library refuses or answers by itself
// must leave the call list empty.
class DeviceControl : public FakeReaderTest {
protected:
    // Puts the record straight into the state that follows a finished protocol negotiation,
    // without sending a set-protocol request.
    void Specific(ULONG protocol) {
        ext->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
        ext->CardCapabilities.Protocol.Selected = protocol;
    }
    // Parses an ATR as if the card had just been reset: old capabilities are cleared, the optimal
    // PTS type is set, and the bytes are copied in. This wipes Protocol.Selected and the parser
    // sets the card state, so Specific has to come after it. The ATR must fit the buffer in the
    // record, as no length is checked here.
    NTSTATUS Reset(const std::vector<uint8_t>& atr) {
        std::memset(&ext->CardCapabilities, 0, sizeof ext->CardCapabilities);
        ext->CardCapabilities.PtsData.Type = PTS_TYPE_OPTIMAL;
        std::memcpy(ext->CardCapabilities.ATR.Buffer, atr.data(), atr.size());
        ext->CardCapabilities.ATR.Length = (UCHAR)atr.size();
        return SmartcardUpdateCardCapabilities(ext);
    }
    // Builds a transmit request: the protocol, then the length 8, then the APDU. The length covers
    // the header alone, so it stays 8 whatever the size of the command.
    std::vector<uint8_t> Header(ULONG protocol, const std::vector<uint8_t>& apdu) {
        std::vector<uint8_t> in = FakeReader::Ulong(protocol);
        std::vector<uint8_t> len = FakeReader::Ulong(8);
        in.insert(in.end(), len.begin(), len.end());
        in.insert(in.end(), apdu.begin(), apdu.end());
        return in;
    }
};

// One request that must be refused, with its input bytes, the size of the output buffer and the
// status expected.
struct CheckCase {
    const char* name;
    ULONG code;
    std::vector<uint8_t> input;
    ULONG outLength;
    NTSTATUS status;
};

class BufferChecks : public DeviceControl, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(BufferChecks, RefusedBeforeAnyReaderFunction) {
    const CheckCase& c = GetParam();
    // With the card ready for T=0, a transmit row cannot fail merely because the card is in the
    // wrong state; what is wrong lies in the row's own data.
    Specific(SCARD_PROTOCOL_T0);
    IoResult r = reader->Control(c.code, c.input, c.outLength);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, 0u);
    EXPECT_TRUE(reader->Calls().empty());
}

const std::vector<uint8_t> kT0Header = {1, 0, 0, 0, 8, 0, 0, 0};

// No input at all is an invalid parameter, while input shorter than the code needs is a buffer
// that is too small. A transmit needs room for at least 8 header and 2 status bytes, so an output
// of 9 is refused. Setting an attribute is not supported even when the input is complete.
INSTANTIATE_TEST_SUITE_P(
    Codes, BufferChecks,
    ::testing::Values(
        CheckCase{"PowerNoInput", IOCTL_SMARTCARD_POWER, {}, 64, STATUS_INVALID_PARAMETER},
        CheckCase{"PowerShortInput", IOCTL_SMARTCARD_POWER, {1, 0}, 64, STATUS_BUFFER_TOO_SMALL},
        CheckCase{"ProtocolNoInput", IOCTL_SMARTCARD_SET_PROTOCOL, {}, 4, STATUS_INVALID_PARAMETER},
        CheckCase{"ProtocolShortInput", IOCTL_SMARTCARD_SET_PROTOCOL, {3}, 4, STATUS_BUFFER_TOO_SMALL},
        CheckCase{"ProtocolShortOutput", IOCTL_SMARTCARD_SET_PROTOCOL, {3, 0, 0, 0}, 3, STATUS_BUFFER_TOO_SMALL},
        CheckCase{"TransmitNoInput", IOCTL_SMARTCARD_TRANSMIT, {}, 64, STATUS_INVALID_PARAMETER},
        CheckCase{"TransmitShortHeader", IOCTL_SMARTCARD_TRANSMIT, {1, 0, 0, 0, 8, 0, 0}, 64, STATUS_BUFFER_TOO_SMALL},
        CheckCase{"TransmitNoRoomForStatus", IOCTL_SMARTCARD_TRANSMIT, {1, 0, 0, 0, 8, 0, 0, 0, 0, 0xA4, 0, 0}, 9,
                  STATUS_BUFFER_TOO_SMALL},
        CheckCase{"TransmitOtherProtocol", IOCTL_SMARTCARD_TRANSMIT, {2, 0, 0, 0, 8, 0, 0, 0, 0, 0xA4, 0, 0}, 64,
                  STATUS_INVALID_DEVICE_STATE},
        CheckCase{"StateShortOutput", IOCTL_SMARTCARD_GET_STATE, {}, 3, STATUS_BUFFER_TOO_SMALL},
        CheckCase{"AttributeNoInput", IOCTL_SMARTCARD_GET_ATTRIBUTE, {}, 64, STATUS_INVALID_PARAMETER},
        CheckCase{"AttributeShortInput", IOCTL_SMARTCARD_GET_ATTRIBUTE, {1, 1}, 64, STATUS_BUFFER_TOO_SMALL},
        CheckCase{"AttributeUnknown", IOCTL_SMARTCARD_GET_ATTRIBUTE, {0x99, 0x01, 0x09, 0x00}, 64, STATUS_NOT_SUPPORTED},
        CheckCase{"AttributeShortOutput", IOCTL_SMARTCARD_GET_ATTRIBUTE, {0x20, 0x01, 0x03, 0x00}, 3,
                  STATUS_BUFFER_TOO_SMALL},
        CheckCase{"SetAttribute", IOCTL_SMARTCARD_SET_ATTRIBUTE, {0x20, 0x01, 0x03, 0x00, 1, 0, 0, 0}, 0,
                  STATUS_NOT_SUPPORTED},
        CheckCase{"NotASmartCardCode", 0x00220000, {}, 0, STATUS_INVALID_DEVICE_REQUEST}),
    [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

TEST_F(DeviceControl, MissingReaderFunctionIsNotSupported) {
    Specific(SCARD_PROTOCOL_T0);
    // Set-protocol without a card normally ends in STATUS_NO_MEDIA. Expecting STATUS_NOT_SUPPORTED
    // here shows that the missing function is noticed before the card state is looked at.
    ext->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    struct {
        ULONG slot, code;
        std::vector<uint8_t> in;
        ULONG out;
    } cases[] = {
        {RDF_CARD_POWER, IOCTL_SMARTCARD_POWER, FakeReader::Ulong(SCARD_COLD_RESET), 64},
        {RDF_SET_PROTOCOL, IOCTL_SMARTCARD_SET_PROTOCOL, FakeReader::Ulong(3), 4},
        {RDF_CARD_TRACKING, IOCTL_SMARTCARD_IS_PRESENT, {}, 0},
        {RDF_IOCTL_VENDOR, SCARD_CTL_CODE(2048), {}, 0},
        {RDF_CARD_EJECT, IOCTL_SMARTCARD_EJECT, {}, 0},
    };
    for (auto& c : cases) {
        reader->Remove(c.slot);
        EXPECT_EQ(reader->Control(c.code, c.in, c.out).status, STATUS_NOT_SUPPORTED) << c.code;
    }
    // Transmit checks the card state and protocol too, so the record goes back to a usable state
    // to leave the missing function as the sole reason for refusal.
    Specific(SCARD_PROTOCOL_T0);
    reader->Remove(RDF_TRANSMIT);
    EXPECT_EQ(reader->Control(IOCTL_SMARTCARD_TRANSMIT, Header(1, Hex("00 A4 00 00")), 64).status,
              STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(reader->Calls().empty());
}

TEST_F(DeviceControl, ResetClearsTheCardAndReturnsTheAtr) {
    // Leftovers from an earlier card, each different from what a reset must put in its place.
    ext->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    ext->CardCapabilities.T1.IFSC = 99;
    ext->CardCapabilities.PtsData.Type = PTS_TYPE_DEFAULT;
    SCARD_CARD_CAPABILITIES seen{};
    reader->Install(RDF_CARD_POWER, [&](PSMARTCARD_EXTENSION e) {
        // The copy is taken inside the reader function. It shows that the library clears the
        // record before it calls the driver, and not just by the time the request is finished.
        seen = e->CardCapabilities;
        std::vector<uint8_t> atr = Hex("3B 02 14 50");
        if (e->IoRequest.ReplyBufferLength < atr.size()) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(e->IoRequest.ReplyBuffer, atr.data(), atr.size());
        *e->IoRequest.Information = atr.size();
        return STATUS_SUCCESS;
    });
    IoResult r = reader->Control(IOCTL_SMARTCARD_POWER, FakeReader::Ulong(SCARD_WARM_RESET), 33);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // The length returned is the 4 bytes the driver reported, not the 33 the caller offered.
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(ToHex(r.output.data(), 4), "3B 02 14 50");
    ASSERT_EQ(reader->Calls().size(), 1u);
    ReaderCall call = reader->Calls()[0];
    EXPECT_EQ(call.slot, (ULONG)RDF_CARD_POWER);
    EXPECT_EQ(call.major, IOCTL_SMARTCARD_POWER);
    // The kind of reset travels in the input buffer and reaches the driver as the minor code, so
    // the driver need not parse the request itself.
    EXPECT_EQ(call.minor, (ULONG)SCARD_WARM_RESET);
    EXPECT_EQ(call.requestLength, 4u);
    EXPECT_EQ(call.replyLength, 33u);
    // The PTS type is the one capability checked here that does not go to zero: it starts as
    // optimal so that parsing the new ATR may keep a faster rate.
    EXPECT_EQ(seen.PtsData.Type, PTS_TYPE_OPTIMAL);
    EXPECT_EQ(seen.Protocol.Selected, 0u);
    EXPECT_EQ(seen.T1.IFSC, 0);
    // A power-down keeps what the card said.
    ext->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    reader->Install(RDF_CARD_POWER, [](PSMARTCARD_EXTENSION) { return STATUS_SUCCESS; });
    EXPECT_EQ(reader->Control(IOCTL_SMARTCARD_POWER, FakeReader::Ulong(SCARD_POWER_DOWN), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(ext->CardCapabilities.Protocol.Selected, (ULONG)SCARD_PROTOCOL_T1);
    // The driver's own failure comes back as it is.
    reader->Install(RDF_CARD_POWER, [](PSMARTCARD_EXTENSION) { return STATUS_NO_MEDIA; });
    EXPECT_EQ(reader->Control(IOCTL_SMARTCARD_POWER, FakeReader::Ulong(SCARD_COLD_RESET), 33).status, STATUS_NO_MEDIA);
}

TEST_F(DeviceControl, SetProtocolPassesTheAcceptableProtocols) {
    // Chooses T=1 whenever the caller accepts it, so the mask 3 must come back as protocol 2.
    reader->Install(RDF_SET_PROTOCOL, [](PSMARTCARD_EXTENSION e) {
        ULONG chosen = (e->MinorIoControlCode & SCARD_PROTOCOL_T1) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
        std::memcpy(e->IoRequest.ReplyBuffer, &chosen, 4);
        *e->IoRequest.Information = 4;
        return STATUS_SUCCESS;
    });
    // The high bit is set on purpose. Of 0x80000003 only the two protocol bits may arrive at the
    // driver.
    IoResult r = reader->Control(IOCTL_SMARTCARD_SET_PROTOCOL, FakeReader::Ulong(0x80000003), 4);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(ToHex(r.output), "02 00 00 00");
    EXPECT_EQ(reader->Calls().at(0).minor, 3u);  // other bits ignored
    ext->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    EXPECT_EQ(reader->Control(IOCTL_SMARTCARD_SET_PROTOCOL, FakeReader::Ulong(3), 4).status, STATUS_NO_MEDIA);
    // The count is still one, so the request without a card was turned away before the driver was
    // called.
    EXPECT_EQ(reader->Calls().size(), 1u);
}

TEST_F(DeviceControl, TransmitT0ThroughTheLibrary) {
    // Reset comes before Specific, because it clears the selected protocol and this ATR, having no
    // TA2, leaves the card negotiable.
    ASSERT_EQ(Reset(Hex("3B 02 14 50")), STATUS_SUCCESS);
    Specific(SCARD_PROTOCOL_T0);
    std::string tpdu;
    // Stands in for a driver's transmit function: the library builds the TPDU, the callback puts a
    // fixed answer into the reply buffer, and the library copies it out. An error from the first
    // step has to be returned at once, since there is then no valid command to send.
    reader->Install(RDF_TRANSMIT, [&](PSMARTCARD_EXTENSION e) {
        NTSTATUS s = SmartcardT0Request(e);
        if (s != STATUS_SUCCESS) return s;
        tpdu = ToHex(e->SmartcardRequest.Buffer, e->SmartcardRequest.BufferLength);
        std::vector<uint8_t> answer = Hex("11 22 90 00");
        std::memcpy(e->SmartcardReply.Buffer, answer.data(), answer.size());
        e->SmartcardReply.BufferLength = 4;
        return SmartcardT0Reply(e);
    });
    IoResult r = reader->Control(IOCTL_SMARTCARD_TRANSMIT, Header(1, Hex("00 B0 00 00 02")), 12);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(tpdu, "00 B0 00 00 02");
    EXPECT_EQ(r.information, 12u);
    EXPECT_EQ(ToHex(r.output), "01 00 00 00 08 00 00 00 11 22 90 00");
    // An answer that does not fit, and a command that fits no case.
    r = reader->Control(IOCTL_SMARTCARD_TRANSMIT, Header(1, Hex("00 B0 00 00 02")), 11);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);
    // Three bytes are less than the four an APDU header needs. The refusal comes from
    // SmartcardT0Request inside the callback and must reach the caller unchanged.
    r = reader->Control(IOCTL_SMARTCARD_TRANSMIT, Header(1, Hex("00 B0 00")), 64);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
}

TEST_F(DeviceControl, TransmitT1ThroughTheLibraryWithChaining) {
    ext->ReaderCapabilities.MaxIFSD = 32;
    // TA3 10 sets the block size of 16, and TC3 00 selects LRC. The card model below is given the
    // same size so that both ends agree.
    ASSERT_EQ(Reset(WithTck(Hex("3B 80 81 71 10 45 00"))), STATUS_SUCCESS);  // IFSC 16
    Specific(SCARD_PROTOCOL_T1);
    T1Card card;
    card.ifsc = 16;
    // 60 data bytes and the status word make 62. That is more than one block of 32, so the card
    // has to chain its answer.
    std::vector<uint8_t> response(60, 0x42);
    response.push_back(0x90);
    response.push_back(0x00);
    card.applet = [&](const std::vector<uint8_t>&) { return response; };
    int blocks = 0;
    // Each round sends one block and hands the card's answer to SmartcardT1Reply, which decides
    // whether the exchange goes on. The library keeps the chaining state in the extension between
    // rounds, so the callback holds nothing but the counter.
    reader->Install(RDF_TRANSMIT, [&](PSMARTCARD_EXTENSION e) {
        for (;;) {
            e->T1.NAD = 0;
            // Emptied in each round so that the next block is built from the start of the buffer
            // and not behind the last one.
            e->SmartcardRequest.BufferLength = 0;
            NTSTATUS s = SmartcardT1Request(e);
            if (!NT_SUCCESS(s)) return s;
            ++blocks;
            std::vector<uint8_t> answer = card.Answer(std::vector<uint8_t>(
                e->SmartcardRequest.Buffer, e->SmartcardRequest.Buffer + e->SmartcardRequest.BufferLength));
            std::memcpy(e->SmartcardReply.Buffer, answer.data(), answer.size());
            e->SmartcardReply.BufferLength = (ULONG)answer.size();
            s = SmartcardT1Reply(e);
            // STATUS_MORE_PROCESSING_REQUIRED is itself an error code, so NT_SUCCESS cannot be
            // used to tell another round from a failure. Any other status, good or bad, ends the
            // loop.
            if (s != STATUS_MORE_PROCESSING_REQUIRED) return s;
        }
    });
    std::vector<uint8_t> apdu(40, 0x17);
    // The output is an exact fit for the 8-byte header and the 62-byte response. The 40-byte
    // command needs three blocks of at most 16.
    IoResult r = reader->Control(IOCTL_SMARTCARD_TRANSMIT, Header(2, apdu), 8 + 62);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 70u);
    EXPECT_EQ(std::vector<uint8_t>(r.output.begin() + 8, r.output.end()), response);
    EXPECT_EQ(ToHex(r.output.data(), 8), "02 00 00 00 08 00 00 00");
    EXPECT_EQ(card.commands.at(0), apdu);  // the command survived the answer written over it
    EXPECT_EQ(blocks, 3 + 1);              // 16 + 16 + 8 out, 32 + 30 back
}

TEST_F(DeviceControl, TransmitNeedsASpecificCardAndItsProtocol) {
    // The first two rows have matching protocols but a card that is not yet specific. The third
    // asks for a protocol other than the selected one. In the last both sides are undefined, so a
    // plain comparison for equality would let it through.
    struct {
        ULONG state, selected, asked;
    } cases[] = {
        {SCARD_NEGOTIABLE, SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T0},
        {SCARD_PRESENT, SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1},
        {SCARD_SPECIFIC, SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1},
        {SCARD_SPECIFIC, SCARD_PROTOCOL_UNDEFINED, SCARD_PROTOCOL_UNDEFINED},
    };
    for (auto& c : cases) {
        ext->ReaderCapabilities.CurrentState = c.state;
        ext->CardCapabilities.Protocol.Selected = c.selected;
        EXPECT_EQ(reader->Control(IOCTL_SMARTCARD_TRANSMIT, Header(c.asked, Hex("00 A4 00 00")), 64).status,
                  STATUS_INVALID_DEVICE_STATE);
    }
    EXPECT_TRUE(reader->Calls().empty());
}

TEST_F(DeviceControl, VendorCodesGoToTheDriverAsTheyAre) {
    // Returns the request length it saw as the second byte, which lets the caller's side confirm
    // that all 3 input bytes arrived. The size check lets the same callback serve the later
    // request that has no output buffer.
    reader->Install(RDF_IOCTL_VENDOR, [](PSMARTCARD_EXTENSION e) {
        if (e->IoRequest.ReplyBufferLength >= 2) {
            e->IoRequest.ReplyBuffer[0] = 0xAB;
            e->IoRequest.ReplyBuffer[1] = (UCHAR)e->IoRequest.RequestBufferLength;
            *e->IoRequest.Information = 2;
        }
        return STATUS_SUCCESS;
    });
    IoResult r = reader->Control(SCARD_CTL_CODE(2050), {1, 2, 3}, 16);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 2u);
    EXPECT_EQ(r.output[0], 0xAB);
    EXPECT_EQ(r.output[1], 3);
    r = reader->Control(SCARD_CTL_CODE(2304), {}, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    std::vector<ReaderCall> calls = reader->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].major, (ULONG)SCARD_CTL_CODE(2050));
    EXPECT_EQ(calls[0].requestLength, 3u);
    EXPECT_EQ(calls[0].replyLength, 16u);
    // With empty input and output the driver must see that there are no buffers, not just lengths
    // of zero.
    EXPECT_FALSE(calls[1].hasRequest);
    EXPECT_FALSE(calls[1].hasReply);
    EXPECT_EQ(calls[1].replyLength, 0u);
}

TEST_F(DeviceControl, DriverReportingMoreThanTheBufferIsAnError) {
    reader->Install(RDF_IOCTL_VENDOR, [](PSMARTCARD_EXTENSION e) {
        *e->IoRequest.Information = 100;
        return STATUS_SUCCESS;
    });
    // The driver claims 100 bytes for a 16-byte output. Its own success status must be replaced
    // and the length cleared, or the caller would be told of bytes that were never there.
    IoResult r = reader->Control(SCARD_CTL_CODE(2050), {1}, 16);
    EXPECT_EQ(r.status, STATUS_INTERNAL_ERROR);
    EXPECT_EQ(r.information, 0u);
}

TEST_F(DeviceControl, StateAndAttributes) {
    ASSERT_EQ(Reset(Hex("3B F8 13 00 00 81 31 FE 15 59 75 62 69 6B 65 79 34 D4")), STATUS_SUCCESS);
    // Parsing leaves the card negotiable; the state reported below as 6 is SCARD_SPECIFIC.
    Specific(SCARD_PROTOCOL_T1);
    IoResult r = reader->Control(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(ToHex(r.output), "06 00 00 00");

    // Numbers are four bytes with the lowest first: F3 0D 00 00 is 0x0DF3, or 3571 kHz. The
    // current F and D are the factors themselves, 372 and 4, and not the indices 1 and 3 from TA1.
    // The two presence values are single bytes, and the ATR has the length of the answer itself.
    struct {
        ULONG id;
        const char* value;
    } attrs[] = {
        {SCARD_ATTR_VENDOR_NAME, "48 41 52 56 45 4E 54 4F 4C 49 00"},
        {SCARD_ATTR_VENDOR_IFD_TYPE, "56 4F 52 54 41 4E 45 58 00"},
        {SCARD_ATTR_VENDOR_IFD_VERSION, "02 01 05 02"},
        {SCARD_ATTR_DEVICE_UNIT, "03 00 00 00"},
        {SCARD_ATTR_PROTOCOL_TYPES, "03 00 00 00"},
        {SCARD_ATTR_DEFAULT_CLK, "F3 0D 00 00"},
        {SCARD_ATTR_MAX_CLK, "F3 0D 00 00"},
        {SCARD_ATTR_DEFAULT_DATA_RATE, "80 25 00 00"},
        {SCARD_ATTR_MAX_DATA_RATE, "80 25 00 00"},
        {SCARD_ATTR_MAX_IFSD, "FC 00 00 00"},
        {SCARD_ATTR_CHARACTERISTICS, "00 00 00 00"},
        {SCARD_ATTR_CURRENT_PROTOCOL_TYPE, "02 00 00 00"},
        {SCARD_ATTR_ATR_STRING, "3B F8 13 00 00 81 31 FE 15 59 75 62 69 6B 65 79 34 D4"},
        {SCARD_ATTR_ICC_PRESENCE, "01"},
        {SCARD_ATTR_ICC_INTERFACE_STATUS, "01"},
        {SCARD_ATTR_CURRENT_IFSC, "FE 00 00 00"},
        {SCARD_ATTR_CURRENT_IFSD, "20 00 00 00"},
        {SCARD_ATTR_CURRENT_BWT, "69 0E 03 00"},  // 200297 us
        {SCARD_ATTR_CURRENT_CWT, "5F 04 00 00"},  // 1119 us
        {SCARD_ATTR_CURRENT_CLK, "F3 0D 00 00"},
        {SCARD_ATTR_CURRENT_F, "74 01 00 00"},  // 372
        {SCARD_ATTR_CURRENT_D, "04 00 00 00"},
    };
    for (auto& a : attrs) {
        std::vector<uint8_t> want = Hex(a.value);
        r = reader->Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, FakeReader::Ulong(a.id), 64);
        EXPECT_EQ(r.status, STATUS_SUCCESS) << std::hex << a.id;
        // This has to be an ASSERT, because the next line reads as many bytes of the output as the
        // expected value has.
        ASSERT_EQ(r.information, want.size()) << std::hex << a.id;
        EXPECT_EQ(ToHex(r.output.data(), want.size()), ToHex(want)) << std::hex << a.id;
        // One byte less does not fit.
        r = reader->Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, FakeReader::Ulong(a.id), (ULONG)want.size() - 1);
        EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL) << std::hex << a.id;
    }
    // Without a card there is no answer to reset, and nothing is present.
    ext->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    EXPECT_EQ(reader->Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, FakeReader::Ulong(SCARD_ATTR_ATR_STRING), 64).status,
              STATUS_NO_MEDIA);
    r = reader->Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, FakeReader::Ulong(SCARD_ATTR_ICC_PRESENCE), 64);
    EXPECT_EQ(r.output.at(0), 0);
    r = reader->Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, FakeReader::Ulong(SCARD_ATTR_CURRENT_PROTOCOL_TYPE), 64);
    // The record still has T=1 selected at this point, so the zero comes from the card state and
    // not from the stored protocol.
    EXPECT_EQ(ToHex(r.output.data(), 4), "00 00 00 00");
    ext->ReaderCapabilities.CurrentState = SCARD_PRESENT;  // powered down
    EXPECT_EQ(reader->Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, FakeReader::Ulong(SCARD_ATTR_ATR_STRING), 64).status,
              STATUS_INVALID_DEVICE_STATE);
    // State and attributes are answered from the extension alone. The driver is not called for any
    // of them, the failed requests included.
    EXPECT_TRUE(reader->Calls().empty());
}

}  // namespace
