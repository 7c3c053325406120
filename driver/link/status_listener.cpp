// The standing read on the input pipe and its completion, the status
// listener: card events, first answers to commands, and everything else the
// reader sends on its own.
#include "driver/link/status_listener.h"

#include "driver/card/card_tracking.h"
#include "driver/link/bulk_urb.h"
#include "driver/link/link_sync.h"
#include "driver/link/transfer_gate.h"

namespace {

// Takes the waiting command's event, if any. Once taken, the event is the
// listener's to signal: the waiter waits for that signal before it leaves.
PKEVENT TakeReplyEvent(PREADER_EXTENSION ReaderExt) {
    return static_cast<PKEVENT>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ReaderExt->ReplyEvent), nullptr));
}

void SignalReply(PKEVENT Event) {
    if (Event) KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
}

// Status codes whose packet answers a command: handed over whether or not a
// command waits for it.
bool IsReplyClass(UCHAR Code) { return (Code >= 0x82 && Code <= 0x87) || Code == RSP_MEM_RESULT; }

}  // namespace

NTSTATUS StartStatusRead(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (!SmartcardExtension || !SmartcardExtension->ReaderExtension) return STATUS_INVALID_PARAMETER;
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;

    if (LinkTestAndSetFlag(&readerExt->StatusReadPending)) return STATUS_PENDING;

    // The read holds the device from here to the end of its completion
    // routine (a stop, a new start or removal waits for it), or until it
    // fails to go out.
    DeviceExtension* devExt = readerExt->DeviceExtension;
    if (!devExt || !AcquireTransferHold(devExt)) {
        LinkWriteFlag(&readerExt->StatusReadPending, FALSE);
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!devExt->InputPipe || !devExt->LowerDeviceObject || !readerExt->LowerDeviceObject) {
        LinkWriteFlag(&readerExt->StatusReadPending, FALSE);
        ReleaseTransferHold(devExt);
        return STATUS_INVALID_DEVICE_STATE;
    }

    PURB urb = AllocateBulkUrb(devExt->InputPipe->PipeHandle, TRUE, &readerExt->StatusBuffer);
    if (!urb) {
        LinkWriteFlag(&readerExt->StatusReadPending, FALSE);
        ReleaseTransferHold(devExt);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    PIRP irp = IoAllocateIrp(readerExt->LowerDeviceObject->StackSize, FALSE);
    StatusReadContext* context = nullptr;
    if (irp)
        context = static_cast<StatusReadContext*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(StatusReadContext), VORTANEX_POOL_TAG));
    if (!irp || !context) {
        if (irp) IoFreeIrp(irp);
        ExFreePoolWithTag(urb, VORTANEX_POOL_TAG);
        LinkWriteFlag(&readerExt->StatusReadPending, FALSE);
        ReleaseTransferHold(devExt);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->Urb = urb;
    context->SmartcardExtension = SmartcardExtension;

    SetUrbSubmission(irp, urb);
    IoSetCompletionRoutine(irp, StatusReadComplete, context, TRUE, TRUE, TRUE);

    // From here on the request, the block and the context belong to the
    // completion routine, which also runs for a request refused at once.
    NTSTATUS status = IoCallDriver(devExt->LowerDeviceObject, irp);
    if (!NT_SUCCESS(status)) return status;
    return STATUS_PENDING;
}

namespace {

NTSTATUS HandleStatusRead(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    StatusReadContext* context = static_cast<StatusReadContext*>(Context);
    PURB urb = context->Urb;
    PSMARTCARD_EXTENSION smartcardExt = context->SmartcardExtension;
    ExFreePoolWithTag(context, VORTANEX_POOL_TAG);
    PREADER_EXTENSION readerExt = smartcardExt->ReaderExtension;
    NTSTATUS status = Irp->IoStatus.Status;
    ULONG moved = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;

    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(urb, VORTANEX_POOL_TAG);
        LinkWriteFlag(&readerExt->StatusReadPending, FALSE);
        // An aborted pipe says nothing about the card; any other failure does.
        if (status != STATUS_CANCELLED) LinkWriteState(&smartcardExt->ReaderCapabilities.CurrentState, SCARD_UNKNOWN);
        SignalReply(TakeReplyEvent(readerExt));
        IoFreeIrp(Irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    if (moved != READER_PACKET_SIZE) {
        ExFreePoolWithTag(urb, VORTANEX_POOL_TAG);
        LinkWriteFlag(&readerExt->StatusReadPending, FALSE);
        LinkWriteState(&smartcardExt->ReaderCapabilities.CurrentState, SCARD_UNKNOWN);
        SignalReply(TakeReplyEvent(readerExt));
        // Completes a pending tracking request, if there is one, with the
        // unknown state; without one nothing changes.
        CompleteCardTracking(SCARD_UNKNOWN, smartcardExt);
        IoFreeIrp(Irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    ReaderPacket packet = readerExt->StatusBuffer;
    ExFreePoolWithTag(urb, VORTANEX_POOL_TAG);
    LinkWriteFlag(&readerExt->StatusReadPending, FALSE);

    if (packet.Kind != PKT_CONTROL) {
        PKEVENT event = TakeReplyEvent(readerExt);
        LinkWriteFlag(&readerExt->ReplyCaptured, TRUE);
        SignalReply(event);
        IoFreeIrp(Irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    if (packet.Code == RSP_CARD_EVENT) {
        ULONG state;
        if (packet.Data[0] == 1) {
            state = SCARD_PRESENT;
            LinkWriteFlag(&readerExt->ColdResetUsed, 0);
        } else {
            state = SCARD_ABSENT;
            LinkWriteFlag(&readerExt->MemoryCardSelected, FALSE);
        }
        LinkWriteState(&smartcardExt->ReaderCapabilities.CurrentState, state);
        PKEVENT event = TakeReplyEvent(readerExt);
        if (event) {
            LinkWriteFlag(&readerExt->ReplyCaptured, TRUE);
            SignalReply(event);
        }
        IoFreeIrp(Irp);
        CompleteCardTracking(state, smartcardExt);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    if (IsReplyClass(packet.Code)) {
        PKEVENT event = TakeReplyEvent(readerExt);
        LinkWriteFlag(&readerExt->ReplyCaptured, TRUE);
        SignalReply(event);
        IoFreeIrp(Irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Neither an event nor a reply of the reply class: a waiting command takes
    // it as its answer; with no command waiting it is dropped and the read goes on.
    PKEVENT event = TakeReplyEvent(readerExt);
    if (event) {
        LinkWriteFlag(&readerExt->ReplyCaptured, TRUE);
        SignalReply(event);
        IoFreeIrp(Irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    IoFreeIrp(Irp);
    StartStatusRead(smartcardExt);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS StatusReadComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    PSMARTCARD_EXTENSION smartcardExt = static_cast<StatusReadContext*>(Context)->SmartcardExtension;
    DeviceExtension* devExt = smartcardExt->ReaderExtension->DeviceExtension;
    NTSTATUS status = HandleStatusRead(DeviceObject, Irp, Context);
    // Last: once the read's hold is back, removal may free the device.
    ReleaseTransferHold(devExt);
    return status;
}
