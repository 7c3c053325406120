// Judgement of the T=1 blocks received from the card in EMV mode, the
// decoded-prologue record they work on, and the R-blocks sent for recovery.
#pragma once

#include "driver/link/device_records.h"

// Verdicts of CheckT1Block.
#define T1_VERDICT_ACCEPT        0  // the block goes to the library
#define T1_VERDICT_RESEND        1  // the library's block is sent again
#define T1_VERDICT_RBLOCK        2  // an R-block with the error code given
#define T1_VERDICT_GIVE_UP       3  // the card is given up
#define T1_VERDICT_RBLOCK_NEXT   4  // an R-block (code 0) asking for the next block

#define T1_BLOCK_R 0
#define T1_BLOCK_I 1
#define T1_BLOCK_S 2

#define T1_S_RESYNCH 0
#define T1_S_IFS     1
#define T1_S_ABORT   2
#define T1_S_WTX     3
#define T1_S_VPP     4

#define T1_PROLOGUE_LENGTH 3
#define T1_RBLOCK_LENGTH   4
#define T1_RBLOCK_EDC_ERROR 1

// Fills *Info completely from a PCB byte.
void DecodePcb(UCHAR Pcb, T1BlockInfo* Info);

// Start value of the last-received record: an I-block with N(S) 1, so the
// first I-block expected from the card carries N(S) 0. SFunction is kept.
void ResetT1State(T1BlockInfo* Info);

// Structural check of the prologue (bytes 0..2, and byte 3 of an S(IFS)
// block). The caller guarantees that those bytes are there.
BOOLEAN CheckT1Header(const UCHAR* Block);

// Verdict on one received block of BlockLength bytes. LastReceived is
// overwritten when an I-block is accepted in sequence; *ErrorCode is 0 on
// return unless the block arrived damaged (1). A block shorter than its
// prologue is judged as a damaged block, without reading what did not arrive.
ULONG CheckT1Block(const T1BlockInfo* LastSent, T1BlockInfo* LastReceived, const UCHAR* Block, ULONG BlockLength,
                   BOOLEAN BlockError, BOOLEAN TimeoutNoBlock, BOOLEAN TimeoutFatal, PUCHAR ErrorCode);

// Writes the 4-byte R-block (NAD 0, PCB with N(R) and ErrorCode, LEN 0, LRC)
// that asks for the I-block after LastReceived; returns its length, 4.
ULONG BuildRBlock(const T1BlockInfo* LastReceived, PUCHAR Buffer, UCHAR ErrorCode);
