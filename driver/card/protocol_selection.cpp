// Protocol and parameter selection: a PPS exchange for T=1 or T=0, falling
// back to the default parameters and then to a request without PPS1, with
// the card powered up again before each new try.
#include "driver/card/card_commands.h"
#include "driver/card/card_services.h"

namespace {

constexpr ULONG PPS_REPLY_BYTES = sizeof(ULONG);  // the selected protocol, to the caller

// PPS0: bit 4 announces PPS1; bits 3..0 name the protocol.
constexpr UCHAR PPS0_PPS1_PRESENT = 0x10;
constexpr UCHAR PPS0_PROTOCOL_T0 = 0x00;
constexpr UCHAR PPS0_PROTOCOL_T1 = 0x01;
constexpr UCHAR PPSS = 0xFF;

enum PpsOutcome { PPS_MATCHED, PPS_MISMATCH, PPS_TRANSFER_ERROR, PPS_CARD_REMOVED };

// Builds the PPS request: PPSS FF, PPS0, [PPS1], PCK.
void BuildPpsRequest(ReaderPacket* Request, UCHAR Pps0, BOOLEAN WithPps1, UCHAR Pps1) {
    UCHAR bytes[4];
    ULONG n = 0;
    bytes[n++] = PPSS;
    bytes[n++] = Pps0;
    if (WithPps1) bytes[n++] = Pps1;
    UCHAR pck = 0;
    for (ULONG i = 0; i < n; ++i) pck ^= bytes[i];
    bytes[n++] = pck;
    InitDataPacket(Request, bytes, n);
}

// Sends the request and CMD_PPS_EXCHANGE, collects the card's response and
// compares it with the request.
PpsOutcome ExchangePps(PSMARTCARD_EXTENSION SmartcardExtension, const ReaderPacket* Request, LONG ReplyTimeoutMs) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    // A request that did not reach the reader is not announced.
    if (SendPayload(SmartcardExtension, Request->Data, Request->Code) != STATUS_SUCCESS) return PPS_TRANSFER_ERROR;

    ReaderPacket command;
    InitControlPacket(&command, CMD_PPS_EXCHANGE);
    command.Data[0] = Request->Code;
    command.Data[1] = reader->CurrentDl;

    ReaderPacket packet;
    BOOLEAN inHand = FALSE;
    NTSTATUS status =
        SendCommand(SmartcardExtension, &command, NO_TIME_LIMIT, ReplyTimeoutMs, &packet, &inHand, nullptr);

    ReaderPacket response;
    RtlZeroMemory(&response, sizeof response);  // a time-out is a response of length 0
    if (status == STATUS_TIMEOUT) return PPS_MISMATCH;
    if (!NT_SUCCESS(status)) return PPS_TRANSFER_ERROR;
    for (;;) {
        if (!inHand) {
            status = ReadPacket(SmartcardExtension, &packet, ReplyTimeoutMs);
            if (status == STATUS_TIMEOUT) return PPS_MISMATCH;
            if (status != STATUS_SUCCESS) return PPS_TRANSFER_ERROR;
        }
        inHand = FALSE;
        if (IsCardRemovedPacket(&packet)) return PPS_CARD_REMOVED;
        if (IsDataPacket(&packet)) {
            response = packet;
            break;
        }
        // Card-inserted events, other statuses and malformed packets are skipped.
    }

    // Kind, length and the PPS bytes must come back as sent.
    const ULONG compared = 2 + Request->Code;
    return RtlCompareMemory(Request, &response, compared) == compared ? PPS_MATCHED : PPS_MISMATCH;
}

NTSTATUS FailSelection(PSMARTCARD_EXTENSION SmartcardExtension, NTSTATUS Status) {
    if (SmartcardExtension->IoRequest.Information) *SmartcardExtension->IoRequest.Information = 0;
    return Status;
}

}  // namespace

NTSTATUS SetProtocol(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (!SmartcardExtension || !SmartcardExtension->ReaderExtension) return STATUS_INVALID_PARAMETER;
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    SCARD_CARD_CAPABILITIES* caps = &SmartcardExtension->CardCapabilities;
    SMARTCARD_IO_REQUEST* io = &SmartcardExtension->IoRequest;

    if (GetCardState(SmartcardExtension) == SCARD_SPECIFIC &&
        (SmartcardExtension->MinorIoControlCode & caps->Protocol.Selected) != 0)
        return STATUS_SUCCESS;

    const ULONG mask = caps->Protocol.Supported & SmartcardExtension->MinorIoControlCode;
    // Only T=1 and T=0 can be negotiated; any other mask has no PPS0.
    if ((mask & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) == 0)
        return FailSelection(SmartcardExtension, STATUS_INVALID_DEVICE_REQUEST);
    // The selected protocol is returned in four bytes of the caller's buffer.
    if (!io->ReplyBuffer || io->ReplyBufferLength < PPS_REPLY_BYTES)
        return FailSelection(SmartcardExtension, STATUS_BUFFER_TOO_SMALL);

    const LONG replyTimeout = (LONG)reader->ReplyTimeout;
    BOOLEAN noPps1 = FALSE;
    for (;;) {
        const BOOLEAN t1 = (mask & SCARD_PROTOCOL_T1) != 0;
        caps->Protocol.Selected = t1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
        const UCHAR pps0 = (UCHAR)((noPps1 ? 0 : PPS0_PPS1_PRESENT) | (t1 ? PPS0_PROTOCOL_T1 : PPS0_PROTOCOL_T0));
        const UCHAR pps1 = (UCHAR)((caps->PtsData.Fl << 4) | caps->PtsData.Dl);

        ReaderPacket request;
        BuildPpsRequest(&request, pps0, !noPps1, pps1);

        BOOLEAN repower = FALSE;
        switch (ExchangePps(SmartcardExtension, &request, replyTimeout)) {
            case PPS_MATCHED:
                reader->ReplyTimeout = ReplyTimeoutFor(t1 ? caps->T1.BWT : caps->T0.WT);
                reader->CurrentDl = caps->PtsData.Dl;
                {
                    const ULONG selected = caps->Protocol.Selected;
                    RtlCopyMemory(io->ReplyBuffer, &selected, sizeof selected);
                }
                SetCardState(SmartcardExtension, SCARD_SPECIFIC);
                if (io->Information) *io->Information = PPS_REPLY_BYTES;
                EndCommand(SmartcardExtension);
                return STATUS_SUCCESS;
            case PPS_CARD_REMOVED:
                return CardRemovedDuringSetup(SmartcardExtension);
            case PPS_MISMATCH:
                if (caps->PtsData.Type != PTS_TYPE_DEFAULT) {
                    caps->PtsData.Type = PTS_TYPE_DEFAULT;
                    repower = TRUE;
                } else if (!noPps1) {
                    noPps1 = TRUE;
                    repower = TRUE;
                }
                break;
            case PPS_TRANSFER_ERROR:
                if (caps->PtsData.Type != PTS_TYPE_DEFAULT) {
                    caps->PtsData.Type = PTS_TYPE_DEFAULT;
                    repower = TRUE;
                }
                break;
        }
        if (!repower) break;

        LinkWriteFlag(&reader->ColdResetUsed, FALSE);
        SmartcardExtension->MinorIoControlCode = SCARD_COLD_RESET;
        EndCommand(SmartcardExtension);
        (void)CardPower(SmartcardExtension);
    }

    caps->Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
    if (io->Information) *io->Information = 0;
    EndCommand(SmartcardExtension);
    return STATUS_DEVICE_PROTOCOL_ERROR;
}
