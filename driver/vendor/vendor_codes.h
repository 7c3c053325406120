// Vendor control codes of the reader: memory-card operations, reader
// information and the maintenance requests on the default control pipe, with
// the request and reply layouts they use.
#pragma once

#include "driver/link/device_records.h"

// ---------------------------------------------------------------- control codes (SCARD_CTL_CODE(n))
#define IOCTL_MEM_QUERY           SCARD_CTL_CODE(2048)  // 0x312000
#define IOCTL_MEM_SELECT          SCARD_CTL_CODE(2049)  // 0x312004
#define IOCTL_MEM_GET_ATR         SCARD_CTL_CODE(2050)  // 0x312008
#define IOCTL_MEM_READ            SCARD_CTL_CODE(2051)  // 0x31200C
#define IOCTL_MEM_WRITE           SCARD_CTL_CODE(2052)  // 0x312010
#define IOCTL_MEM_OP_1E           SCARD_CTL_CODE(2053)  // 0x312014
#define IOCTL_MEM_READ_EX         SCARD_CTL_CODE(2054)  // 0x312018
#define IOCTL_MEM_OP_1C           SCARD_CTL_CODE(2055)  // 0x31201C
#define IOCTL_MEM_POWER_OFF       SCARD_CTL_CODE(2056)  // 0x312020
#define IOCTL_MEM_OP_20           SCARD_CTL_CODE(2057)  // 0x312024
#define IOCTL_MEM_GET_LAST_STATUS SCARD_CTL_CODE(2058)  // 0x312028

#define IOCTL_RDR_REQUEST_10        SCARD_CTL_CODE(2304)  // 0x312400
#define IOCTL_RDR_SEND_BLOCK        SCARD_CTL_CODE(2305)  // 0x312404
#define IOCTL_RDR_REQUEST_16        SCARD_CTL_CODE(2307)  // 0x31240C
#define IOCTL_RDR_ENTER_MAINTENANCE SCARD_CTL_CODE(2308)  // 0x312410
#define IOCTL_RDR_GET_INFO          SCARD_CTL_CODE(2309)  // 0x312414
#define IOCTL_RDR_NOP               SCARD_CTL_CODE(2310)  // 0x312418
#define IOCTL_RDR_REQUEST_50        SCARD_CTL_CODE(2311)  // 0x31241C
#define IOCTL_RDR_REQUEST_60        SCARD_CTL_CODE(2312)  // 0x312420
#define IOCTL_RDR_REQUEST_50_B      SCARD_CTL_CODE(2313)  // 0x312424

static_assert(IOCTL_MEM_QUERY == 0x312000u, "memory-card codes start at 0x312000");
static_assert(IOCTL_MEM_GET_LAST_STATUS == 0x312028u, "memory-card codes end at 0x312028");
static_assert(IOCTL_RDR_REQUEST_10 == 0x312400u && IOCTL_RDR_REQUEST_50_B == 0x312424u, "reader codes");

// ---------------------------------------------------------------- memory-card status byte
// LastMemoryStatus values, read back with IOCTL_MEM_GET_LAST_STATUS.
#define MEM_STATUS_OK           0  // last result good
#define MEM_STATUS_REFUSED      1  // no card selected, card absent, or card removed during a read
#define MEM_STATUS_BAD_DATA     2  // a read's data stopped (foreign packet, READ_EX time-out)
#define MEM_STATUS_NO_REPLY     3  // no reply or the wrong reply
#define MEM_STATUS_WRITE_FAILED 4  // a write or a result failed

// ---------------------------------------------------------------- memory-card request layouts
#define MEM_SELECT_REQUEST_SIZE   1
#define MEM_READ_REQUEST_MIN      12   // P0 at 0, ReadLength at 4, Operand at 8
#define MEM_READ_LENGTH_OFFSET    4
#define MEM_READ_OPERAND_OFFSET   8
#define MEM_WRITE_REQUEST_MIN     268  // P0 at 0, data 1..256, WriteLength at 260, Operand at 264
#define MEM_WRITE_DATA_OFFSET     1
#define MEM_WRITE_MAX_DATA        256
#define MEM_WRITE_LENGTH_OFFSET   260
#define MEM_WRITE_OPERAND_OFFSET  264
#define MEM_OP_REQUEST_MIN        8    // P0 at 0, P1 at 1, Operand at 4
#define MEM_OP_OPERAND_OFFSET     4

#define MEM_ATR_LENGTH            4    // answer-to-reset bytes of a memory card
#define MEM_ATR_REPLY_SIZE        40   // 0, four ATR bytes, zeros, ULONG 4 at 36
#define MEM_ATR_REPLY_COUNT_OFFSET 36

// ---------------------------------------------------------------- reader information
#define READER_INFO_REPLY_SIZE 16  // four little-endian ULONGs
#define READER_INFO_WAIT_MS    1900

#define READER_INFO_STATE_NONE        0  // the reader did not answer
#define READER_INFO_STATE_ANSWERED    3  // RSP_READER_INFO received
#define READER_INFO_STATE_MAINTENANCE 4  // maintenance mode, reader not asked

typedef struct _READER_INFO_REPLY {
    ULONG FirmwareVersion;  // byte 0 build (low byte), 1 minor, 2 major, 3 zero
    ULONG InfoValue1;
    ULONG InfoValue2;
    ULONG InfoState;
} ReaderInfoReply;
static_assert(sizeof(ReaderInfoReply) == READER_INFO_REPLY_SIZE, "reader information is 16 bytes");

// ---------------------------------------------------------------- maintenance requests
#define RDR_VENDOR_REQUEST_MAINTENANCE 0x0F
#define RDR_VENDOR_REQUEST_10          0x10
#define RDR_VENDOR_REQUEST_SEND_BLOCK  0x13
#define RDR_VENDOR_REQUEST_16          0x16
#define RDR_VENDOR_REQUEST_50          0x50
#define RDR_VENDOR_REQUEST_60          0x60

#define RDR_VENDOR_REQUEST_TIMEOUT_MS 5000

// Request buffer of IOCTL_RDR_SEND_BLOCK (4108 bytes).
#define SEND_BLOCK_REQUEST_SIZE   4108
#define SEND_BLOCK_DATA_MAX       0x1000  // BlockData, 4096 bytes at offset 0
#define SEND_BLOCK_LENGTH_OFFSET  4100    // BlockLength, 1..4096
#define SEND_BLOCK_OFFSET_OFFSET  4104    // BlockOffset, 0..0x3000
#define SEND_BLOCK_OFFSET_MAX     0x3000

// Request buffer of IOCTL_RDR_REQUEST_50(_B): one ULONG, value in the high
// half, index in the low half.
#define REQUEST_50_REQUEST_SIZE 4

// Maintenance reply: one byte.
#define RDR_REPLY_DONE   0
#define RDR_REPLY_FAILED 1

// ---------------------------------------------------------------- routines
NTSTATUS MemoryCardIoctl(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS MemSelectCard(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS MemGetAtr(PSMARTCARD_EXTENSION SmartcardExtension);

// TRUE when a ReaderInfoReply was written to the reply buffer (the caller
// has checked that it holds 16 bytes).
BOOLEAN GetReaderInfo(PSMARTCARD_EXTENSION SmartcardExtension);
// The USB vendor request for the maintenance code in MajorIoControlCode.
NTSTATUS ReaderVendorRequest(PSMARTCARD_EXTENSION SmartcardExtension);
