// The transmit reader function: T=1 goes to TransmitT1; everything else runs
// one T=0 command, sent whole and answered whole (no procedure bytes here).
#include "driver/card/card_commands.h"
#include "driver/card/card_services.h"

namespace {

constexpr ULONG T0_STATUS_BYTES = 2;  // SW1 SW2
constexpr ULONG T0_LE_MAX = 256;

// A packet that was not obtained: the standing read is restarted and the
// transfer status returned, a time-out as STATUS_IO_TIMEOUT.
NTSTATUS NotObtained(PSMARTCARD_EXTENSION SmartcardExtension, NTSTATUS Status) {
    StartStatusRead(SmartcardExtension);
    return Status == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : Status;
}

// Appends one answer packet to the reply buffer. FALSE when the packet is no
// data packet of at most six bytes, or when its bytes do not fit: such an
// answer is never taken as data.
BOOLEAN AppendAnswer(PSMARTCARD_EXTENSION SmartcardExtension, const ReaderPacket* Packet) {
    if (!IsDataPacket(Packet)) return FALSE;
    SMARTCARD_REPLY* reply = &SmartcardExtension->SmartcardReply;
    const ULONG before = reply->BufferLength;
    const ULONG announced = AppendPacketPayload(Packet, reply->Buffer, reply->BufferSize, &reply->BufferLength);
    return reply->BufferLength - before == announced;
}

}  // namespace

NTSTATUS Transmit(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (!SmartcardExtension || !SmartcardExtension->ReaderExtension) return STATUS_INVALID_PARAMETER;
    if (SmartcardExtension->CardCapabilities.Protocol.Selected == SCARD_PROTOCOL_T1)
        return TransmitT1(SmartcardExtension);
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;

    NTSTATUS status = SmartcardT0Request(SmartcardExtension);
    if (status != STATUS_SUCCESS) {
        StartStatusRead(SmartcardExtension);
        return status;
    }

    const SMARTCARD_REQUEST* request = &SmartcardExtension->SmartcardRequest;
    SMARTCARD_REPLY* reply = &SmartcardExtension->SmartcardReply;
    const ULONG le = SmartcardExtension->T0.Le;
    const ULONG expected = le + T0_STATUS_BYTES;
    reply->BufferLength = 0;

    // A command whose bytes did not all reach the reader is not announced.
    status = SendPayload(SmartcardExtension, request->Buffer, request->BufferLength);
    if (status != STATUS_SUCCESS) return NotObtained(SmartcardExtension, status);

    ReaderPacket command;
    InitControlPacket(&command, CMD_T0_EXCHANGE);
    command.Data[0] = (UCHAR)request->BufferLength;
    command.Data[1] = reader->CurrentDl;
    command.Data[2] = le == T0_LE_MAX ? 0xFF : (UCHAR)le;
    command.Data[3] = le == T0_LE_MAX ? 0x01 : 0x00;

    ReaderPacket packet;
    BOOLEAN inHand = FALSE;
    status = SendCommand(SmartcardExtension, &command, NO_TIME_LIMIT, NO_TIME_LIMIT, &packet, &inHand, nullptr);
    if (status != STATUS_SUCCESS) return NotObtained(SmartcardExtension, status);
    if (!inHand) {
        status = ReadPacket(SmartcardExtension, &packet, NO_TIME_LIMIT);
        if (status != STATUS_SUCCESS) return NotObtained(SmartcardExtension, status);
    }

    if (IsCardRemovedPacket(&packet)) return CardRemovedDuringExchange(SmartcardExtension);
    if (!AppendAnswer(SmartcardExtension, &packet)) return NotObtained(SmartcardExtension, STATUS_DEVICE_PROTOCOL_ERROR);
    if (packet.Code == 1) return ExchangeGivenUp(SmartcardExtension, FALSE);

    // Complete at once when the first packet brings just the status bytes.
    if (reply->BufferLength != T0_STATUS_BYTES) {
        while (reply->BufferLength < expected) {
            status = ReadPacket(SmartcardExtension, &packet, (LONG)reader->ReplyTimeout);
            if (status != STATUS_SUCCESS) return NotObtained(SmartcardExtension, status);
            if (IsCardRemovedPacket(&packet)) return CardRemovedDuringExchange(SmartcardExtension);
            if (!AppendAnswer(SmartcardExtension, &packet))
                return NotObtained(SmartcardExtension, STATUS_DEVICE_PROTOCOL_ERROR);
        }
    }

    status = SmartcardT0Reply(SmartcardExtension);
    EndCommand(SmartcardExtension);
    return status;
}
