// Scenario files: the parsed form of a file and the parser. The format is
// described in docs/scenarios.md; this is its one reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx::scenario {

enum class StepKind {
    Registry,
    ConfigDescriptor,
    Wdm,
    Plug,
    Unplug,
    Sleep,
    Wake,
    Pnp,
    Call,
    Wait,
    Pending,
    Cancel,
    Cleanup,
    Expect,
    Reply,
    ReplyShort,
    ReplyFail,
    ExpectVendor,
    Advance,
    Idle,
    State,
    Event,
    NoEvent,
    Open,
    Close,
    Disconnect,
    SurpriseRemoval,
    Remove,
    DeletePdo,
    On,
    OnClear,
    Reader,
};

// Bytes to compare with; -1 matches any byte ("..").
using Pattern = std::vector<int>;

struct Step {
    StepKind kind = StepKind::Idle;
    int line = 0;
    std::string text;  // the line as written, without comment

    std::string id;  // request ID; registry value name
    uint32_t code = 0;  // control code, PnP minor, card state, message ID, vendor request, wdm flag
    uint32_t number = 0;  // registry dword, call out=, advance ms, reply-short length
    uint16_t value = 0, index = 0;  // expect-vendor
    bool binary = false;  // registry binary
    std::vector<uint8_t> bytes;  // call in=, registry binary, reply, config-descriptor, vendor data=
    bool hasBytes = false;  // call in= / vendor data= given
    Pattern pattern;  // expect, wait out=
    std::optional<int32_t> status;  // plug/pnp/wait/event status=, reply-fail S, vendor result=
    std::vector<int32_t> orStatus;  // wait status=A|B|...: the statuses after the first
    std::optional<uint64_t> info;  // wait info=
    bool vendorTimeout = false;  // expect-vendor result=timeout
    std::optional<uint64_t> elapsedMs;  // wait elapsed= / elapsed>=
    bool elapsedAtLeast = false;
    std::string handle;  // open, close, cleanup, call handle=: "" is the default handle; reader NAME
    bool noWait = false;  // call ... nowait
    std::vector<std::vector<uint8_t>> replies;  // on ... reply HEX ...
    bool once = false;  // on ... once
    std::optional<uint32_t> afterMs;  // reply ... after=MS
    bool ifPending = false;  // cancel ID if-pending
};

struct Scenario {
    std::string file;
    std::vector<Step> steps;
    int lastLine = 0;  // number of lines in the file
};

struct ParseError {
    int line = 0;
    std::string message;
};

// Parses a whole file. On error returns false and fills *error with the line
// and what is wrong with it; *out is then incomplete.
bool ParseScenario(const std::string& text, const std::string& file, Scenario* out, ParseError* error);

// Name tables, also used for printing.
std::optional<int32_t> StatusFromName(const std::string& name);
std::string StatusName(int32_t status);  // a name when known, else 0x%08X
std::optional<uint32_t> ControlCodeFromName(const std::string& name);
std::string ControlCodeName(uint32_t code);
std::optional<uint32_t> PnpMinorFromName(const std::string& name);
std::optional<uint32_t> CardStateFromName(const std::string& name);
std::optional<uint32_t> MessageFromName(const std::string& name);

std::string HexString(const std::vector<uint8_t>& bytes);  // "02 09 00 ..."
std::string PatternString(const Pattern& pattern);         // with ".." for any

}  // namespace vx::scenario
