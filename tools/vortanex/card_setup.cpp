/*
 * Checks, builds and saves the card that a profile string names. CheckCardProfile and MakeCliCard
 * try the emulator's own profiles first, then the atr: and memory: prefixes; each parses the text
 * or reads the file for itself, so nothing is kept between the two calls. ReadImage serves both
 * for memory cards and proves the bytes loadable on a throwaway card. SaveMemoryImage writes the
 * state back through a temporary file.
 */
#include "tools/vortanex/card_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "emu/cards/memory_card.h"
#include "emu/cards/processor_card.h"
#include "tools/vortanex/hex.h"

namespace vx::cli {

namespace {

constexpr size_t kMaxOwnAtr = 40;  // room to see the driver refuse an answer over 33 bytes

// Searching backwards from position 0 can match only at the beginning, so the rest of the string
// is not scanned.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Reads a memory card image: *exists false (and true returned) when there is
// no file yet.
bool ReadImage(const std::string& file, Bytes* image, bool* exists, std::string* error) {
    std::error_code ec;
    *exists = std::filesystem::exists(file, ec);
    // A missing file is no error: *image is left untouched and MakeCliCard goes on with a fresh
    // card.
    if (!*exists) return true;
    if (std::filesystem::is_directory(file, ec)) {
        *error = "memory card image '" + file + "' is a directory";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *error = "cannot read the memory card image '" + file + "': " + std::strerror(errno);
        return false;
    }
    image->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Loading into a probe first gives a bad file a message with the reason, before the card for
    // the slot is built.
    emu::MemoryCard probe;
    std::string why;
    if (!probe.loadImage(*image, &why)) {
        *error = "'" + file + "' is not a memory card image: " + why;
        return false;
    }
    return true;
}

}  // namespace

std::string MemoryImageFile(const std::string& profile) {
    // 7 is the length of "memory:", so "memory:a.bin" gives "a.bin".
    return StartsWith(profile, "memory:") ? profile.substr(7) : "";
}

std::string CheckCardProfile(const std::string& profile) {
    // "none" passes without a card being made. For other names the card made here only tests the
    // name and is dropped at once.
    if (profile == "none" || emu::MakeCard(profile)) return "";
    if (StartsWith(profile, "atr:")) {
        std::string why;
        std::optional<Bytes> atr = ParseHex(profile.substr(4), &why);
        if (!atr) return "--card atr:HEX: the ATR is not hex: " + why;
        if (atr->size() > kMaxOwnAtr) return "--card atr:HEX: at most " + std::to_string(kMaxOwnAtr) + " bytes";
        return "";
    }
    if (StartsWith(profile, "memory:")) {
        const std::string file = MemoryImageFile(profile);
        if (file.empty()) return "--card memory:FILE needs a file name";
        Bytes image;
        bool exists = false;
        std::string error;
        if (!ReadImage(file, &image, &exists, &error)) return error;
        return "";
    }
    return "unknown card profile '" + profile + "' (vortanex --list-cards shows them)";
}

std::unique_ptr<emu::Card> MakeCliCard(const std::string& profile) {
    if (std::unique_ptr<emu::Card> c = emu::MakeCard(profile)) return c;
    if (StartsWith(profile, "atr:")) {
        std::string why;
        std::optional<Bytes> atr = ParseHex(profile.substr(4), &why);
        // The same limits as in CheckCardProfile, but a failure here gives nullptr without the
        // message.
        if (!atr || atr->size() > kMaxOwnAtr) return nullptr;
        emu::ProcessorCardConfig c;
        c.profile = profile;
        c.coldAtr = *atr;
        return std::make_unique<emu::ProcessorCard>(std::move(c));
    }
    if (StartsWith(profile, "memory:")) {
        Bytes image;
        bool exists = false;
        std::string error;
        if (!ReadImage(MemoryImageFile(profile), &image, &exists, &error)) return nullptr;
        auto card = std::make_unique<emu::MemoryCard>(profile);
        // With no file yet there is nothing to load, and the card keeps the state it was
        // constructed with.
        if (exists && !card->loadImage(image, &error)) return nullptr;
        return card;
    }
    return nullptr;
}

std::string SaveMemoryImage(const std::string& file, emu::Card* card) {
    emu::MemoryCard* mem = card ? card->asMemoryCard() : nullptr;
    if (!mem) return "the memory card is no longer in the slot; '" + file + "' is left as it was";
    const Bytes image = mem->image();
    const std::string tmp = file + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        // Closing flushes the buffer, so a write that fails only then, as on a full disk, is
        // caught by the test below.
        out.close();
        if (!out) {
            std::remove(tmp.c_str());
            return "cannot write the memory card image '" + tmp + "': " + std::strerror(errno);
        }
    }
    // The temporary file lies in the target's own directory, so the rename can swap it in as one
    // step; until then the old image is untouched.
    if (std::rename(tmp.c_str(), file.c_str()) != 0) {
        // Copied before the remove, which may change errno.
        const std::string why = std::strerror(errno);
        std::remove(tmp.c_str());
        return "cannot replace the memory card image '" + file + "': " + why;
    }
    return "";
}

}  // namespace vx::cli
