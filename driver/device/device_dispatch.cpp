// Device-control, create, cleanup and pass-down dispatch; the first-use
// initialisation and the outstanding-request count.
#include "driver/device/device_dispatch.h"

#include "driver/card/card_tracking.h"
#include "driver/link/link_sync.h"
#include "driver/link/pipe_transfer.h"
#include "driver/link/status_listener.h"

namespace {

void CompleteWith(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Sends a host control packet with the write limit and reads one answer with
// the reply limit. TRUE when an answer is in hand.
BOOLEAN ExchangeControlPacket(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Code, ReaderPacket* Answer,
                              NTSTATUS* ReadStatus) {
    ReaderPacket command;
    InitControlPacket(&command, Code);
    PipeTransfer(SmartcardExtension, &command, FALSE, WRITE_TIMEOUT_MS);
    RtlZeroMemory(Answer, sizeof(*Answer));
    NTSTATUS status =
        PipeTransfer(SmartcardExtension, Answer, TRUE, (LONG)SmartcardExtension->ReaderExtension->ReplyTimeout);
    *ReadStatus = status;
    return status == STATUS_SUCCESS ? TRUE : FALSE;
}

// Reads the answer to a control packet just written, with ReplyTimeout for
// the whole wait. The reader reports a card moving on its own, whenever it
// happens: a card event that comes first is recorded as the event it is (no
// standing read is out to take it) and the read goes on for the answer, for
// at most FIRST_USE_CARD_EVENTS_MAX events.
NTSTATUS ReadAnswerPastCardEvents(PSMARTCARD_EXTENSION SmartcardExtension, ReaderPacket* Answer) {
    const LONGLONG limitMs = (LONGLONG)SmartcardExtension->ReaderExtension->ReplyTimeout;
    LARGE_INTEGER start;
    KeQuerySystemTime(&start);
    for (ULONG events = 0;; ++events) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        const LONGLONG spentMs = (now.QuadPart - start.QuadPart) / 10000;
        if (events > 0 && spentMs >= limitMs) return STATUS_IO_TIMEOUT;
        RtlZeroMemory(Answer, sizeof(*Answer));
        NTSTATUS status = PipeTransfer(SmartcardExtension, Answer, TRUE, (LONG)(limitMs - spentMs));
        if (status != STATUS_SUCCESS || Answer->Kind != PKT_CONTROL || Answer->Code != RSP_CARD_EVENT ||
            events == FIRST_USE_CARD_EVENTS_MAX)
            return status;
        CompleteCardTracking(RecordCardEvent(SmartcardExtension, Answer->Data[0]), SmartcardExtension);
    }
}

const WCHAR kUseEmvModeName[] = u"UseEMVMode";

}  // namespace

// ---------------------------------------------------------------- outstanding-request count

void IncIoCount(PDEVICE_OBJECT DeviceObject) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    KIRQL irql = KfAcquireSpinLock(&ext->IoCountLock);
    // A dispatch begins: the device is no longer idle (IdleEvent is
    // signalled again when the count falls back to 1).
    if (InterlockedIncrement(&ext->IoCount) == 2) KeClearEvent(&ext->IdleEvent);
    KfReleaseSpinLock(&ext->IoCountLock, irql);
}

LONG DecIoCount(PDEVICE_OBJECT DeviceObject) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    KIRQL irql = KfAcquireSpinLock(&ext->IoCountLock);
    LONG count = InterlockedDecrement(&ext->IoCount);
    if (count == 1) KeSetEvent(&ext->IdleEvent, IO_NO_INCREMENT, FALSE);
    KfReleaseSpinLock(&ext->IoCountLock, irql);
    // The removal that waits for RemoveEvent deletes the device, lock and all,
    // as soon as it wakes: the lock is released before it is woken, and
    // nothing of the device is touched after.
    if (count == 0) KeSetEvent(&ext->RemoveEvent, IO_NO_INCREMENT, FALSE);
    return count;
}

ULONG ReadDeviceState(DeviceExtension* DeviceExtension) {
    return (ULONG)InterlockedCompareExchange((volatile LONG*)&DeviceExtension->DeviceState, 0, 0);
}

void WriteDeviceState(DeviceExtension* DeviceExtension, ULONG State) {
    InterlockedExchange((volatile LONG*)&DeviceExtension->DeviceState, (LONG)State);
}

// ---------------------------------------------------------------- admission

BOOLEAN IsAdmittedControlCode(ULONG IoControlCode) {
    switch (IoControlCode) {
        case IOCTL_SMARTCARD_POWER:
        case IOCTL_SMARTCARD_GET_ATTRIBUTE:
        case IOCTL_SMARTCARD_SET_ATTRIBUTE:
        case IOCTL_SMARTCARD_TRANSMIT:
        case IOCTL_SMARTCARD_IS_PRESENT:
        case IOCTL_SMARTCARD_IS_ABSENT:
        case IOCTL_SMARTCARD_SET_PROTOCOL:
        case IOCTL_SMARTCARD_GET_STATE:
            return TRUE;
        default:
            break;
    }
    if ((IoControlCode & 3u) != 0 || IoControlCode < SCARD_CTL_CODE(0)) return FALSE;
    ULONG function = (IoControlCode - SCARD_CTL_CODE(0)) / 4u;
    if (SCARD_CTL_CODE(function) != IoControlCode) return FALSE;
    if (function >= 2048 && function <= 2058) return TRUE;
    if (function == 2304 || function == 2305) return TRUE;
    if (function >= 2307 && function <= 2313) return TRUE;
    return FALSE;
}

// ---------------------------------------------------------------- first use

NTSTATUS GetFirmwareVersion(PSMARTCARD_EXTENSION SmartcardExtension) {
    ReaderPacket command;
    InitControlPacket(&command, CMD_GET_VERSION);
    PipeTransfer(SmartcardExtension, &command, FALSE, WRITE_TIMEOUT_MS);
    // A card moved between the card-status answer and this one: its event
    // comes first, and is not the version.
    ReaderPacket answer;
    NTSTATUS status = ReadAnswerPastCardEvents(SmartcardExtension, &answer);
    auto& version = SmartcardExtension->VendorAttr.IfdVersion;
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(&answer);
    if (status == STATUS_SUCCESS && bytes[1] == RSP_VERSION) {
        version.BuildNumber = (USHORT)bytes[2];
        version.VersionMinor = bytes[3];
        version.VersionMajor = bytes[4];
    } else {
        version.VersionMajor = 3;
        version.VersionMinor = 0;
        version.BuildNumber = 0;
    }
    return status;
}

NTSTATUS ReadEmvSetting(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    if (ParametersPath.Buffer == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &ParametersPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key = nullptr;
    ULONG disposition = 0;
    NTSTATUS status = ZwCreateKey(&key, KEY_READ | KEY_WRITE, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  &disposition);
    if (!NT_SUCCESS(status)) return status;

    const ULONG infoSize = 16;  // 12-byte header and room for 4 bytes of data
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPool, infoSize, VORTANEX_POOL_TAG));
    if (info == nullptr) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, kUseEmvModeName);
    ULONG resultLength = 0;
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, infoSize, &resultLength);
    if (NT_SUCCESS(status)) {
        // Never more than the four bytes of EmvMode, whatever the registry says.
        ULONG length = info->DataLength <= sizeof(reader->EmvMode) ? info->DataLength : sizeof(reader->EmvMode);
        RtlCopyMemory(&reader->EmvMode, info->Data, length);
    }
    ExFreePoolWithTag(info, VORTANEX_POOL_TAG);
    ZwClose(key);
    return status;
}

void RunFirstUseInitialization(PDEVICE_OBJECT DeviceObject) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    PSMARTCARD_EXTENSION smartcard = &ext->SmartcardExtension;
    PREADER_EXTENSION reader = smartcard->ReaderExtension;

    // The lock makes a second request that arrives meanwhile wait for the
    // first one's initialisation instead of running it again or reaching the
    // library before the card state and EMV mode are known.
    KeWaitForSingleObject(&ext->FirstUseLock, Executive, KernelMode, FALSE, nullptr);
    if (reader->FirstUsePending) {
        ReaderPacket answer;
        NTSTATUS status;
        BOOLEAN inHand = ExchangeControlPacket(smartcard, CMD_GET_CARD_STATUS, &answer, &status);
        reader->ColdResetUsed = 0;
        if (inHand) {
            LinkWriteState(&smartcard->ReaderCapabilities.CurrentState,
                           answer.Data[0] == 0 ? SCARD_ABSENT : SCARD_PRESENT);
        } else {
            // No answer: the reader cannot tell whether a card is there.
            LinkWriteState(&smartcard->ReaderCapabilities.CurrentState, SCARD_UNKNOWN);
        }
        GetFirmwareVersion(smartcard);
        ReadEmvSetting(smartcard);
        reader->ReaderInitialized = TRUE;
        reader->FirstUsePending = FALSE;
    }
    KeSetEvent(&ext->FirstUseLock, IO_NO_INCREMENT, FALSE);
}

// ---------------------------------------------------------------- dispatch routines

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    IncIoCount(DeviceObject);

    if (ReadDeviceState(ext) == DEVICE_STATE_REMOVING) {
        CompleteWith(Irp, STATUS_SUCCESS);
        DecIoCount(DeviceObject);
        return STATUS_SUCCESS;
    }

    RunFirstUseInitialization(DeviceObject);

    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;

    ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    if (!IsAdmittedControlCode(code)) {
        CompleteWith(Irp, STATUS_INVALID_PARAMETER);
        DecIoCount(DeviceObject);
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS status = SmartcardDeviceControl(&ext->SmartcardExtension, Irp);
    DecIoCount(DeviceObject);
    return status;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    IncIoCount(DeviceObject);
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(ext->LowerDeviceObject, Irp);
    DecIoCount(DeviceObject);
    return status;
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    // Only the handle being closed loses its tracking request; another
    // handle's stays pending.
    CancelHandleTracking(&ext->SmartcardExtension, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    CompleteWith(Irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchPassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(ext->LowerDeviceObject, Irp);
}
