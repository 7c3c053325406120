#include "tools/vortanex/card_names.h"

#include <cctype>
#include <fstream>
#include <regex>

namespace vx::cli {

namespace {

// Most entries are hex bytes with '.' for any digit; those are compared
// directly, and only the few with other regular-expression syntax go through
// std::regex.
bool Matches(const std::string& pattern, const std::string& atr) {
    if (pattern.find_first_not_of("0123456789ABCDEFabcdef. ") == std::string::npos) {
        if (pattern.size() != atr.size()) return false;
        for (size_t i = 0; i < atr.size(); ++i)
            if (pattern[i] != '.' && std::toupper(static_cast<unsigned char>(pattern[i])) != atr[i]) return false;
        return true;
    }
    try {
        return std::regex_match(atr, std::regex(pattern, std::regex::icase));
    } catch (const std::regex_error&) {
        return false;  // an entry we cannot read matches nothing
    }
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
