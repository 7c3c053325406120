// The reader's 8-byte packet: the unit of every transfer on pipes 0 and 1.
#pragma once

#include "driver/platform/nt_types.h"

#define PKT_DATA    0x01
#define PKT_CONTROL 0x02

#define READER_PACKET_SIZE    8
#define READER_PACKET_PAYLOAD 6

// Host commands (byte 1 of a host control packet).
#define CMD_COLD_RESET      0x01
#define CMD_MEM_SELECT      0x02
#define CMD_MEM_WRITE       0x03
#define CMD_MEM_READ        0x04
#define CMD_GET_CARD_STATUS 0x09
#define CMD_POWER_OFF       0x0B
#define CMD_GET_VERSION     0x0E
#define CMD_GET_READER_INFO 0x10
#define CMD_PPS_EXCHANGE    0x12
#define CMD_T0_EXCHANGE     0x13
#define CMD_T1_EXCHANGE     0x14
#define CMD_WARM_RESET      0x15
#define CMD_SET_GUARD_TIME  0x16
#define CMD_MEM_GET_ATR     0x1B
#define CMD_MEM_OP_1C       0x1C
#define CMD_MEM_READ_EX     0x1D
#define CMD_MEM_OP_1E       0x1E
#define CMD_MEM_QUERY       0x1F
#define CMD_MEM_OP_20       0x20

// Reader statuses (byte 1 of a reader control packet).
#define RSP_CARD_EVENT      0x81
#define RSP_VERSION         0x83
#define RSP_READER_INFO     0x84
#define RSP_T1_BLOCK_ERROR  0x86
#define RSP_T1_TIMEOUT      0x87
#define RSP_MEM_SELECTED    0x88
#define RSP_MEM_RESULT      0x89
#define RSP_MEM_QUERY       0x8C

// The reply class: statuses that answer a command, 0x82 to 0x87 and
// RSP_MEM_RESULT. The status listener hands them over as answers whether or
// not a command waits for one.
#define RSP_REPLY_CLASS_FIRST 0x82
#define RSP_REPLY_CLASS_LAST  0x87

inline bool IsReplyClassStatus(UCHAR Code) {
    return (Code >= RSP_REPLY_CLASS_FIRST && Code <= RSP_REPLY_CLASS_LAST) || Code == RSP_MEM_RESULT;
}

typedef struct _READER_PACKET {
    UCHAR Kind;   // PKT_DATA or PKT_CONTROL
    UCHAR Code;   // data packet: count of valid bytes in Data (0..6); control packet: command or status
    UCHAR Data[READER_PACKET_PAYLOAD];
} ReaderPacket;

static_assert(sizeof(ReaderPacket) == READER_PACKET_SIZE, "a reader packet is 8 bytes");
