// Small helpers shared by the processor-card reader functions.
#pragma once

#include "driver/link/link_sync.h"
#include "driver/link/pipe_transfer.h"

#define RESET_ANSWER_TIMEOUT_MS 50000
#define T1_FIRST_DIRECT_READ_MS 1900
#define NO_TIME_LIMIT           0

// A command without an answer (CMD_POWER_OFF, CMD_SET_GUARD_TIME): written
// directly with the 1000 ms limit; its result is not examined.
inline void WriteReaderCommand(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Code, UCHAR Byte2) {
    ReaderPacket packet;
    InitControlPacket(&packet, Code);
    packet.Data[0] = Byte2;
    (void)WritePacket(SmartcardExtension, &packet);
}

// The card state is shared with the status listener.
inline void SetCardState(PSMARTCARD_EXTENSION SmartcardExtension, ULONG State) {
    LinkWriteState(&SmartcardExtension->ReaderCapabilities.CurrentState, State);
}

inline ULONG GetCardState(PSMARTCARD_EXTENSION SmartcardExtension) {
    return LinkReadState(&SmartcardExtension->ReaderCapabilities.CurrentState);
}

inline BOOLEAN IsDataPacket(const ReaderPacket* Packet) {
    return Packet->Kind == PKT_DATA && Packet->Code <= READER_PACKET_PAYLOAD;
}

// Waiting time in microseconds to the limit for further reply packets.
inline ULONG ReplyTimeoutFor(ULONG WaitingTimeUs) { return WaitingTimeUs / 1000 + 100; }
