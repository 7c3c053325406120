// Lookup and rendering over the compiled message table.
#include <cstring>

#include "tools/mc/message_table.h"

namespace {

// Picks the shortest form for the code point and puts six bits in each trailing byte. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string ToUtf8(const char16_t* s) {
    std::string out;
    for (size_t i = 0; s[i] != 0; ++i) {
        uint32_t u = s[i];
        // Looking one unit ahead stays in bounds because s[i] is not the terminator, so s[i + 1]
        // is at worst the terminator itself.
        if (u >= 0xD800 && u < 0xDC00 && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        AppendUtf8(out, u);
    }
    return out;
}

}  // namespace

const char16_t* LookupMessage(uint32_t id) {
    const MessageTableEntry* e = MessageTableBegin();
    for (size_t i = 0; i < MessageTableSize(); ++i)
        if (e[i].Id == id && e[i].Language == 0x409) return e[i].Text;
    return nullptr;
}

// Language is not compared, so a name present in several languages yields its first entry in table
// order.
const MessageTableEntry* FindMessageByName(const char* name) {
    const MessageTableEntry* e = MessageTableBegin();
    for (size_t i = 0; i < MessageTableSize(); ++i)
        if (std::strcmp(e[i].SymbolicName, name) == 0) return &e[i];
    return nullptr;
}

// Works in one pass over the text, so a "%2" inside an inserted string is not expanded again.
std::string RenderMessage(uint32_t id, const std::vector<std::string>& inserts) {
    const char16_t* text = LookupMessage(id);
    if (text == nullptr) return "";
    std::string raw = ToUtf8(text);
    if (raw.size() >= 2 && raw.compare(raw.size() - 2, 2, "\r\n") == 0) raw.resize(raw.size() - 2);

    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        char ch = raw[i];
        if (ch == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            out += '\n';
            ++i;
        } else if (ch == '%' && i + 1 < raw.size() && raw[i + 1] == '%') {
            out += '%';
            ++i;
        } else if (ch == '%' && i + 1 < raw.size() && raw[i + 1] >= '1' && raw[i + 1] <= '9') {
            // Takes at most two digits: "%123" is insertion 12 followed by a plain "3". With a
            // single insert, "%10" stays as written and does not become insert 1 and a "0".
            size_t j = i + 1;
            size_t n = 0;
            while (j < raw.size() && j < i + 3 && raw[j] >= '0' && raw[j] <= '9') n = n * 10 + (raw[j++] - '0');
            if (n >= 1 && n <= inserts.size())
                out += inserts[n - 1];
            else
                out.append(raw, i, j - i);
            // The loop adds one, which lands on the first character after the digits.
            i = j - 1;
        } else {
            out += ch;
        }
    }
    return out;
}
