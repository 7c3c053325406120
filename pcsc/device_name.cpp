/*
 * Turns the DEVICENAME text into a ReaderSpec. ParseDeviceName strips one pair of quotes, checks
 * length and characters, and then picks a parser from kForms by prefix. The parser gets the text
 * after the prefix and returns a bare reason, to which the full name is added for the error line.
 * Parsers write to the spec only once everything has been accepted, so a failure leaves the
 * caller's spec as it was.
 */
#include "pcsc/device_name.h"

#include "host/usb/libusb_port.h"

#include <cctype>
#include <set>
#include <vector>

namespace vx::pcsc {

namespace {

// Empty parts are kept: "a,,b" gives three parts and an empty string gives one. ParseEmulated
// therefore refuses a doubled or trailing comma.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t next = s.find(sep, at);
        parts.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) return parts;
        at = next + 1;
    }
}

// Starts at 0x21, so the space is refused as well as control characters and bytes above 0x7E.
bool Printable(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

// Profile names are letters, digits and '-', with parameters after a ':'
// (digits for the fault profiles, a port for others).
bool ProfileName(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '-' || c == ':' || c == '_' || c == '.')) return false;
    return std::isalnum(static_cast<unsigned char>(s[0]));
}

bool ParseEmulated(const std::string& rest, ReaderSpec* spec, std::string* error) {
    EmulatedReaderSpec e;
    // Kept apart from e.card, because "none" is stored as an empty string and would otherwise look
    // like a missing key.
    bool haveCard = false;
    std::set<std::string> seen;
    for (const std::string& item : Split(rest, ',')) {
        const size_t eq = item.find('=');
        if (item.empty() || eq == std::string::npos || eq == 0) {
            *error = "'" + item + "' is not KEY=VALUE";
            return false;
        }
        // The split is at the first '=', so a value may hold more of them: "control=/run/a=b"
        // gives the value "/run/a=b".
        const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        // A repeated key is refused even when both values agree.
        if (!seen.insert(key).second) {
            *error = "key '" + key + "' given twice";
            return false;
        }
        if (key == "card") {
            if (value == "none") {
                e.card.clear();
            } else if (ProfileName(value)) {
                // The form of the name is checked here, not whether such a profile exists.
                e.card = value;
            } else {
                *error = "card '" + value + "' is not a profile name (vortanex --list-cards, or none)";
                return false;
            }
            haveCard = true;
        } else if (key == "emv") {
            if (value != "0" && value != "1") {
                *error = "emv must be 0 or 1, not '" + value + "'";
                return false;
            }
            e.emv = value == "1";
        } else if (key == "timing") {
            if (value != "default" && value != "zero") {
                *error = "timing must be default or zero, not '" + value + "'";
                return false;
            }
            e.zeroTiming = value == "zero";
        } else if (key == "control") {
            if (value.empty() || value[0] != '/') {
                *error = "control must be an absolute path, not '" + value + "'";
                return false;
            }
            if (value.size() > kMaxControlPath) {
                *error = "control path longer than " + std::to_string(kMaxControlPath) + " bytes";
                return false;
            }
            // The path cannot contain a comma, since the items were already split at commas.
            e.controlPath = value;
        } else {
            *error = "unknown key '" + key + "' (card, emv, timing, control)";
            return false;
        }
    }
    if (!haveCard) {
        *error = "card=PROFILE missing";
        return false;
    }
    spec->kind = ReaderKind::Emulated;
    spec->emu = e;
    return true;
}

bool ParseUsb(const std::string& rest, ReaderSpec* spec, std::string* error) {
    usb::DeviceSelector sel;
    std::string why;
    // The prefix was cut off by the caller and is put back, because this parser takes the whole
    // name.
    if (!usb::ParseDeviceName("usb:" + rest, &sel, &why)) {
        *error = "not usb:VVVV/PPPP[:libudev:0:/dev/bus/usb/BBB/DDD]";
        return false;
    }
    spec->kind = ReaderKind::Usb;
    spec->usb = UsbReaderSpec{"usb:" + rest, sel.vendorId, sel.productId,
                              sel.kind == usb::DeviceSelector::Kind::BusAddress, sel.bus, sel.address};
    return true;
}

struct Form {
    const char* prefix;
    bool (*parse)(const std::string& rest, ReaderSpec* spec, std::string* error);
};

// Every form of DEVICENAME: its prefix and its parser.
const Form kForms[] = {
    {"emu:", ParseEmulated},
    {"usb:", ParseUsb},
};

}  // namespace

bool ParseDeviceName(const std::string& given, ReaderSpec* spec, std::string* error) {
    // pcscd's reader.conf.d lexer takes a value with commas only in double
    // quotes, and hands the quotes on.
    std::string text = given;
    // The length check keeps a lone quote from counting as both the opening and the closing one.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    // Measured after the quotes are gone, so they do not count towards the 512.
    if (text.size() > 512) {
        *error = "DEVICENAME longer than 512 bytes";
        return false;
    }
    if (!Printable(text)) {
        *error = "DEVICENAME holds a space or a character that is not printable";
        return false;
    }
    for (const Form& f : kForms) {
        const std::string prefix = f.prefix;
        if (text.compare(0, prefix.size(), prefix) != 0) continue;
        std::string why;
        // A matching prefix settles the form: when its parser fails, no other form is tried.
        if (f.parse(text.substr(prefix.size()), spec, &why)) return true;
        *error = "DEVICENAME '" + text + "': " + why;
        return false;
    }
    std::string forms;
    // Built from the table as "emu:..., usb:...", so a new entry appears in the message by itself.
    for (const Form& f : kForms) forms += std::string(forms.empty() ? "" : ", ") + f.prefix + "...";
    *error = "DEVICENAME '" + text + "' is of no known form (" + forms + ")";
    return false;
}

}  // namespace vx::pcsc
