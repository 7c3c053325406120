// The standing read on the input pipe and its completion, the status
// listener: card events, first answers to commands, and everything else the
// reader sends on its own.
//
// At most one read is ever outstanding on the input pipe. The standing read's
// owners (the claim that issues it and its completion) are the only ones that
// change StatusReadPending, and they do so under LinkLock together with the
// hand-over to a waiting command, so that no one ever sees the read down while
// its packet is still being handed to a waiter, or issues a second one.
#include "driver/link/status_listener.h"

#include "driver/card/card_tracking.h"
#include "driver/link/bulk_urb.h"
#include "driver/link/link_sync.h"
#include "driver/link/transfer_gate.h"

namespace {

void SignalReply(PKEVENT Event) {
    if (Event) KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
}

// How one completion of the standing read is handled.
enum ListenerAction {
    LISTENER_DONE,     // read left down
    LISTENER_TRACK,    // read left down; the tracking request learns the new state
    LISTENER_RESTART,  // a packet nobody wants: the read goes on (already claimed)
};

}  // namespace

BOOLEAN ClaimStatusReadLocked(PREADER_EXTENSION ReaderExt, BOOLEAN PowerUp) {
    if (LinkReadFlag(&ReaderExt->StatusReadPending)) return FALSE;
    if (ReaderExt->LinkSuspended && !PowerUp) {
        ReaderExt->StatusReadWanted = TRUE;
        return FALSE;
    }
    LinkWriteFlag(&ReaderExt->StatusReadPending, TRUE);
    InterlockedIncrement(&ReaderExt->LinkSubmitting);
    return TRUE;
}

NTSTATUS IssueStatusRead(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;
    DeviceExtension* devExt = readerExt->DeviceExtension;
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    PURB urb = nullptr;
    PIRP irp = nullptr;
    StatusReadContext* context = nullptr;
    // The read holds the device from here to the end of its completion
    // routine (a stop, a new start or removal waits for it), or until it
    // fails to go out.
    const BOOLEAN held = devExt && AcquireTransferHold(devExt);
    if (held && devExt->InputPipe && devExt->LowerDeviceObject && readerExt->LowerDeviceObject) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        urb = AllocateBulkUrb(devExt->InputPipe->PipeHandle, TRUE, &readerExt->StatusBuffer);
        if (urb) irp = IoAllocateIrp(readerExt->LowerDeviceObject->StackSize, FALSE);
        if (irp)
            context = static_cast<StatusReadContext*>(
                ExAllocatePoolWithTag(NonPagedPool, sizeof(StatusReadContext), VORTANEX_POOL_TAG));
    }
    if (!context) {
        if (irp) IoFreeIrp(irp);
        if (urb) ExFreePoolWithTag(urb, VORTANEX_POOL_TAG);
        if (held) ReleaseTransferHold(devExt);
        // Not issued: down again, and a command that counted on it is woken.
        KIRQL irql;
        KeAcquireSpinLock(&readerExt->LinkLock, &irql);
        LinkWriteFlag(&readerExt->StatusReadPending, FALSE);
        PKEVENT waiter = LinkExchangeEvent(&readerExt->ReplyEvent, nullptr);
        KeReleaseSpinLock(&readerExt->LinkLock, irql);
        InterlockedDecrement(&readerExt->LinkSubmitting);
        SignalReply(waiter);
        return status;
    }
    context->Urb = urb;
    context->SmartcardExtension = SmartcardExtension;

    SetUrbSubmission(irp, urb);
    IoSetCompletionRoutine(irp, StatusReadComplete, context, TRUE, TRUE, TRUE);

    // From here on the request, the block and the context belong to the
    // completion routine, which also runs for a request refused at once.
    status = IoCallDriver(devExt->LowerDeviceObject, irp);
    InterlockedDecrement(&readerExt->LinkSubmitting);
    if (!NT_SUCCESS(status)) return status;
    return STATUS_PENDING;
}

NTSTATUS StartStatusRead(PSMARTCARD_EXTENSION SmartcardExtension) {
    NT_ASSERT(SmartcardExtension != nullptr);
    if (!SmartcardExtension || !SmartcardExtension->ReaderExtension) return STATUS_INVALID_PARAMETER;
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;

    KIRQL irql;
    KeAcquireSpinLock(&readerExt->LinkLock, &irql);
    const BOOLEAN claimed = ClaimStatusReadLocked(readerExt, FALSE);
    KeReleaseSpinLock(&readerExt->LinkLock, irql);
    if (!claimed) return STATUS_PENDING;
    return IssueStatusRead(SmartcardExtension);
}

ULONG RecordCardEvent(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR StateByte) {
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;
    ULONG state;
    if (StateByte == 1) {
        state = SCARD_PRESENT;
        LinkWriteFlag(&readerExt->ColdResetUsed, 0);
    } else {
        state = SCARD_ABSENT;
        LinkWriteFlag(&readerExt->MemoryCardSelected, FALSE);
    }
    LinkWriteState(&SmartcardExtension->ReaderCapabilities.CurrentState, state);
    return state;
}

NTSTATUS StatusReadComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    StatusReadContext* context = static_cast<StatusReadContext*>(Context);
    PURB urb = context->Urb;
    PSMARTCARD_EXTENSION smartcardExt = context->SmartcardExtension;
    ExFreePoolWithTag(context, VORTANEX_POOL_TAG);
    PREADER_EXTENSION readerExt = smartcardExt->ReaderExtension;
    DeviceExtension* devExt = readerExt->DeviceExtension;
    const NTSTATUS status = Irp->IoStatus.Status;
    const ULONG moved = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    ExFreePoolWithTag(urb, VORTANEX_POOL_TAG);
    IoFreeIrp(Irp);
    const ReaderPacket packet = readerExt->StatusBuffer;

    ListenerAction action = LISTENER_DONE;
    ULONG newState = SCARD_UNKNOWN;
    PKEVENT waiter;
    KIRQL irql;
    KeAcquireSpinLock(&readerExt->LinkLock, &irql);
    // Whom the packet goes to and the read going down are one step.
    waiter = LinkExchangeEvent(&readerExt->ReplyEvent, nullptr);
    LinkWriteFlag(&readerExt->StatusReadPending, FALSE);
    if (!NT_SUCCESS(status)) {
        // An aborted pipe says nothing about the card; any other failure does.
        if (status != STATUS_CANCELLED) LinkWriteState(&smartcardExt->ReaderCapabilities.CurrentState, SCARD_UNKNOWN);
    } else if (moved != READER_PACKET_SIZE) {
        LinkWriteState(&smartcardExt->ReaderCapabilities.CurrentState, SCARD_UNKNOWN);
        action = LISTENER_TRACK;
    } else if (packet.Kind != PKT_CONTROL || IsReplyClassStatus(packet.Code)) {
        // Data, or a status that answers a command: captured whether or not
        // a command waits.
        LinkWriteFlag(&readerExt->ReplyCaptured, TRUE);
    } else if (packet.Code == RSP_CARD_EVENT) {
        newState = RecordCardEvent(smartcardExt, packet.Data[0]);
        if (waiter) LinkWriteFlag(&readerExt->ReplyCaptured, TRUE);
        action = LISTENER_TRACK;
    } else if (waiter) {
        // Any other status: a waiting command takes it as its answer.
        LinkWriteFlag(&readerExt->ReplyCaptured, TRUE);
    } else if (ClaimStatusReadLocked(readerExt, FALSE)) {
        // Nobody wants it: dropped, and the read goes on.
        action = LISTENER_RESTART;
    }
    KeReleaseSpinLock(&readerExt->LinkLock, irql);

    SignalReply(waiter);
    if (action == LISTENER_TRACK) CompleteCardTracking(newState, smartcardExt);
    if (action == LISTENER_RESTART) IssueStatusRead(smartcardExt);
    // Last: once the read's hold is back, removal may free the device.
    ReleaseTransferHold(devExt);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
