// The one bulk transfer block both the synchronous transfers and the standing
// read use: an 8-byte packet on one of the reader's pipes, submitted as an
// internal device-control request to the bus driver below.
#pragma once

#include "driver/link/device_records.h"

// A zeroed URB_SIZE_TRANSFER block from pool describing one packet transfer
// into (In TRUE) or out of Packet on Pipe; nullptr when pool is exhausted.
// Freed with ExFreePoolWithTag(..., VORTANEX_POOL_TAG).
inline PURB AllocateBulkUrb(USBD_PIPE_HANDLE Pipe, BOOLEAN In, ReaderPacket* Packet) {
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, URB_SIZE_TRANSFER, VORTANEX_POOL_TAG));
    if (!urb) return nullptr;
    RtlZeroMemory(urb, URB_SIZE_TRANSFER);
    _URB_BULK_OR_INTERRUPT_TRANSFER* xfer = &urb->UrbBulkOrInterruptTransfer;
    xfer->Hdr.Length = URB_SIZE_TRANSFER;
    xfer->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    xfer->PipeHandle = Pipe;
    xfer->TransferFlags = In ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
    xfer->TransferBufferLength = READER_PACKET_SIZE;
    xfer->TransferBuffer = Packet;
    xfer->TransferBufferMDL = nullptr;
    xfer->UrbLink = nullptr;
    return urb;
}

// Points the next stack location of Irp at the bus driver's URB submission.
inline void SetUrbSubmission(PIRP Irp, PURB Urb) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
}
