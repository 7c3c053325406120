/*
 * Turns one reader packet into a readable line: its bytes in hex, followed by what they mean.
 * DescribePacket checks the size and the kind first, then looks the code up in the command or the
 * status table depending on the direction, and adds parameters for the few codes that have a
 * format of their own. No state is kept between packets, so a meaning that depends on earlier ones
 * can only be hinted at.
 */
#include "emu/reader/protocol.h"

#include <cstdio>

namespace vx::emu {

namespace {

// Gives nullptr for a code it does not know, which lets the caller choose the wording. A new
// command needs a case here to be shown by name.
const char* CommandName(uint8_t code) {
    switch (code) {
        case kCmdColdReset: return "CMD_COLD_RESET";
        case kCmdMemSelect: return "CMD_MEM_SELECT";
        case kCmdMemWrite: return "CMD_MEM_WRITE";
        case kCmdMemRead: return "CMD_MEM_READ";
        case kCmdGetCardStatus: return "CMD_GET_CARD_STATUS";
        case kCmdPowerOff: return "CMD_POWER_OFF";
        case kCmdGetVersion: return "CMD_GET_VERSION";
        case kCmdGetReaderInfo: return "CMD_GET_READER_INFO";
        case kCmdPpsExchange: return "CMD_PPS_EXCHANGE";
        case kCmdT0Exchange: return "CMD_T0_EXCHANGE";
        case kCmdT1Exchange: return "CMD_T1_EXCHANGE";
        case kCmdWarmReset: return "CMD_WARM_RESET";
        case kCmdSetGuardTime: return "CMD_SET_GUARD_TIME";
        case kCmdMemGetAtr: return "CMD_MEM_GET_ATR";
        case kCmdMemVerifyPin: return "CMD_MEM_OP_1C (verify PIN)";
        case kCmdMemReadEx: return "CMD_MEM_READ_EX";
        case kCmdMemChangePin: return "CMD_MEM_OP_1E (change PIN)";
        case kCmdMemQuery: return "CMD_MEM_QUERY";
        case kCmdMemEndSession: return "CMD_MEM_OP_20 (end session)";
        default: return nullptr;
    }
}

const char* StatusName(uint8_t code) {
    switch (code) {
        case kRspCardEvent: return "RSP_CARD_EVENT";
        case kRspCardStatus: return "card status";
        case kRspVersion: return "RSP_VERSION";
        case kRspReaderInfo: return "RSP_READER_INFO";
        case kRspCommandError: return "command error";
        case kRspT1BlockError: return "RSP_T1_BLOCK_ERROR";
        case kRspT1Timeout: return "RSP_T1_TIMEOUT";
        case kRspMemSelected: return "RSP_MEM_SELECTED";
        case kRspMemResult: return "RSP_MEM_RESULT";
        case kRspMemQuery: return "RSP_MEM_QUERY";
        default: return nullptr;
    }
}

}  // namespace

std::string DescribePacket(const std::vector<uint8_t>& p, bool fromHost) {
    std::string s;
    // The longest text written here is the T=1 parameter list, 51 characters when each value is
    // 255, so it fits with room to spare.
    char buf[64];
    for (size_t i = 0; i < p.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
        s += buf;
    }
    // Guards the indexing below, which reaches up to p[7]. The hex dump is kept even for a wrong
    // size.
    if (p.size() != kPacketSize) return s + "  (not a packet: " + std::to_string(p.size()) + " bytes)";
    s += "  ";
    if (p[0] == kPktData) {
        if (p[1] > kDataPerPacket) return s + "data, bad count " + std::to_string(p[1]);
        // A single byte from the reader can be a failure code or simply the last byte of longer
        // data; one packet alone does not tell which.
        return s + "data " + std::to_string(p[1]) + (p[1] == 1 && !fromHost ? " (failure report if first)" : "");
    }
    if (p[0] != kPktControl) return s + "unknown kind";
    const char* name = fromHost ? CommandName(p[1]) : StatusName(p[1]);
    if (!name) return s + (fromHost ? "unknown command" : "unknown status");
    s += name;
    if (fromHost) {
        switch (p[1]) {
            case kCmdT0Exchange:
                // The two Le bytes are added, so FF and 01 show as 256, which one byte could not
                // hold. Byte 2 has only the low eight bits of the length: 300 appears as 44.
                std::snprintf(buf, sizeof buf, " len%%256=%u Dl=%u Le=%u", p[2], p[3], p[4] + p[5]);
                s += buf;
                break;
            case kCmdT1Exchange:
                // For 02 14 07 01 00 03 05 04 this adds len%256=7 edc=1 wtx=0 Dl=3 CWI=5 BWI=4.
                std::snprintf(buf, sizeof buf, " len%%256=%u edc=%u wtx=%u Dl=%u CWI=%u BWI=%u", p[2], p[3], p[4], p[5], p[6], p[7]);
                s += buf;
                break;
            case kCmdPpsExchange:
                std::snprintf(buf, sizeof buf, " len=%u Dl=%u", p[2], p[3]);
                s += buf;
                break;
            case kCmdSetGuardTime:
                std::snprintf(buf, sizeof buf, " N=%u", p[2]);
                s += buf;
                break;
            default: break;
        }
    } else if (p[1] == kRspCardEvent) {
        // Any value other than 1 is shown as a removal.
        s += p[2] == 1 ? " inserted" : " removed";
    }
    return s;
}

}  // namespace vx::emu
