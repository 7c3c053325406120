/*
 * Turns status codes from the card, the driver and the reader into English phrases for the
 * command's messages and JSON records. Each function is a pure lookup that keeps no state, so they
 * can be called in any order. The Text variants put the code itself in front of the phrase that
 * the matching Meaning function returns. A code with no entry of its own still gets a usable
 * phrase, so callers can print the result without checking it.
 */
#include "tools/vortanex/status_text.h"

#include <fmt/format.h>

#include "driver/platform/nt_types.h"
#include "driver/platform/smartcard.h"
#include "tools/scenario/scenario_parser.h"

namespace vx::cli {

// Looks up the exact word first and falls back to its class, given by SW1, when there is no entry.
// So 6A82 gives "file not found", while 6A89 reaches the 6A class and gives the general parameter
// message. The exact table has to come first: 6300 would otherwise be reported as a memory change.
std::string StatusWordMeaning(uint8_t sw1, uint8_t sw2) {
    const uint16_t sw = static_cast<uint16_t>(sw1 << 8 | sw2);
    switch (sw) {
        case 0x9000: return "success";
        case 0x6200: return "warning: no information given, memory unchanged";
        case 0x6281: return "warning: part of the returned data may be corrupted";
        case 0x6282: return "warning: end of file or record reached before Le bytes";
        case 0x6283: return "warning: selected file deactivated";
        case 0x6284: return "warning: file control information not formatted as expected";
        case 0x6300: return "warning: verification failed";
        case 0x6400: return "execution error, memory unchanged";
        case 0x6500: return "execution error, memory changed";
        case 0x6581: return "memory failure";
        case 0x6700: return "wrong length";
        case 0x6800: return "function in CLA not supported";
        case 0x6881: return "logical channel not supported";
        case 0x6882: return "secure messaging not supported";
        case 0x6900: return "command not allowed";
        case 0x6981: return "command incompatible with the file structure";
        case 0x6982: return "security status not satisfied";
        case 0x6983: return "authentication method blocked";
        case 0x6984: return "reference data not usable";
        case 0x6985: return "conditions of use not satisfied";
        case 0x6986: return "command not allowed (no current elementary file)";
        case 0x6A80: return "incorrect parameters in the data field";
        case 0x6A81: return "function not supported";
        case 0x6A82: return "file not found";
        case 0x6A83: return "record not found";
        case 0x6A84: return "not enough memory space in the file";
        case 0x6A86: return "incorrect parameters P1-P2";
        case 0x6A87: return "Lc inconsistent with P1-P2";
        case 0x6A88: return "referenced data not found";
        case 0x6B00: return "wrong parameters P1-P2 (offset outside the file)";
        case 0x6D00: return "instruction code not supported";
        case 0x6E00: return "class not supported";
        case 0x6F00: return "no precise diagnosis";
        default: break;
    }
    // In these classes SW2 can carry a number. A zero SW2 after 61 or 6C stands for 256, since one
    // byte can't hold that count: 6110 reports 16 bytes and 6C00 reports 256. After 63, a high
    // nibble of C puts the tries left in the low nibble, so 63C2 means two.
    switch (sw1) {
        case 0x61: return fmt::format("success, {} more bytes available (GET RESPONSE)", sw2 ? sw2 : 256);
        case 0x63:
            if ((sw2 & 0xF0) == 0xC0) return fmt::format("warning: verification failed, {} tries left", sw2 & 0x0F);
            return "warning: memory changed";
        case 0x6C: return fmt::format("wrong Le, exactly {} bytes available", sw2 ? sw2 : 256);
        case 0x62: return "warning: memory unchanged";
        case 0x64: return "execution error, memory unchanged";
        case 0x65: return "execution error, memory changed";
        case 0x67: return "wrong length";
        case 0x68: return "function in CLA not supported";
        case 0x69: return "command not allowed";
        case 0x6A: return "wrong parameters P1-P2";
        default: break;
    }
    // 9000 was returned by the exact table, so the words that get here from SW1 90 are those with
    // a nonzero SW2.
    if (sw1 >= 0x90 && sw1 <= 0x9F) return "application-specific status";
    return "unknown status word";
}

std::string StatusWordText(uint8_t sw1, uint8_t sw2) {
    return fmt::format("{:02X}{:02X}: {}", sw1, sw2, StatusWordMeaning(sw1, sw2));
}

// The names come from the scenario parser's table, so messages here and scenario files spell a
// status alike.
std::string NtStatusName(int32_t status) { return scenario::StatusName(status); }

// Gives general wording that fits whatever the request was. Callers that know more, such as
// ResetFailure in verbs.cpp, build their own reason and use this one as a fallback. STATUS_TIMEOUT
// needs its entry although NT_SUCCESS accepts it, because Reply::ok() counts it as a failure.
std::string NtStatusMeaning(int32_t status) {
    switch (static_cast<NTSTATUS>(status)) {
        case STATUS_SUCCESS: return "success";
        case STATUS_NO_MEDIA:
        case STATUS_NO_MEDIA_IN_DEVICE: return "there is no card in the reader (or it was pulled out)";
        case STATUS_IO_TIMEOUT: return "the card or the reader did not answer in time";
        case STATUS_TIMEOUT: return "the wait ran out of time";
        case STATUS_UNRECOGNIZED_MEDIA: return "the card's answer to reset was refused or the card broke the protocol";
        case STATUS_INVALID_DEVICE_STATE: return "the card is not ready for this request (not powered, or no protocol selected)";
        case STATUS_DEVICE_PROTOCOL_ERROR: return "the exchange with the card failed: no valid answer, or the card broke the protocol";
        case STATUS_NOT_SUPPORTED: return "the card or the reader does not support this request";
        case STATUS_INVALID_DEVICE_REQUEST: return "the driver refused the request in the reader's present state";
        case STATUS_BUFFER_TOO_SMALL: return "a buffer of the request is too small";
        case STATUS_BUFFER_OVERFLOW: return "the answer did not fit the buffer";
        case STATUS_INVALID_PARAMETER: return "a parameter of the request is not valid";
        case STATUS_CANCELLED: return "the request was cancelled";
        case STATUS_DEVICE_BUSY: return "the reader is busy with another request of the same kind";
        case STATUS_INSUFFICIENT_RESOURCES: return "the driver ran out of memory";
        case STATUS_DEVICE_NOT_CONNECTED: return "the reader is not connected";
        case STATUS_DELETE_PENDING: return "the reader is being removed";
        case STATUS_DEVICE_POWER_FAILURE: return "the reader could not be powered";
        case STATUS_UNSUCCESSFUL: return "the request failed";
        default: return "the request failed";
    }
}

// The cast to unsigned keeps the usual form of the code: as a signed number, 0xC0000178 would be
// printed as -3FFFFE88.
std::string NtStatusText(int32_t status) {
    return fmt::format("{} (0x{:08X}): {}", NtStatusName(status), static_cast<uint32_t>(status), NtStatusMeaning(status));
}

// Handles regular English nouns: "check" gives "2 checks" and "mismatch" gives "2 mismatches".
// Zero takes the plural. An empty word is replaced by a space for the test, because back() on an
// empty string is undefined.
std::string Plural(size_t n, const std::string& word) {
    if (n == 1) return "1 " + word;
    const char last = word.empty() ? ' ' : word.back();
    const bool sibilant = last == 's' || last == 'x' || (word.size() > 1 && word.compare(word.size() - 2, 2, "ch") == 0);
    return std::to_string(n) + " " + word + (sibilant ? "es" : "s");
}

// Bit 7 marks a refused PIN, and the low seven bits then hold the tries left: 0x83 means three
// tries and 0x80 means that none is left. The bit is tested first because those values aren't in
// the table of plain results below.
std::string MemoryResultMeaning(uint8_t r) {
    if (r & 0x80) {
        const int left = r & 0x7F;
        return left ? fmt::format("wrong PIN, {} tries left", left) : "wrong PIN, the card is now locked";
    }
    switch (r) {
        case 0x00: return "done";
        case 0x01: return "no card";
        case 0x02: return "not a memory card";
        case 0x03: return "address out of range";
        case 0x04: return "byte write-protected";
        case 0x05: return "PIN required";
        case 0x06: return "card locked";
        case 0x07: return "no such memory zone";
        case 0x08: return "bad parameter";
        case 0x09: return "card not selected";
        default: return "unknown result";
    }
}

// Takes the driver's numeric card state. A value outside the known set is shown as its number, so
// that an unexpected state can still be recognised in the output.
std::string CardStateText(uint32_t state) {
    switch (state) {
        case SCARD_UNKNOWN: return "unknown";
        case SCARD_ABSENT: return "absent";
        case SCARD_PRESENT: return "present";
        case SCARD_SWALLOWED: return "present, not powered (swallowed)";
        case SCARD_POWERED: return "powered";
        case SCARD_NEGOTIABLE: return "powered, protocol negotiable";
        case SCARD_SPECIFIC: return "powered, protocol selected";
        default: return fmt::format("state {}", state);
    }
}

}  // namespace vx::cli
