// Card power: power-down, cold and warm reset with the answer to reset
// gathered from the reader's data packets, judged, and handed to the caller.
#include "driver/card/atr_check.h"
#include "driver/card/card_commands.h"
#include "driver/card/card_services.h"

namespace {

enum ResetOutcome {
    RESET_ANSWERED,  // an ATR the library took as complete
    RESET_FAILED,    // no (further) packet, or a one-byte first answer
    RESET_TOO_LONG,  // more than 33 bytes
    RESET_REMOVED,   // the card went, or the reader sent something that is no ATR data
};

// One reset attempt: sends the command, gathers the answer into the library's
// ATR buffer until the library accepts it as complete. *NoFurtherPacket turns
// FALSE once a further packet has been read.
ResetOutcome ResetAndGather(PSMARTCARD_EXTENSION SmartcardExtension, BOOLEAN Warm, PBOOLEAN NoFurtherPacket) {
    UCHAR answer[ATR_MAX_LENGTH + READER_PACKET_PAYLOAD];
    ULONG n = 0;

    ReaderPacket command;
    InitControlPacket(&command, Warm ? CMD_WARM_RESET : CMD_COLD_RESET);
    ReaderPacket packet;
    BOOLEAN inHand = FALSE;
    NTSTATUS status = SendCommand(SmartcardExtension, &command, RESET_ANSWER_TIMEOUT_MS, RESET_ANSWER_TIMEOUT_MS,
                                  &packet, &inHand, nullptr);
    if (status != STATUS_SUCCESS) return RESET_FAILED;
    if (!inHand) {
        status = ReadPacket(SmartcardExtension, &packet, RESET_ANSWER_TIMEOUT_MS);
        if (status != STATUS_SUCCESS) return RESET_FAILED;
    }

    if (IsCardRemovedPacket(&packet)) return RESET_REMOVED;
    if (IsDataPacket(&packet)) {
        AppendPacketPayload(&packet, answer, sizeof answer, &n);
        if (n == 1) return RESET_FAILED;
    }
    // Any other first packet adds nothing.

    SCARD_CARD_CAPABILITIES* caps = &SmartcardExtension->CardCapabilities;
    for (;;) {
        if (n > ATR_MAX_LENGTH) return RESET_TOO_LONG;
        RtlCopyMemory(caps->ATR.Buffer, answer, n);
        caps->ATR.Length = (UCHAR)n;
        if (SmartcardUpdateCardCapabilities(SmartcardExtension) == STATUS_SUCCESS) return RESET_ANSWERED;

        status = ReadPacket(SmartcardExtension, &packet, RESET_ANSWER_TIMEOUT_MS);
        if (status != STATUS_SUCCESS) return RESET_FAILED;
        *NoFurtherPacket = FALSE;
        if (!IsDataPacket(&packet)) return RESET_REMOVED;
        AppendPacketPayload(&packet, answer, sizeof answer, &n);
    }
}

// Failed or over-long answer: the card is powered off and swallowed.
NTSTATUS PowerOffSwallowed(PSMARTCARD_EXTENSION SmartcardExtension, NTSTATUS Result) {
    SetCardState(SmartcardExtension, SCARD_SWALLOWED);
    WriteReaderCommand(SmartcardExtension, CMD_POWER_OFF, 0);
    EndCommand(SmartcardExtension);
    return Result;
}

}  // namespace

NTSTATUS CardPower(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (!SmartcardExtension || !SmartcardExtension->ReaderExtension) return STATUS_INVALID_PARAMETER;
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;

    if (GetCardState(SmartcardExtension) == SCARD_ABSENT) return STATUS_NO_MEDIA;

    const ULONG minor = SmartcardExtension->MinorIoControlCode;
    if (minor == SCARD_POWER_DOWN) {
        LinkWriteFlag(&reader->ColdResetUsed, FALSE);
        reader->ReplyTimeout = REPLY_TIMEOUT_DEFAULT_MS;
        SetCardState(SmartcardExtension, SCARD_PRESENT);
        WriteReaderCommand(SmartcardExtension, CMD_POWER_OFF, 0);
        return STATUS_SUCCESS;
    }
    if (minor != SCARD_COLD_RESET && minor != SCARD_WARM_RESET) return STATUS_SUCCESS;
    if (LinkReadFlag(&reader->MemoryCardSelected)) return STATUS_SUCCESS;

    reader->ReplyTimeout = REPLY_TIMEOUT_DEFAULT_MS;
    BOOLEAN warm = minor == SCARD_WARM_RESET;
    if (!warm) {
        // In EMV mode the inserted card gets one cold reset.
        if (LinkReadFlag(&reader->ColdResetUsed)) return STATUS_UNRECOGNIZED_MEDIA;
        if (reader->EmvMode != 0) LinkWriteFlag(&reader->ColdResetUsed, TRUE);
    }

    SCARD_CARD_CAPABILITIES* caps = &SmartcardExtension->CardCapabilities;
    BOOLEAN noFurtherPacket = TRUE;
    for (;;) {
        switch (ResetAndGather(SmartcardExtension, warm, &noFurtherPacket)) {
            case RESET_ANSWERED:
                break;
            case RESET_FAILED:
                return PowerOffSwallowed(SmartcardExtension,
                                         noFurtherPacket ? STATUS_UNRECOGNIZED_MEDIA : STATUS_IO_TIMEOUT);
            case RESET_TOO_LONG:
                return PowerOffSwallowed(SmartcardExtension, STATUS_IO_TIMEOUT);
            case RESET_REMOVED:
                return CardRemovedDuringSetup(SmartcardExtension);
        }
        if (CheckAtr(caps->ATR.Buffer + 1, warm, SmartcardExtension)) break;
        // A refused cold-reset answer gets exactly one warm reset.
        if (warm) return PowerOffSwallowed(SmartcardExtension, STATUS_IO_TIMEOUT);
        warm = TRUE;
    }

    const ULONG protocol = caps->Protocol.Selected;
    if (protocol == SCARD_PROTOCOL_T0 || protocol == SCARD_PROTOCOL_T1) {
        reader->ReplyTimeout = ReplyTimeoutFor(protocol == SCARD_PROTOCOL_T0 ? caps->T0.WT : caps->T1.BWT);
        SetCardState(SmartcardExtension, SCARD_SPECIFIC);
        WriteReaderCommand(SmartcardExtension, CMD_SET_GUARD_TIME, caps->N);
    } else {
        reader->ReplyTimeout = REPLY_TIMEOUT_DEFAULT_MS;
    }

    LARGE_INTEGER settle;
    settle.QuadPart = -100 * 10000LL;  // 100 ms, relative
    KeDelayExecutionThread(KernelMode, FALSE, &settle);

    SMARTCARD_IO_REQUEST* io = &SmartcardExtension->IoRequest;
    // The standing read stays down here; the next reader function restarts it.
    if (!io->ReplyBuffer || io->ReplyBufferLength < caps->ATR.Length) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(io->ReplyBuffer, caps->ATR.Buffer, caps->ATR.Length);
    if (io->Information) *io->Information = caps->ATR.Length;

    EndCommand(SmartcardExtension);
    return STATUS_SUCCESS;
}
