/*
 * Turns scenario text into a list of steps, one for each line that holds more than a comment, and
 * maps symbolic names to numbers. ParseScenario cuts the comment, splits the rest at white space
 * and gives the words to ParseLine, which picks a branch by the first word and uses a LineParser
 * to sort and check the arguments. A FileState lives for one parse and remembers what earlier
 * lines declared, so line order matters: setup comes before the first plug, and a handle or
 * request ID must be introduced before a step refers to it. The first fault ends the parse and is
 * reported with its line number. Statuses and control codes can also be turned back into names for
 * output.
 */
#include "tools/scenario/scenario_parser.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "driver/platform/smartcard.h"

namespace vx::scenario {
namespace {

// One row of a name table. Lookup and NameOf scan from the top, so if two rows share a value, the
// upper one supplies the name.
struct NamedValue {
    const char* name;
    uint32_t value;
};

// Values are kept unsigned and cast to int32_t on the way out, so those from 0x80000000 up become
// negative. The reply-fail step relies on that sign.
const NamedValue kStatuses[] = {
    {"STATUS_SUCCESS", 0x00000000u},
    {"STATUS_PENDING", 0x00000103u},
    {"STATUS_TIMEOUT", 0x00000102u},
    {"STATUS_IO_TIMEOUT", 0xC00000B5u},
    {"STATUS_NO_MEDIA", 0xC0000178u},
    {"STATUS_UNRECOGNIZED_MEDIA", 0xC0000014u},
    {"STATUS_BUFFER_TOO_SMALL", 0xC0000023u},
    {"STATUS_INVALID_DEVICE_REQUEST", 0xC0000010u},
    {"STATUS_INVALID_PARAMETER", 0xC000000Du},
    {"STATUS_DEVICE_PROTOCOL_ERROR", 0xC0000186u},
    {"STATUS_CANCELLED", 0xC0000120u},
    {"STATUS_INSUFFICIENT_RESOURCES", 0xC000009Au},
    {"STATUS_DEVICE_BUSY", 0x80000011u},
    {"STATUS_UNSUCCESSFUL", 0xC0000001u},
    {"STATUS_NOT_SUPPORTED", 0xC00000BBu},
    {"STATUS_DEVICE_NOT_CONNECTED", 0xC000009Du},
    {"STATUS_NO_SUCH_DEVICE", 0xC000000Eu},
    {"STATUS_DELETE_PENDING", 0xC0000056u},
    {"STATUS_INVALID_DEVICE_STATE", 0xC0000184u},
    {"STATUS_NO_MEDIA_IN_DEVICE", 0xC0000013u},
    {"STATUS_BUFFER_OVERFLOW", 0x80000005u},
};

// Control codes that a call step may give by name; any other 32-bit code can be given as a number.
// SCARD_CTL_CODE builds the full code from a function number. Function 2306 has no row, so
// ControlCodeName prints its code as hex.
const NamedValue kControlCodes[] = {
    {"IOCTL_SMARTCARD_POWER", IOCTL_SMARTCARD_POWER},
    {"IOCTL_SMARTCARD_GET_ATTRIBUTE", IOCTL_SMARTCARD_GET_ATTRIBUTE},
    {"IOCTL_SMARTCARD_SET_ATTRIBUTE", IOCTL_SMARTCARD_SET_ATTRIBUTE},
    {"IOCTL_SMARTCARD_CONFISCATE", IOCTL_SMARTCARD_CONFISCATE},
    {"IOCTL_SMARTCARD_TRANSMIT", IOCTL_SMARTCARD_TRANSMIT},
    {"IOCTL_SMARTCARD_EJECT", IOCTL_SMARTCARD_EJECT},
    {"IOCTL_SMARTCARD_SWALLOW", IOCTL_SMARTCARD_SWALLOW},
    {"IOCTL_SMARTCARD_IS_PRESENT", IOCTL_SMARTCARD_IS_PRESENT},
    {"IOCTL_SMARTCARD_IS_ABSENT", IOCTL_SMARTCARD_IS_ABSENT},
    {"IOCTL_SMARTCARD_SET_PROTOCOL", IOCTL_SMARTCARD_SET_PROTOCOL},
    {"IOCTL_SMARTCARD_GET_STATE", IOCTL_SMARTCARD_GET_STATE},
    {"IOCTL_SMARTCARD_GET_LAST_ERROR", IOCTL_SMARTCARD_GET_LAST_ERROR},
    {"IOCTL_SMARTCARD_GET_PERF_CNTR", IOCTL_SMARTCARD_GET_PERF_CNTR},
    {"IOCTL_MEM_QUERY", SCARD_CTL_CODE(2048)},
    {"IOCTL_MEM_SELECT", SCARD_CTL_CODE(2049)},
    {"IOCTL_MEM_GET_ATR", SCARD_CTL_CODE(2050)},
    {"IOCTL_MEM_READ", SCARD_CTL_CODE(2051)},
    {"IOCTL_MEM_WRITE", SCARD_CTL_CODE(2052)},
    {"IOCTL_MEM_OP_1E", SCARD_CTL_CODE(2053)},
    {"IOCTL_MEM_READ_EX", SCARD_CTL_CODE(2054)},
    {"IOCTL_MEM_OP_1C", SCARD_CTL_CODE(2055)},
    {"IOCTL_MEM_POWER_OFF", SCARD_CTL_CODE(2056)},
    {"IOCTL_MEM_OP_20", SCARD_CTL_CODE(2057)},
    {"IOCTL_MEM_GET_LAST_STATUS", SCARD_CTL_CODE(2058)},
    {"IOCTL_RDR_REQUEST_10", SCARD_CTL_CODE(2304)},
    {"IOCTL_RDR_SEND_BLOCK", SCARD_CTL_CODE(2305)},
    {"IOCTL_RDR_REQUEST_16", SCARD_CTL_CODE(2307)},
    {"IOCTL_RDR_ENTER_MAINTENANCE", SCARD_CTL_CODE(2308)},
    {"IOCTL_RDR_GET_INFO", SCARD_CTL_CODE(2309)},
    {"IOCTL_RDR_NOP", SCARD_CTL_CODE(2310)},
    {"IOCTL_RDR_REQUEST_50", SCARD_CTL_CODE(2311)},
    {"IOCTL_RDR_REQUEST_60", SCARD_CTL_CODE(2312)},
    {"IOCTL_RDR_REQUEST_50_B", SCARD_CTL_CODE(2313)},
};

// Start, remove and surprise removal are listed although the pnp step refuses them: the name has
// to resolve first for the user to get the message that points to plug and unplug.
const NamedValue kPnpMinors[] = {
    {"IRP_MN_START_DEVICE", IRP_MN_START_DEVICE},
    {"IRP_MN_QUERY_REMOVE_DEVICE", IRP_MN_QUERY_REMOVE_DEVICE},
    {"IRP_MN_REMOVE_DEVICE", IRP_MN_REMOVE_DEVICE},
    {"IRP_MN_CANCEL_REMOVE_DEVICE", IRP_MN_CANCEL_REMOVE_DEVICE},
    {"IRP_MN_STOP_DEVICE", IRP_MN_STOP_DEVICE},
    {"IRP_MN_QUERY_STOP_DEVICE", IRP_MN_QUERY_STOP_DEVICE},
    {"IRP_MN_CANCEL_STOP_DEVICE", IRP_MN_CANCEL_STOP_DEVICE},
    {"IRP_MN_QUERY_DEVICE_RELATIONS", IRP_MN_QUERY_DEVICE_RELATIONS},
    {"IRP_MN_QUERY_INTERFACE", IRP_MN_QUERY_INTERFACE},
    {"IRP_MN_QUERY_CAPABILITIES", IRP_MN_QUERY_CAPABILITIES},
    {"IRP_MN_QUERY_RESOURCES", IRP_MN_QUERY_RESOURCES},
    {"IRP_MN_QUERY_RESOURCE_REQUIREMENTS", IRP_MN_QUERY_RESOURCE_REQUIREMENTS},
    {"IRP_MN_QUERY_DEVICE_TEXT", IRP_MN_QUERY_DEVICE_TEXT},
    {"IRP_MN_FILTER_RESOURCE_REQUIREMENTS", IRP_MN_FILTER_RESOURCE_REQUIREMENTS},
    {"IRP_MN_READ_CONFIG", IRP_MN_READ_CONFIG},
    {"IRP_MN_WRITE_CONFIG", IRP_MN_WRITE_CONFIG},
    {"IRP_MN_EJECT", IRP_MN_EJECT},
    {"IRP_MN_SET_LOCK", IRP_MN_SET_LOCK},
    {"IRP_MN_QUERY_ID", IRP_MN_QUERY_ID},
    {"IRP_MN_QUERY_PNP_DEVICE_STATE", IRP_MN_QUERY_PNP_DEVICE_STATE},
    {"IRP_MN_QUERY_BUS_INFORMATION", IRP_MN_QUERY_BUS_INFORMATION},
    {"IRP_MN_DEVICE_USAGE_NOTIFICATION", IRP_MN_DEVICE_USAGE_NOTIFICATION},
    {"IRP_MN_SURPRISE_REMOVAL", IRP_MN_SURPRISE_REMOVAL},
};

const NamedValue kCardStates[] = {
    {"SCARD_UNKNOWN", SCARD_UNKNOWN},       {"SCARD_ABSENT", SCARD_ABSENT},
    {"SCARD_PRESENT", SCARD_PRESENT},       {"SCARD_SWALLOWED", SCARD_SWALLOWED},
    {"SCARD_POWERED", SCARD_POWERED},       {"SCARD_NEGOTIABLE", SCARD_NEGOTIABLE},
    {"SCARD_SPECIFIC", SCARD_SPECIFIC},
};

// Each value is the whole 32-bit identifier, not just its low word. A number in an event step is
// stored as written, so 2 does not become 0x60070002.
const NamedValue kMessages[] = {
    {"MSG_LOAD_FAILED", 0xE0070001u},         {"MSG_DEVICE_STARTED", 0x60070002u},
    {"MSG_START_FAILED", 0xE0070003u},        {"MSG_HW_TYPE_FAILED", 0xE0070004u},
    {"MSG_TEXT", 0x60070005u},                {"MSG_OUT_OF_MEMORY", 0xE0070006u},
    {"MSG_WRONG_LIBRARY_VERSION", 0xE0070007u}, {"MSG_ADD_DEVICE_FAILED", 0xE0070008u},
    {"MSG_UNKNOWN_HW_TYPE", 0xE0070009u},
};

// Exact, case-sensitive match. The result is optional because 0 is a real value (STATUS_SUCCESS)
// and cannot double as "not found".
template <size_t N>
std::optional<uint32_t> Lookup(const NamedValue (&table)[N], const std::string& name) {
    for (const auto& e : table)
        if (name == e.name) return e.value;
    return std::nullopt;
}

// The returned pointer refers to a string literal in the table, so it stays valid and must not be
// freed. It is nullptr when no row has the value.
template <size_t N>
const char* NameOf(const NamedValue (&table)[N], uint32_t value) {
    for (const auto& e : table)
        if (value == e.value) return e.name;
    return nullptr;
}

// Always eight digits: 0x plus eight digits and the terminator take 11 of the 16 bytes.
// StatusFromName and ParseNumber read this form back.
std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// A number: decimal or 0x hex, up to 64 bits; no sign.
std::optional<uint64_t> ParseNumber(const std::string& s, uint64_t max) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    size_t i = 0;
    int base = 10;
    // A bare "0x" is too short for this test, stays decimal and is then refused at the 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    for (; i < s.size(); ++i) {
        int d;
        char c = s[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
            d = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        else
            return std::nullopt;
        // Tests the limit before multiplying, so v never overflows. With max 255 and v 25, digit 5
        // gives (255 - 5) / 10 = 25 and passes, while digit 6 gives 249 / 10 = 24 and is refused.
        // The first half keeps max - d from wrapping when a single digit already exceeds max, such
        // as 8 with max 7.
        if (static_cast<uint64_t>(d) > max || v > (max - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

// Returns -1 for anything that is not a hex digit, which ParseHexText tests for both halves of a
// byte.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex text without spaces; ".." allowed when wild.
bool ParseHexText(const std::string& s, bool wild, Pattern* out, std::string* why) {
    // An even length is what makes s[i + 1] valid in the loop below. Bytes are appended to *out,
    // so the caller passes an empty pattern, and after a failure it may hold the bytes read so
    // far.
    if (s.size() % 2 != 0) {
        *why = "odd number of hex digits in '" + s + "'";
        return false;
    }
    for (size_t i = 0; i < s.size(); i += 2) {
        // A wildcard covers a whole byte and is stored as -1, outside the range 0 to 255 of real
        // bytes. Half a wildcard, such as ".A", falls through and is reported as a bad hex byte.
        if (s[i] == '.' && s[i + 1] == '.') {
            if (!wild) {
                *why = "'..' is allowed only in expect, wait out= and the packet of on";
                return false;
            }
            out->push_back(-1);
            continue;
        }
        int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) {
            *why = "bad hex byte '" + s.substr(i, 2) + "'";
            return false;
        }
        out->push_back(hi * 16 + lo);
    }
    return true;
}

// Only for patterns parsed with wild false: a wildcard's -1 would silently become 0xFF here.
std::vector<uint8_t> ToBytes(const Pattern& p) {
    std::vector<uint8_t> v;
    for (int b : p) v.push_back(static_cast<uint8_t>(b));
    return v;
}

// The rule for reader names, handle names and request IDs. The cast to unsigned char is needed
// because isalnum is undefined for negative char values.
bool ValidId(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

// Holds the words of one line, with the verb at index 0, and the first error met. Call split
// before key, pos or positionalCount, since it fills what they read. hexWords works on the raw
// words instead and needs no split.
class LineParser {
public:
    explicit LineParser(std::vector<std::string> words) : words_(std::move(words)) {}

    std::string error;

    // Keeps the first message, so the innermost and most exact reason survives when callers fail
    // in turn. It returns false so that a check can end with "return fail(...)".
    bool fail(const std::string& why) {
        if (error.empty()) error = why;
        return false;
    }

    // Splits the arguments after the verb into positional words and key=value pairs.
    bool split(size_t positionalMin, size_t positionalMax, const std::set<std::string>& keys) {
        for (size_t i = 1; i < words_.size(); ++i) {
            const std::string& w = words_[i];
            size_t eq = w.find('=');
            size_t ge = w.find(">=");
            // In "elapsed>=50" the ">=" is at 7 and the first '=' at 8, so this branch takes it
            // and stores 50 under the key "elapsed>". In a word like "a=b>=c" the plain '=' comes
            // first and the word is an ordinary pair.
            if (ge != std::string::npos && ge < eq) {
                // elapsed>=MS
                std::string key = w.substr(0, ge) + ">";
                if (!keys.count(key)) return fail("unknown key '" + w.substr(0, ge + 2) + "'");
                if (!addKey(key, w.substr(ge + 2))) return false;
                continue;
            }
            // Cut at the first '=', so a value may itself contain '='.
            if (eq != std::string::npos) {
                std::string key = w.substr(0, eq);
                if (!keys.count(key)) return fail("unknown key '" + key + "='");
                if (!addKey(key, w.substr(eq + 1))) return false;
                continue;
            }
            // Positional words must come before the pairs; a stray word after them is reported
            // here rather than counted as an argument.
            if (!keyed_.empty()) return fail("'" + w + "' after the key=value arguments");
            positional_.push_back(w);
        }
        if (positional_.size() < positionalMin) return fail("missing argument to '" + words_[0] + "'");
        if (positional_.size() > positionalMax) return fail("extra argument '" + positional_[positionalMax] + "'");
        return true;
    }

    // "elapsed=" and "elapsed>=" exclude each other, because both end up in the same field of the
    // step. Empty values are refused, so a string obtained through key is never empty.
    bool addKey(const std::string& key, const std::string& value) {
        if (keyed_.count(key) || (key == "elapsed>" && keyed_.count("elapsed")) ||
            (key == "elapsed" && keyed_.count("elapsed>")))
            return fail("'" + key + "' given twice");
        if (value.empty()) return fail("empty value for '" + key + "'");
        keyed_[key] = value;
        return true;
    }

    // Returns nullptr when the key was not given. The pointer leads into keyed_, so it must not be
    // used after the parser object is replaced.
    const std::string* key(const std::string& k) const {
        auto it = keyed_.find(k);
        return it == keyed_.end() ? nullptr : &it->second;
    }
    // No bounds check: the index must be covered by the minimum passed to split or by a test of
    // positionalCount.
    const std::string& pos(size_t i) const { return positional_[i]; }
    size_t positionalCount() const { return positional_.size(); }

    // A malformed number and one above max give the same message, in which "what" names the
    // argument. *out is written only on success.
    bool number(const std::string& s, const char* what, uint64_t max, uint64_t* out) {
        auto v = ParseNumber(s, max);
        if (!v) return fail(std::string("bad ") + what + " '" + s + "'");
        *out = *v;
        return true;
    }
    bool status(const std::string& s, int32_t* out) {
        auto v = StatusFromName(s);
        if (!v) return fail("unknown status '" + s + "'");
        *out = *v;
        return true;
    }
    bool hex(const std::string& s, bool wild, Pattern* out) {
        std::string why;
        if (!ParseHexText(s, wild, out, &why)) return fail(why);
        return true;
    }
    // Hex given as the remaining positional words (spaces allowed).
    bool hexWords(size_t from, bool wild, Pattern* out) {
        // "from" counts the verb as word 0. The words are joined before parsing, so "01 02",
        // "0102" and even "0 102" all give the bytes 01 02. Options are not filtered out, so a
        // verb that mixes them with hex has to remove them first.
        if (from >= words_.size()) return fail("missing hex bytes");
        std::string joined;
        for (size_t i = from; i < words_.size(); ++i) joined += words_[i];
        return hex(joined, wild, out);
    }
    const std::vector<std::string>& words() const { return words_; }

private:
    std::vector<std::string> words_;
    // Excludes the verb, so index 0 is the first argument.
    std::vector<std::string> positional_;
    // Keys are stored without their '='; the ">=" form keeps its '>'.
    std::map<std::string, std::string> keyed_;
};

// What earlier lines have established. Nothing is ever taken back: unplug does not reopen setup,
// and a handle stays known after close, so cleanup and close can both name it.
struct FileState {
    bool plugged = false;  // a plug seen earlier in the file
    std::set<std::string> callIds;
    std::set<std::string> handles;  // named by an earlier open
};

// Fills *step from one line; words must not be empty. On failure *step may be half filled and the
// caller drops it. Each branch updates fs only after its own checks have passed.
bool ParseLine(const std::vector<std::string>& words, FileState& fs, Step* step, std::string* why) {
    LineParser p(words);
    // Refers to words, not to the parser, so it stays valid when the call and reply branches
    // assign a new LineParser to p.
    const std::string& verb = words[0];
    // Every branch leaves through this, which copies the parser's message to *why on failure. It
    // captures p by reference and so also sees a parser assigned later.
    auto done = [&](bool ok) {
        if (!ok) *why = p.error.empty() ? "bad line" : p.error;
        return ok;
    };
    auto setupOnly = [&]() {
        if (fs.plugged) return p.fail("'" + verb + "' is setup: it must come before the first plug");
        return true;
    };
    auto knownId = [&](const std::string& id) {
        if (!fs.callIds.count(id)) return p.fail("no earlier call with ID '" + id + "'");
        return true;
    };
    // Scratch for the wide results of number and status. Narrowing n afterwards loses nothing,
    // because the limit passed to number already fits the target field.
    uint64_t n = 0;
    int32_t st = 0;

    if (verb == "registry") {
        step->kind = StepKind::Registry;
        if (!setupOnly()) return done(false);
        if (words.size() < 4) return done(p.fail("registry needs NAME dword N or NAME binary HEX"));
        step->id = words[1];
        if (words[2] == "dword") {
            // At least four words are certain here, so a count other than four means that words[4]
            // exists for the message.
            if (words.size() != 4) return done(p.fail("extra argument '" + words[4] + "'"));
            if (!p.number(words[3], "dword", 0xFFFFFFFFu, &n)) return done(false);
            step->number = static_cast<uint32_t>(n);
        } else if (words[2] == "binary") {
            Pattern pat;
            if (!p.hexWords(3, false, &pat)) return done(false);
            // Tells the two forms apart: bytes holds the value when this is set, number otherwise.
            step->binary = true;
            step->bytes = ToBytes(pat);
        } else {
            return done(p.fail("registry type must be dword or binary, not '" + words[2] + "'"));
        }
        return done(true);
    }
    if (verb == "config-descriptor") {
        step->kind = StepKind::ConfigDescriptor;
        if (!setupOnly()) return done(false);
        Pattern pat;
        if (!p.hexWords(1, false, &pat)) return done(false);
        // Nine bytes is the size of the USB configuration descriptor header, and its total length
        // field has 16 bits, hence the upper limit. Only the length is checked, not the content.
        if (pat.size() < 9) return done(p.fail("a configuration descriptor has at least 9 bytes"));
        if (pat.size() > 0xFFFF) return done(p.fail("configuration descriptor longer than 65535 bytes"));
        step->bytes = ToBytes(pat);
        return done(true);
    }
    if (verb == "wdm") {
        step->kind = StepKind::Wdm;
        if (!setupOnly() || !p.split(1, 1, {})) return done(false);
        // Compares text, not a number, so "01" and "0x1" are refused.
        if (p.pos(0) != "0" && p.pos(0) != "1") return done(p.fail("wdm takes 0 or 1"));
        step->code = p.pos(0) == "1";
        return done(true);
    }
    if (verb == "plug") {
        step->kind = StepKind::Plug;
        if (!p.split(0, 0, {"status"})) return done(false);
        if (auto s = p.key("status")) {
            if (!p.status(*s, &st)) return done(false);
            step->status = st;
        }
        // From here on registry, config-descriptor and wdm lines are errors, for the rest of the
        // text.
        fs.plugged = true;
        return done(true);
    }
    if (verb == "unplug" || verb == "sleep" || verb == "wake" || verb == "idle" || verb == "disconnect" ||
        verb == "surprise-removal" || verb == "delete-pdo" || verb == "on-clear") {
        // Idle is the fallback of this chain. A verb added to the condition above but not here
        // would silently become Idle.
        step->kind = verb == "unplug"             ? StepKind::Unplug
                     : verb == "sleep"            ? StepKind::Sleep
                     : verb == "wake"             ? StepKind::Wake
                     : verb == "disconnect"       ? StepKind::Disconnect
                     : verb == "surprise-removal" ? StepKind::SurpriseRemoval
                     : verb == "delete-pdo"       ? StepKind::DeletePdo
                     : verb == "on-clear"         ? StepKind::OnClear
                                                  : StepKind::Idle;
        return done(p.split(0, 0, {}));
    }
    if (verb == "remove") {
        step->kind = StepKind::Remove;
        if (!p.split(0, 0, {"status"})) return done(false);
        if (auto s = p.key("status")) {
            if (!p.status(*s, &st)) return done(false);
            step->status = st;
        }
        return done(true);
    }
    if (verb == "reader") {
        // The reader the steps that follow act on (see docs/scenarios.md).
        step->kind = StepKind::Reader;
        if (!p.split(1, 1, {})) return done(false);
        // The name is checked for form only. FileState is not kept per reader: request IDs and
        // handle names are shared by them all, and a plug of one ends setup for every reader.
        step->handle = p.pos(0);
        if (!ValidId(step->handle)) return done(p.fail("bad reader name '" + step->handle + "'"));
        return done(true);
    }
    if (verb == "open") {
        step->kind = StepKind::Open;
        if (!p.split(1, 1, {"status"})) return done(false);
        step->handle = p.pos(0);
        if (!ValidId(step->handle)) return done(p.fail("bad handle name '" + step->handle + "'"));
        if (auto s = p.key("status")) {
            if (!p.status(*s, &st)) return done(false);
            step->status = st;
        }
        // Opening a name again is accepted; the set simply keeps one entry.
        fs.handles.insert(step->handle);
        return done(true);
    }
    if (verb == "cleanup" || verb == "close") {
        step->kind = verb == "cleanup" ? StepKind::Cleanup : StepKind::Close;
        if (!p.split(0, 1, {})) return done(false);
        // The handle is optional; without it step->handle keeps its default.
        if (p.positionalCount() == 1) {
            step->handle = p.pos(0);
            if (!fs.handles.count(step->handle)) return done(p.fail("no earlier open of handle '" + step->handle + "'"));
        }
        return done(true);
    }
    if (verb == "on") {
        // on WRITTEN... reply HEX... [reply HEX...]... [once]
        step->kind = StepKind::On;
        std::vector<std::string> w;
        // "once" and "after=" are pulled out wherever they stand, because the remaining words are
        // joined as hex and would otherwise fail to parse.
        for (size_t i = 1; i < words.size(); ++i) {
            if (words[i] == "once") {
                step->once = true;
            } else if (words[i].rfind("after=", 0) == 0) {
                if (step->afterMs) return done(p.fail("'after' given twice"));
                // Skips the six characters of "after=". The limit of 1,000,000,000 ms, about 11.6
                // days, fits in 32 bits.
                if (!p.number(words[i].substr(6), "after", 1000000000u, &n)) return done(false);
                step->afterMs = static_cast<uint32_t>(n);
            } else {
                w.push_back(words[i]);
            }
        }
        // "on 62 .. 01 reply 80 02 reply 81" gives the written text "62..01", so the pattern is
        // 62, wildcard, 01 and five zeros. The replies are 80 02 and 81, each filled with zeros to
        // 8 bytes.
        size_t at = 0;
        std::string written;
        while (at < w.size() && w[at] != "reply") written += w[at++];
        if (written.empty()) return done(p.fail("on needs the packet the driver writes (then reply HEX, if any)"));
        if (!p.hex(written, true, &step->pattern)) return done(false);
        if (step->pattern.size() > 8)
            return done(p.fail("a packet has 8 bytes, not " + std::to_string(step->pattern.size())));
        // Left-out bytes become literal 00, not wildcards; a byte that may vary has to be written
        // as "..".
        step->pattern.resize(8, 0);
        // Here "at" is either at the end or on a "reply" word. No reply at all is allowed, but a
        // "reply" with nothing after it is an error.
        while (at < w.size()) {
            ++at;  // "reply"
            std::string answer;
            while (at < w.size() && w[at] != "reply") answer += w[at++];
            if (answer.empty()) return done(p.fail("reply without hex bytes"));
            Pattern pat;
            if (!p.hex(answer, false, &pat)) return done(false);
            if (pat.size() > 8) return done(p.fail("a packet has 8 bytes, not " + std::to_string(pat.size())));
            pat.resize(8, 0);
            step->replies.push_back(ToBytes(pat));
        }
        return done(true);
    }
    if (verb == "pnp") {
        step->kind = StepKind::Pnp;
        if (!p.split(1, 1, {"status"})) return done(false);
        auto minor = PnpMinorFromName(p.pos(0));
        // Not a known name, so it must be a number; a minor function code is one byte.
        if (!minor) {
            if (!p.number(p.pos(0), "PnP minor function", 0xFF, &n)) return done(false);
            minor = static_cast<uint32_t>(n);
        }
        // Tested on the resolved value, so the numeric forms are refused as well as the names.
        if (*minor == IRP_MN_START_DEVICE || *minor == IRP_MN_REMOVE_DEVICE || *minor == IRP_MN_SURPRISE_REMOVAL)
            return done(p.fail("use plug and unplug for start and removal"));
        step->code = *minor;
        if (auto s = p.key("status")) {
            if (!p.status(*s, &st)) return done(false);
            step->status = st;
        }
        return done(true);
    }
    if (verb == "call") {
        step->kind = StepKind::Call;
        std::vector<std::string> w;
        // "nowait" may stand anywhere, so it is removed before split counts the positional words.
        // The verb stays in w because LineParser expects it at index 0.
        for (const std::string& x : words) {
            if (x == "nowait")
                step->noWait = true;
            else
                w.push_back(x);
        }
        p = LineParser(w);
        if (!p.split(2, 2, {"in", "out", "handle"})) return done(false);
        if (auto s = p.key("handle")) {
            step->handle = *s;
            if (!fs.handles.count(step->handle)) return done(p.fail("no earlier open of handle '" + step->handle + "'"));
        }
        step->id = p.pos(0);
        if (!ValidId(step->id)) return done(p.fail("bad request ID '" + step->id + "'"));
        // wait, pending and cancel refer to a request by this ID alone, so it must be unique in
        // the whole text.
        if (fs.callIds.count(step->id)) return done(p.fail("request ID '" + step->id + "' already used"));
        auto code = ControlCodeFromName(p.pos(1));
        if (!code) {
            // A word with this prefix is taken as a misspelt name and gets a clearer message than
            // "bad control code".
            if (p.pos(1).rfind("IOCTL_", 0) == 0) return done(p.fail("unknown control code '" + p.pos(1) + "'"));
            if (!p.number(p.pos(1), "control code", 0xFFFFFFFFu, &n)) return done(false);
            code = static_cast<uint32_t>(n);
        }
        step->code = *code;
        if (auto s = p.key("in")) {
            Pattern pat;
            if (!p.hex(*s, false, &pat)) return done(false);
            step->bytes = ToBytes(pat);
            // Separates a call with input from one without. An empty "in=" is refused by addKey,
            // so a set flag means at least one byte.
            step->hasBytes = true;
        }
        if (auto s = p.key("out")) {
            // At most 0x100000 bytes, which is 1 MiB.
            if (!p.number(*s, "output length", 0x100000, &n)) return done(false);
            step->number = static_cast<uint32_t>(n);
        }
        fs.callIds.insert(step->id);
        return done(true);
    }
    if (verb == "wait") {
        step->kind = StepKind::Wait;
        if (!p.split(1, 1, {"status", "info", "out", "elapsed", "elapsed>"})) return done(false);
        step->id = p.pos(0);
        if (!knownId(step->id)) return done(false);
        if (auto s = p.key("status")) {
            // A race may rightly end a request in more than one way: A|B|...
            std::string rest = *s;
            // For "STATUS_CANCELLED|STATUS_IO_TIMEOUT" the first name goes to status and the
            // second to orStatus. Without a further '|' the substr takes the whole rest and the
            // loop ends. An empty alternative, as after a trailing '|', fails as an unknown
            // status.
            for (;;) {
                size_t bar = rest.find('|');
                if (!p.status(rest.substr(0, bar), &st)) return done(false);
                if (!step->status)
                    step->status = st;
                else
                    step->orStatus.push_back(st);
                if (bar == std::string::npos) break;
                rest = rest.substr(bar + 1);
            }
        }
        if (auto s = p.key("info")) {
            if (!p.number(*s, "info", UINT64_MAX, &n)) return done(false);
            step->info = n;
        }
        if (auto s = p.key("out")) {
            if (!p.hex(*s, true, &step->pattern)) return done(false);
        }
        if (auto s = p.key("elapsed")) {
            // The bound leaves room to multiply the milliseconds by up to 20000 without
            // overflowing 64 bits.
            if (!p.number(*s, "elapsed", UINT64_MAX / 20000, &n)) return done(false);
            step->elapsedMs = n;
        }
        if (auto s = p.key("elapsed>")) {
            if (!p.number(*s, "elapsed", UINT64_MAX / 20000, &n)) return done(false);
            step->elapsedMs = n;
            // Marks the ">=" form as a lower bound. addKey has made sure that the exact form was
            // not given too, so elapsedMs is not overwritten.
            step->elapsedAtLeast = true;
        }
        return done(true);
    }
    if (verb == "pending" || verb == "cancel") {
        step->kind = verb == "pending" ? StepKind::Pending : StepKind::Cancel;
        // Only cancel takes a second word, and it must be "if-pending".
        if (!p.split(1, verb == "cancel" ? 2 : 1, {})) return done(false);
        step->id = p.pos(0);
        if (p.positionalCount() == 2) {
            if (p.pos(1) != "if-pending") return done(p.fail("extra argument '" + p.pos(1) + "'"));
            step->ifPending = true;
        }
        return done(knownId(step->id));
    }
    if (verb == "expect") {
        step->kind = StepKind::Expect;
        if (!p.hexWords(1, true, &step->pattern)) return done(false);
        if (step->pattern.size() > 8) return done(p.fail("a packet has 8 bytes, not " + std::to_string(step->pattern.size())));
        // As with on, missing bytes are expected to be 00 rather than left open.
        step->pattern.resize(8, 0);
        return done(true);
    }
    if (verb == "reply") {
        step->kind = StepKind::Reply;
        std::vector<std::string> w;
        // "after=" must go before hexWords joins the words, or it would be read as hex digits.
        for (const std::string& x : words) {
            if (x.rfind("after=", 0) == 0) {
                if (step->afterMs) return done(p.fail("'after' given twice"));
                if (!p.number(x.substr(6), "after", 1000000000u, &n)) return done(false);
                step->afterMs = static_cast<uint32_t>(n);
            } else {
                w.push_back(x);
            }
        }
        p = LineParser(w);
        Pattern pat;
        if (!p.hexWords(1, false, &pat)) return done(false);
        if (pat.size() > 8) return done(p.fail("a packet has 8 bytes, not " + std::to_string(pat.size())));
        pat.resize(8, 0);
        step->bytes = ToBytes(pat);
        return done(true);
    }
    if (verb == "reply-short") {
        step->kind = StepKind::ReplyShort;
        if (!p.split(1, 1, {})) return done(false);
        // Calls ParseNumber directly to give a message that states the range. The limit is 7
        // because 8 bytes would be a full packet.
        auto len = ParseNumber(p.pos(0), 7);
        if (!len) return done(p.fail("reply-short takes a length from 0 to 7, not '" + p.pos(0) + "'"));
        n = *len;
        step->number = static_cast<uint32_t>(n);
        return done(true);
    }
    if (verb == "reply-fail") {
        step->kind = StepKind::ReplyFail;
        if (!p.split(1, 1, {}) || !p.status(p.pos(0), &st)) return done(false);
        // Failure means a negative value, that is, the top bit set. STATUS_DEVICE_BUSY
        // (0x80000011) therefore passes, while STATUS_TIMEOUT (0x00000102) is refused.
        if (st >= 0) return done(p.fail("reply-fail needs a failure status"));
        step->status = st;
        return done(true);
    }
    if (verb == "expect-vendor") {
        step->kind = StepKind::ExpectVendor;
        if (!p.split(3, 3, {"data", "result"})) return done(false);
        // The limits follow the USB setup packet: one byte for the request, 16 bits each for value
        // and index.
        if (!p.number(p.pos(0), "request", 0xFF, &n)) return done(false);
        step->code = static_cast<uint32_t>(n);
        if (!p.number(p.pos(1), "value", 0xFFFF, &n)) return done(false);
        step->value = static_cast<uint16_t>(n);
        if (!p.number(p.pos(2), "index", 0xFFFF, &n)) return done(false);
        step->index = static_cast<uint16_t>(n);
        if (auto s = p.key("data")) {
            Pattern pat;
            if (!p.hex(*s, false, &pat)) return done(false);
            step->bytes = ToBytes(pat);
            step->hasBytes = true;
        }
        if (auto s = p.key("result")) {
            // The bare word "timeout" is not a status name. It sets its own flag and leaves
            // step->status unset.
            if (*s == "timeout") {
                step->vendorTimeout = true;
            } else {
                if (!p.status(*s, &st)) return done(false);
                step->status = st;
            }
        }
        return done(true);
    }
    if (verb == "advance") {
        step->kind = StepKind::Advance;
        if (!p.split(1, 1, {}) || !p.number(p.pos(0), "milliseconds", 1000000000u, &n)) return done(false);
        step->number = static_cast<uint32_t>(n);
        return done(true);
    }
    if (verb == "state") {
        step->kind = StepKind::State;
        if (!p.split(1, 1, {})) return done(false);
        auto s = CardStateFromName(p.pos(0));
        if (!s) {
            // As for control codes, the prefix tells a misspelt name from a bad number.
            if (p.pos(0).rfind("SCARD_", 0) == 0) return done(p.fail("unknown card state '" + p.pos(0) + "'"));
            if (!p.number(p.pos(0), "card state", 0xFFFFFFFFu, &n)) return done(false);
            s = static_cast<uint32_t>(n);
        }
        step->code = *s;
        return done(true);
    }
    if (verb == "event" || verb == "no-event") {
        bool positive = verb == "event";
        step->kind = positive ? StepKind::Event : StepKind::NoEvent;
        // no-event has no status key, so split rejects one there and the lookup of "status" below
        // can only succeed for event.
        if (!p.split(1, 1, positive ? std::set<std::string>{"status"} : std::set<std::string>{})) return done(false);
        auto m = MessageFromName(p.pos(0));
        if (!m) {
            if (p.pos(0).rfind("MSG_", 0) == 0) return done(p.fail("unknown message '" + p.pos(0) + "'"));
            if (!p.number(p.pos(0), "message identifier", 0xFFFFFFFFu, &n)) return done(false);
            m = static_cast<uint32_t>(n);
        }
        step->code = *m;
        if (auto s = p.key("status")) {
            if (!p.status(*s, &st)) return done(false);
            step->status = st;
        }
        return done(true);
    }
    *why = "unknown step '" + verb + "'";
    return false;
}

}  // namespace

// Besides the names it takes 0x hex up to 32 bits, but not decimal. The cast goes through
// uint32_t, so 0xC00000B5 becomes -1073741643.
std::optional<int32_t> StatusFromName(const std::string& name) {
    if (auto v = Lookup(kStatuses, name)) return static_cast<int32_t>(*v);
    if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
        if (auto v = ParseNumber(name, 0xFFFFFFFFu)) return static_cast<int32_t>(static_cast<uint32_t>(*v));
    }
    return std::nullopt;
}

// A status without a name comes out as eight-digit hex, which StatusFromName accepts, so the
// result can always be parsed back.
std::string StatusName(int32_t status) {
    if (const char* n = NameOf(kStatuses, static_cast<uint32_t>(status))) return n;
    return Hex32(static_cast<uint32_t>(status));
}

// Names only; the call step handles numeric codes itself.
std::optional<uint32_t> ControlCodeFromName(const std::string& name) { return Lookup(kControlCodes, name); }

std::string ControlCodeName(uint32_t code) {
    if (const char* n = NameOf(kControlCodes, code)) return n;
    return Hex32(code);
}

std::optional<uint32_t> PnpMinorFromName(const std::string& name) { return Lookup(kPnpMinors, name); }
std::optional<uint32_t> CardStateFromName(const std::string& name) { return Lookup(kCardStates, name); }
std::optional<uint32_t> MessageFromName(const std::string& name) { return Lookup(kMessages, name); }

std::string HexString(const std::vector<uint8_t>& bytes) {
    std::string s;
    char buf[16];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The format puts a space before every byte but the first, as in "2D 01"; no bytes give an
        // empty string.
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        s += buf;
    }
    return s;
}

// Same layout as HexString, with any negative entry shown as "..", so a non-empty result can be
// parsed again as a wildcard pattern.
std::string PatternString(const Pattern& pattern) {
    std::string s;
    char buf[16];
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (i) s += ' ';
        if (pattern[i] < 0) {
            s += "..";
        } else {
            std::snprintf(buf, sizeof buf, "%02X", pattern[i]);
            s += buf;
        }
    }
    return s;
}

// Drops any steps already in *out. On failure *out keeps the steps before the bad line, lastLine
// is not set, and *error holds the line and the reason.
bool ParseScenario(const std::string& text, const std::string& file, Scenario* out, ParseError* error) {
    out->file = file;
    out->steps.clear();
    FileState fs;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        // getline leaves the '\r' of a CRLF line in place, and the control character check below
        // would reject it.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        // Without a '#', find returns npos and substr keeps the whole line. There is no quoting,
        // so an argument cannot contain '#'.
        std::string line = raw.substr(0, raw.find('#'));
        std::vector<std::string> words;
        std::istringstream ws(line);
        for (std::string w; ws >> w;) words.push_back(w);
        // Blank and comment-only lines make no step but have been counted, so reported line
        // numbers match the text.
        if (words.empty()) continue;
        // The stream also splits at characters such as vertical tab and form feed; this refuses
        // them instead of treating them as spaces. The comment is already cut off and is not
        // checked.
        for (char c : line) {
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                *error = {lineNo, "control character in line"};
                return false;
            }
        }
        Step step;
        step.line = lineNo;
        // The line has at least one word by now, so both searches find a character. The step's
        // text keeps its inner spacing but loses the comment and outer blanks.
        size_t b = line.find_first_not_of(" \t"), e = line.find_last_not_of(" \t");
        step.text = line.substr(b, e - b + 1);
        std::string why;
        if (!ParseLine(words, fs, &step, &why)) {
            *error = {lineNo, why};
            return false;
        }
        out->steps.push_back(std::move(step));
    }
    // Counts every line read, blank ones too, and is 0 for empty text.
    out->lastLine = lineNo;
    return true;
}

}  // namespace vx::scenario
