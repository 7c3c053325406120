// The per-device record (extension of the driver's device object) and the
// per-reader record reached through the library record, plus the driver's
// load-wide globals.
#pragma once

#include "driver/link/reader_packet.h"
#include "driver/platform/smartcard.h"
#include "driver/platform/usb.h"

#define VORTANEX_POOL_TAG 0x00584C51u  // 'Q' 'L' 'X' 0, as it reads in memory

#define DEVICE_STATE_PRESENT  0
#define DEVICE_STATE_REMOVING 2

#define REPLY_TIMEOUT_DEFAULT_MS 1900

// Decoded prologue of one T=1 block.
typedef struct _T1_BLOCK_INFO {
    ULONG Type;         // 0 R-block, 1 I-block, 2 S-block
    ULONG SequenceBit;  // I-block N(S) (PCB 0x40); R-block N(R) (PCB 0x10)
    ULONG MoreBit;      // I-block M bit (PCB 0x20)
    ULONG ResponseBit;  // S-block response bit (PCB 0x20)
    ULONG SFunction;    // S-block PCB & 0x1F
} T1BlockInfo;

struct DeviceExtension;

typedef struct _READER_EXTENSION {
    PDEVICE_OBJECT LowerDeviceObject;
    ReaderPacket StatusBuffer;
    PKEVENT volatile ReplyEvent;
    volatile BOOLEAN StatusReadPending;
    volatile BOOLEAN ReplyCaptured;
    BOOLEAN RestartStatusRead;
    BOOLEAN FirstUsePending;
    ULONG EmvMode;
    ULONG ReplyTimeout;
    UCHAR T1Bwi;
    UCHAR T1Cwi;
    UCHAR CurrentDl;
    UCHAR ColdResetUsed;
    ULONG SavedCardState;
    struct DeviceExtension* DeviceExtension;
    T1BlockInfo LastReceivedBlock;
    T1BlockInfo LastSentBlock;
    BOOLEAN ReaderInitialized;
    BOOLEAN MaintenanceMode;
    BOOLEAN MemoryCardSelected;
    UCHAR LastMemoryStatus;
    // The tracking request a cleanup or removal asked to cancel while the
    // library was still handing it to card tracking (it had no cancel
    // routine yet); under the cancel spin lock and OsData->SpinLock.
    PIRP TrackingCancelRequested;

    // The link's own state beyond the fields above; all zero at creation,
    // which is the device in D0 with nothing outstanding.
    //
    // LinkLock guards the standing read's hand-over as one: StatusReadPending,
    // ReplyEvent and ReplyCaptured change together under it (the listener's
    // decision whom a packet goes to, and a waiter's choice of the standing
    // read, are each one step), and the power fields below. It is taken
    // alone, never with another lock.
    KSPIN_LOCK LinkLock;
    BOOLEAN LinkSuspended;          // the device is not in D0: only the power-up's own transfers go out
    BOOLEAN StatusReadWanted;       // a standing read was asked for while suspended
    BOOLEAN PayloadSent;            // the running command's payload is out, its command packet not yet
    BOOLEAN PayloadStranded;        // the reader holds data packets whose command never reached it
    volatile LONG LinkSubmitting;   // transfers admitted and not yet handed to the bus
    ULONG PowerDowns;               // device power-downs so far
    ULONG CommandPowerDowns;        // PowerDowns when the running command's first packet went out
} READER_EXTENSION, *PREADER_EXTENSION;

typedef READER_EXTENSION ReaderExtension;

struct DeviceExtension {
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    ULONG DeviceState;
    BOOLEAN WdmVersionAvailable;
    UNICODE_STRING InterfaceName;
    UNICODE_STRING LinkName;
    SMARTCARD_EXTENSION SmartcardExtension;
    KEVENT RemoveEvent;
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSBD_INTERFACE_INFORMATION InterfaceInfo;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    PUSBD_PIPE_INFORMATION InputPipe;
    PUSBD_PIPE_INFORMATION OutputPipe;
    BOOLEAN Started;
    ULONG MaxTransferSize;
    volatile LONG IoCount;
    KSPIN_LOCK IoCountLock;
    KEVENT IdleEvent;
    ULONG DevicePowerState;  // DEVICE_POWER_STATE
    ULONG SystemPowerState;  // SYSTEM_POWER_STATE
    // Synchronization event, signalled at creation: held by the device-control
    // dispatch that runs the first-use initialisation, so that it runs once.
    KEVENT FirstUseLock;
    // The transfers' hold on the device (driver/link/transfer_gate.h): holds
    // out under TransferLock, the gate closed by a stop, a new start and
    // removal, and the notification event a closer waits on for the holds.
    KSPIN_LOCK TransferLock;
    LONG TransferHolds;
    BOOLEAN TransfersClosed;
    KEVENT TransfersDone;
    // The standing read was outstanding when a stop ended it; the next start
    // issues it again.
    BOOLEAN StatusReadStopped;
    // The abort of the pipes at the last power-down failed: reads it should
    // have ended may still be outstanding on the input pipe. The power-up
    // aborts again before it reads.
    BOOLEAN PowerDownAbortFailed;
};

// The record of one of the driver's own device objects.
inline DeviceExtension* ExtensionOf(PDEVICE_OBJECT DeviceObject) {
    return static_cast<DeviceExtension*>(DeviceObject->DeviceExtension);
}

// Load-wide globals, owned by driver entry.
extern ULONG DataRateList[3];
extern UNICODE_STRING ParametersPath;
extern ULONG DeviceCount;
