#include "tools/vortanex/card_names.h"

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <mutex>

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

// One entry of the list: its pattern, compiled (usable false when it uses
// more of the syntax than the matcher knows), and its description lines.
struct Entry {
    bool usable = false;
    std::vector<Atom> atoms;
    std::vector<std::string> names;
};

// The list as read from one file, with what identifies the file's contents.
struct List {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {};
    std::vector<Entry> entries;
};

bool SameFile(const List& list, const std::string& path, const struct stat& s) {
    return list.path == path && list.device == s.st_dev && list.inode == s.st_ino && list.size == s.st_size &&
           list.modified.tv_sec == s.st_mtim.tv_sec && list.modified.tv_nsec == s.st_mtim.tv_nsec;
}

std::shared_ptr<const List> Read(const std::string& path, const struct stat& s) {
    auto list = std::make_shared<List>();
    list->path = path;
    list->device = s.st_dev;
    list->inode = s.st_ino;
    list->size = s.st_size;
    list->modified = s.st_mtim;
    std::ifstream in(path);
    if (!in) return nullptr;
    bool describing = false;  // the description lines of the last entry follow
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') {
            describing = false;
            continue;
        }
        if (line[0] == '\t') {
            const size_t at = line.find_first_not_of(" \t");
            if (describing && at != std::string::npos) list->entries.back().names.push_back(line.substr(at));
            continue;
        }
        std::string pattern = line;
        while (!pattern.empty() && (pattern.back() == ' ' || pattern.back() == '\t')) pattern.pop_back();
        Entry e;
        e.usable = Compile(pattern, &e.atoms);
        list->entries.push_back(std::move(e));
        describing = true;
    }
    return list;
}

// The list of a path, read again only when the file changed: a decoder
// called for every answer to reset does not parse the whole list each time.
std::shared_ptr<const List> Load(const std::string& path) {
    static std::mutex lock;
    static std::shared_ptr<const List> last;
    struct stat s;
    if (::stat(path.c_str(), &s) != 0) return nullptr;
    std::lock_guard<std::mutex> l(lock);
    if (!last || !SameFile(*last, path, s)) last = Read(path, s);
    return last;
}

}  // namespace

std::vector<std::string> CardNames(const Bytes& atr, const std::string& listPath) {
    std::vector<std::string> names;
    const std::shared_ptr<const List> list = Load(listPath);
    if (!list) return names;
    const std::string text = Hex(atr);
    for (const Entry& e : list->entries)
        if (e.usable && MatchFrom(e.atoms, 0, text, 0)) names.insert(names.end(), e.names.begin(), e.names.end());
    return names;
}

}  // namespace vx::cli
