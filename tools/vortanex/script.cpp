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

bool StatusMatches(const std::vector<int>& nibbles, uint8_t sw1, uint8_t sw2) {
    const int actual[4] = {sw1 >> 4, sw1 & 0xF, sw2 >> 4, sw2 & 0xF};
    for (int i = 0; i < 4; ++i)
        if (nibbles[i] >= 0 && nibbles[i] != actual[i]) return false;
    return true;
}

bool ParseScript(const std::string& text, std::vector<ScriptLine>* out, std::string* error) {
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    out->clear();
    while (std::getline(in, raw)) {
        ++number;
        std::string line = raw;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        if (line.empty()) continue;
        const std::string word = Lower(line);
        if (word == "reset") {
            out->push_back({ScriptLine::Kind::Reset, number, {}, std::nullopt, ""});
            continue;
        }
        ScriptLine sl;
        sl.line = number;
        std::string apduText = line;
        const size_t arrow = line.find("->");
        if (arrow != std::string::npos) {
            apduText = Trim(line.substr(0, arrow));
            std::string sw;
            for (char c : line.substr(arrow + 2))
                if (!std::isspace(static_cast<unsigned char>(c))) sw += c;
            std::vector<int> nibbles;
            bool ok = sw.size() == 4;
            for (char c : sw) {
                if (c == 'x' || c == 'X') nibbles.push_back(-1);
                else if (std::isxdigit(static_cast<unsigned char>(c)))
                    nibbles.push_back(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
                else ok = false;
            }
            if (!ok) {
                *error = std::to_string(number) + ": the expected status after '->' must be 4 hex digits (x for any), e.g. 9000 or 61xx; found '" + sw + "'";
                return false;
            }
            sl.expect = nibbles;
            for (char c : sw) sl.expectText += (c == 'X' || c == 'x') ? 'x' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        std::string why;
        std::optional<Bytes> bytes = ParseHex(apduText, &why);
        if (!bytes) {
            *error = std::to_string(number) + ": not an APDU, 'reset' or a comment: " + why;
            return false;
        }
        if (!WellFormedApdu(*bytes, &why)) {
            *error = std::to_string(number) + ": " + why;
            return false;
        }
        sl.apdu = *bytes;
        out->push_back(sl);
    }
    return true;
}

}  // namespace vx::cli
