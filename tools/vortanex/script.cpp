/*
 * Reads an APDU script into a list of ScriptLine and compares card responses with the expectations
 * found in it. ParseScript strips comments, joins continued lines and then sorts the result into
 * text, reset, exit or APDU, handing what follows "->" to ParseExpectation. Expectations are kept
 * as nibbles with -1 for "any", the form that StatusMatches and ResponseMatches take. Parsing
 * stops at the first error, which is reported with its line number.
 */
#include "tools/vortanex/script.h"

#include <cctype>
#include <sstream>

#include "emu/cards/applet.h"

namespace vx::cli {

namespace {

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Writes *why only on failure. The header length is tested first so that a very short command gets
// its own message rather than the one about length bytes.
bool WellFormedApdu(const Bytes& apdu, std::string* why) {
    if (apdu.size() < 4) {
        *why = "a command APDU has at least 4 bytes (CLA INS P1 P2), this one " + std::to_string(apdu.size());
        return false;
    }
    if (!emu::ParseApdu(apdu).ok) {
        *why = "the length bytes do not match the data: after CLA INS P1 P2 come Lc and Lc data bytes, then Le";
        return false;
    }
    return true;
}

// Takes exactly four nibbles, so an expectation that includes data never matches here. "61xx" is
// {6, 1, -1, -1} and matches 61 10 but not 62 10.
bool StatusMatches(const std::vector<int>& nibbles, uint8_t sw1, uint8_t sw2) {
    if (nibbles.size() != 4) return false;
    const int actual[4] = {sw1 >> 4, sw1 & 0xF, sw2 >> 4, sw2 & 0xF};
    for (int i = 0; i < 4; ++i)
        if (nibbles[i] >= 0 && nibbles[i] != actual[i]) return false;
    return true;
}

// The lengths must agree before any digit is compared: "xx" stands for one byte, not for any
// number of them. "03xx9000" has 8 nibbles and so fits only a response of 4 bytes, status word
// included.
bool ResponseMatches(const std::vector<int>& nibbles, const Bytes& response) {
    if (nibbles.size() != response.size() * 2) return false;
    for (size_t i = 0; i < response.size(); ++i) {
        const int hi = nibbles[2 * i], lo = nibbles[2 * i + 1];
        if ((hi >= 0 && hi != response[i] >> 4) || (lo >= 0 && lo != (response[i] & 0xF))) return false;
    }
    return true;
}

size_t CommandCount(const std::vector<ScriptLine>& lines) {
    size_t n = 0;
    for (const ScriptLine& l : lines)
        if (l.kind == ScriptLine::Kind::Apdu || l.kind == ScriptLine::Kind::Reset || l.kind == ScriptLine::Kind::ResetCold) ++n;
    return n;
}

namespace {

// The expectation after "->": hex digits and x, spaces ignored; at least the
// four digits of the status word, and whole bytes.
bool ParseExpectation(const std::string& text, ScriptLine* sl, std::string* why) {
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    std::vector<int> nibbles;
    for (char c : digits) {
        if (c == 'x' || c == 'X') nibbles.push_back(-1);
        else if (std::isxdigit(static_cast<unsigned char>(c)))
            nibbles.push_back(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
        else {
            *why = "'" + std::string(1, c) + "' is neither a hex digit nor x";
            return false;
        }
    }
    // An odd count would leave half a byte, and fewer than four digits cannot hold a status word.
    if (nibbles.size() < 4 || nibbles.size() % 2) {
        *why = "found '" + digits + "'";
        return false;
    }
    sl->expect = nibbles;
    std::string norm;
    for (char c : digits) norm += (c == 'X' || c == 'x') ? 'x' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Sets the status word apart from the data: "030axx189000" becomes "030Axx18 9000".
    sl->expectText = norm.size() == 4 ? norm : norm.substr(0, norm.size() - 4) + " " + norm.substr(norm.size() - 4);
    return true;
}

}  // namespace

bool ParseScript(const std::string& text, std::vector<ScriptLine>* out, std::string* error) {
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    // On an error the list keeps the lines parsed before it, so callers must go by the return
    // value.
    out->clear();
    std::string pending;        // a command continued with "\"
    std::string pendingSource;
    int pendingLine = 0;
    auto fail = [&](int line, const std::string& what) {
        *error = std::to_string(line) + ": " + what;
        return false;
    };
    while (std::getline(in, raw)) {
        ++number;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        std::string line = raw;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        const bool continued = !line.empty() && line.back() == '\\';
        if (continued) line = Trim(line.substr(0, line.size() - 1));
        // A blank line in the middle of a continuation does not come this way: it ends the pending
        // command below.
        if (pending.empty() && pendingSource.empty() && line.empty() && !continued) {
            ScriptLine t;
            t.kind = ScriptLine::Kind::Text;
            t.line = number;
            t.source = raw;
            out->push_back(t);
            continue;
        }
        if (pendingSource.empty()) pendingLine = number;
        // Doubles as the mark of an open continuation. It is non-empty even after a line holding
        // just a backslash, when pending is still empty.
        pendingSource += (pendingSource.empty() ? "" : "\n") + raw;
        if (!line.empty()) pending += (pending.empty() ? "" : " ") + line;
        if (continued) continue;

        ScriptLine sl;
        sl.line = pendingLine;
        sl.source = pendingSource;
        const std::string cmd = pending;
        pending.clear();
        pendingSource.clear();
        if (cmd.empty()) {  // a continuation that ended in nothing
            sl.kind = ScriptLine::Kind::Text;
            out->push_back(sl);
            continue;
        }
        std::string word = Lower(cmd);
        // Runs of white space become one space, so "RESET", a tab and "Cold" still compare equal
        // to "reset cold".
        std::string squeezed;
        for (char c : word) {
            if (std::isspace(static_cast<unsigned char>(c))) {
                if (!squeezed.empty() && squeezed.back() != ' ') squeezed += ' ';
            } else {
                squeezed += c;
            }
        }
        if (squeezed == "reset" || squeezed == "reset cold") {
            sl.kind = squeezed == "reset" ? ScriptLine::Kind::Reset : ScriptLine::Kind::ResetCold;
            out->push_back(sl);
            continue;
        }
        if (squeezed == "exit") {
            sl.kind = ScriptLine::Kind::Exit;
            out->push_back(sl);
            // Errors further down therefore do not fail the script.
            return true;  // nothing after it is read
        }
        std::string apduText = cmd;
        const size_t arrow = cmd.find("->");
        // Only APDUs take an expectation. "reset -> 9000" is not equal to "reset" above, so it
        // comes here and fails as hex.
        if (arrow != std::string::npos) {
            apduText = Trim(cmd.substr(0, arrow));
            std::string why;
            if (!ParseExpectation(cmd.substr(arrow + 2), &sl, &why))
                return fail(pendingLine, "the expected status after '->' must be the status word (4 hex digits, x for any), "
                                         "optionally after whole bytes of data, e.g. 9000, 61xx or 03 0A xx 9000; " + why);
        }
        std::string why;
        std::optional<Bytes> bytes = ParseHex(apduText, &why);
        if (!bytes) return fail(pendingLine, "not an APDU, 'reset', 'reset cold', 'exit' or a comment: " + why);
        if (!WellFormedApdu(*bytes, &why)) return fail(pendingLine, why);
        sl.apdu = *bytes;
        out->push_back(sl);
    }
    // Reached at the end of the text with a continuation still open. The command is refused rather
    // than run without its missing part.
    if (!pendingSource.empty()) return fail(pendingLine, "the last command ends in '\\' with no line to continue it");
    return true;
}

}  // namespace vx::cli
