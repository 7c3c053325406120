// The handler's pure pieces as tables: the IFD mappings, the DEVICENAME
// parser and the control socket's line protocol.
#include <gtest/gtest.h>

#include "pcsc/control_socket.h"
#include "pcsc/device_name.h"
#include "pcsc/ifd_mapping.h"
#include "pcsc/nt_codes.h"

namespace vx::pcsc {
namespace {

// Success cannot be read from the severity bits alone. The informational 0x40000000 passes as
// success, while kTimeout and kPending, which are success class too, must come out as a time-out
// and a communication error, so they have to be picked out before any class test. A failure or
// warning with no row of its own kind falls back to IFD_COMMUNICATION_ERROR, as 0x80000011 does.
TEST(IfdMapping, StatusToResponseCode) {
    struct Row {
        uint32_t status;
        RESPONSECODE rc;
    } rows[] = {
        {nt::kSuccess, IFD_SUCCESS},
        {nt::kTimeout, IFD_RESPONSE_TIMEOUT},  // success class, yet a time-out
        {nt::kIoTimeout, IFD_RESPONSE_TIMEOUT},
        {nt::kNoMedia, IFD_ICC_NOT_PRESENT},
        {nt::kNoMediaInDevice, IFD_ICC_NOT_PRESENT},
        {nt::kDeviceNotConnected, IFD_NO_SUCH_DEVICE},
        {nt::kDeletePending, IFD_NO_SUCH_DEVICE},
        {nt::kNoSuchDevice, IFD_NO_SUCH_DEVICE},
        {nt::kDeviceDoesNotExist, IFD_NO_SUCH_DEVICE},
        {nt::kInvalidHandle, IFD_NO_SUCH_DEVICE},
        {nt::kBufferTooSmall, IFD_ERROR_INSUFFICIENT_BUFFER},
        {nt::kBufferOverflow, IFD_ERROR_INSUFFICIENT_BUFFER},
        {nt::kPending, IFD_COMMUNICATION_ERROR},
        {nt::kCancelled, IFD_COMMUNICATION_ERROR},
        {nt::kInvalidDeviceState, IFD_COMMUNICATION_ERROR},
        {nt::kDeviceProtocolError, IFD_COMMUNICATION_ERROR},
        {nt::kUnrecognizedMedia, IFD_COMMUNICATION_ERROR},
        {nt::kInvalidParameter, IFD_COMMUNICATION_ERROR},
        {0x80000011u, IFD_COMMUNICATION_ERROR},  // STATUS_DEVICE_BUSY, a warning
        {0x40000000u, IFD_SUCCESS},              // an informational status
    };
    for (const Row& r : rows) EXPECT_EQ(IfdFromStatus(r.status), r.rc) << std::hex << r.status;
}

// The same status can mean different things by request. kDeviceProtocolError is a plain
// communication error in the general table, but after a protocol request it is a failed PTS.
// kNoMedia and kIoTimeout keep their general meaning here, so the special cases must not swallow
// them.
TEST(IfdMapping, SetProtocolAttributeAndCardState) {
    EXPECT_EQ(IfdFromSetProtocol(nt::kSuccess), IFD_SUCCESS);
    EXPECT_EQ(IfdFromSetProtocol(nt::kInvalidDeviceRequest), IFD_PROTOCOL_NOT_SUPPORTED);
    EXPECT_EQ(IfdFromSetProtocol(nt::kDeviceProtocolError), IFD_ERROR_PTS_FAILURE);
    EXPECT_EQ(IfdFromSetProtocol(nt::kNoMedia), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(IfdFromSetProtocol(nt::kIoTimeout), IFD_RESPONSE_TIMEOUT);

    EXPECT_EQ(IfdFromAttribute(nt::kNotSupported), IFD_ERROR_TAG);
    EXPECT_EQ(IfdFromAttribute(nt::kBufferTooSmall), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(IfdFromAttribute(nt::kNoMedia), IFD_ICC_NOT_PRESENT);

    // Indexed by the driver's card state: 0 and 1 (unknown, absent) count as no card, 2 to 6 as a
    // card whatever its power or protocol stage. 7 lies past the last defined state and must read
    // as no card, not as present.
    const RESPONSECODE byState[] = {IFD_ICC_NOT_PRESENT, IFD_ICC_NOT_PRESENT, IFD_ICC_PRESENT, IFD_ICC_PRESENT,
                                    IFD_ICC_PRESENT,     IFD_ICC_PRESENT,     IFD_ICC_PRESENT, IFD_ICC_NOT_PRESENT};
    // The bound has to match the length of byState; a larger one would read past the array.
    for (uint32_t s = 0; s < 8; ++s) EXPECT_EQ(IfdFromCardState(s), byState[s]) << "state " << s;
}

// Input outside the known set must give a result that tests false, not a nearby default. The
// action values run from 500 to 502, so 503 is the first one past them.
TEST(IfdMapping, PowerActionsAndProtocols) {
    EXPECT_EQ(PowerMinorFor(IFD_POWER_UP), nt::kColdReset);
    EXPECT_EQ(PowerMinorFor(IFD_RESET), nt::kWarmReset);  // pcscd's reset is a warm one
    EXPECT_EQ(PowerMinorFor(IFD_POWER_DOWN), nt::kPowerDown);
    EXPECT_FALSE(PowerMinorFor(0));
    EXPECT_FALSE(PowerMinorFor(503));

    // This function takes SCARD_PROTOCOL bits and the header one below takes protocol numbers, so
    // they are not interchangeable: 1 is T=0 here but T=1 there. Exactly one usable bit is
    // accepted; T0 | T1 is 3, which leaves the choice open and is refused.
    EXPECT_EQ(ProtocolMaskFromIfd(SCARD_PROTOCOL_T0), nt::kProtocolT0);
    EXPECT_EQ(ProtocolMaskFromIfd(SCARD_PROTOCOL_T1), nt::kProtocolT1);
    EXPECT_FALSE(ProtocolMaskFromIfd(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
    EXPECT_FALSE(ProtocolMaskFromIfd(SCARD_PROTOCOL_RAW));
    // pcscd passes T=0 as 0 and T=1 as 1 in the I/O header.
    EXPECT_EQ(ProtocolMaskFromHeader(0), nt::kProtocolT0);
    EXPECT_EQ(ProtocolMaskFromHeader(1), nt::kProtocolT1);
    EXPECT_FALSE(ProtocolMaskFromHeader(2));
    EXPECT_FALSE(ProtocolMaskFromHeader(SCARD_PROTOCOL_RAW));
}

// A control code packs the device type from bit 16 up, access in bits 14-15, the function in bits
// 2-13 and the method in bits 0-1. Forwarded are type 0x31 codes with function 0x800 to 0xFFF and
// zero access and method: 0x312000 is function 0x800, 0x311FFC is 0x7FF and stays back. 0x312001
// fails on its method, 0x31A000 on its access bits, 0x1312000 on its type. The last row needs a
// 64-bit DWORD; cut to 32 bits it would become 0x312000 and slip through.
TEST(IfdMapping, WhatReachesTheDriver) {
    struct Row {
        DWORD code;
        bool forwarded;
    } codes[] = {
        {0x312000, true},   {0x312004, true},  {0x312028, true},   {0x312400, true},  {0x312408, true},
        {0x312424, true},   {0x313FFC, true},  {0x310004, false},  {0x310014, false}, {0x311FFC, false},
        {0x312001, false},  {0x31A000, false}, {0x42000D48, false}, {0, false},       {0x1312000, false},
        {0x100312000ul, false},
    };
    for (const Row& r : codes) EXPECT_EQ(ForwardedToDriver(r.code), r.forwarded) << std::hex << r.code;

    // The ATR is tried under both its SCARD attribute and its handler tag, since neither may reach
    // the driver.
    EXPECT_TRUE(AttributeOfDriver(SCARD_ATTR_VENDOR_NAME));
    EXPECT_TRUE(AttributeOfDriver(SCARD_ATTR_CURRENT_PROTOCOL_TYPE));
    EXPECT_FALSE(AttributeOfDriver(SCARD_ATTR_ATR_STRING));  // the handler's own copy
    EXPECT_FALSE(AttributeOfDriver(TAG_IFD_ATR));
    EXPECT_FALSE(AttributeOfDriver(TAG_IFD_SLOTS_NUMBER));
}

// Keys may come in any order, one pair of surrounding quotes is dropped, and card=none yields an
// empty card name. The card, emv, zero and control columns are compared for accepted names only,
// so in refused rows they are filler. A refused row needs a non-empty error text, because an empty
// one is found in every message.
TEST(DeviceName, Forms) {
    struct Row {
        const char* text;
        bool ok;
        const char* card;
        bool emv, zero;
        const char* control;
        const char* error;  // part of the message
    } rows[] = {
        {"emu:card=t1", true, "t1", false, false, "", ""},
        {"\"emu:card=t1,control=/run/vortanex/reader0.sock\"", true, "t1", false, false, "/run/vortanex/reader0.sock", ""},
        {"emu:card=none", true, "", false, false, "", ""},
        {"emu:card=t1-removal:2,emv=1,timing=zero", true, "t1-removal:2", true, true, "", ""},
        {"emu:timing=default,emv=0,card=memory", true, "memory", false, false, "", ""},
        {"emu:card=vicc:35963", true, "vicc:35963", false, false, "", ""},
        {"emu:", false, "", false, false, "", "is not KEY=VALUE"},
        {"emu:emv=1", false, "", false, false, "", "card=PROFILE missing"},
        {"emu:card=t1,colour=blue", false, "", false, false, "", "unknown key 'colour'"},
        {"emu:card=t1,emv=yes", false, "", false, false, "", "emv must be 0 or 1"},
        {"emu:card=t1,timing=fast", false, "", false, false, "", "timing must be default or zero"},
        {"emu:card=t1,control=relative.sock", false, "", false, false, "", "absolute path"},
        {"emu:card=t1,card=t0", false, "", false, false, "", "given twice"},
        {"emu:card=t1,", false, "", false, false, "", "is not KEY=VALUE"},
        {"emu:card=../x", false, "", false, false, "", "not a profile name"},
        {"emu:card=", false, "", false, false, "", "not a profile name"},
        {"usb:2f4e", false, "", false, false, "", "not usb:VVVV/PPPP"},
        {"/dev/ttyS0", false, "", false, false, "", "of no known form"},
        {"emu:card=t1 x", false, "", false, false, "", "not printable"},
        {"", false, "", false, false, "", "of no known form"},
    };
    for (const Row& r : rows) {
        // Fresh for each row, so a value left by one name cannot satisfy the checks of the next.
        ReaderSpec spec;
        std::string error;
        const bool ok = ParseDeviceName(r.text, &spec, &error);
        EXPECT_EQ(ok, r.ok) << r.text << ": " << error;
        if (ok) {
            EXPECT_EQ(spec.emu.card, r.card) << r.text;
            EXPECT_EQ(spec.emu.emv, r.emv) << r.text;
            EXPECT_EQ(spec.emu.zeroTiming, r.zero) << r.text;
            EXPECT_EQ(spec.emu.controlPath, r.control) << r.text;
        } else {
            EXPECT_NE(error.find(r.error), std::string::npos) << r.text << ": " << error;
        }
    }
    ReaderSpec spec;
    std::string error;
    // The slash counts towards the length: this path is kMaxControlPath + 1 characters and is
    // refused, while the one below is exactly kMaxControlPath and is accepted.
    EXPECT_FALSE(ParseDeviceName("emu:card=t1,control=/" + std::string(kMaxControlPath, 'a'), &spec, &error));
    EXPECT_NE(error.find("longer than"), std::string::npos) << error;
    EXPECT_TRUE(ParseDeviceName("emu:card=t1,control=/" + std::string(kMaxControlPath - 1, 'a'), &spec, &error));
}

// A real reader: the form pcscd's hotplug passes, or the ids alone.
TEST(DeviceName, UsbForms) {
    ReaderSpec spec;
    std::string error;
    // ASSERT rather than EXPECT, as the fields read next mean nothing if parsing failed.
    ASSERT_TRUE(ParseDeviceName("usb:2f4e/0101:libudev:0:/dev/bus/usb/003/017", &spec, &error)) << error;
    EXPECT_EQ(spec.kind, ReaderKind::Usb);
    EXPECT_EQ(spec.usb.vendorId, 0x2f4e);
    EXPECT_EQ(spec.usb.productId, 0x0101);
    EXPECT_TRUE(spec.usb.byAddress);
    // Bus and address are decimal despite their leading zeros: 017 must give 17, where an octal
    // reading would give 15. The ids above are hexadecimal.
    EXPECT_EQ(spec.usb.bus, 3);
    EXPECT_EQ(spec.usb.address, 17);
    // spec still holds byAddress == true from the long form, so this also proves that the parser
    // resets it when no path is given.
    ASSERT_TRUE(ParseDeviceName("usb:2f4e/0101", &spec, &error)) << error;
    EXPECT_FALSE(spec.usb.byAddress);
    // In turn: a path outside the USB bus tree, a product id of two digits, empty ids, and an
    // address of 999, far above the 127 that USB allows.
    for (const char* bad : {"usb:2f4e/0101:libudev:0:/etc/passwd", "usb:2f4e/01", "usb:/", "usb:2f4e/0101:libudev:0:/dev/bus/usb/1/999"}) {
        EXPECT_FALSE(ParseDeviceName(bad, &spec, &error)) << bad;
        EXPECT_NE(error.find("not usb:VVVV/PPPP"), std::string::npos) << error;
    }
}

TEST(ControlLine, Answers) {
    std::vector<std::string> calls;
    // The stubs record each call in calls, which they capture by reference, so a row can check
    // both the answer and what was run to get it.
    ControlCommands c;
    c.insert = [&](const std::string& p) {
        calls.push_back("insert " + p);
        return "ok inserted " + p;
    };
    c.remove = [&] {
        calls.push_back("remove");
        return std::string("ok removed");
    };
    c.state = [&] {
        calls.push_back("state");
        return std::string("ok absent");
    };
    struct Row {
        // std::string, not const char*, so that an embedded NUL survives. "insert t\0" is built
        // with length 9; as a C string it would end after 8 characters and pass as a valid insert
        // of t.
        std::string line;
        std::string answer;  // its beginning
        std::string call;    // "" when nothing may be called
    } rows[] = {
        {"insert t0", "ok inserted t0", "insert t0"},
        {"insert t0\r", "ok inserted t0", "insert t0"},
        {"  remove  ", "ok removed", "remove"},
        {"state", "ok absent", "state"},
        {"", "error empty line", ""},
        {"insert", "error usage: insert PROFILE", ""},
        {"insert t0 t1", "error usage: insert PROFILE", ""},
        {"remove now", "error usage: remove takes no argument", ""},
        {"eject", "error unknown command 'eject'", ""},
        {"INSERT t0", "error unknown command", ""},
        {std::string("insert t\0", 9), "error the line holds a byte", ""},
        {"state \x80", "error the line holds a byte", ""},
        {std::string(kMaxControlLine + 1, 'x'), "error line longer than", ""},
    };
    for (const Row& r : rows) {
        // Without this, a call from an earlier row would count against the current one.
        calls.clear();
        const std::string a = AnswerControlLine(r.line, c);
        // Compares only the expected beginning. An answer shorter than that counts as different,
        // because compare clamps the length.
        EXPECT_EQ(a.compare(0, r.answer.size(), r.answer), 0) << "'" << r.line << "' -> " << a;
        if (r.call.empty()) {
            EXPECT_TRUE(calls.empty()) << r.line;
        } else {
            // The whole list is compared, so a second call or a wrong argument fails as well.
            EXPECT_EQ(calls, std::vector<std::string>{r.call}) << r.line;
        }
    }
}

}  // namespace
}  // namespace vx::pcsc
