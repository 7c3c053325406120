// Small helpers shared by the processor-card reader functions.
#pragma once

#include "driver/card/card_tracking.h"
#include "driver/link/link_sync.h"
#include "driver/link/pipe_transfer.h"
#include "driver/link/status_listener.h"

#define RESET_ANSWER_TIMEOUT_MS 50000
#define T1_FIRST_DIRECT_READ_MS 1900
#define NO_TIME_LIMIT           0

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

// A command without an answer (CMD_POWER_OFF, CMD_SET_GUARD_TIME): written
// directly with the 1000 ms limit; its result is not examined.
void WriteReaderCommand(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Code, UCHAR Byte2);

// The card-removed status arrived while a reset or a PPS exchange waited for
// the card: the tracking request (if any) learns of it, the card is recorded
// absent and the standing read goes on. STATUS_NO_MEDIA.
NTSTATUS CardRemovedDuringSetup(PSMARTCARD_EXTENSION SmartcardExtension);

// The card-removed status came among the answer packets of an exchange: the
// card is recorded absent; the standing read is left down (the answer came by
// direct reads) for the next reader function to restart. STATUS_NO_MEDIA.
NTSTATUS CardRemovedDuringExchange(PSMARTCARD_EXTENSION SmartcardExtension);

// An exchange the card failed or never recovered from: the card is powered
// off and swallowed, the tracking request (if any) learns of it, and the
// standing read is restarted only when RestartRead is set. STATUS_IO_TIMEOUT.
NTSTATUS ExchangeGivenUp(PSMARTCARD_EXTENSION SmartcardExtension, BOOLEAN RestartRead);
