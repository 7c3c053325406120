// The registry and the event log.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/kernel/fixture.h"

namespace vx::host::test {
namespace {

const std::string kService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vxreg";

// Holds a key path together with the structures that refer to it: attrs points at name, and name
// points into path's buffer. The object must therefore outlive each call that is given attrs, and
// a copy would still point into the original.
struct Key {
    std::u16string path;
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attrs;
    explicit Key(const std::string& p) : path(toUtf16(p)) {
        RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(path.c_str()));
        InitializeObjectAttributes(&attrs, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    }
};

// Reads one value into a buffer prefilled with 0xCC, so the caller can tell which bytes the call
// left alone. The buffer has at least one byte, which keeps data() usable for a length of 0, while
// the length passed on stays the caller's.
NTSTATUS query(HANDLE h, const char16_t* value, ULONG length, std::vector<uint8_t>* buf, ULONG* result) {
    std::u16string v = value;
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, reinterpret_cast<PCWSTR>(v.c_str()));
    buf->assign(length ? length : 1, 0xCC);
    return ZwQueryValueKey(h, &n, KeyValuePartialInformation, buf->data(), length, result);
}

TEST(Registry, CreateKeyMakesTheMissingLastKeyOnly) {
    HostRun run(recorded());
    // Setting a value brings the service key into being, so Parameters is the one missing
    // component when ZwCreateKey runs.
    setRegistryDword(kService, "Start", 3);
    Key params(kService + "\\Parameters");
    HANDLE h;
    ULONG disp = 0;
    ASSERT_EQ(ZwCreateKey(&h, KEY_READ | KEY_WRITE, &params.attrs, 0, nullptr, REG_OPTION_NON_VOLATILE, &disp),
              STATUS_SUCCESS);
    EXPECT_EQ(disp, (ULONG)REG_CREATED_NEW_KEY);
    // The different case of the name checks that lookup ignores case.
    EXPECT_TRUE(registryKeyExists(kService + "\\PARAMETERS"));
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    ASSERT_EQ(ZwCreateKey(&h, KEY_READ, &params.attrs, 0, nullptr, 0, &disp), STATUS_SUCCESS);
    EXPECT_EQ(disp, (ULONG)REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    // Two components are missing here, and creation does not fill in the intermediate one, so
    // create fails just as open does.
    Key deep(kService + "\\Missing\\Parameters");
    EXPECT_EQ(ZwCreateKey(&h, KEY_READ, &deep.attrs, 0, nullptr, 0, &disp), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwOpenKey(&h, KEY_READ, &deep.attrs), STATUS_OBJECT_NAME_NOT_FOUND);
    Key bad("Machine\\Relative");
    EXPECT_EQ(ZwCreateKey(&h, KEY_READ, &bad.attrs, 0, nullptr, 0, &disp), STATUS_OBJECT_NAME_INVALID);
    // Both successful handles were closed, and the three failed calls must not have left one open.
    EXPECT_EQ(openRegistryHandles(), 0u);
}

TEST(Registry, QueryValueGivesPartialInformationAsTheRealOneDoes) {
    HostRun run(recorded());
    setRegistryDword(kService + "\\Parameters", "UseEMVMode", 1);
    setRegistryValue(kService + "\\Parameters", "Long", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8});
    Key params(kService + "\\Parameters");
    HANDLE h;
    ASSERT_EQ(ZwOpenKey(&h, KEY_READ, &params.attrs), STATUS_SUCCESS);
    struct Case {
        const char16_t* value;
        ULONG length;
        NTSTATUS status;
        ULONG result;
        ULONG dataLength;  // header filled when not 0
    };
    // The fixed header (TitleIndex, Type, DataLength) takes 12 bytes, so the DWORD needs 12 + 4 =
    // 16 and Long needs 12 + 8 = 20. With 16 bytes Long's header fits but its data does not, which
    // is an overflow; with 11 not even the header fits, which is too small. Both failures still
    // report the 20 bytes needed, whereas a missing value reports 0.
    const Case cases[] = {
        {u"UseEMVMode", 16, STATUS_SUCCESS, 16, 4},  {u"useemvmode", 16, STATUS_SUCCESS, 16, 4},
        {u"Long", 16, STATUS_BUFFER_OVERFLOW, 20, 8}, {u"Long", 20, STATUS_SUCCESS, 20, 8},
        {u"Long", 11, STATUS_BUFFER_TOO_SMALL, 20, 0}, {u"Missing", 16, STATUS_OBJECT_NAME_NOT_FOUND, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " " + std::to_string(c.status));
        std::vector<uint8_t> buf;
        ULONG result = 0;
        EXPECT_EQ(query(h, c.value, c.length, &buf, &result), c.status);
        EXPECT_EQ(result, c.result);
        auto* p = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf.data());
        if (c.dataLength) {
            EXPECT_EQ(p->DataLength, c.dataLength);
            EXPECT_EQ(p->Type, c.dataLength == 4 ? (ULONG)REG_DWORD : (ULONG)REG_BINARY);
        }
        if (c.status == STATUS_SUCCESS) {
            // Holds for both values: the DWORD 1 is stored little-endian, and Long begins with 1.
            EXPECT_EQ(p->Data[0], 1);
        }
        // Nothing is written past the caller's length.
        for (size_t i = c.length; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xCC);
        if (c.status == STATUS_BUFFER_OVERFLOW) {
            // Byte 12 is the first data byte. It stays untouched although a length of 16 leaves
            // room for four of Long's eight bytes: data is copied whole or not at all.
            EXPECT_EQ(buf[12], 0xCC);
        }
    }
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    std::vector<uint8_t> buf;
    ULONG result;
    EXPECT_EQ(query(h, u"UseEMVMode", 16, &buf, &result), STATUS_INVALID_HANDLE);
}

TEST(Registry, HandleMisuseAndLeaksAreReported) {
    RunOptions o = recorded();
    o.checkAtEnd = false;
    HostRun run(o);
    EXPECT_EQ(ZwClose(reinterpret_cast<HANDLE>(0x1234)), STATUS_INVALID_HANDLE);
    EXPECT_TRUE(hasViolation("handle misuse"));
    Key services("\\Registry\\Machine\\System\\CurrentControlSet\\Services");
    HANDLE h;
    ASSERT_EQ(ZwOpenKey(&h, KEY_READ, &services.attrs), STATUS_SUCCESS);
    // The check runs while h is still open, so the report has a leak to name; the handle is closed
    // only afterwards.
    std::string report = run.checkNow();
    EXPECT_TRUE(hasViolation("registry handle leak"));
    EXPECT_NE(report.find("Services"), std::string::npos) << report;
    ZwClose(h);
}

TEST(Registry, EachRunStartsWithAFreshRegistry) {
    {
        // The inner scope ends the first run before the second begins. The service key must vanish
        // with it, while the Services key above is there from the start.
        HostRun run(recorded());
        setRegistryDword(kService, "Start", 3);
    }
    HostRun run(recorded());
    EXPECT_FALSE(registryKeyExists(kService));
    EXPECT_TRUE(registryKeyExists("\\Registry\\Machine\\System\\CurrentControlSet\\Services"));
}

TEST(EventLog, EntriesKeepSourceCodeStatusAndTime) {
    HostRun run(recorded());
    TestDriver drv("\\Device\\Logger0");
    // One byte over the maximum is refused, and so is a size of 4, too small for the packet's
    // fixed part.
    EXPECT_EQ(IoAllocateErrorLogEntry(drv.device, ERROR_LOG_MAXIMUM_SIZE + 1), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(drv.device, 4), nullptr);
    advance(3);
    auto* e = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(drv.device, ERROR_LOG_MAXIMUM_SIZE));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->DumpDataSize, 0);
    e->ErrorCode = NTSTATUS_FROM(0x60070002u);
    e->FinalStatus = STATUS_SUCCESS;
    IoWriteErrorLogEntry(e);
    // The next allocation fails, so the caller gets null and no entry is added: the log below
    // still holds just the one written before.
    failNthAllocation(1);
    EXPECT_EQ(IoAllocateErrorLogEntry(drv.device, ERROR_LOG_MAXIMUM_SIZE), nullptr);
    std::vector<EventLogEntry> log = eventLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].source, "\\Device\\Logger0");
    EXPECT_EQ((ULONG)log[0].errorCode, 0x60070002u);
    EXPECT_EQ(log[0].finalStatus, STATUS_SUCCESS);
    // The time follows the run's clock: advance(3) appears as 3000 microseconds.
    EXPECT_EQ(log[0].atUs, 3000u);
    EXPECT_EQ(log[0].entrySize, (size_t)ERROR_LOG_MAXIMUM_SIZE);
    // The test never frees the packet itself; IoWriteErrorLogEntry takes it over, so no block with
    // this tag may remain.
    EXPECT_EQ(outstandingPoolBlocks(kTagErrorLog), 0u);
    EXPECT_TRUE(violations().empty());
}

}  // namespace
}  // namespace vx::host::test
