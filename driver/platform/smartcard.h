// The smart card driver library: its per-reader record, the control codes and
// constants it serves, and the routines a reader driver calls.
#pragma once

#include "driver/platform/kernel.h"

// ---------------------------------------------------------------- control codes
#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
// Packs the device type from bit 16 up, access in bits 14 and 15, the function in bits 2 to 13 and
// the method in bits 0 and 1. Arguments are not masked, so an oversized one would spill into its
// neighbour.
#define CTL_CODE(type, function, method, access) \
    ((ULONG)(((ULONG)(type) << 16) | ((ULONG)(access) << 14) | ((ULONG)(function) << 2) | (ULONG)(method)))
// Method and access are both 0 here, so only the device type and four times the function number
// remain: function 1 adds 0x04 and function 14 adds 0x38.
#define SCARD_CTL_CODE(code) CTL_CODE(FILE_DEVICE_SMARTCARD, (code), METHOD_BUFFERED, FILE_ANY_ACCESS)

#define IOCTL_SMARTCARD_POWER          SCARD_CTL_CODE(1)
#define IOCTL_SMARTCARD_GET_ATTRIBUTE  SCARD_CTL_CODE(2)
#define IOCTL_SMARTCARD_SET_ATTRIBUTE  SCARD_CTL_CODE(3)
#define IOCTL_SMARTCARD_CONFISCATE     SCARD_CTL_CODE(4)
#define IOCTL_SMARTCARD_TRANSMIT       SCARD_CTL_CODE(5)
#define IOCTL_SMARTCARD_EJECT          SCARD_CTL_CODE(6)
#define IOCTL_SMARTCARD_SWALLOW        SCARD_CTL_CODE(7)
#define IOCTL_SMARTCARD_IS_PRESENT     SCARD_CTL_CODE(10)
#define IOCTL_SMARTCARD_IS_ABSENT      SCARD_CTL_CODE(11)
#define IOCTL_SMARTCARD_SET_PROTOCOL   SCARD_CTL_CODE(12)
#define IOCTL_SMARTCARD_GET_STATE      SCARD_CTL_CODE(14)
#define IOCTL_SMARTCARD_GET_LAST_ERROR SCARD_CTL_CODE(15)
#define IOCTL_SMARTCARD_GET_PERF_CNTR  SCARD_CTL_CODE(16)

// In the layout of CTL_CODE this is device type 0x22, function 0 and method 3, so it cannot be
// built with SCARD_CTL_CODE. It travels down to the USB stack as an internal request with a URB.
#define IOCTL_INTERNAL_USB_SUBMIT_URB 0x00220003

// ---------------------------------------------------------------- card states
#define SCARD_UNKNOWN    0
// MemoryCardIoctl refuses a select only for this exact value, so a reader still in SCARD_UNKNOWN
// gets through to the command.
#define SCARD_ABSENT     1
#define SCARD_PRESENT    2
#define SCARD_SWALLOWED  3
#define SCARD_POWERED    4
#define SCARD_NEGOTIABLE 5
#define SCARD_SPECIFIC   6

// Minor codes of IOCTL_SMARTCARD_POWER.
#define SCARD_POWER_DOWN  0
#define SCARD_COLD_RESET  1
#define SCARD_WARM_RESET  2

#define SCARD_PROTOCOL_UNDEFINED 0x00000000
#define SCARD_PROTOCOL_T0        0x00000001
// The protocol values are separate bits so that a mask can offer several: T0 and T1 together are
// 3.
#define SCARD_PROTOCOL_T1        0x00000002
#define SCARD_PROTOCOL_RAW       0x00010000
#define SCARD_PROTOCOL_DEFAULT   0x80000000
// Zero, the same as SCARD_PROTOCOL_UNDEFINED, so it adds nothing to a mask and cannot be tested
// for with a bitwise AND.
#define SCARD_PROTOCOL_OPTIMAL   0x00000000

#define SCARD_READER_TYPE_SERIAL 0x01
#define SCARD_READER_TYPE_PARALELL 0x02
#define SCARD_READER_TYPE_KEYBOARD 0x04
#define SCARD_READER_TYPE_SCSI   0x08
#define SCARD_READER_TYPE_IDE    0x10
#define SCARD_READER_TYPE_USB    0x20
#define SCARD_READER_TYPE_PCMCIA 0x40
// Shares bits with the IDE, USB and PCMCIA values: 0xF0 & 0x20 is not zero. Compare reader types
// for equality, not bit by bit.
#define SCARD_READER_TYPE_VENDOR 0xF0

// The mechanical properties are single bits and may be combined; a reader that both swallows and
// ejects has 3.
#define SCARD_READER_SWALLOWS   0x00000001
#define SCARD_READER_EJECTS     0x00000002
#define SCARD_READER_CONFISCATES 0x00000004

#define PTS_TYPE_DEFAULT 0x00
#define PTS_TYPE_OPTIMAL 0x01
#define PTS_TYPE_USER    0x02

// Mask for the EDC byte of the T=1 parameters. When the bit is clear, blocks end in a one-byte LRC
// instead of the two-byte CRC.
#define T1_CRC_CHECK 0x01

// ---------------------------------------------------------------- attributes (PC/SC values)
#define SCARD_CLASS_VENDOR_INFO    1
#define SCARD_CLASS_COMMUNICATIONS 2
#define SCARD_CLASS_PROTOCOL       3
#define SCARD_CLASS_POWER_MGMT     4
#define SCARD_CLASS_SECURITY       5
#define SCARD_CLASS_MECHANICAL     6
#define SCARD_CLASS_VENDOR_DEFINED 7
#define SCARD_CLASS_IFD_PROTOCOL   8
#define SCARD_CLASS_ICC_STATE      9
#define SCARD_CLASS_SYSTEM         0x7FFF
// Class in the upper half, tag in the lower: SCARD_ATTR_ATR_STRING is class 9 with tag 0x0303,
// which gives 0x00090303. Callers pass these numbers, so changing a class or tag breaks them.
#define SCARD_ATTR_VALUE(cls, tag) ((((ULONG)(cls)) << 16) | ((ULONG)(tag)))

#define SCARD_ATTR_VENDOR_NAME           SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0100)
#define SCARD_ATTR_VENDOR_IFD_TYPE       SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0101)
#define SCARD_ATTR_VENDOR_IFD_VERSION    SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0102)
#define SCARD_ATTR_VENDOR_IFD_SERIAL_NO  SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0103)
#define SCARD_ATTR_CHANNEL_ID            SCARD_ATTR_VALUE(SCARD_CLASS_COMMUNICATIONS, 0x0110)
#define SCARD_ATTR_PROTOCOL_TYPES        SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0120)
#define SCARD_ATTR_DEFAULT_CLK           SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0121)
#define SCARD_ATTR_MAX_CLK               SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0122)
#define SCARD_ATTR_DEFAULT_DATA_RATE     SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0123)
#define SCARD_ATTR_MAX_DATA_RATE         SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0124)
#define SCARD_ATTR_MAX_IFSD              SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0125)
#define SCARD_ATTR_POWER_MGMT_SUPPORT    SCARD_ATTR_VALUE(SCARD_CLASS_POWER_MGMT, 0x0131)
#define SCARD_ATTR_CHARACTERISTICS       SCARD_ATTR_VALUE(SCARD_CLASS_MECHANICAL, 0x0150)
#define SCARD_ATTR_CURRENT_PROTOCOL_TYPE SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0201)
#define SCARD_ATTR_CURRENT_CLK           SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0202)
#define SCARD_ATTR_CURRENT_F             SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0203)
#define SCARD_ATTR_CURRENT_D             SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0204)
#define SCARD_ATTR_CURRENT_N             SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0205)
#define SCARD_ATTR_CURRENT_W             SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0206)
#define SCARD_ATTR_CURRENT_IFSC          SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0207)
#define SCARD_ATTR_CURRENT_IFSD          SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0208)
#define SCARD_ATTR_CURRENT_BWT           SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0209)
#define SCARD_ATTR_CURRENT_CWT           SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020A)
#define SCARD_ATTR_CURRENT_EBC_ENCODING  SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020B)
#define SCARD_ATTR_ICC_PRESENCE          SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0300)
#define SCARD_ATTR_ICC_INTERFACE_STATUS  SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0301)
#define SCARD_ATTR_CURRENT_IO_STATE      SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0302)
#define SCARD_ATTR_ATR_STRING            SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0303)
#define SCARD_ATTR_ICC_TYPE_PER_ATR      SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0304)
#define SCARD_ATTR_DEVICE_UNIT           SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0001)

// ---------------------------------------------------------------- the library record
#define SMCLIB_VERSION 0x150
#define SMCLIB_VERSION_REQUIRED 0x100
#define MAXIMUM_ATTR_STRING_LENGTH 32
#define MAXIMUM_ATR_LENGTH 64
#define MIN_BUFFER_SIZE 288

// Reader function slots.
#define RDF_CARD_POWER    0
// Slot numbers are positions in ReaderFunction. The library and the reader driver must agree on
// them, so renumbering one would route requests to the wrong callback.
#define RDF_TRANSMIT      1
#define RDF_CARD_EJECT    2
#define RDF_READER_SWALLOW 3
#define RDF_CARD_TRACKING 4
#define RDF_SET_PROTOCOL  5
#define RDF_DEBUG_LEVEL   6
#define RDF_CARD_CONFISCATE 7
#define RDF_IOCTL_VENDOR  8
#define RDF_ATR_PARSE     9
// Size of the callback table, larger than the highest named slot. It is part of the layout of
// SMARTCARD_EXTENSION, so changing it moves every field after the table.
#define RDF_READER_FUNCTION_COUNT 16

struct _SMARTCARD_EXTENSION;
// A callback gets nothing but the extension: its parameters arrive in IoRequest and the two
// control code fields, and its results go back through IoRequest and the returned status.
typedef NTSTATUS (*PRDF_FUNCTION)(struct _SMARTCARD_EXTENSION* extension);

typedef struct _VENDOR_ATTR {
    struct {
        // The strings here are counted, not terminated. Length must stay within
        // MAXIMUM_ATTR_STRING_LENGTH, and a text of the full 32 bytes leaves no room for a zero.
        USHORT Length;
        UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    } VendorName;
    struct {
        USHORT Length;
        UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    } IfdType;
    struct {
        // The minor number comes before the major one, which matters for positional initializers
        // and for anyone who reads the four bytes as one value.
        UCHAR VersionMinor;
        UCHAR VersionMajor;
        USHORT BuildNumber;
    } IfdVersion;
    struct {
        USHORT Length;
        UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    } IfdSerialNo;
    ULONG UnitNo;
    ULONG ChannelId;
} VENDOR_ATTR, *PVENDOR_ATTR;

typedef struct _READER_CAPABILITIES {
    ULONG SupportedProtocols;
    ULONG ReaderType;
    ULONG MechProperties;
    // MemoryCardIoctl reads this through LinkReadState rather than directly. New code should use
    // the same accessor.
    ULONG CurrentState;  // SCARD_UNKNOWN .. SCARD_SPECIFIC
    ULONG Channel;
    struct {
        ULONG Default;  // kHz
        ULONG Max;
    } CLKFrequency;
    struct {
        ULONG Default;  // bits per second
        ULONG Max;
    } DataRate;
    ULONG MaxIFSD;
    ULONG PowerMgmtSupport;
    ULONG CardConfiscated;
    struct {
        // Only a pointer is kept, so the table must outlive this record. Entries is one byte and
        // limits the table to 255 values.
        PULONG List;
        UCHAR Entries;
    } DataRatesSupported;
    struct {
        PULONG List;
        UCHAR Entries;
    } CLKFrequenciesSupported;
} READER_CAPABILITIES, *PREADER_CAPABILITIES;

typedef struct _PTS_DATA {
    UCHAR Type;  // PTS_TYPE_DEFAULT, PTS_TYPE_OPTIMAL, PTS_TYPE_USER
    UCHAR Fl;
    UCHAR Dl;
    ULONG CLKFrequency;
    ULONG DataRate;
    UCHAR StopBits;
} PTS_DATA, *PPTS_DATA;

typedef struct _SCARD_CARD_CAPABILITIES {
    // True for cards whose first ATR byte announces inverse convention, where bit order and
    // polarity on the line are reversed.
    BOOLEAN InversConvention;
    // Whole microseconds, so the value is rounded: at 9600 bits per second one etu is about 104.
    ULONG etu;  // microseconds
    struct {
        // The driver stores the raw ATR and its Length here before it calls
        // SmartcardUpdateCardCapabilities, which derives the other card values from them.
        UCHAR Buffer[MAXIMUM_ATR_LENGTH];
        UCHAR Length;
    } ATR;
    struct {
        // The ATR gives the number of historical characters in four bits, so at most 15 are used.
        UCHAR Buffer[16];
        UCHAR Length;
    } HistoricalChars;
    // Sixteen entries because Fl, the index, is a four-bit code from the ATR. BitRateAdjustment is
    // indexed by Dl in the same way.
    ULONG ClockRateConversion[16];
    ULONG BitRateAdjustment[16];
    UCHAR Fl;
    UCHAR Dl;
    UCHAR II;
    UCHAR P;
    // The value 255 is a special case in the standard and does not mean 255 extra etu, so do not
    // add it blindly to a guard time.
    UCHAR N;  // extra guard time
    ULONG GT;
    struct {
        // A mask of all protocols the card offers, while Selected holds the one in use.
        ULONG Supported;
        ULONG Selected;
    } Protocol;
    struct {
        UCHAR WI;
        // Grows with WI in steps of 960 etu at the default rate. WI 10 gives 9600 etu, which at
        // 104 microseconds each is 998400, about one second.
        ULONG WT;  // microseconds
    } T0;
    struct {
        UCHAR IFSC;
        // An exponent, not a time: the character waiting time is 11 + 2^CWI etu, so CWI 13 gives
        // 8203 etu.
        UCHAR CWI;
        // Also an exponent: at the default clock factor the block waiting time is 11 + 2^BWI * 960
        // etu, so BWI 4 gives 15371 etu.
        UCHAR BWI;
        UCHAR EDC;  // bit 0: CRC
        ULONG CWT;  // microseconds
        ULONG BWT;  // microseconds
        ULONG BGT;
    } T1;
    PTS_DATA PtsData;
    UCHAR Reserved[15];
} SCARD_CARD_CAPABILITIES, *PSCARD_CARD_CAPABILITIES;

typedef struct _SMARTCARD_REQUEST {
    PUCHAR Buffer;
    // Capacity of Buffer, while BufferLength counts the bytes in use. Keep BufferLength at or
    // below this size when adding data.
    ULONG BufferSize;
    ULONG BufferLength;
} SMARTCARD_REQUEST, *PSMARTCARD_REQUEST;
typedef SMARTCARD_REQUEST SMARTCARD_REPLY;
typedef SMARTCARD_REPLY* PSMARTCARD_REPLY;

typedef struct _T0_DATA {
    ULONG Lc;
    ULONG Le;
} T0_DATA, *PT0_DATA;

typedef struct _T1_DATA {
    UCHAR IFSC;   // in force
    UCHAR IFSD;   // in force
    UCHAR NAD;    // node address of the blocks sent
    // A multiplier for the block waiting time, not a time in itself: with a BWT of 1.6 seconds, a
    // value of 3 allows 4.8 seconds.
    UCHAR Wtx;    // waiting-time extension granted for the current block, 0 otherwise
    // Sequence numbers in T=1 are a single bit, so they alternate between 0 and 1. A new session
    // has to start both sides at 0.
    UCHAR SSN;    // send sequence number of the next I-block
    UCHAR RSN;    // expected sequence number of the card's next I-block
    UCHAR State;  // library's engine state
    UCHAR Reserved;
} T1_DATA, *PT1_DATA;

typedef struct _SMARTCARD_IO_REQUEST {
    // With METHOD_BUFFERED the I/O manager uses one system buffer for input and output, so this
    // may be the same address as ReplyBuffer. MemWrite therefore sends its data before it stores
    // the result byte.
    PUCHAR RequestBuffer;
    ULONG RequestBufferLength;
    PUCHAR ReplyBuffer;
    // Starts as the capacity of ReplyBuffer and ends as the count of bytes stored. MemRead checks
    // it first and then sets it to 0 as a running count: with capacity 512 and 300 bytes wanted it
    // goes from 512 to 0 and up to 300. Check the capacity before anything overwrites it.
    ULONG ReplyBufferLength;
    // May be null, so SetCount tests it before writing the number of reply bytes for the caller.
    PULONG_PTR Information;
} SMARTCARD_IO_REQUEST;

// The library's own data, allocated by SmartcardInitialize.
typedef struct _SMARTCARD_OS_DATA {
    PDEVICE_OBJECT DeviceObject;
    PIRP CurrentIrp;
    // Holds a request that waits for a card to arrive or leave. It stays pending until the state
    // changes or it is cancelled.
    PIRP NotificationIrp;
    KSPIN_LOCK SpinLock;
    PVOID LibraryPrivate;  // the library's internal state
} SMARTCARD_OS_DATA, *PSMARTCARD_OS_DATA;

typedef struct _SMARTCARD_EXTENSION {
    ULONG Version;
    VENDOR_ATTR VendorAttr;
    PRDF_FUNCTION ReaderFunction[RDF_READER_FUNCTION_COUNT];
    SCARD_CARD_CAPABILITIES CardCapabilities;
    ULONG LastError;
    SMARTCARD_IO_REQUEST IoRequest;
    // The complete control code, which MemoryCardIoctl uses to choose the operation.
    ULONG MajorIoControlCode;
    // Qualifies the major code; for IOCTL_SMARTCARD_POWER it tells a power-down from a cold or
    // warm reset.
    ULONG MinorIoControlCode;
    // Usable only between SmartcardInitialize and SmartcardExit, so code that reaches for the lock
    // or the current IRP must run inside that span.
    PSMARTCARD_OS_DATA OsData;
    READER_CAPABILITIES ReaderCapabilities;
    // Only the name of the type is needed here, which keeps the library header independent of the
    // driver. The memory-card operations keep LastMemoryStatus and MemoryCardSelected behind this
    // pointer.
    struct _READER_EXTENSION* ReaderExtension;  // the reader driver's own record
    SMARTCARD_REPLY SmartcardReply;
    SMARTCARD_REQUEST SmartcardRequest;
    T0_DATA T0;
    T1_DATA T1;
    PVOID PerfInfo;
    ULONG Reserved[25];
} SMARTCARD_EXTENSION, *PSMARTCARD_EXTENSION;

// SCARD_IO_REQUEST header in front of transmit buffers: two little-endian ULONGs.
typedef struct _SCARD_IO_REQUEST {
    ULONG dwProtocol;
    // Length of the header itself, 8 for the two fields alone. It does not count the card data
    // that follows.
    ULONG cbPciLength;
} SCARD_IO_REQUEST, *PSCARD_IO_REQUEST;

// ---------------------------------------------------------------- library routines
NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION extension);
void SmartcardExit(PSMARTCARD_EXTENSION extension);
NTSTATUS SmartcardCreateLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName);
// Entry point for a device-control IRP: it fills the request fields of the extension and calls the
// matching ReaderFunction slot, so the slots must be set before the first request arrives.
NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION extension, PIRP irp);
NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION extension);
NTSTATUS SmartcardT0Request(PSMARTCARD_EXTENSION extension);
// Counterpart of SmartcardT0Request: that call prepares SmartcardRequest from IoRequest, the
// driver exchanges the bytes, and this one turns SmartcardReply into the caller's reply.
NTSTATUS SmartcardT0Reply(PSMARTCARD_EXTENSION extension);
NTSTATUS SmartcardT1Request(PSMARTCARD_EXTENSION extension);
// May return STATUS_MORE_PROCESSING_REQUIRED when another block is due. The driver then goes back
// to SmartcardT1Request and repeats the exchange until another status comes.
NTSTATUS SmartcardT1Reply(PSMARTCARD_EXTENSION extension);

// {50DD5230-BA8A-11D1-BF5D-0000F805F530}
inline constexpr GUID GUID_DEVINTERFACE_SMARTCARD_READER = {
    0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};
