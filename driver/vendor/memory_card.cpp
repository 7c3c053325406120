// Memory-card operations: one reader command per control code, parameters from
// the caller's request buffer, the answer to the caller's reply buffer, and the
// status byte LastMemoryStatus kept for IOCTL_MEM_GET_LAST_STATUS.
//
// Every request field an operation uses is read before the first reply byte is
// written: the library may hand over one buffer for both directions.

#include "driver/card/card_tracking.h"
#include "driver/link/link_sync.h"
#include "driver/link/pipe_transfer.h"
#include "driver/link/status_listener.h"
#include "driver/vendor/vendor_codes.h"

namespace {

#define MEM_FIRST_REPLY_MS 1000  // direct read of the first reply
#define NO_TIME_LIMIT      0

ULONG ReadUlong(const UCHAR* p) {
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

void SetCount(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Count) {
    if (SmartcardExtension->IoRequest.Information != nullptr) {
        *SmartcardExtension->IoRequest.Information = Count;
    }
}

// Count of reply bytes stored: reported to the caller and kept in
// ReplyBufferLength.
void SetStored(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Count) {
    SmartcardExtension->IoRequest.ReplyBufferLength = Count;
    SetCount(SmartcardExtension, Count);
}

BOOLEAN ReplyBufferHolds(PSMARTCARD_EXTENSION SmartcardExtension, ULONGLONG Bytes) {
    const SMARTCARD_IO_REQUEST& io = SmartcardExtension->IoRequest;
    return io.ReplyBuffer != nullptr && (ULONGLONG)io.ReplyBufferLength >= Bytes;
}

BOOLEAN RequestBufferHolds(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Bytes) {
    const SMARTCARD_IO_REQUEST& io = SmartcardExtension->IoRequest;
    return io.RequestBuffer != nullptr && io.RequestBufferLength >= Bytes;
}

// A command with its first parameter byte, a 32-bit operand in bytes 3..6
// (most significant first) and a last byte.
void BuildOperandCommand(ReaderPacket* Command, UCHAR Code, UCHAR P0, ULONG Operand, UCHAR Last) {
    InitControlPacket(Command, Code);
    Command->Data[0] = P0;
    Command->Data[1] = (UCHAR)(Operand >> 24);
    Command->Data[2] = (UCHAR)(Operand >> 16);
    Command->Data[3] = (UCHAR)(Operand >> 8);
    Command->Data[4] = (UCHAR)Operand;
    Command->Data[5] = Last;
}

// A reply that never came is a failure: a time-out, or a wait that ended
// without a packet in hand, becomes STATUS_IO_TIMEOUT; a failure status of the
// transfer is kept.
NTSTATUS MissingReplyStatus(NTSTATUS Status) { return NT_SUCCESS(Status) ? STATUS_IO_TIMEOUT : Status; }

// Sends Command and takes the first reply packet. STATUS_SUCCESS only with a
// packet in *Answer; otherwise the failure that kept the reply away.
NTSTATUS SendAndTakeReply(PSMARTCARD_EXTENSION SmartcardExtension, const ReaderPacket* Command, LONG DirectReadMs,
                          ReaderPacket* Answer, LONG WriteMs = WRITE_TIMEOUT_MS) {
    BOOLEAN inHand = FALSE;
    BOOLEAN viaListener = FALSE;
    NTSTATUS status = SendCommandWithWriteLimit(SmartcardExtension, Command, WriteMs, NO_TIME_LIMIT, DirectReadMs,
                                                Answer, &inHand, &viaListener);
    if (status == STATUS_SUCCESS && inHand) return STATUS_SUCCESS;
    return MissingReplyStatus(status);
}

// The common end of an operation: restart the standing read if this or an
// earlier command consumed it.
NTSTATUS Finish(PSMARTCARD_EXTENSION SmartcardExtension, NTSTATUS Status) {
    EndCommand(SmartcardExtension);
    return Status;
}

LONG FurtherReplyMs(PSMARTCARD_EXTENSION SmartcardExtension) {
    ULONG ms = SmartcardExtension->ReaderExtension->ReplyTimeout;
    return ms > 0x7FFFFFFFu ? 0x7FFFFFFF : (LONG)ms;
}

enum class GatherEnd {
    Complete,       // exactly Target bytes arrived
    ReadFailed,     // a further read ran out of time or failed (*ReadStatus)
    CardRemoved,    // the card-removed event came among the data
    ForeignPacket,  // another non-data packet came among the data
};

// Gathers data packets, starting with First (a data packet), until exactly
// Target payload bytes have arrived. Bytes are stored at *Stored in Buffer, never
// past Capacity; a count that steps past Target keeps the gather reading until
// a read ends it.
GatherEnd GatherData(PSMARTCARD_EXTENSION SmartcardExtension, const ReaderPacket* First, PUCHAR Buffer, ULONG Capacity,
                     PULONG Stored, ULONG Target, NTSTATUS* ReadStatus) {
    ULONGLONG received = AppendPacketPayload(First, Buffer, Capacity, Stored);
    while (received != Target) {
        ReaderPacket packet;
        NTSTATUS status = ReadPacket(SmartcardExtension, &packet, FurtherReplyMs(SmartcardExtension));
        if (status != STATUS_SUCCESS) {
            *ReadStatus = status;
            return GatherEnd::ReadFailed;
        }
        if (IsCardRemovedPacket(&packet)) return GatherEnd::CardRemoved;
        if (packet.Kind != PKT_DATA) return GatherEnd::ForeignPacket;
        received += AppendPacketPayload(&packet, Buffer, Capacity, Stored);
    }
    return GatherEnd::Complete;
}

// The card went away among the data: report it; the standing read is left
// down (the data came by direct reads).
void CardRemovedDuringData(PSMARTCARD_EXTENSION SmartcardExtension) { ReportCardRemoved(SmartcardExtension); }

// ---------------------------------------------------------------- operations

NTSTATUS MemQuery(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    if (!ReplyBufferHolds(SmartcardExtension, 1)) return STATUS_BUFFER_TOO_SMALL;

    ReaderPacket command;
    ReaderPacket answer;
    InitControlPacket(&command, CMD_MEM_QUERY);
    NTSTATUS status = SendAndTakeReply(SmartcardExtension, &command, MEM_FIRST_REPLY_MS, &answer);
    if (status != STATUS_SUCCESS) {
        reader->LastMemoryStatus = MEM_STATUS_NO_REPLY;
        return Finish(SmartcardExtension, status);
    }
    if (answer.Kind != PKT_CONTROL || answer.Code != RSP_MEM_QUERY) {
        reader->LastMemoryStatus = MEM_STATUS_NO_REPLY;
        return Finish(SmartcardExtension, STATUS_INVALID_DEVICE_REQUEST);
    }
    SmartcardExtension->IoRequest.ReplyBuffer[0] = answer.Data[0];
    SetStored(SmartcardExtension, 1);
    return Finish(SmartcardExtension, STATUS_SUCCESS);
}

// READ (Double FALSE) and READ_EX (Double TRUE: twice ReadLength bytes).
NTSTATUS MemRead(PSMARTCARD_EXTENSION SmartcardExtension, BOOLEAN Double) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    SMARTCARD_IO_REQUEST& io = SmartcardExtension->IoRequest;
    if (!RequestBufferHolds(SmartcardExtension, MEM_READ_REQUEST_MIN)) return STATUS_BUFFER_TOO_SMALL;
    const UCHAR p0 = io.RequestBuffer[0];
    const ULONG readLength = ReadUlong(io.RequestBuffer + MEM_READ_LENGTH_OFFSET);
    const ULONG operand = ReadUlong(io.RequestBuffer + MEM_READ_OPERAND_OFFSET);
    // Counted in 64 bits: a length whose double does not fit in 32 bits asks
    // for more than any reply buffer can hold and is refused here.
    const ULONGLONG wanted = Double ? 2ull * readLength : (ULONGLONG)readLength;
    if (!ReplyBufferHolds(SmartcardExtension, wanted)) return STATUS_BUFFER_TOO_SMALL;
    const ULONG target = (ULONG)wanted;

    io.ReplyBufferLength = 0;  // the running count of stored bytes from here on

    ReaderPacket command;
    ReaderPacket answer;
    BuildOperandCommand(&command, Double ? CMD_MEM_READ_EX : CMD_MEM_READ, p0, operand, (UCHAR)readLength);
    NTSTATUS status = SendAndTakeReply(SmartcardExtension, &command, MEM_FIRST_REPLY_MS, &answer);
    if (status != STATUS_SUCCESS) {
        reader->LastMemoryStatus = MEM_STATUS_NO_REPLY;
        return Finish(SmartcardExtension, status);
    }
    if (answer.Kind != PKT_DATA) {
        reader->LastMemoryStatus = MEM_STATUS_NO_REPLY;
        return Finish(SmartcardExtension, STATUS_INVALID_DEVICE_REQUEST);
    }

    NTSTATUS readStatus = STATUS_SUCCESS;
    switch (GatherData(SmartcardExtension, &answer, io.ReplyBuffer, target, &io.ReplyBufferLength, target,
                       &readStatus)) {
    case GatherEnd::Complete:
        SetStored(SmartcardExtension, target);
        return Finish(SmartcardExtension, STATUS_SUCCESS);
    case GatherEnd::ReadFailed:
        if (Double) reader->LastMemoryStatus = MEM_STATUS_BAD_DATA;
        return Finish(SmartcardExtension, MissingReplyStatus(readStatus));
    case GatherEnd::CardRemoved:
        CardRemovedDuringData(SmartcardExtension);
        reader->LastMemoryStatus = MEM_STATUS_REFUSED;
        return STATUS_NO_MEDIA;  // the standing read is left for the next command
    case GatherEnd::ForeignPacket:
        reader->LastMemoryStatus = MEM_STATUS_BAD_DATA;
        return STATUS_IO_TIMEOUT;  // the standing read is left for the next command
    }
    return STATUS_INTERNAL_ERROR;
}

NTSTATUS MemWrite(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    SMARTCARD_IO_REQUEST& io = SmartcardExtension->IoRequest;
    if (!ReplyBufferHolds(SmartcardExtension, 1)) return STATUS_BUFFER_TOO_SMALL;
    if (!RequestBufferHolds(SmartcardExtension, MEM_WRITE_REQUEST_MIN)) return STATUS_BUFFER_TOO_SMALL;
    const UCHAR p0 = io.RequestBuffer[0];
    const ULONG writeLength = ReadUlong(io.RequestBuffer + MEM_WRITE_LENGTH_OFFSET);
    const ULONG operand = ReadUlong(io.RequestBuffer + MEM_WRITE_OPERAND_OFFSET);
    if (writeLength > MEM_WRITE_MAX_DATA) return STATUS_INVALID_DEVICE_REQUEST;

    NTSTATUS status = SendPayload(SmartcardExtension, io.RequestBuffer + MEM_WRITE_DATA_OFFSET, writeLength);
    if (status != STATUS_SUCCESS) {
        reader->LastMemoryStatus = MEM_STATUS_WRITE_FAILED;
        return MissingReplyStatus(status);  // the standing read is left for the next command
    }

    ReaderPacket command;
    ReaderPacket answer;
    BuildOperandCommand(&command, CMD_MEM_WRITE, p0, operand, 0);
    status = SendAndTakeReply(SmartcardExtension, &command, MEM_FIRST_REPLY_MS, &answer);
    if (status != STATUS_SUCCESS) {
        reader->LastMemoryStatus = MEM_STATUS_NO_REPLY;
        return Finish(SmartcardExtension, STATUS_INVALID_DEVICE_REQUEST);
    }
    if (answer.Kind != PKT_CONTROL) return Finish(SmartcardExtension, STATUS_SUCCESS);
    if (answer.Code == RSP_MEM_RESULT) {
        io.ReplyBuffer[0] = answer.Data[0];
        SetStored(SmartcardExtension, 1);
    } else {
        reader->LastMemoryStatus = MEM_STATUS_WRITE_FAILED;
        SetCount(SmartcardExtension, 0);
    }
    return Finish(SmartcardExtension, STATUS_SUCCESS);
}

// OP_1C and OP_1E: P0, P1 and an operand; answered with RSP_MEM_RESULT.
NTSTATUS MemOperation(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Code) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    SMARTCARD_IO_REQUEST& io = SmartcardExtension->IoRequest;
    if (!ReplyBufferHolds(SmartcardExtension, 1)) return STATUS_BUFFER_TOO_SMALL;
    if (!RequestBufferHolds(SmartcardExtension, MEM_OP_REQUEST_MIN)) return STATUS_BUFFER_TOO_SMALL;
    const UCHAR p0 = io.RequestBuffer[0];
    const UCHAR p1 = io.RequestBuffer[1];
    const ULONG operand = ReadUlong(io.RequestBuffer + MEM_OP_OPERAND_OFFSET);

    ReaderPacket command;
    ReaderPacket answer;
    BuildOperandCommand(&command, Code, p0, operand, p1);
    NTSTATUS status = SendAndTakeReply(SmartcardExtension, &command, MEM_FIRST_REPLY_MS, &answer);
    const BOOLEAN result = status == STATUS_SUCCESS && answer.Kind == PKT_CONTROL && answer.Code == RSP_MEM_RESULT;

    if (Code == CMD_MEM_OP_1E) {
        if (status != STATUS_SUCCESS) {
            reader->LastMemoryStatus = MEM_STATUS_NO_REPLY;
            return Finish(SmartcardExtension, STATUS_INVALID_DEVICE_REQUEST);
        }
        if (result) {
            io.ReplyBuffer[0] = answer.Data[0];
            SetStored(SmartcardExtension, 1);
            reader->LastMemoryStatus = MEM_STATUS_OK;
        } else {
            SetCount(SmartcardExtension, 0);
            reader->LastMemoryStatus = MEM_STATUS_NO_REPLY;
        }
        return Finish(SmartcardExtension, STATUS_SUCCESS);
    }

    if (status != STATUS_SUCCESS) return Finish(SmartcardExtension, STATUS_INVALID_DEVICE_REQUEST);
    if (answer.Kind != PKT_CONTROL) return Finish(SmartcardExtension, STATUS_SUCCESS);
    if (result) {
        io.ReplyBuffer[0] = answer.Data[0];
        SetStored(SmartcardExtension, 1);
    } else {
        reader->LastMemoryStatus = MEM_STATUS_WRITE_FAILED;
        SetCount(SmartcardExtension, 0);
    }
    return Finish(SmartcardExtension, STATUS_SUCCESS);
}

NTSTATUS MemPowerOff(PSMARTCARD_EXTENSION SmartcardExtension) {
    ReaderPacket command;
    InitControlPacket(&command, CMD_POWER_OFF);
    NTSTATUS status = WritePacket(SmartcardExtension, &command);
    if (status != STATUS_SUCCESS) {
        SmartcardExtension->ReaderExtension->LastMemoryStatus = MEM_STATUS_WRITE_FAILED;
        return Finish(SmartcardExtension, MissingReplyStatus(status));
    }
    SmartcardExtension->ReaderExtension->LastMemoryStatus = MEM_STATUS_OK;
    return Finish(SmartcardExtension, STATUS_SUCCESS);
}

NTSTATUS MemOp20(PSMARTCARD_EXTENSION SmartcardExtension) {
    ReaderPacket command;
    ReaderPacket answer;
    InitControlPacket(&command, CMD_MEM_OP_20);
    NTSTATUS status = SendAndTakeReply(SmartcardExtension, &command, MEM_FIRST_REPLY_MS, &answer);
    SmartcardExtension->ReaderExtension->LastMemoryStatus =
        status == STATUS_SUCCESS ? MEM_STATUS_OK : MEM_STATUS_WRITE_FAILED;
    return Finish(SmartcardExtension, status);
}

NTSTATUS MemGetLastStatus(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (!ReplyBufferHolds(SmartcardExtension, 1)) return STATUS_BUFFER_TOO_SMALL;
    SmartcardExtension->IoRequest.ReplyBuffer[0] = SmartcardExtension->ReaderExtension->LastMemoryStatus;
    SetStored(SmartcardExtension, 1);
    return Finish(SmartcardExtension, STATUS_SUCCESS);
}

}  // namespace

NTSTATUS MemSelectCard(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    SMARTCARD_IO_REQUEST& io = SmartcardExtension->IoRequest;
    if (!ReplyBufferHolds(SmartcardExtension, 1) || !RequestBufferHolds(SmartcardExtension, 1)) {
        reader->LastMemoryStatus = MEM_STATUS_NO_REPLY;
        return Finish(SmartcardExtension, STATUS_BUFFER_TOO_SMALL);
    }
    if (io.RequestBufferLength != MEM_SELECT_REQUEST_SIZE) {
        reader->LastMemoryStatus = MEM_STATUS_NO_REPLY;
        return Finish(SmartcardExtension, STATUS_INVALID_DEVICE_REQUEST);
    }

    ReaderPacket command;
    ReaderPacket answer;
    InitControlPacket(&command, CMD_MEM_SELECT);
    command.Data[0] = io.RequestBuffer[0];
    // The select waits without a time limit for the reader to take the
    // command and for its answer.
    NTSTATUS status = SendAndTakeReply(SmartcardExtension, &command, NO_TIME_LIMIT, &answer, NO_TIME_LIMIT);
    if (status != STATUS_SUCCESS) {
        reader->LastMemoryStatus = MEM_STATUS_NO_REPLY;
        return Finish(SmartcardExtension, status);
    }
    if (answer.Kind != PKT_CONTROL) {
        reader->LastMemoryStatus = MEM_STATUS_NO_REPLY;
        return Finish(SmartcardExtension, STATUS_INVALID_DEVICE_REQUEST);
    }
    // Byte 2 is the reader's result byte for RSP_MEM_SELECTED; for any other
    // status it is handed back as it came.
    io.ReplyBuffer[0] = answer.Data[0];
    SetStored(SmartcardExtension, 1);
    LinkWriteFlag(&reader->MemoryCardSelected, TRUE);
    return Finish(SmartcardExtension, STATUS_SUCCESS);
}

NTSTATUS MemGetAtr(PSMARTCARD_EXTENSION SmartcardExtension) {
    SMARTCARD_IO_REQUEST& io = SmartcardExtension->IoRequest;
    if (!ReplyBufferHolds(SmartcardExtension, MEM_ATR_REPLY_SIZE)) {
        return Finish(SmartcardExtension, STATUS_BUFFER_TOO_SMALL);
    }

    ReaderPacket command;
    ReaderPacket answer;
    InitControlPacket(&command, CMD_MEM_GET_ATR);
    NTSTATUS status = SendAndTakeReply(SmartcardExtension, &command, MEM_FIRST_REPLY_MS, &answer);
    if (status != STATUS_SUCCESS) return Finish(SmartcardExtension, status);
    if (answer.Kind != PKT_DATA) return Finish(SmartcardExtension, STATUS_INVALID_DEVICE_REQUEST);

    UCHAR atr[MEM_ATR_LENGTH] = {};
    ULONG stored = 0;
    NTSTATUS readStatus = STATUS_SUCCESS;
    switch (GatherData(SmartcardExtension, &answer, atr, MEM_ATR_LENGTH, &stored, MEM_ATR_LENGTH, &readStatus)) {
    case GatherEnd::Complete:
        break;
    case GatherEnd::ReadFailed:
        return Finish(SmartcardExtension, MissingReplyStatus(readStatus));
    case GatherEnd::CardRemoved:
        CardRemovedDuringData(SmartcardExtension);
        return Finish(SmartcardExtension, STATUS_NO_MEDIA);
    case GatherEnd::ForeignPacket:
        return Finish(SmartcardExtension, STATUS_IO_TIMEOUT);
    }

    PUCHAR reply = io.ReplyBuffer;
    RtlZeroMemory(reply, MEM_ATR_REPLY_SIZE);
    RtlCopyMemory(reply + 1, atr, MEM_ATR_LENGTH);
    reply[MEM_ATR_REPLY_COUNT_OFFSET] = MEM_ATR_LENGTH;
    SetStored(SmartcardExtension, MEM_ATR_REPLY_SIZE);
    return Finish(SmartcardExtension, STATUS_SUCCESS);
}

NTSTATUS MemoryCardIoctl(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    const ULONG code = SmartcardExtension->MajorIoControlCode;

    switch (code) {
    case IOCTL_MEM_QUERY:
        return MemQuery(SmartcardExtension);
    case IOCTL_MEM_SELECT:
        if (LinkReadState(&SmartcardExtension->ReaderCapabilities.CurrentState) == SCARD_ABSENT) {
            reader->LastMemoryStatus = MEM_STATUS_REFUSED;
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        return MemSelectCard(SmartcardExtension);
    case IOCTL_MEM_GET_LAST_STATUS:
        return MemGetLastStatus(SmartcardExtension);
    case IOCTL_MEM_GET_ATR:
    case IOCTL_MEM_READ:
    case IOCTL_MEM_WRITE:
    case IOCTL_MEM_OP_1E:
    case IOCTL_MEM_READ_EX:
    case IOCTL_MEM_OP_1C:
    case IOCTL_MEM_POWER_OFF:
    case IOCTL_MEM_OP_20:
        break;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    // The remaining operations work only on a selected memory card.
    if (!LinkReadFlag(&reader->MemoryCardSelected)) {
        reader->LastMemoryStatus = MEM_STATUS_REFUSED;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    switch (code) {
    case IOCTL_MEM_GET_ATR:
        return MemGetAtr(SmartcardExtension);
    case IOCTL_MEM_READ:
        return MemRead(SmartcardExtension, FALSE);
    case IOCTL_MEM_READ_EX:
        return MemRead(SmartcardExtension, TRUE);
    case IOCTL_MEM_WRITE:
        return MemWrite(SmartcardExtension);
    case IOCTL_MEM_OP_1C:
        return MemOperation(SmartcardExtension, CMD_MEM_OP_1C);
    case IOCTL_MEM_OP_1E:
        return MemOperation(SmartcardExtension, CMD_MEM_OP_1E);
    case IOCTL_MEM_POWER_OFF:
        return MemPowerOff(SmartcardExtension);
    default:
        return MemOp20(SmartcardExtension);
    }
}
