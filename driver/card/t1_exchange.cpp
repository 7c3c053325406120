// T=1 exchange: the loop between the library's block builder and its block
// digester. Each block goes to the reader in data packets with
// CMD_T1_EXCHANGE; the card's block is gathered from the reply packets and, in
// EMV mode, judged before the library sees it.
#include "driver/card/card_commands.h"
#include "driver/card/card_services.h"
#include "driver/card/t1_block_checks.h"

namespace {

constexpr ULONG T1_MAX_REPEATS = 2;  // sends of the library's block again, for one block
constexpr ULONG T1_MAX_RBLOCKS = 2;  // R-blocks in a row

enum GatherOutcome {
    GATHER_BLOCK,       // a block (possibly empty) or a reader flag, for the verdict or the library
    GATHER_REMOVED,     // the card was removed
    GATHER_FAILED,      // one-byte first answer: the exchange with the card failed
    GATHER_BAD_REPLY,   // a packet that is no block data, or a block too big for the reply buffer
    GATHER_READ_ERROR,  // a read failed with an error status
};

struct BlockFlags {
    BOOLEAN BlockError;
    BOOLEAN TimeoutNoBlock;
    BOOLEAN TimeoutFatal;
};

// Gathers the card's block into SmartcardReply. *Packet is the first reply
// packet when *InHand is set. *ReadStatus is the failed read's status.
GatherOutcome GatherBlock(PSMARTCARD_EXTENSION SmartcardExtension, ReaderPacket* Packet, BOOLEAN InHand,
                          ULONG EdcLength, BlockFlags* Flags, NTSTATUS* ReadStatus) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    SMARTCARD_REPLY* reply = &SmartcardExtension->SmartcardReply;
    const BOOLEAN emv = reader->EmvMode != 0;
    ULONG expected = 0;
    LONG limit = T1_FIRST_DIRECT_READ_MS;
    BOOLEAN first = TRUE;

    for (;;) {
        if (!InHand) {
            NTSTATUS status = ReadPacket(SmartcardExtension, Packet, limit);
            if (status == STATUS_TIMEOUT) {
                reply->BufferLength = 0;  // nothing complete arrived: an empty block
                return GATHER_BLOCK;
            }
            if (status != STATUS_SUCCESS) {
                *ReadStatus = status;
                return GATHER_READ_ERROR;
            }
        }
        InHand = FALSE;

        if (IsCardRemovedPacket(Packet)) return GATHER_REMOVED;
        if (first) {
            // The reader reports that the card's block arrived damaged (a
            // parity error) or that the card stopped within it. In EMV mode
            // the block checks act on the report; otherwise the gather ends
            // with an empty block, which the library recovers like any other
            // damaged block.
            if (Packet->Kind == PKT_CONTROL && Packet->Code == RSP_T1_BLOCK_ERROR) {
                Flags->BlockError = emv;
                reply->BufferLength = 0;
                return GATHER_BLOCK;
            }
            if (Packet->Kind == PKT_CONTROL && Packet->Code == RSP_T1_TIMEOUT) {
                if (emv && Packet->Data[0] == 0)
                    Flags->TimeoutNoBlock = TRUE;
                else if (emv)
                    Flags->TimeoutFatal = TRUE;
                reply->BufferLength = 0;
                return GATHER_BLOCK;
            }
            if (Packet->Kind != PKT_CONTROL && Packet->Code == 1) return GATHER_FAILED;
            first = FALSE;
            limit = (LONG)reader->ReplyTimeout;
        }

        // A status code is never a payload count; in any other packet byte 1
        // counts the block bytes it carries, as in a data packet.
        if (Packet->Kind == PKT_CONTROL) return GATHER_BAD_REPLY;
        ReaderPacket data = *Packet;
        data.Kind = PKT_DATA;
        const ULONG before = reply->BufferLength;
        const ULONG announced = AppendPacketPayload(&data, reply->Buffer, reply->BufferSize, &reply->BufferLength);
        if (reply->BufferLength - before != announced) return GATHER_BAD_REPLY;  // would overflow the buffer

        if (expected == 0 && reply->BufferLength >= T1_PROLOGUE_LENGTH)
            expected = T1_PROLOGUE_LENGTH + reply->Buffer[2] + EdcLength;
        if (reply->BufferLength == expected) return GATHER_BLOCK;
    }
}

}  // namespace

NTSTATUS TransmitT1(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (!SmartcardExtension || !SmartcardExtension->ReaderExtension) return STATUS_INVALID_PARAMETER;
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    SMARTCARD_REQUEST* request = &SmartcardExtension->SmartcardRequest;
    SMARTCARD_REPLY* reply = &SmartcardExtension->SmartcardReply;
    const BOOLEAN emv = reader->EmvMode != 0;
    const ULONG edcLength = (SmartcardExtension->CardCapabilities.T1.EDC & T1_CRC_CHECK) ? 2 : 1;

    // The card loses its power with the reader's: the blocks of a request
    // that was under way then are not sent on to it.
    const ULONG powerDowns = ReaderLinkPowerDowns(SmartcardExtension);
    BOOLEAN callLibrary = TRUE;
    ULONG repeats = 0;
    ULONG rblocks = 0;
    UCHAR errorCode = 0;
    reply->BufferLength = 0;

    for (;;) {
        BlockFlags flags = {FALSE, FALSE, FALSE};
        reply->BufferLength = 0;
        if (ReaderLinkPowerDowns(SmartcardExtension) != powerDowns) return STATUS_CANCELLED;

        if (callLibrary) {
            SmartcardExtension->T1.NAD = 0;
            request->BufferLength = 0;
            NTSTATUS status = SmartcardT1Request(SmartcardExtension);
            if (!NT_SUCCESS(status)) return status;
        }

        DecodePcb(request->Buffer[1], &reader->LastSentBlock);

        // A block whose bytes did not all reach the reader is not announced:
        // a write that failed or ran out of time ends the call.
        NTSTATUS status = SendPayload(SmartcardExtension, request->Buffer, request->BufferLength);
        if (status != STATUS_SUCCESS) return status == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : status;

        ReaderPacket command;
        InitControlPacket(&command, CMD_T1_EXCHANGE);
        command.Data[0] = (UCHAR)request->BufferLength;
        command.Data[1] = (UCHAR)edcLength;
        command.Data[2] = SmartcardExtension->T1.Wtx;
        command.Data[3] = reader->CurrentDl;
        command.Data[4] = reader->T1Cwi;
        command.Data[5] = reader->T1Bwi;

        ReaderPacket packet;
        BOOLEAN inHand = FALSE;
        NTSTATUS readStatus = STATUS_SUCCESS;
        GatherOutcome outcome;
        status = SendCommand(SmartcardExtension, &command, NO_TIME_LIMIT, NO_TIME_LIMIT, &packet, &inHand, nullptr);
        // Neither wait has a limit: STATUS_TIMEOUT is a command packet whose
        // write ran out of time. The reader never took the command, so no
        // answer is read for it (and none beside a standing read still out).
        if (!NT_SUCCESS(status) || status == STATUS_TIMEOUT) {
            // The command did not go out, or its first answer could not be read.
            readStatus = status == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : status;
            outcome = GATHER_READ_ERROR;
        } else {
            outcome = GatherBlock(SmartcardExtension, &packet, inHand, edcLength, &flags, &readStatus);
        }

        switch (outcome) {
            case GATHER_BLOCK:
                break;
            case GATHER_REMOVED:
                return CardRemovedDuringExchange(SmartcardExtension);
            case GATHER_FAILED:
                return ExchangeGivenUp(SmartcardExtension, TRUE);
            case GATHER_BAD_REPLY:
            case GATHER_READ_ERROR:
                // Nothing usable arrived. In EMV mode that is a damaged block,
                // recovered like one; otherwise the request ends here.
                if (!emv) {
                    EndCommand(SmartcardExtension);
                    return outcome == GATHER_READ_ERROR ? readStatus : STATUS_DEVICE_PROTOCOL_ERROR;
                }
                reply->BufferLength = 0;
                flags.BlockError = TRUE;
                break;
        }

        if (emv) {
            const ULONG verdict =
                CheckT1Block(&reader->LastSentBlock, &reader->LastReceivedBlock, reply->Buffer, reply->BufferLength,
                             flags.BlockError, flags.TimeoutNoBlock, flags.TimeoutFatal, &errorCode);
            if (verdict == T1_VERDICT_RESEND) {
                if (repeats == T1_MAX_REPEATS) return ExchangeGivenUp(SmartcardExtension, FALSE);
                ++repeats;
                callLibrary = TRUE;
                continue;
            }
            if (verdict == T1_VERDICT_RBLOCK || verdict == T1_VERDICT_RBLOCK_NEXT) {
                if (verdict == T1_VERDICT_RBLOCK ? rblocks == T1_MAX_RBLOCKS : repeats == T1_MAX_REPEATS)
                    return ExchangeGivenUp(SmartcardExtension, FALSE);
                request->BufferLength = BuildRBlock(&reader->LastReceivedBlock, request->Buffer, errorCode);
                ++rblocks;
                callLibrary = FALSE;
                continue;
            }
            if (verdict != T1_VERDICT_ACCEPT) return ExchangeGivenUp(SmartcardExtension, FALSE);
        }

        status = SmartcardT1Reply(SmartcardExtension);
        repeats = 0;
        rblocks = 0;
        callLibrary = TRUE;
        if (status == STATUS_MORE_PROCESSING_REQUIRED) continue;
        EndCommand(SmartcardExtension);
        return status;
    }
}
