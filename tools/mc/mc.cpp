// Message compiler: turns a message-table source (.mc) into a C++ source that
// holds the table as UTF-16 texts, for the host event log and the tools.
//
//   vx_mc [--customer-bit] INPUT.mc OUTPUT.cpp
//
// Understood: comment lines starting with ';', MessageIdTypedef,
// SeverityNames, FacilityNames and LanguageNames lists, and message entries
// of MessageId, Severity, Facility, SymbolicName and one or more
// Language=NAME blocks, each ended by a line holding a single ".". Every text
// line is stored followed by CR LF, exactly as written (trailing blanks kept).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Message {
    uint32_t id = 0;
    std::string symbolicName;
    uint16_t language = 0;
    std::string text;  // lines, each followed by CR LF
    int line = 0;
};

struct Compiler {
    std::string file;
    bool customerBit = false;
    std::map<std::string, uint32_t> severities{{"Success", 0}, {"Informational", 1}, {"Warning", 2}, {"Error", 3}};
    std::map<std::string, uint32_t> facilities{{"System", 0}, {"Application", 0xFFF}};
    std::map<std::string, uint16_t> languages{{"English", 0x409}};
    std::vector<Message> messages;
    std::string error;

    bool Fail(int line, const std::string& what) {
        std::ostringstream s;
        s << file << ":" << line << ": " << what;
        error = s.str();
        return false;
    }
};

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::optional<uint32_t> ParseNumber(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (end == nullptr || *end != 0 || v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// "Name=Value[:Symbol]" entries of a parenthesised list.
template <typename T>
bool ParseNameList(Compiler& c, int line, const std::string& body, std::map<std::string, T>& into, uint32_t max) {
    std::istringstream in(body);
    std::string item;
    while (in >> item) {
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) return c.Fail(line, "bad list entry '" + item + "'");
        std::string name = item.substr(0, eq);
        std::string value = item.substr(eq + 1);
        size_t colon = value.find(':');
        if (colon != std::string::npos) value = value.substr(0, colon);
        auto v = ParseNumber(value);
        if (!v || *v > max) return c.Fail(line, "bad value in list entry '" + item + "'");
        into[name] = static_cast<T>(*v);
    }
    return true;
}

// Splits a header line into Key=Value tokens.
std::vector<std::pair<std::string, std::string>> Tokens(const std::string& line) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(line);
    std::string tok;
    while (in >> tok) {
        size_t eq = tok.find('=');
        if (eq == std::string::npos) {
            out.emplace_back(tok, "");
        } else {
            out.emplace_back(tok.substr(0, eq), tok.substr(eq + 1));
        }
    }
    return out;
}

bool Compile(Compiler& c, std::istream& in) {
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }

    struct Pending {
        std::optional<uint32_t> number;
        std::string severity = "Success";
        std::string facility = "System";
        std::string symbolicName;
        int line = 0;
        bool open = false;
        int texts = 0;
    } cur;
    uint32_t lastNumber = 0;
    std::set<std::string> names;

    for (size_t i = 0; i < lines.size(); ++i) {
        const int lineNo = static_cast<int>(i + 1);
        std::string t = Trim(lines[i]);
        if (t.empty() || t[0] == ';') continue;

        size_t eq = t.find('=');
        std::string key = Trim(t.substr(0, eq == std::string::npos ? t.size() : eq));
        if (key == "SeverityNames" || key == "FacilityNames" || key == "LanguageNames") {
            // The list runs from '(' to the matching ')', possibly over lines.
            std::string body = eq == std::string::npos ? "" : t.substr(eq + 1);
            while (body.find(')') == std::string::npos && i + 1 < lines.size()) body += " " + lines[++i];
            size_t open = body.find('('), close = body.find(')');
            if (open == std::string::npos || close == std::string::npos || close < open)
                return c.Fail(lineNo, key + " needs a list in parentheses");
            body = body.substr(open + 1, close - open - 1);
            bool ok = key == "SeverityNames"   ? ParseNameList(c, lineNo, body, c.severities, 3)
                      : key == "FacilityNames" ? ParseNameList(c, lineNo, body, c.facilities, 0xFFF)
                                               : ParseNameList(c, lineNo, body, c.languages, 0xFFFF);
            if (!ok) return false;
            continue;
        }
        if (key == "MessageIdTypedef" || key == "OutputBase") continue;

        for (auto& [k, v] : Tokens(t)) {
            if (k == "MessageId") {
                if (cur.open && cur.texts == 0)
                    return c.Fail(lineNo, "MessageId before the previous message has a text");
                cur = Pending{};
                cur.open = true;
                cur.line = lineNo;
                if (!v.empty()) {
                    auto n = ParseNumber(v);
                    if (!n || *n > 0xFFFF) return c.Fail(lineNo, "bad MessageId '" + v + "'");
                    cur.number = *n;
                }
            } else if (k == "Severity" || k == "Facility" || k == "SymbolicName") {
                if (!cur.open) return c.Fail(lineNo, k + " outside a message");
                if (k == "Severity") cur.severity = v;
                if (k == "Facility") cur.facility = v;
                if (k == "SymbolicName") cur.symbolicName = v;
            } else if (k == "Language") {
                if (!cur.open) return c.Fail(lineNo, "Language outside a message");
                auto lang = c.languages.find(v);
                if (lang == c.languages.end()) return c.Fail(lineNo, "unknown language '" + v + "'");
                auto sev = c.severities.find(cur.severity);
                if (sev == c.severities.end()) return c.Fail(lineNo, "unknown severity '" + cur.severity + "'");
                auto fac = c.facilities.find(cur.facility);
                if (fac == c.facilities.end()) return c.Fail(lineNo, "unknown facility '" + cur.facility + "'");
                if (cur.symbolicName.empty()) return c.Fail(lineNo, "message without SymbolicName");

                uint32_t number = cur.number ? *cur.number : lastNumber + 1;
                Message m;
                m.id = (sev->second << 30) | (c.customerBit ? 1u << 29 : 0u) | (fac->second << 16) | number;
                m.symbolicName = cur.symbolicName;
                m.language = lang->second;
                m.line = cur.line;
                // The text: every line up to the one that holds only ".".
                bool ended = false;
                for (++i; i < lines.size(); ++i) {
                    if (lines[i] == ".") {
                        ended = true;
                        break;
                    }
                    m.text += lines[i] + "\r\n";
                }
                if (!ended) return c.Fail(lineNo, "text of " + m.symbolicName + " is not ended by a '.' line");
                if (std::any_of(c.messages.begin(), c.messages.end(),
                                [&](const Message& o) { return o.id == m.id && o.language == m.language; }))
                    return c.Fail(lineNo, "duplicate message identifier for " + m.symbolicName);
                if (!names.insert(m.symbolicName + "/" + std::to_string(m.language)).second)
                    return c.Fail(lineNo, "duplicate symbolic name " + m.symbolicName);
                c.messages.push_back(m);
                lastNumber = number;
                // Further Language blocks of the same message may follow.
                cur.texts++;
                cur.number = number;
                break;  // the rest of this line was the language name
            } else {
                return c.Fail(lineNo, "unknown keyword '" + k + "'");
            }
        }
    }
    if (cur.open && cur.texts == 0) return c.Fail(cur.line, "message without a text");
    if (c.messages.empty()) return c.Fail(static_cast<int>(lines.size()), "no messages");
    return true;
}

// UTF-8 to a C++ UTF-16 literal body; anything outside printable ASCII as \x.
bool Utf16Literal(const std::string& s, std::string& out) {
    std::ostringstream o;
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        unsigned char b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t k = 1; k < n; ++k) {
            unsigned char cb = static_cast<unsigned char>(s[i + k]);
            if ((cb >> 6) != 2) return false;
            cp = (cp << 6) | (cb & 0x3F);
        }
        i += n;
        auto unit = [&](uint32_t u) {
            if (u >= 0x20 && u < 0x7F && u != '"' && u != '\\' && u != '?') {
                o << static_cast<char>(u);
            } else {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\x%04X\" u\"", u);
                o << buf;
            }
        };
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    out = o.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Compiler c;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--customer-bit")
            c.customerBit = true;
        else
            args.push_back(a);
    }
    if (args.size() != 2) {
        std::cerr << "usage: vx_mc [--customer-bit] INPUT.mc OUTPUT.cpp\n";
        return 2;
    }
    c.file = args[0];
    std::ifstream in(args[0], std::ios::binary);
    if (!in) {
        std::cerr << "vx_mc: cannot read " << args[0] << "\n";
        return 1;
    }
    if (!Compile(c, in)) {
        std::cerr << "vx_mc: " << c.error << "\n";
        return 1;
    }

    std::ostringstream out;
    out << "// Generated by vx_mc from " << args[0] << "; do not edit.\n"
        << "#include \"tools/mc/message_table.h\"\n\n"
        << "namespace {\nconst MessageTableEntry kEntries[] = {\n";
    for (const Message& m : c.messages) {
        std::string lit;
        if (!Utf16Literal(m.text, lit)) {
            std::cerr << "vx_mc: " << c.file << ":" << m.line << ": text of " << m.symbolicName
                      << " is not valid UTF-8\n";
            return 1;
        }
        char id[16];
        std::snprintf(id, sizeof id, "0x%08Xu", m.id);
        char lang[16];
        std::snprintf(lang, sizeof lang, "0x%04X", m.language);
        out << "    {" << id << ", \"" << m.symbolicName << "\", " << lang << ", u\"" << lit << "\"},\n";
    }
    out << "};\n}  // namespace\n\n"
        << "const MessageTableEntry* MessageTableBegin() { return kEntries; }\n"
        << "size_t MessageTableSize() { return sizeof(kEntries) / sizeof(kEntries[0]); }\n";

    std::string tmp = args[1] + ".tmp";
    {
        std::ofstream o(tmp, std::ios::binary);
        o << out.str();
        if (!o) {
            std::cerr << "vx_mc: cannot write " << tmp << "\n";
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), args[1].c_str()) != 0) {
        std::cerr << "vx_mc: cannot write " << args[1] << "\n";
        return 1;
    }
    return 0;
}
