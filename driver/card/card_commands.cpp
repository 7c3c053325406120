// The commands and failure endings shared by the processor-card reader
// functions.
#include "driver/card/card_commands.h"

void WriteReaderCommand(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Code, UCHAR Byte2) {
    ReaderPacket packet;
    InitControlPacket(&packet, Code);
    // Carries the extra guard time N for CMD_SET_GUARD_TIME; the power-off callers pass 0.
    packet.Data[0] = Byte2;
    (void)WritePacket(SmartcardExtension, &packet);
}

NTSTATUS CardRemovedDuringSetup(PSMARTCARD_EXTENSION SmartcardExtension) {
    CompleteCardTracking(SCARD_ABSENT, SmartcardExtension);
    // Needed even after the call above, which returns without storing the state when no tracking
    // request is pending.
    SetCardState(SmartcardExtension, SCARD_ABSENT);
    StartStatusRead(SmartcardExtension);
    return STATUS_NO_MEDIA;
}

NTSTATUS CardRemovedDuringExchange(PSMARTCARD_EXTENSION SmartcardExtension) {
    ReportCardRemoved(SmartcardExtension);
    return STATUS_NO_MEDIA;
}

NTSTATUS ExchangeGivenUp(PSMARTCARD_EXTENSION SmartcardExtension, BOOLEAN RestartRead) {
    // Unlike SCARD_ABSENT, this state does not make CardPower return STATUS_NO_MEDIA, so a later
    // reset can still be tried.
    SetCardState(SmartcardExtension, SCARD_SWALLOWED);
    WriteReaderCommand(SmartcardExtension, CMD_POWER_OFF, 0);
    CompleteCardTracking(SCARD_SWALLOWED, SmartcardExtension);
    if (RestartRead) StartStatusRead(SmartcardExtension);
    return STATUS_IO_TIMEOUT;
}
