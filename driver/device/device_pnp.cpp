// Plug and Play: start with the USB configuration, removal, capabilities.
#include "driver/device/device_pnp.h"

#include "driver/device/device_dispatch.h"
#include "driver/device/event_log.h"
#include "driver/card/card_tracking.h"
#include "driver/link/link_sync.h"
#include "driver/link/pipe_transfer.h"
#include "driver/link/status_listener.h"
#include "driver/link/transfer_gate.h"

namespace {

PVOID AllocatePool(SIZE_T Bytes) { return ExAllocatePoolWithTag(NonPagedPool, Bytes, VORTANEX_POOL_TAG); }

void FreePool(PVOID P) {
    if (P != nullptr) ExFreePoolWithTag(P, VORTANEX_POOL_TAG);
}

void WaitWithoutLimit(PKEVENT Event) { KeWaitForSingleObject(Event, Suspended, KernelMode, FALSE, nullptr); }

// How long a stop or removal waits for the transfers in flight before it
// aborts the pipes again.
const ULONG kTransferDrainRetryMs = 100;

void FillDescriptorRequest(PURB Urb, UCHAR DescriptorType, PVOID Buffer, ULONG Length) {
    RtlZeroMemory(Urb, URB_SIZE_CONTROL);
    auto& request = Urb->UrbControlDescriptorRequest;
    request.Hdr.Length = URB_SIZE_CONTROL;
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.DescriptorType = DescriptorType;
    request.Index = 0;
    request.LanguageId = 0;
    request.TransferBuffer = Buffer;
    request.TransferBufferLength = Length;
    request.TransferBufferMDL = nullptr;
    request.UrbLink = nullptr;
}

NTSTATUS PassDownAndRelease(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(ExtensionOf(DeviceObject)->LowerDeviceObject, Irp);
    DecIoCount(DeviceObject);
    return status;
}

// A request a function driver must not fail on its way down: it says so
// before the lower drivers see it.
NTSTATUS PassDownSucceeded(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDownAndRelease(DeviceObject, Irp);
}

// Waits until every transfer's hold on the device is back. A transfer that
// took its hold just before the gate closed can reach the bus after the
// pipes were aborted: while holds are still out after a short while, the
// pipes are aborted again.
void WaitForTransfers(PDEVICE_OBJECT DeviceObject) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    NT_ASSERT(TransferGateClosed(ext));
    LARGE_INTEGER interval;
    interval.QuadPart = -(LONGLONG)kTransferDrainRetryMs * 10000;
    while (KeWaitForSingleObject(&ext->TransfersDone, Suspended, KernelMode, FALSE, &interval) == STATUS_TIMEOUT)
        AbortPipes(DeviceObject);
}

// No transfer starts from now on, those in flight end, and this returns once
// none is left: the pipe records may then be replaced. A standing read that
// this ends is noted, for the next start to issue it again.
void StopTransfers(PDEVICE_OBJECT DeviceObject) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    PREADER_EXTENSION reader = ext->SmartcardExtension.ReaderExtension;
    CloseTransferGate(ext);
    if (LinkReadFlag(&reader->StatusReadPending)) ext->StatusReadStopped = TRUE;
    AbortPipes(DeviceObject);
    WaitForTransfers(DeviceObject);
}

NTSTATUS HandleStart(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);

    // The bus driver starts first; its result is not examined.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SyncCompletion, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(ext->LowerDeviceObject, Irp) == STATUS_PENDING) WaitWithoutLimit(&event);

    // The start reads the descriptors and selects the configuration anew,
    // replacing the pipe records: nothing may be using them meanwhile. After
    // a stop the transfers are stopped already; on a first start there is
    // nothing to stop (no pipe to abort, no hold out).
    if (!TransferGateClosed(ext)) StopTransfers(DeviceObject);
    NTSTATUS status = StartDevice(DeviceObject);
    if (NT_SUCCESS(status)) {
        OpenTransferGate(ext);
        // A standing read that the stop ended runs again as it did before.
        if (ext->StatusReadStopped) {
            ext->StatusReadStopped = FALSE;
            StartStatusRead(&ext->SmartcardExtension);
        }
    }
    if (NT_SUCCESS(status) && ext->WdmVersionAvailable) status = IoSetDeviceInterfaceState(&ext->InterfaceName, TRUE);
    if (NT_SUCCESS(status)) LogEvent(DeviceObject, status, MSG_DEVICE_STARTED);

    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    DecIoCount(DeviceObject);
    return status;
}

// Between a stop and the next start no transfer runs: the pipe records that
// the start replaces are left alone.
NTSTATUS HandleStop(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (!TransferGateClosed(ExtensionOf(DeviceObject))) StopTransfers(DeviceObject);
    return PassDownSucceeded(DeviceObject, Irp);
}

NTSTATUS HandleQueryRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    if (ext->Started) {
        // IdleEvent tells that no dispatch is in progress; this request's
        // own count is given back while it waits, or it would wait for itself.
        DecIoCount(DeviceObject);
        WaitWithoutLimit(&ext->IdleEvent);
        IncIoCount(DeviceObject);
        Irp->IoStatus.Status = STATUS_SUCCESS;
    }
    return PassDownAndRelease(DeviceObject, Irp);
}

NTSTATUS HandleQueryCapabilities(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, QueryCapabilitiesComplete, nullptr, TRUE, TRUE, TRUE);
    // The count is released by the completion routine.
    return IoCallDriver(ExtensionOf(DeviceObject)->LowerDeviceObject, Irp);
}

void FreeStringBuffer(PUNICODE_STRING String) {
    if (String->Buffer != nullptr) RtlFreeUnicodeString(String);
    String->Buffer = nullptr;
    String->Length = 0;
    String->MaximumLength = 0;
}

NTSTATUS HandleRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    PSMARTCARD_EXTENSION smartcard = &ext->SmartcardExtension;

    DecIoCount(DeviceObject);
    WriteDeviceState(ext, DEVICE_STATE_REMOVING);
    IoSetDeviceInterfaceState(&ext->InterfaceName, FALSE);
    if (!ext->WdmVersionAvailable && ext->LinkName.Buffer != nullptr) IoDeleteSymbolicLink(&ext->LinkName);
    CancelPendingTracking(smartcard);
    // The standing read and any transfer in progress end, and none starts again.
    CloseTransferGate(ext);
    AbortPipes(DeviceObject);

    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(ext->LowerDeviceObject, Irp);

    // Release the base count taken at creation, then wait for every dispatch
    // still running.
    DecIoCount(DeviceObject);
    WaitWithoutLimit(&ext->RemoveEvent);
    // A dispatch that was past its look at the device state may have handed a
    // tracking request to the library since; it goes with the device.
    CancelPendingTracking(smartcard);
    // A completion the bus had already taken when the pipes were aborted may
    // still be running: nothing is freed before its hold is back.
    WaitForTransfers(DeviceObject);

    if (smartcard->OsData != nullptr) SmartcardExit(smartcard);
    FreeStringBuffer(&ext->InterfaceName);
    FreeStringBuffer(&ext->LinkName);
    if (smartcard->ReaderExtension != nullptr) {
        FreePool(smartcard->ReaderExtension);
        smartcard->ReaderExtension = nullptr;
    }
    ReleaseStartBuffers(ext);

    IoDetachDevice(ext->LowerDeviceObject);
    IoDeleteDevice(DeviceObject);
    return status;
}

}  // namespace

void ReleaseStartBuffers(DeviceExtension* DeviceExtension) {
    DeviceExtension->InputPipe = nullptr;
    DeviceExtension->OutputPipe = nullptr;
    FreePool(DeviceExtension->DeviceDescriptor);
    DeviceExtension->DeviceDescriptor = nullptr;
    FreePool(DeviceExtension->InterfaceInfo);
    DeviceExtension->InterfaceInfo = nullptr;
    FreePool(DeviceExtension->ConfigurationDescriptor);
    DeviceExtension->ConfigurationDescriptor = nullptr;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IncIoCount(DeviceObject);
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
        case IRP_MN_START_DEVICE:
            return HandleStart(DeviceObject, Irp);
        case IRP_MN_QUERY_REMOVE_DEVICE:
            return HandleQueryRemove(DeviceObject, Irp);
        case IRP_MN_REMOVE_DEVICE:
            return HandleRemove(DeviceObject, Irp);
        case IRP_MN_QUERY_CAPABILITIES:
            return HandleQueryCapabilities(DeviceObject, Irp);
        case IRP_MN_STOP_DEVICE:
            return HandleStop(DeviceObject, Irp);
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
            return PassDownSucceeded(DeviceObject, Irp);
        default:
            return PassDownAndRelease(DeviceObject, Irp);
    }
}

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    auto* urb = static_cast<PURB>(AllocatePool(URB_SIZE_CONTROL));
    auto* descriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(AllocatePool(DEVICE_DESCRIPTOR_SIZE));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (urb != nullptr && descriptor != nullptr) {
        RtlZeroMemory(descriptor, DEVICE_DESCRIPTOR_SIZE);
        FillDescriptorRequest(urb, USB_DEVICE_DESCRIPTOR_TYPE, descriptor, DEVICE_DESCRIPTOR_SIZE);
        // A failed read is reported as STATUS_INSUFFICIENT_RESOURCES, not
        // with the request's own status.
        if (NT_SUCCESS(SendUrbSync(DeviceObject, urb))) {
            // A start after a stop reads everything again; the first start's copy goes.
            FreePool(ext->DeviceDescriptor);
            ext->DeviceDescriptor = descriptor;
            descriptor = nullptr;
            status = GetConfigDescriptor(DeviceObject);
            if (NT_SUCCESS(status)) ext->Started = TRUE;
        }
    }
    FreePool(descriptor);
    FreePool(urb);
    return status;
}

namespace {

// Reads the configuration descriptor into ConfigurationDescriptor: first into
// a buffer of the first-read size, then, when its total length says it is
// longer, once more into a buffer of exactly that length. *Received is the
// number of bytes the last read brought.
NTSTATUS ReadConfigDescriptor(PDEVICE_OBJECT DeviceObject, PURB Urb, ULONG* Received) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    ULONG size = CONFIG_DESCRIPTOR_FIRST_READ;
    for (;;) {
        auto* config = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(AllocatePool(size));
        if (config == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(config, size);
        ext->ConfigurationDescriptor = config;
        FillDescriptorRequest(Urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, config, size);
        SendUrbSync(DeviceObject, Urb);  // only the length received steers the reading

        ULONG received = Urb->UrbControlDescriptorRequest.TransferBufferLength;
        if (received > size) received = size;
        *Received = received;
        // Without the first four bytes the total length is not known.
        if (received < 4) return STATUS_SUCCESS;
        ULONG total = config->wTotalLength;
        if (total <= size) return STATUS_SUCCESS;
        size = total;
        FreePool(config);
        ext->ConfigurationDescriptor = nullptr;
    }
}

// Sends the select-configuration request built for one interface and keeps a
// copy of what the bus filled in (pipe handles included) as InterfaceInfo.
NTSTATUS SubmitConfiguration(PDEVICE_OBJECT DeviceObject, PURB Urb, PUSBD_INTERFACE_INFORMATION Info) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    for (ULONG i = 0; i < Info->NumberOfPipes; ++i) Info->Pipes[i].MaximumTransferSize = ext->MaxTransferSize;

    NTSTATUS status = SendUrbSync(DeviceObject, Urb);
    if (!NT_SUCCESS(status)) return status;

    // The reader link reads pipe 0 and writes pipe 1.
    if (Info->NumberOfPipes < 2 || Info->Length < USBD_INTERFACE_INFORMATION_SIZE(2))
        return STATUS_DEVICE_CONFIGURATION_ERROR;

    auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(AllocatePool(Info->Length));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(copy, Info, Info->Length);

    PUSBD_INTERFACE_INFORMATION previous = ext->InterfaceInfo;
    ext->InterfaceInfo = copy;
    ext->InputPipe = &copy->Pipes[0];
    ext->OutputPipe = &copy->Pipes[1];
    FreePool(previous);
    return status;
}

}  // namespace

NTSTATUS GetConfigDescriptor(PDEVICE_OBJECT DeviceObject) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    auto* urb = static_cast<PURB>(AllocatePool(URB_SIZE_CONTROL));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    // The descriptor of an earlier start is replaced by this one.
    FreePool(ext->ConfigurationDescriptor);
    ext->ConfigurationDescriptor = nullptr;

    ULONG received = 0;
    NTSTATUS status = ReadConfigDescriptor(DeviceObject, urb, &received);
    FreePool(urb);
    if (!NT_SUCCESS(status)) return status;

    // No bytes, or less than a configuration descriptor's header: there is
    // nothing to select from.
    if (received < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return STATUS_DEVICE_DATA_ERROR;
    return SelectConfiguration(DeviceObject, ext->ConfigurationDescriptor);
}

NTSTATUS SelectConfiguration(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor) {
    NT_ASSERT(ConfigurationDescriptor != nullptr);
    // One entry per interface plus the empty end entry; never fewer than the
    // two entries written below, whatever bNumInterfaces says.
    ULONG entries = (ULONG)ConfigurationDescriptor->bNumInterfaces + 1;
    if (entries < 2) entries = 2;
    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(AllocatePool(entries * sizeof(USBD_INTERFACE_LIST_ENTRY)));
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(list, entries * sizeof(USBD_INTERFACE_LIST_ENTRY));

    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;  // no interface 0, or no request built
    PUSB_INTERFACE_DESCRIPTOR interface =
        USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor, 0, 0, -1, -1, -1);
    if (interface != nullptr) {
        list[0].InterfaceDescriptor = interface;
        list[0].Interface = nullptr;
        list[1].InterfaceDescriptor = nullptr;
        list[1].Interface = nullptr;
        PURB urb = USBD_CreateConfigurationRequestEx(ConfigurationDescriptor, list);
        if (urb != nullptr) {
            PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
            if (info == nullptr) info = &urb->UrbSelectConfiguration.Interface;
            status = SubmitConfiguration(DeviceObject, urb, info);
            ExFreePool(urb);
        }
    }
    FreePool(list);
    return status;
}

NTSTATUS SendUrbSync(PDEVICE_OBJECT DeviceObject, PURB Urb) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus;
    ioStatus.Status = STATUS_SUCCESS;
    ioStatus.Information = 0;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, ext->LowerDeviceObject, nullptr, 0,
                                             nullptr, 0, TRUE, &event, &ioStatus);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Urb;
    NTSTATUS status = IoCallDriver(ext->LowerDeviceObject, irp);
    if (status == STATUS_PENDING) {
        WaitWithoutLimit(&event);
        status = ioStatus.Status;
    }
    return status;
}

NTSTATUS AbortPipes(PDEVICE_OBJECT DeviceObject) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    PUSBD_INTERFACE_INFORMATION info = ext->InterfaceInfo;
    if (info == nullptr) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
        auto* urb = static_cast<PURB>(AllocatePool(URB_SIZE_PIPE));
        if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(urb, URB_SIZE_PIPE);
        urb->UrbPipeRequest.Hdr.Length = URB_SIZE_PIPE;
        urb->UrbPipeRequest.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
        urb->UrbPipeRequest.PipeHandle = info->Pipes[i].PipeHandle;
        status = SendUrbSync(DeviceObject, urb);
        FreePool(urb);
        if (!NT_SUCCESS(status)) break;
    }
    return status;
}

NTSTATUS QueryCapabilitiesComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)Context;
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (caps != nullptr) {
        caps->SurpriseRemovalOK = 1;
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        caps->DeviceState[PowerSystemSleeping1] = PowerDeviceD3;
        caps->DeviceState[PowerSystemSleeping2] = PowerDeviceD3;
        caps->DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
        caps->DeviceState[PowerSystemHibernate] = PowerDeviceD3;
        caps->SystemWake = PowerSystemWorking;
    }
    if (Irp->PendingReturned) IoMarkIrpPending(Irp);
    DecIoCount(DeviceObject);
    return STATUS_SUCCESS;
}
