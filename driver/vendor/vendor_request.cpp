// Maintenance requests: USB vendor requests (host to device, recipient device)
// on the reader's default control pipe, one synchronous request each, bounded
// by 5000 ms.

#include "driver/link/pipe_transfer.h"
#include "driver/vendor/vendor_codes.h"

namespace {

ULONG ReadUlong(const UCHAR* p) {
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

struct VendorRequestParameters {
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    PVOID Data;
    ULONG DataLength;
};

// Fills Parameters for the maintenance code. A caller's request buffer is
// never read past the length it declares: a SEND_BLOCK buffer that is present
// but shorter than its 4108-byte layout, and a REQUEST_50 buffer shorter than
// its ULONG, are refused with STATUS_BUFFER_TOO_SMALL before anything is sent.
NTSTATUS BuildParameters(PSMARTCARD_EXTENSION SmartcardExtension, VendorRequestParameters* Parameters) {
    const SMARTCARD_IO_REQUEST& io = SmartcardExtension->IoRequest;
    Parameters->Value = 0;
    Parameters->Index = 0;
    Parameters->Data = nullptr;
    Parameters->DataLength = 0;

    switch (SmartcardExtension->MajorIoControlCode) {
    case IOCTL_RDR_REQUEST_10:
        Parameters->Request = RDR_VENDOR_REQUEST_10;
        return STATUS_SUCCESS;
    case IOCTL_RDR_REQUEST_16:
        Parameters->Request = RDR_VENDOR_REQUEST_16;
        return STATUS_SUCCESS;
    case IOCTL_RDR_REQUEST_60:
        Parameters->Request = RDR_VENDOR_REQUEST_60;
        return STATUS_SUCCESS;
    case IOCTL_RDR_ENTER_MAINTENANCE:
        Parameters->Request = RDR_VENDOR_REQUEST_MAINTENANCE;
        return STATUS_SUCCESS;
    case IOCTL_RDR_REQUEST_50:
    case IOCTL_RDR_REQUEST_50_B: {
        if (io.RequestBuffer == nullptr || io.RequestBufferLength < REQUEST_50_REQUEST_SIZE) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        const ULONG word = ReadUlong(io.RequestBuffer);
        Parameters->Request = RDR_VENDOR_REQUEST_50;
        Parameters->Value = (USHORT)(word >> 16);
        Parameters->Index = (USHORT)word;
        return STATUS_SUCCESS;
    }
    case IOCTL_RDR_SEND_BLOCK: {
        Parameters->Request = RDR_VENDOR_REQUEST_SEND_BLOCK;
        if (io.RequestBuffer == nullptr || io.RequestBufferLength == 0) return STATUS_SUCCESS;  // no data stage
        if (io.RequestBufferLength < SEND_BLOCK_REQUEST_SIZE) return STATUS_BUFFER_TOO_SMALL;
        const ULONG length = ReadUlong(io.RequestBuffer + SEND_BLOCK_LENGTH_OFFSET);
        const ULONG offset = ReadUlong(io.RequestBuffer + SEND_BLOCK_OFFSET_OFFSET);
        // Out-of-range fields send the request without data, at index 0.
        if (offset <= SEND_BLOCK_OFFSET_MAX && length >= 1 && length <= SEND_BLOCK_DATA_MAX) {
            Parameters->Data = io.RequestBuffer;  // the block is sent in place
            Parameters->DataLength = length;
            Parameters->Index = (USHORT)offset;
        }
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

}  // namespace

NTSTATUS ReaderVendorRequest(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    if (!reader->ReaderInitialized) return STATUS_INVALID_DEVICE_REQUEST;

    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, URB_SIZE_CONTROL, VORTANEX_POOL_TAG);
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, URB_SIZE_CONTROL);

    VendorRequestParameters parameters;
    NTSTATUS status = BuildParameters(SmartcardExtension, &parameters);
    if (status != STATUS_SUCCESS) {
        ExFreePoolWithTag(urb, VORTANEX_POOL_TAG);
        return status;
    }
    // Maintenance mode holds from here on, whatever the request's outcome.
    if (SmartcardExtension->MajorIoControlCode == IOCTL_RDR_ENTER_MAINTENANCE) reader->MaintenanceMode = TRUE;

    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& vendor = urb->UrbControlVendorClassRequest;
    vendor.Hdr.Length = URB_SIZE_CONTROL;
    vendor.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    vendor.TransferFlags = 0;  // host to device, short transfers not allowed
    vendor.TransferBufferLength = parameters.DataLength;
    vendor.TransferBuffer = parameters.Data;
    vendor.TransferBufferMDL = nullptr;
    vendor.UrbLink = nullptr;
    vendor.RequestTypeReservedBits = 0;
    vendor.Request = parameters.Request;
    vendor.Value = parameters.Value;
    vendor.Index = parameters.Index;

    PIRP irp = IoAllocateIrp((CHAR)(reader->LowerDeviceObject->StackSize + 1), FALSE);
    if (irp == nullptr) {
        ExFreePoolWithTag(urb, VORTANEX_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = urb;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    IoSetCompletionRoutine(irp, SyncCompletion, &event, TRUE, TRUE, TRUE);

    status = IoCallDriver(reader->DeviceExtension->LowerDeviceObject, irp);
    if (status == STATUS_PENDING) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -(LONGLONG)RDR_VENDOR_REQUEST_TIMEOUT_MS * 10000;
        if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            // The reader never finished it: cancel, wait for the request to
            // come back, and report the time-out as the failure it is.
            IoCancelIrp(irp);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = STATUS_IO_TIMEOUT;
        } else {
            status = irp->IoStatus.Status;
        }
    }
    IoFreeIrp(irp);
    ExFreePoolWithTag(urb, VORTANEX_POOL_TAG);
    return status;
}
