// The cards the command puts in the emulated reader's slot: the emulator's
// profiles, and two that carry a person's own data:
//   atr:HEX      a processor card that answers with this ATR, with the small
//                application of the emulated cards behind it
//   memory:FILE  the memory card whose state lives in FILE (created from the
//                default card when FILE does not exist, written back at the end)
#pragma once

#include <memory>
#include <string>

#include "emu/cards/card.h"

namespace vx::cli {

// "" when the profile names a card; otherwise the message (exit status 2).
// For memory:FILE the file is read and checked.
std::string CheckCardProfile(const std::string& profile);
// The card for a checked profile (nullptr when it is not one).
std::unique_ptr<emu::Card> MakeCliCard(const std::string& profile);

// memory:FILE: the file name, else "".
std::string MemoryImageFile(const std::string& profile);
// Writes the memory card's state to its file (a temporary file, then a
// rename). "" when done, else the message.
std::string SaveMemoryImage(const std::string& file, emu::Card* card);

}  // namespace vx::cli
