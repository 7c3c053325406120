/*
 * Judges each block a T=1 card sends and builds the R-block that asks the card for one. The caller
 * decodes the PCB of every outgoing block into LastSent; CheckT1Block then weighs the reader's
 * flags, the checksum and the header before it compares sequence bits. LastReceived is kept
 * between calls, and BuildRBlock derives its N(R) from it, so both must work on the same record.
 */
#include "driver/card/t1_block_checks.h"

void DecodePcb(UCHAR Pcb, T1BlockInfo* Info) {
    Info->Type = 0;
    Info->SequenceBit = 0;
    Info->MoreBit = 0;
    Info->ResponseBit = 0;
    Info->SFunction = 0;
    // A clear bit 7 alone marks an I-block, so 00 and 01 both reach the default and bit 6 is free
    // to carry N(S). PCB 0x60 gives an I-block with sequence 1 and More 1.
    switch (Pcb & 0xC0) {
        case 0x80:
            Info->Type = T1_BLOCK_R;
            Info->SequenceBit = (Pcb & 0x10) ? 1 : 0;
            break;
        case 0xC0:
            Info->Type = T1_BLOCK_S;
            Info->ResponseBit = (Pcb & 0x20) ? 1 : 0;
            Info->SFunction = Pcb & 0x1F;
            break;
        default:
            Info->Type = T1_BLOCK_I;
            Info->SequenceBit = (Pcb & 0x40) ? 1 : 0;
            Info->MoreBit = (Pcb & 0x20) ? 1 : 0;
            break;
    }
}

void ResetT1State(T1BlockInfo* Info) {
    Info->Type = T1_BLOCK_I;
    Info->SequenceBit = 1;
    Info->MoreBit = 0;
    Info->ResponseBit = 0;
}

BOOLEAN CheckT1Header(const UCHAR* Block) {
    const UCHAR nad = Block[0];
    const UCHAR pcb = Block[1];
    const UCHAR len = Block[2];
    if (nad != 0) return FALSE;

    if ((pcb & 0x80) == 0) {  // I-block: only N(S) and M may be set
        return (pcb & 0x9F) == 0 && len >= 1 && len <= 254;
    }
    if ((pcb & 0xC0) == 0x80) {  // R-block
        return (pcb & 0x20) == 0 && len == 0;
    }

    // S-block: C0..C3 requests, E0..E4 responses.
    const UCHAR kind = pcb & 0x3F;
    if (!(kind <= 0x03 || (kind >= 0x20 && kind <= 0x24))) return FALSE;
    // The range check above leaves bit 5 as the only difference between request and response, so
    // C1 and E1 share the IFS rule.
    switch (pcb & 0x07) {
        case T1_S_IFS:
            return len == 1 && Block[3] >= 16 && Block[3] <= 254;
        case T1_S_WTX:
            return len == 1;
        default:  // RESYNCH, ABORT, VPP error
            return len == 0;
    }
}

// Only the prologue bytes that arrived are looked at: a block cut short in its
// prologue (or an S(IFS) block without its INF byte) counts as malformed.
static BOOLEAN HeaderArrivedWellFormed(const UCHAR* Block, ULONG BlockLength) {
    if (BlockLength < T1_PROLOGUE_LENGTH) return FALSE;
    const UCHAR pcb = Block[1];
    if ((pcb & 0xC0) == 0xC0 && (pcb & 0x07) == T1_S_IFS && BlockLength < T1_PROLOGUE_LENGTH + 1) return FALSE;
    return CheckT1Header(Block);
}

ULONG CheckT1Block(const T1BlockInfo* LastSent, T1BlockInfo* LastReceived, const UCHAR* Block, ULONG BlockLength,
                   BOOLEAN BlockError, BOOLEAN TimeoutNoBlock, BOOLEAN TimeoutFatal, PUCHAR ErrorCode) {
    *ErrorCode = 0;
    const BOOLEAN sRequestSent = LastSent->Type == T1_BLOCK_S && LastSent->ResponseBit == 0;

    // Error rules.
    if (TimeoutNoBlock) return sRequestSent ? T1_VERDICT_RESEND : T1_VERDICT_GIVE_UP;
    if (TimeoutFatal) return T1_VERDICT_GIVE_UP;

    BOOLEAN damaged = FALSE;
    if (BlockLength > 0) {
        UCHAR lrc = 0;
        // The last byte is the XOR of the others, so an intact block sums to zero: 00 82 00 82
        // gives 0. An empty block skips this loop and is found damaged by the length check below.
        for (ULONG i = 0; i < BlockLength; ++i) lrc ^= Block[i];
        if (lrc != 0) damaged = TRUE;
    }
    if (!damaged && BlockError) damaged = TRUE;
    if (!damaged && !HeaderArrivedWellFormed(Block, BlockLength)) damaged = TRUE;
    if (damaged) {
        if (sRequestSent) return T1_VERDICT_RESEND;
        *ErrorCode = T1_RBLOCK_EDC_ERROR;
        return T1_VERDICT_RBLOCK;
    }

    T1BlockInfo received;
    DecodePcb(Block[1], &received);

    // Sequence rules.
    if (received.Type == T1_BLOCK_S) {
        if (received.SFunction == T1_S_ABORT) return T1_VERDICT_GIVE_UP;
        if (LastSent->Type == T1_BLOCK_S && LastSent->SFunction == T1_S_IFS) {
            return (received.SFunction == T1_S_IFS && received.ResponseBit == 1) ? T1_VERDICT_ACCEPT
                                                                                 : T1_VERDICT_RESEND;
        }
        return T1_VERDICT_ACCEPT;
    }

    if (LastSent->Type == T1_BLOCK_S) {
        if (LastSent->ResponseBit == 0) return T1_VERDICT_RESEND;
        // An I-block accepted after our S-response moves the card's sequence on
        // like any other: without the record, its next I-block would look like
        // a repeat of this one.
        if (received.Type == T1_BLOCK_I) *LastReceived = received;
        return T1_VERDICT_ACCEPT;
    }

    if (LastSent->Type == T1_BLOCK_I) {
        if (LastSent->MoreBit == 1) {
            if (received.Type == T1_BLOCK_I) return T1_VERDICT_RBLOCK;
            // N(R) names the block the card wants next. After sending N(S) 0, an R-block with 0
            // asks for it again, and one with 1 lets the chain go on.
            return received.SequenceBit == LastSent->SequenceBit ? T1_VERDICT_RESEND : T1_VERDICT_ACCEPT;
        }
        if (received.Type == T1_BLOCK_I) {
            // The same N(S) twice running is a repeat. LastReceived stays as it is, so the R-block
            // asks for the other number.
            if (received.SequenceBit == LastReceived->SequenceBit) return T1_VERDICT_RBLOCK;
            *LastReceived = received;
            return T1_VERDICT_ACCEPT;
        }
        return received.SequenceBit == LastSent->SequenceBit ? T1_VERDICT_RESEND : T1_VERDICT_RBLOCK_NEXT;
    }

    if (LastSent->Type == T1_BLOCK_R) {
        if (received.Type == T1_BLOCK_R) return T1_VERDICT_RESEND;
        // Our R-block's N(R) is the N(S) it asked for, so equal bits mean the awaited block came.
        if (received.SequenceBit == LastSent->SequenceBit) {
            *LastReceived = received;
            return T1_VERDICT_ACCEPT;
        }
        return T1_VERDICT_RESEND;
    }

    // A last-sent record that no PCB decodes to.
    return T1_VERDICT_GIVE_UP;
}

ULONG BuildRBlock(const T1BlockInfo* LastReceived, PUCHAR Buffer, UCHAR ErrorCode) {
    Buffer[0] = 0x00;
    // N(R) is the opposite of the last accepted N(S): after N(S) 0 with error code 1 the PCB is
    // 0x91, and so is the LRC.
    Buffer[1] = (UCHAR)((LastReceived->SequenceBit == 0 ? 0x90 : 0x80) | (ErrorCode & 0x0F));
    Buffer[2] = 0x00;
    Buffer[3] = (UCHAR)(Buffer[0] ^ Buffer[1] ^ Buffer[2]);
    return T1_RBLOCK_LENGTH;
}
