/*
 * The VORTANEX reader's own control codes, as a PC/SC application reaches them
 * with SCardControl() through pcscd and libifd-vortanex.so.
 *
 * The codes go to the reader's driver unchanged: pass them as dwControlCode
 * (they are the reader's device-control codes, not SCARD_CTL_CODE(n) of
 * pcsc-lite's reader.h). Every multi-byte field is a 32-bit unsigned
 * little-endian number; bytes not listed are not read. A connection with
 * SCARD_SHARE_DIRECT and no protocol is enough for every code: the memory card
 * answers no reset, so pcscd reports it as unresponsive.
 *
 * CM_IOCTL_GET_FEATURE_REQUEST (reader.h) answers with no feature: the reader
 * has no PIN pad and no display.
 *
 * A plain C header, for applications; it includes nothing.
 */
#ifndef VORTANEX_CONTROL_H
#define VORTANEX_CONTROL_H

/* ------------------------------------------------------------------ memory cards
 *
 * The memory card has three zones, named by P0: 0 main memory (256 bytes;
 * writing needs the PIN and an unprotected byte), 1 protection memory (one
 * byte per main-memory byte; writing any value protects that byte for good),
 * 2 security memory (byte 0 the PIN tries left, bytes 1..3 the PIN, read as 0
 * until the PIN is verified). The Operand of read and write is the address.
 *
 * Order of use: SELECT first (with a card in the slot); the other codes but
 * QUERY and GET_LAST_STATUS are refused until a card is selected. Removing
 * the card ends the selection.
 */
#define VORTANEX_IOCTL_MEM_QUERY           0x00312000u /* reply 1 byte: the reader's query answer */
#define VORTANEX_IOCTL_MEM_SELECT          0x00312004u /* request 1 byte (P0, 0); reply 1 byte: result */
#define VORTANEX_IOCTL_MEM_GET_ATR         0x00312008u /* reply 40 bytes (layout below) */
#define VORTANEX_IOCTL_MEM_READ            0x0031200Cu /* request 12 bytes; reply ReadLength bytes */
#define VORTANEX_IOCTL_MEM_WRITE           0x00312010u /* request 268 bytes; reply 1 byte: result */
#define VORTANEX_IOCTL_MEM_OP_1E           0x00312014u /* request 8 bytes; reply 1 byte: result */
#define VORTANEX_IOCTL_MEM_READ_EX         0x00312018u /* request 12 bytes; reply 2 x ReadLength bytes */
#define VORTANEX_IOCTL_MEM_OP_1C           0x0031201Cu /* PIN verification: request 8 bytes, Operand the PIN; reply 1 byte */
#define VORTANEX_IOCTL_MEM_POWER_OFF       0x00312020u /* no request, no reply */
#define VORTANEX_IOCTL_MEM_OP_20           0x00312024u /* no request, no reply */
#define VORTANEX_IOCTL_MEM_GET_LAST_STATUS 0x00312028u /* reply 1 byte: the status byte below */

/* IOCTL_MEM_SELECT request: exactly one byte, P0. */
#define VORTANEX_MEM_SELECT_REQUEST_SIZE 1

/* IOCTL_MEM_READ and IOCTL_MEM_READ_EX request (at least 12 bytes). */
#define VORTANEX_MEM_READ_REQUEST_SIZE   12
#define VORTANEX_MEM_READ_P0_OFFSET      0  /* byte: the zone */
#define VORTANEX_MEM_READ_LENGTH_OFFSET  4  /* ReadLength; the reply buffer holds at least that many bytes */
#define VORTANEX_MEM_READ_OPERAND_OFFSET 8  /* Operand: the address */

/* IOCTL_MEM_WRITE request (at least 268 bytes). */
#define VORTANEX_MEM_WRITE_REQUEST_SIZE   268
#define VORTANEX_MEM_WRITE_P0_OFFSET      0    /* byte: the zone */
#define VORTANEX_MEM_WRITE_DATA_OFFSET    1    /* up to 256 bytes of data */
#define VORTANEX_MEM_WRITE_MAX_DATA       256
#define VORTANEX_MEM_WRITE_LENGTH_OFFSET  260  /* WriteLength, 0..256 */
#define VORTANEX_MEM_WRITE_OPERAND_OFFSET 264  /* Operand: the address */

/* IOCTL_MEM_OP_1C and IOCTL_MEM_OP_1E request (at least 8 bytes). */
#define VORTANEX_MEM_OP_REQUEST_SIZE   8
#define VORTANEX_MEM_OP_P0_OFFSET      0
#define VORTANEX_MEM_OP_P1_OFFSET      1
#define VORTANEX_MEM_OP_OPERAND_OFFSET 4  /* for OP_1C the PIN, e.g. 0x00123456 for 12 34 56 */

/* IOCTL_MEM_GET_ATR reply: byte 0 is 0, bytes 1..4 the card's four answer
 * bytes, bytes 5..35 are 0, bytes 36..39 the count 4. */
#define VORTANEX_MEM_ATR_REPLY_SIZE   40
#define VORTANEX_MEM_ATR_OFFSET       1
#define VORTANEX_MEM_ATR_LENGTH       4
#define VORTANEX_MEM_ATR_COUNT_OFFSET 36

/* Result byte of SELECT, WRITE and OP_1C / OP_1E, from the card. */
#define VORTANEX_MEM_RESULT_OK            0x00
#define VORTANEX_MEM_RESULT_NO_CARD       0x01
#define VORTANEX_MEM_RESULT_WRONG_CARD    0x02
#define VORTANEX_MEM_RESULT_OUT_OF_RANGE  0x03
#define VORTANEX_MEM_RESULT_PROTECTED     0x04
#define VORTANEX_MEM_RESULT_PIN_REQUIRED  0x05
#define VORTANEX_MEM_RESULT_LOCKED        0x06
#define VORTANEX_MEM_RESULT_BAD_ZONE      0x07
#define VORTANEX_MEM_RESULT_BAD_PARAMETER 0x08
#define VORTANEX_MEM_RESULT_NOT_SELECTED  0x09
#define VORTANEX_MEM_RESULT_WRONG_PIN     0x80 /* ORed with the tries left; 0x80 alone: now locked */

/* Status byte of IOCTL_MEM_GET_LAST_STATUS: how the last operation ended. */
#define VORTANEX_MEM_STATUS_OK           0 /* good */
#define VORTANEX_MEM_STATUS_REFUSED      1 /* no card selected, no card, or the card was removed during a read */
#define VORTANEX_MEM_STATUS_BAD_DATA     2 /* a read's data stopped */
#define VORTANEX_MEM_STATUS_NO_REPLY     3 /* no reply, or the wrong reply */
#define VORTANEX_MEM_STATUS_WRITE_FAILED 4 /* a write or a result failed */

/* ------------------------------------------------------------------ the reader */
#define VORTANEX_IOCTL_RDR_REQUEST_10        0x00312400u /* maintenance mode only; reply 1 byte */
#define VORTANEX_IOCTL_RDR_SEND_BLOCK        0x00312404u /* maintenance mode only; request 4108 bytes; reply 1 byte */
#define VORTANEX_IOCTL_RDR_REQUEST_16        0x0031240Cu /* maintenance mode only; reply 1 byte */
#define VORTANEX_IOCTL_RDR_ENTER_MAINTENANCE 0x00312410u /* reply 1 byte; the mode stays until the reader is gone */
#define VORTANEX_IOCTL_RDR_GET_INFO          0x00312414u /* reply 16 bytes (layout below) */
#define VORTANEX_IOCTL_RDR_NOP               0x00312418u /* nothing; no reply */
#define VORTANEX_IOCTL_RDR_REQUEST_50        0x0031241Cu /* request 4 bytes; reply 1 byte */
#define VORTANEX_IOCTL_RDR_REQUEST_60        0x00312420u /* reply 1 byte */
#define VORTANEX_IOCTL_RDR_REQUEST_50_B      0x00312424u /* the same as REQUEST_50 */

/* Maintenance reply: one byte, 0 done, 1 failed or refused (outside
 * maintenance mode the gated codes answer 1 without asking the reader). */
#define VORTANEX_RDR_REPLY_DONE   0
#define VORTANEX_RDR_REPLY_FAILED 1

/* IOCTL_RDR_GET_INFO reply: four little-endian numbers. */
#define VORTANEX_RDR_INFO_REPLY_SIZE       16
#define VORTANEX_RDR_INFO_FIRMWARE_OFFSET  0  /* byte 0 build, byte 1 minor, byte 2 major */
#define VORTANEX_RDR_INFO_VALUE1_OFFSET    4  /* the reader's first value: the card clock in kHz */
#define VORTANEX_RDR_INFO_VALUE2_OFFSET    8  /* the reader's second value: its features */
#define VORTANEX_RDR_INFO_STATE_OFFSET     12 /* 0 no answer, 3 answered, 4 maintenance mode */
#define VORTANEX_RDR_INFO_STATE_NONE        0
#define VORTANEX_RDR_INFO_STATE_ANSWERED    3
#define VORTANEX_RDR_INFO_STATE_MAINTENANCE 4

/* IOCTL_RDR_SEND_BLOCK request (4108 bytes). */
#define VORTANEX_RDR_SEND_BLOCK_REQUEST_SIZE  4108
#define VORTANEX_RDR_SEND_BLOCK_DATA_MAX      4096 /* the block, at offset 0 */
#define VORTANEX_RDR_SEND_BLOCK_LENGTH_OFFSET 4100 /* BlockLength, 1..4096 */
#define VORTANEX_RDR_SEND_BLOCK_OFFSET_OFFSET 4104 /* BlockOffset, 0..0x3000 */

/* IOCTL_RDR_REQUEST_50 request: one number, the request's value in the high
 * 16 bits and its index in the low 16 bits. */
#define VORTANEX_RDR_REQUEST_50_REQUEST_SIZE 4

#endif /* VORTANEX_CONTROL_H */
