// Driver entry, device creation and unload; the load-wide globals.
#include "driver/device/driver_entry.h"

#include "driver/card/card_services.h"
#include "driver/card/card_tracking.h"
#include "driver/device/device_dispatch.h"
#include "driver/device/device_pnp.h"
#include "driver/device/device_power.h"
#include "driver/device/event_log.h"
#include "driver/vendor/vendor_ioctl.h"

ULONG DataRateList[3] = {9600, 19200, 38400};
UNICODE_STRING ParametersPath = {0, 0, nullptr};
ULONG DeviceCount = 0;

namespace {

const WCHAR kParametersSuffix[] = u"\\Parameters";
const WCHAR kDeviceNamePrefix[] = u"\\Device\\VORTANEXDevice";
const ULONG kParametersExtraBytes = 26;  // "\Parameters" (22), a zero and a spare character

// The reader's fixed properties.
const ULONG kReaderClockKhz = 3571;        // card clock, default and maximum
const ULONG kReaderDefaultDataRate = 9600;  // bits per second
const ULONG kReaderMaxIfsd = 252;          // largest T=1 information field the reader takes
const ULONG kPipeMaxTransferSize = 8;      // one reader packet per transfer, on every pipe

// AddDevice calls are serialised so that two of them never take the same
// unit number; a failed one leaves the number to the next attempt.
KEVENT AddDeviceLock;

// "\Device\VORTANEXDevice" followed by Unit in decimal, zero-terminated.
void BuildDeviceName(ULONG Unit, WCHAR* Buffer, ULONG Capacity, PUNICODE_STRING Name) {
    ULONG n = 0;
    for (const WCHAR* p = kDeviceNamePrefix; *p != 0 && n + 1 < Capacity; ++p) Buffer[n++] = *p;
    WCHAR digits[10];
    ULONG count = 0;
    do {
        digits[count++] = (WCHAR)(u'0' + Unit % 10);
        Unit /= 10;
    } while (Unit != 0);
    while (count > 0 && n + 1 < Capacity) Buffer[n++] = digits[--count];
    Buffer[n] = 0;
    Name->Buffer = Buffer;
    Name->Length = (USHORT)(n * sizeof(WCHAR));
    Name->MaximumLength = (USHORT)((n + 1) * sizeof(WCHAR));
}

void SetCountedString(UCHAR* Buffer, USHORT* Length, const char* Text) {
    USHORT n = 0;
    while (Text[n] != 0) {
        Buffer[n] = (UCHAR)Text[n];
        ++n;
    }
    Buffer[n] = 0;
    *Length = (USHORT)(n + 1);  // the zero byte counts
}

void FillLibraryRecord(PSMARTCARD_EXTENSION Smartcard, PREADER_EXTENSION Reader, ULONG Unit) {
    Smartcard->Version = SMCLIB_VERSION;
    SetCountedString(Smartcard->VendorAttr.VendorName.Buffer, &Smartcard->VendorAttr.VendorName.Length,
                     "HARVENTOLI");
    SetCountedString(Smartcard->VendorAttr.IfdType.Buffer, &Smartcard->VendorAttr.IfdType.Length, "VORTANEX");
    Smartcard->VendorAttr.UnitNo = Unit;

    for (ULONG i = 0; i < RDF_READER_FUNCTION_COUNT; ++i) Smartcard->ReaderFunction[i] = nullptr;
    Smartcard->ReaderFunction[RDF_CARD_POWER] = CardPower;
    Smartcard->ReaderFunction[RDF_TRANSMIT] = Transmit;
    Smartcard->ReaderFunction[RDF_CARD_TRACKING] = CardTracking;
    Smartcard->ReaderFunction[RDF_SET_PROTOCOL] = SetProtocol;
    Smartcard->ReaderFunction[RDF_IOCTL_VENDOR] = VendorIoctl;

    Smartcard->SmartcardRequest.BufferSize = MIN_BUFFER_SIZE;
    Smartcard->SmartcardReply.BufferSize = MIN_BUFFER_SIZE;
    Smartcard->ReaderExtension = Reader;

    READER_CAPABILITIES& caps = Smartcard->ReaderCapabilities;
    caps.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    caps.ReaderType = SCARD_READER_TYPE_USB;
    caps.MechProperties = 0;
    caps.CurrentState = SCARD_PRESENT;  // until the first use reads the real state
    caps.CLKFrequency.Default = kReaderClockKhz;
    caps.CLKFrequency.Max = kReaderClockKhz;
    caps.DataRate.Default = kReaderDefaultDataRate;
    caps.DataRate.Max = DataRateList[0];
    caps.MaxIFSD = kReaderMaxIfsd;
    caps.DataRatesSupported.List = DataRateList;
    caps.DataRatesSupported.Entries = 3;
}

// Undoes what a failed creation set up, in the reverse order; each step
// left its mark in the records (or none when it did not get that far).
void UndoCreation(PDEVICE_OBJECT Device) {
    auto* ext = static_cast<DeviceExtension*>(Device->DeviceExtension);
    PSMARTCARD_EXTENSION smartcard = &ext->SmartcardExtension;
    if (ext->InterfaceName.Buffer != nullptr) RtlFreeUnicodeString(&ext->InterfaceName);
    if (ext->LowerDeviceObject != nullptr) IoDetachDevice(ext->LowerDeviceObject);
    if (smartcard->OsData != nullptr) SmartcardExit(smartcard);
    if (smartcard->ReaderExtension != nullptr) {
        ExFreePoolWithTag(smartcard->ReaderExtension, VORTANEX_POOL_TAG);
        smartcard->ReaderExtension = nullptr;
    }
    IoDeleteDevice(Device);
}

void InitializeDeviceRecord(PDEVICE_OBJECT Device) {
    auto* ext = static_cast<DeviceExtension*>(Device->DeviceExtension);
    ext->DeviceObject = Device;
    ext->DeviceState = DEVICE_STATE_PRESENT;
    ext->MaxTransferSize = kPipeMaxTransferSize;
    ext->WdmVersionAvailable = IoIsWdmVersionAvailable(1, 0x0A);
    ext->DevicePowerState = PowerDeviceD0;
    ext->SystemPowerState = PowerSystemWorking;
    ext->ConfigurationDescriptor = nullptr;
    ext->InputPipe = nullptr;
    ext->OutputPipe = nullptr;
    ext->InterfaceInfo = nullptr;
    ext->DeviceDescriptor = nullptr;
    KeInitializeSpinLock(&ext->IoCountLock);
    KeInitializeEvent(&ext->IdleEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&ext->RemoveEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&ext->FirstUseLock, SynchronizationEvent, TRUE);
    KeInitializeSpinLock(&ext->TransferLock);
    KeInitializeEvent(&ext->TransfersDone, NotificationEvent, FALSE);
}

// The reader record, the library, the attachment to the bus's stack and the
// device interface. STATUS_SUCCESS, or the status the creation fails with
// (the library's refusal may be of any class); the caller then undoes what
// was done.
NTSTATUS SetUpDevice(PDEVICE_OBJECT Device, PDEVICE_OBJECT PhysicalDeviceObject, PUNICODE_STRING DeviceName,
                     ULONG Unit) {
    auto* ext = static_cast<DeviceExtension*>(Device->DeviceExtension);
    auto* reader = static_cast<PREADER_EXTENSION>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(READER_EXTENSION), VORTANEX_POOL_TAG));
    if (reader == nullptr) {
        LogEvent(Device, STATUS_INSUFFICIENT_RESOURCES, MSG_OUT_OF_MEMORY);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(reader, sizeof(READER_EXTENSION));
    reader->FirstUsePending = TRUE;
    reader->ReplyTimeout = REPLY_TIMEOUT_DEFAULT_MS;
    KeInitializeSpinLock(&reader->LinkLock);

    PSMARTCARD_EXTENSION smartcard = &ext->SmartcardExtension;
    FillLibraryRecord(smartcard, reader, Unit);

    NTSTATUS status = SmartcardInitialize(smartcard);
    if (status != STATUS_SUCCESS) {
        LogEvent(Device, status, MSG_WRONG_LIBRARY_VERSION);
        return status;
    }
    smartcard->OsData->DeviceObject = Device;

    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(Device, PhysicalDeviceObject);
    if (lower == nullptr) return STATUS_NO_SUCH_DEVICE;  // nothing below to talk to
    ext->LowerDeviceObject = lower;
    reader->LowerDeviceObject = lower;
    reader->DeviceExtension = ext;

    if (ext->WdmVersionAvailable) {
        status = IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_DEVINTERFACE_SMARTCARD_READER, nullptr,
                                           &ext->InterfaceName);
        return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
    }
    // Older systems: none of these results is examined.
    IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_DEVINTERFACE_SMARTCARD_READER, nullptr, &ext->InterfaceName);
    SmartcardCreateLink(&ext->LinkName, DeviceName);
    IoSetDeviceInterfaceState(&ext->InterfaceName, TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS CreateDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    const ULONG unit = DeviceCount;
    WCHAR nameBuffer[40];
    UNICODE_STRING deviceName;
    BuildDeviceName(unit, nameBuffer, sizeof(nameBuffer) / sizeof(nameBuffer[0]), &deviceName);

    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(DeviceExtension), &deviceName, FILE_DEVICE_SMARTCARD, 0,
                                     FALSE, &device);
    if (!NT_SUCCESS(status)) return status;

    InitializeDeviceRecord(device);
    status = SetUpDevice(device, PhysicalDeviceObject, &deviceName, unit);
    if (status != STATUS_SUCCESS) {
        UndoCreation(device);
        return status;
    }

    IncIoCount(device);  // the base count, released by removal

    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    device->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;
    ++DeviceCount;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // Each load starts from a clean state.
    DeviceCount = 0;
    ParametersPath.Buffer = nullptr;
    ParametersPath.Length = 0;
    ParametersPath.MaximumLength = 0;
    KeInitializeEvent(&AddDeviceLock, SynchronizationEvent, TRUE);

    if (DriverObject == nullptr || DriverObject->DriverExtension == nullptr) return STATUS_INVALID_PARAMETER;

    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchPassDown;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchPassDown;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->DriverUnload = DriverUnload;
    DriverObject->DriverExtension->AddDevice = AddDevice;

    // The string lengths are 16 bits: a path that leaves no room for the
    // suffix is refused rather than cut.
    if (RegistryPath == nullptr || (RegistryPath->Length != 0 && RegistryPath->Buffer == nullptr) ||
        (ULONG)RegistryPath->Length + kParametersExtraBytes > 0xFFFFu)
        return STATUS_INVALID_PARAMETER;

    const USHORT size = (USHORT)(RegistryPath->Length + kParametersExtraBytes);
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, size, VORTANEX_POOL_TAG));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(buffer, size);
    ParametersPath.Buffer = buffer;
    ParametersPath.MaximumLength = size;
    ParametersPath.Length = 0;
    RtlCopyUnicodeString(&ParametersPath, RegistryPath);
    RtlAppendUnicodeToString(&ParametersPath, kParametersSuffix);
    return STATUS_SUCCESS;
}

void DriverUnload(PDRIVER_OBJECT DriverObject) {
    (void)DriverObject;
    if (ParametersPath.Buffer != nullptr) ExFreePoolWithTag(ParametersPath.Buffer, VORTANEX_POOL_TAG);
    ParametersPath.Buffer = nullptr;
    ParametersPath.Length = 0;
    ParametersPath.MaximumLength = 0;
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    KeWaitForSingleObject(&AddDeviceLock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = CreateDevice(DriverObject, PhysicalDeviceObject);
    KeSetEvent(&AddDeviceLock, IO_NO_INCREMENT, FALSE);
    return status;
}
