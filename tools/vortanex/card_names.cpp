#include "tools/vortanex/card_names.h"

#include <cctype>
#include <fstream>

namespace vx::cli {

namespace {

// The list's patterns are regular expressions over the ATR written as "3B 02
// 14 50". They use a small part of the syntax: hex digits and spaces, '.' for
// any character, classes such as [0-5] or [FE], and '*' after one of these.
// That part is matched here; an entry with anything else matches nothing.
struct Atom {
    bool any = false;
    std::string allowed;  // when not any
    bool repeated = false;  // followed by '*'
};

bool Compile(const std::string& pattern, std::vector<Atom>* atoms) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '*') {
            if (atoms->empty() || atoms->back().repeated) return false;
            atoms->back().repeated = true;
            continue;
        }
        Atom a;
        if (c == '.') {
            a.any = true;
        } else if (c == '[') {
            const size_t end = pattern.find(']', i + 1);
            if (end == std::string::npos || end == i + 1 || pattern[i + 1] == '^') return false;
            for (size_t k = i + 1; k < end; ++k) {
                if (k + 2 < end && pattern[k + 1] == '-') {
                    for (int x = std::toupper(static_cast<unsigned char>(pattern[k]));
                         x <= std::toupper(static_cast<unsigned char>(pattern[k + 2])); ++x)
                        a.allowed += static_cast<char>(x);
                    k += 2;
                } else {
                    a.allowed += static_cast<char>(std::toupper(static_cast<unsigned char>(pattern[k])));
                }
            }
            i = end;
        } else if (std::string("()|+?{}\\^$]").find(c) != std::string::npos) {
            return false;
        } else {
            a.allowed = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
        atoms->push_back(a);
    }
    return true;
}

bool Fits(const Atom& a, char c) { return a.any || a.allowed.find(c) != std::string::npos; }

bool MatchFrom(const std::vector<Atom>& atoms, size_t ai, const std::string& text, size_t ti) {
    if (ai == atoms.size()) return ti == text.size();
    const Atom& a = atoms[ai];
    if (a.repeated) {
        // As few as possible first, then one more at a time.
        for (size_t t = ti;; ++t) {
            if (MatchFrom(atoms, ai + 1, text, t)) return true;
            if (t == text.size() || !Fits(a, text[t])) return false;
        }
    }
    return ti < text.size() && Fits(a, text[ti]) && MatchFrom(atoms, ai + 1, text, ti + 1);
}

bool Matches(const std::string& pattern, const std::string& atr) {
    std::vector<Atom> atoms;
    return Compile(pattern, &atoms) && MatchFrom(atoms, 0, atr, 0);
}

}  // namespace

std::vector<std::string> CardNames(const Bytes& atr, const std::string& listPath) {
    std::vector<std::string> names;
    std::ifstream in(listPath);
    if (!in) return names;
    const std::string text = Hex(atr);
    bool matching = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') {
            matching = false;
            continue;
        }
        if (line[0] == '\t') {
            const size_t at = line.find_first_not_of(" \t");
            if (matching && at != std::string::npos) names.push_back(line.substr(at));
            continue;
        }
        std::string pattern = line;
        while (!pattern.empty() && (pattern.back() == ' ' || pattern.back() == '\t')) pattern.pop_back();
        matching = Matches(pattern, text);
    }
    return names;
}

}  // namespace vx::cli
