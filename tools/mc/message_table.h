// The driver's message table as compiled from driver/device/messages.mc, for
// the host event log and the tools that render event-log entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct MessageTableEntry {
    uint32_t Id;               // severity, customer bit, facility, number
    const char* SymbolicName;  // MSG_...
    uint16_t Language;         // 0x409: English, United States
    const char16_t* Text;      // UTF-16, every line followed by CR LF
};

const MessageTableEntry* MessageTableBegin();
size_t MessageTableSize();

// The English text of a message identifier exactly as the table holds it;
// nullptr for an identifier the table does not have.
const char16_t* LookupMessage(uint32_t id);

// The entry named Name ("MSG_DEVICE_STARTED"), or nullptr.
const MessageTableEntry* FindMessageByName(const char* name);

// The text of a message as a viewer shows it, in UTF-8: insertion strings %1
// to %99 replaced from Inserts (%1 is Inserts[0]); an insertion the entry does
// not supply stays as written; %% is a percent sign; the CR LF that ends the
// last line is dropped, inner line breaks become "\n". Empty for an unknown
// identifier.
std::string RenderMessage(uint32_t id, const std::vector<std::string>& inserts = {});
