// Kernel, HAL, I/O, Plug and Play, power, registry and error-log services as
// the driver calls them. The host implements every routine declared here.
#pragma once

#include "driver/platform/nt_types.h"

// ---------------------------------------------------------------- IRQL
#define PASSIVE_LEVEL  0
#define APC_LEVEL      1
// A held spin lock keeps the processor at this level, so code under one must not block on an event
// or touch pageable memory.
#define DISPATCH_LEVEL 2

KIRQL KeGetCurrentIrql();
// The level can be raised or kept, not dropped, by this call. The value stored through oldIrql is
// what the matching KeLowerIrql must be given.
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);

// ---------------------------------------------------------------- assertions
// A check of the driver's own invariants: an internal routine handed an
// argument that no caller can pass. A failed check stops the system with a
// report naming the expression, the file and the line.
void RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR Message);
// No build switch removes the check, so the expression is evaluated once wherever it stands. The #
// operator passes its source text: NT_ASSERT(left == 0) would report "left == 0". The conditional
// form makes the macro a single void expression, usable as an ordinary statement.
#define NT_ASSERT(expression) \
    ((expression) ? (void)0 : RtlAssert((PVOID) #expression, (PVOID)__FILE__, (ULONG)__LINE__, nullptr))

// ---------------------------------------------------------------- spin locks
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

void KeInitializeSpinLock(PKSPIN_LOCK lock);
// Returns the level that was in force before, which the release needs back. The lock is not
// recursive: a holder that acquires it again spins forever, which is why ClaimStatusReadLocked
// expects LinkLock to be held already instead of taking it.
KIRQL KfAcquireSpinLock(PKSPIN_LOCK lock);
void KfReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql);
// Same lock operation as KfAcquireSpinLock with the old level delivered through a pointer, so the
// two spellings can be mixed on one lock.
inline void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) { *oldIrql = KfAcquireSpinLock(lock); }
inline void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql) { KfReleaseSpinLock(lock, oldIrql); }

// ---------------------------------------------------------------- interlocked
LONG InterlockedIncrement(volatile LONG* p);
// Returns the value after the decrement, so the caller that receives 0 knows it took the count
// down to zero without reading it again.
LONG InterlockedDecrement(volatile LONG* p);
LONG InterlockedExchange(volatile LONG* p, LONG v);
// Stores exchange if *p equals comparand, and returns the earlier value either way. With *p at 0,
// (p, 1, 0) stores 1 and returns 0; with *p at 5 the same call returns 5 and changes nothing.
LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand);
// Reads the old pointer and writes the new one in one step. When several parties swap in null, one
// of them gets the pointer and the rest get null.
PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v);
PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand);

// ---------------------------------------------------------------- dispatcher objects
typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

typedef enum _KWAIT_REASON {
    Executive = 0,
    Suspended = 5,
    UserRequest = 6,
} KWAIT_REASON;

#define KernelMode ((KPROCESSOR_MODE)0)
#define UserMode ((KPROCESSOR_MODE)1)

// Dispatcher header: the host keeps its wait list in WaitListHead.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    // Nonzero while the object is signalled. Use the event routines to change it, since a direct
    // write would not wake the threads on the wait list.
    volatile LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT;

// A notification event stays signalled until it is cleared and releases all its waiters; a
// synchronization event releases one waiter and resets itself.
void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Returns the previous signal state. With wait FALSE it may be called at dispatch level. A woken
// waiter may free the memory that holds the event, so the signaller must be finished with that
// memory beforehand.
LONG KeSetEvent(PKEVENT event, KPRIORITY increment, BOOLEAN wait);
// Clears without reporting the former state; KeResetEvent does the same and returns it.
// CloseTransferGate clears before it looks at the hold count, so a signal from an earlier close
// cannot satisfy the new wait.
void KeClearEvent(PKEVENT event);
LONG KeResetEvent(PKEVENT event);
// The result is a snapshot that another thread can change at once, so it cannot replace a wait.
LONG KeReadStateEvent(PKEVENT event);
// Returns STATUS_SUCCESS when the object was signalled, STATUS_TIMEOUT when the
// relative (negative, 100 ns units) or absolute timeout ran out first. A NULL
// timeout waits without limit; a zero timeout only tests the object.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);
// A negative interval is relative, in 100 ns units: -10,000 is 10,000 x 100 ns = 1 ms. The thread
// sleeps, so this cannot be called at dispatch level.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
// 100 ns units since the host clock's epoch (virtual or real).
void KeQuerySystemTime(PLARGE_INTEGER time);

// ---------------------------------------------------------------- pool
typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1 } POOL_TYPE;

// Returns null when the pool is exhausted. Memory touched at dispatch level must be NonPagedPool,
// as with the context that IssueStatusRead hands to its completion routine.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes);
void ExFreePool(PVOID p);
// The tag must be the one given at allocation. StatusReadComplete therefore frees the context with
// the same VORTANEX_POOL_TAG that IssueStatusRead used.
void ExFreePoolWithTag(PVOID p, ULONG tag);

// ---------------------------------------------------------------- I/O types
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _IRP;
struct _FILE_OBJECT;

typedef struct _IO_STATUS_BLOCK {
    // Status and Pointer share storage, so writing one destroys the other.
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef NTSTATUS (*PDRIVER_DISPATCH)(struct _DEVICE_OBJECT* device, struct _IRP* irp);
// The return value decides who owns the request next. STATUS_MORE_PROCESSING_REQUIRED stops the
// I/O manager from touching it again, which StatusReadComplete relies on because it has already
// freed its IRP.
typedef NTSTATUS (*PIO_COMPLETION_ROUTINE)(struct _DEVICE_OBJECT* device, struct _IRP* irp, PVOID context);
// Entered with the cancel spin lock held; the routine must release it with the level saved in the
// IRP's CancelIrql.
typedef void (*PDRIVER_CANCEL)(struct _DEVICE_OBJECT* device, struct _IRP* irp);
typedef NTSTATUS (*PDRIVER_ADD_DEVICE)(struct _DRIVER_OBJECT* driver, struct _DEVICE_OBJECT* pdo);
typedef void (*PDRIVER_UNLOAD)(struct _DRIVER_OBJECT* driver);
typedef NTSTATUS (*PDRIVER_INITIALIZE)(struct _DRIVER_OBJECT* driver, PUNICODE_STRING registryPath);

#define IRP_MJ_CREATE                   0x00
#define IRP_MJ_CLOSE                    0x02
#define IRP_MJ_READ                     0x03
#define IRP_MJ_WRITE                    0x04
#define IRP_MJ_DEVICE_CONTROL           0x0E
#define IRP_MJ_INTERNAL_DEVICE_CONTROL  0x0F
#define IRP_MJ_CLEANUP                  0x12
#define IRP_MJ_POWER                    0x16
#define IRP_MJ_SYSTEM_CONTROL           0x17
#define IRP_MJ_PNP                      0x1B
#define IRP_MJ_MAXIMUM_FUNCTION         0x1B

#define IRP_MN_START_DEVICE                 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE          0x01
#define IRP_MN_REMOVE_DEVICE                0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE         0x03
#define IRP_MN_STOP_DEVICE                  0x04
#define IRP_MN_QUERY_STOP_DEVICE            0x05
#define IRP_MN_CANCEL_STOP_DEVICE           0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS       0x07
#define IRP_MN_QUERY_INTERFACE              0x08
#define IRP_MN_QUERY_CAPABILITIES           0x09
#define IRP_MN_QUERY_RESOURCES              0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS  0x0B
#define IRP_MN_QUERY_DEVICE_TEXT            0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG                  0x0F
#define IRP_MN_WRITE_CONFIG                 0x10
#define IRP_MN_EJECT                        0x11
#define IRP_MN_SET_LOCK                     0x12
#define IRP_MN_QUERY_ID                     0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE       0x14
#define IRP_MN_QUERY_BUS_INFORMATION        0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION    0x16
#define IRP_MN_SURPRISE_REMOVAL             0x17

// Minor codes have meaning only together with their major code: 0x02 is IRP_MN_SET_POWER under
// IRP_MJ_POWER but IRP_MN_REMOVE_DEVICE under IRP_MJ_PNP.
#define IRP_MN_WAIT_WAKE      0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER      0x02
#define IRP_MN_QUERY_POWER    0x03

// ---------------------------------------------------------------- power types
typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE;

typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    // Full power is 1, not 0, so a zeroed field reads as unspecified and not as a working device.
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5
} DEVICE_POWER_STATE;

// Nothing in the union tells which member is valid; the accompanying POWER_STATE_TYPE does. The
// value 4 is PowerSystemSleeping3 in one reading and PowerDeviceD3 in the other.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 } POWER_STATE_TYPE;

typedef enum _POWER_ACTION { PowerActionNone = 0, PowerActionSleep = 2, PowerActionShutdown = 4 } POWER_ACTION;

typedef struct _DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    // Sixteen one-bit flags and the 16 reserved bits fill exactly one 32-bit ULONG, so a new flag
    // has to come out of Reserved.
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG Reserved : 16;
    ULONG Address;
    ULONG UINumber;
    // Indexed by SYSTEM_POWER_STATE: entry PowerSystemWorking (1) is the device state that goes
    // with a running system. Seven entries cover the values 0 to 6.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

// ---------------------------------------------------------------- IRP and stack locations
#define SL_PENDING_RETURNED   0x01
#define SL_INVOKE_ON_CANCEL   0x20
#define SL_INVOKE_ON_SUCCESS  0x40
#define SL_INVOKE_ON_ERROR    0x80

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    // The major and minor function select the valid member. All members overlay each other, so
    // reading the wrong one yields another request's fields.
    union {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    struct _DEVICE_OBJECT* DeviceObject;
    struct _FILE_OBJECT* FileObject;
    // This and Context are set by the driver above the one that owns the location. Their place
    // after the other fields matters: IoCopyCurrentIrpStackLocationToNext copies everything that
    // precedes CompletionRoutine.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _IRP {
    USHORT Type;
    USHORT Size;
    ULONG Flags;
    union {
        PVOID SystemBuffer;
    } AssociatedIrp;
    // Holds the final result once the request completes. It vanishes with the IRP, so
    // StatusReadComplete reads the status before it calls IoFreeIrp.
    IO_STATUS_BLOCK IoStatus;
    PIO_STATUS_BLOCK UserIosb;
    struct _KEVENT* UserEvent;
    PVOID UserBuffer;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // Counts down as the request moves to lower drivers, in step with CurrentStackLocation; a
    // change to one without the other corrupts the walk back up.
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    PDRIVER_CANCEL volatile CancelRoutine;
    struct {
        struct {
            PIO_STACK_LOCATION CurrentStackLocation;
            LIST_ENTRY ListEntry;
            PVOID DriverContext[4];
        } Overlay;
    } Tail;
    PVOID HostContext;  // owned by the host's I/O manager
    // IO_STACK_LOCATION[StackCount] follow the IRP in the same allocation.
} IRP, *PIRP;

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
// Locations for lower drivers lie at lower addresses. Nothing checks the bounds, so the IRP must
// have been allocated with a location left for the next driver.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation - 1; }
// Cancels out the step down that the next call makes: from CurrentLocation 2 it goes to 3, the
// call brings it back to 2, and the lower driver sees this driver's own location. A completion
// routine must not be set after this, as it would overwrite this location's.
inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}
inline void IoSetNextIrpStackLocation(PIRP irp) {
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
}
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Stopping at CompletionRoutine leaves out that field and Context. Copied along, they would
    // make the upper driver's routine run a second time, for the wrong location.
    RtlCopyMemory(next, cur, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    // Control lies inside the copied range, so the invoke and pending flags of this location must
    // be wiped from the copy.
    next->Control = 0;
}
// Must follow IoCopyCurrentIrpStackLocationToNext when both are used, because the copy clears the
// invoke flags set here. With all three conditions TRUE, as IssueStatusRead passes them, Control
// becomes 0x40 | 0x80 | 0x20 = 0xE0.
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                                   BOOLEAN onSuccess, BOOLEAN onError, BOOLEAN onCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (onSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (onError) next->Control |= SL_INVOKE_ON_ERROR;
    if (onCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
// Marks this driver's own location, so it has to happen before the IRP is queued or passed on, and
// the dispatch routine must then return STATUS_PENDING.
inline void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

// ---------------------------------------------------------------- device and driver objects
#define FILE_DEVICE_SMARTCARD 0x00000031
#define FILE_DEVICE_UNKNOWN   0x00000022
#define FILE_DEVICE_BUS_EXTENDER 0x0000002A

#define DO_BUFFERED_IO          0x00000004
#define DO_EXCLUSIVE            0x00000008
#define DO_DIRECT_IO            0x00000010
// Set on a newly created device; an AddDevice routine clears it once the device is ready, since
// opens are refused until then.
#define DO_DEVICE_INITIALIZING  0x00000080
#define DO_POWER_PAGABLE        0x00002000

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DEVICE_OBJECT {
    SHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    struct _DEVICE_OBJECT* NextDevice;
    struct _DEVICE_OBJECT* AttachedDevice;
    PIRP CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    PVOID DeviceExtension;
    ULONG DeviceType;
    // Number of stack locations a request to this device needs, counting the drivers below it.
    // IssueStatusRead sizes its IRP from this field of the lower device.
    CHAR StackSize;
    PVOID HostContext;  // owned by the host's I/O manager
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_UNLOAD DriverUnload;
    // Indexed directly by major code; the + 1 makes 0x1B itself a valid index, for 28 entries.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
    PVOID HostContext;  // owned by the host's I/O manager
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _FILE_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID FsContext;
} FILE_OBJECT, *PFILE_OBJECT;

// ---------------------------------------------------------------- I/O manager
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name,
                        ULONG deviceType, ULONG characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* device);
void IoDeleteDevice(PDEVICE_OBJECT device);
// Returns the device that was on top of the stack before, which is where requests must be sent and
// may differ from target. Null means that nothing was attached.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
void IoDetachDevice(PDEVICE_OBJECT target);

// Returns null on failure. The caller owns the IRP and has to release it with IoFreeIrp, from its
// completion routine if the request was sent.
PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(PIRP irp);
void IoReuseIrp(PIRP irp, NTSTATUS status);
// Unlike an IRP from IoAllocateIrp, this one is freed by the I/O manager on completion, so the
// caller must not free it. The event and status block must stay valid until then.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT device, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event,
                                   PIO_STATUS_BLOCK ioStatusBlock);
// Moves the IRP to the next stack location and enters the target's dispatch routine. The request
// may complete before this returns, so the caller must not touch the IRP afterwards unless its
// completion routine kept it.
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return IofCallDriver(device, irp); }
void IofCompleteRequest(PIRP irp, CHAR priorityBoost);
inline void IoCompleteRequest(PIRP irp, CHAR priorityBoost) { IofCompleteRequest(irp, priorityBoost); }
BOOLEAN IoCancelIrp(PIRP irp);
void IoAcquireCancelSpinLock(PKIRQL irql);
void IoReleaseCancelSpinLock(KIRQL irql);
// Returns the routine that was set before. When a driver clears its routine and gets null back,
// cancellation has already claimed the IRP and the driver must leave completion to it.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine);

BOOLEAN IoIsWdmVersionAvailable(UCHAR major, UCHAR minor);

// On success the buffer in symbolicLinkName belongs to the caller, who releases it with
// RtlFreeUnicodeString.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID* interfaceClass,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName);
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING linkName);
// Releases a string buffer that the I/O manager allocated (interface names).
void RtlFreeUnicodeString(PUNICODE_STRING s);

// ---------------------------------------------------------------- work items
typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef void (*PIO_WORKITEM_ROUTINE)(PDEVICE_OBJECT device, PVOID context);
typedef enum _WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1 } WORK_QUEUE_TYPE;

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device);
void IoFreeWorkItem(PIO_WORKITEM item);
// The routine runs later in a system thread at passive level, which lets dispatch-level code hand
// off work that must wait. The item must not be queued again or freed while it is still in the
// queue.
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue, PVOID context);

// ---------------------------------------------------------------- error log
typedef struct _IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;
    USHORT NumberOfStrings;
    USHORT StringOffset;
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    // First element of a variable-length tail: DumpDataSize gives its size in bytes, and any
    // strings start at StringOffset from the beginning of the packet.
    ULONG DumpData[1];
} IO_ERROR_LOG_PACKET, *PIO_ERROR_LOG_PACKET;

#define ERROR_LOG_MAXIMUM_SIZE 152

// The size must cover the packet with its dump data and strings, up to ERROR_LOG_MAXIMUM_SIZE; 152
// still fits the UCHAR. May return null, in which case nothing is logged.
PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize);
// Takes ownership of the entry: it must not be touched or freed afterwards.
void IoWriteErrorLogEntry(PVOID entry);

// ---------------------------------------------------------------- power manager
typedef void (*PREQUEST_POWER_COMPLETE)(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE state,
                                        PVOID context, PIO_STATUS_BLOCK ioStatus);

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irp);
NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp);
// Must be called while the IRP still stands at this driver's stack location, so before it is
// skipped, passed down or completed; otherwise later power requests stay held back.
void PoStartNextPowerIrp(PIRP irp);
POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);

// ---------------------------------------------------------------- registry
#define KEY_QUERY_VALUE        0x0001
#define KEY_SET_VALUE          0x0002
#define KEY_CREATE_SUB_KEY     0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY             0x0010
#define KEY_CREATE_LINK        0x0020
// Combines the read-control right 0x20000 with query 0x1, enumerate 0x8 and notify 0x10. KEY_WRITE
// adds set 0x2 and create 0x4 to the same base.
#define KEY_READ               0x20019
#define KEY_WRITE              0x20006
#define KEY_ALL_ACCESS         0xF003F

#define OBJ_CASE_INSENSITIVE 0x00000040
// Keeps the handle out of reach of user-mode code when it is opened in the context of some
// process.
#define OBJ_KERNEL_HANDLE    0x00000200

#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_CREATED_NEW_KEY     0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

#define REG_NONE   0
#define REG_SZ     1
#define REG_BINARY 3
#define REG_DWORD  4

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// Stores the pointers without copying, so the name and its buffer must outlive the call that uses
// the attributes.
inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes,
                                       HANDLE root, PVOID securityDescriptor) {
    p->Length = sizeof(OBJECT_ATTRIBUTES);
    p->RootDirectory = root;
    p->ObjectName = name;
    p->Attributes = attributes;
    p->SecurityDescriptor = securityDescriptor;
    p->SecurityQualityOfService = nullptr;
}

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2
} KEY_VALUE_INFORMATION_CLASS;

// The header is 12 bytes; Data follows it.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    // Declared with one byte but holds DataLength bytes. A REG_DWORD query needs a buffer of 12 +
    // 4 = 16 bytes.
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

// Opens the key if it exists and creates it otherwise; disposition tells which, as
// REG_OPENED_EXISTING_KEY or REG_CREATED_NEW_KEY.
NTSTATUS ZwCreateKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, ULONG titleIndex,
                     PUNICODE_STRING className, ULONG createOptions, PULONG disposition);
NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
// When the buffer is too small the call fails and resultLength receives the size needed, so a
// caller can allocate that much and ask again. Type and DataLength should be checked before Data
// is used.
NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID info, ULONG length, PULONG resultLength);
// Each handle obtained from ZwCreateKey or ZwOpenKey needs one close, on error paths too.
NTSTATUS ZwClose(HANDLE handle);
