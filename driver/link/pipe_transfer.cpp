// Synchronous transfers on the reader's pipes, the reply hand-over through the
// standing read, and the command convention built on them.
#include "driver/link/pipe_transfer.h"

#include "driver/link/bulk_urb.h"
#include "driver/link/link_sync.h"
#include "driver/link/status_listener.h"
#include "driver/link/transfer_gate.h"

namespace {

// Relative time in 100 ns units for a limit in milliseconds.
void RelativeTimeout(LARGE_INTEGER* Timeout, ULONGLONG Ms) { Timeout->QuadPart = -(LONGLONG)(Ms * 10000ull); }

PVOID volatile* ReplyEventSlot(PREADER_EXTENSION ReaderExt) {
    return reinterpret_cast<PVOID volatile*>(&ReaderExt->ReplyEvent);
}

// A write that did not reach the reader: refused, failed or timed out.
bool WriteFailed(NTSTATUS Status) { return !NT_SUCCESS(Status) || Status == STATUS_TIMEOUT; }

}  // namespace

NTSTATUS SyncCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    (void)Irp;
    if (Context) KeSetEvent(static_cast<PKEVENT>(Context), EVENT_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

namespace {

NTSTATUS TransferOnPipe(PSMARTCARD_EXTENSION SmartcardExtension, ReaderPacket* Packet, BOOLEAN ReadFromInput,
                        LONG TimeoutMs) {
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;
    if (!readerExt || !readerExt->DeviceExtension || !readerExt->LowerDeviceObject) return STATUS_INVALID_DEVICE_STATE;
    DeviceExtension* devExt = readerExt->DeviceExtension;
    PUSBD_PIPE_INFORMATION pipe = ReadFromInput ? devExt->InputPipe : devExt->OutputPipe;
    PDEVICE_OBJECT lower = devExt->LowerDeviceObject;
    if (!pipe || !lower) return STATUS_INVALID_DEVICE_STATE;

    PURB urb = AllocateBulkUrb(pipe->PipeHandle, ReadFromInput, Packet);
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    const _URB_BULK_OR_INTERRUPT_TRANSFER* xfer = &urb->UrbBulkOrInterruptTransfer;

    PIRP irp = IoAllocateIrp((CHAR)(readerExt->LowerDeviceObject->StackSize + 1), FALSE);
    if (!irp) {
        ExFreePoolWithTag(urb, VORTANEX_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    SetUrbSubmission(irp, urb);
    IoSetCompletionRoutine(irp, SyncCompletion, &done, TRUE, TRUE, TRUE);

    NTSTATUS status = IoCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        LONGLONG ms = TimeoutMs < 0 ? -(LONGLONG)TimeoutMs : (LONGLONG)TimeoutMs;
        LARGE_INTEGER timeout;
        RelativeTimeout(&timeout, (ULONGLONG)ms);
        NTSTATUS wait = KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, ms ? &timeout : nullptr);
        if (wait == STATUS_TIMEOUT) {
            IoCancelIrp(irp);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            // The request may have finished on its own just as the time ran
            // out; a packet that did move is not thrown away.
            status = irp->IoStatus.Status == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_TIMEOUT;
        } else {
            status = irp->IoStatus.Status;
        }
    }
    // A read that moved fewer than 8 bytes leaves part of the packet stale:
    // the pipe does not allow short transfers, so report it as the device's fault.
    if (status == STATUS_SUCCESS && ReadFromInput && xfer->TransferBufferLength != READER_PACKET_SIZE)
        status = STATUS_DEVICE_PROTOCOL_ERROR;

    IoFreeIrp(irp);
    ExFreePoolWithTag(urb, VORTANEX_POOL_TAG);
    return status;
}

}  // namespace

NTSTATUS PipeTransfer(PSMARTCARD_EXTENSION SmartcardExtension, ReaderPacket* Packet, BOOLEAN ReadFromInput,
                      LONG TimeoutMs) {
    if (!SmartcardExtension || !Packet) return STATUS_INVALID_PARAMETER;
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;
    if (!readerExt || !readerExt->DeviceExtension) return STATUS_INVALID_DEVICE_STATE;
    // The pipe records stay in place while the hold is out; between a stop
    // and the next start, and once removal has begun, no transfer runs.
    DeviceExtension* devExt = readerExt->DeviceExtension;
    if (!AcquireTransferHold(devExt)) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = TransferOnPipe(SmartcardExtension, Packet, ReadFromInput, TimeoutMs);
    ReleaseTransferHold(devExt);
    return status;
}

NTSTATUS WaitListenerReply(ReaderPacket* Packet, PSMARTCARD_EXTENSION SmartcardExtension, ULONG TimeoutMs) {
    if (!Packet || !SmartcardExtension || !SmartcardExtension->ReaderExtension) return STATUS_INVALID_PARAMETER;
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;

    // Anything captured before this command goes out is not its answer.
    LinkWriteFlag(&readerExt->ReplyCaptured, FALSE);

    KEVENT reply;
    KeInitializeEvent(&reply, NotificationEvent, FALSE);
    InterlockedExchangePointer(ReplyEventSlot(readerExt), &reply);

    // The standing read may have ended between the caller's look at
    // StatusReadPending and the publication above (a card event, say); then
    // nothing would deliver the answer. Issue it again; with the event
    // published, its completion reaches this waiter.
    NTSTATUS status = STATUS_SUCCESS;
    if (!LinkReadFlag(&readerExt->StatusReadPending)) {
        NTSTATUS start = StartStatusRead(SmartcardExtension);
        if (!NT_SUCCESS(start)) status = start;
    }

    bool written = false;
    if (NT_SUCCESS(status)) {
        NTSTATUS write = WritePacket(SmartcardExtension, Packet);
        // A command that never reached the reader has no answer to wait for.
        if (WriteFailed(write))
            status = write;
        else
            written = true;
    }

    if (written) {
        LARGE_INTEGER timeout;
        RelativeTimeout(&timeout, TimeoutMs);
        status = KeWaitForSingleObject(&reply, Executive, KernelMode, FALSE, TimeoutMs ? &timeout : nullptr);
        if (status != STATUS_TIMEOUT) status = STATUS_SUCCESS;
    }

    // Withdraw the event. If the listener has already taken it, it is about to
    // signal (or has signalled): wait for that, so that it never touches an
    // event that has left this stack frame, and count it as a hand-over.
    if (InterlockedExchangePointer(ReplyEventSlot(readerExt), nullptr) == nullptr) {
        KeWaitForSingleObject(&reply, Executive, KernelMode, FALSE, nullptr);
        if (written) status = STATUS_SUCCESS;
    }
    // Whatever arrived while the command failed to go out is not its answer.
    if (!written) LinkWriteFlag(&readerExt->ReplyCaptured, FALSE);
    return status;
}

NTSTATUS WritePacket(PSMARTCARD_EXTENSION SmartcardExtension, const ReaderPacket* Packet) {
    if (!Packet) return STATUS_INVALID_PARAMETER;
    ReaderPacket out = *Packet;
    return PipeTransfer(SmartcardExtension, &out, FALSE, WRITE_TIMEOUT_MS);
}

NTSTATUS ReadPacket(PSMARTCARD_EXTENSION SmartcardExtension, ReaderPacket* Packet, LONG TimeoutMs) {
    return PipeTransfer(SmartcardExtension, Packet, TRUE, TimeoutMs);
}

NTSTATUS SendPayload(PSMARTCARD_EXTENSION SmartcardExtension, const UCHAR* Data, ULONG Length) {
    if (!Data && Length) return STATUS_INVALID_PARAMETER;
    ULONG offset = 0;
    NTSTATUS status;
    do {
        ULONG count = Length - offset;
        if (count > READER_PACKET_PAYLOAD) count = READER_PACKET_PAYLOAD;
        ReaderPacket packet;
        InitDataPacket(&packet, Data ? Data + offset : nullptr, count);
        status = WritePacket(SmartcardExtension, &packet);
        offset += count;
        // A payload with a gap would reach the reader corrupted: stop at the first loss.
        if (WriteFailed(status)) return status;
    } while (offset < Length);
    return status;
}

NTSTATUS SendCommand(PSMARTCARD_EXTENSION SmartcardExtension, const ReaderPacket* Command, ULONG ListenerWaitMs,
                     LONG DirectReadMs, ReaderPacket* Answer, PBOOLEAN AnswerInHand, PBOOLEAN ViaListener) {
    BOOLEAN inHandLocal = FALSE;
    BOOLEAN viaLocal = FALSE;
    if (!AnswerInHand) AnswerInHand = &inHandLocal;
    if (!ViaListener) ViaListener = &viaLocal;
    *AnswerInHand = FALSE;
    *ViaListener = FALSE;
    if (!SmartcardExtension || !SmartcardExtension->ReaderExtension || !Command || !Answer)
        return STATUS_INVALID_PARAMETER;
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;

    if (LinkReadFlag(&readerExt->StatusReadPending)) {
        readerExt->RestartStatusRead = TRUE;
        *ViaListener = TRUE;
        ReaderPacket command = *Command;
        NTSTATUS status = WaitListenerReply(&command, SmartcardExtension, ListenerWaitMs);
        if (LinkReadFlag(&readerExt->ReplyCaptured)) {
            // Only a hand-over is an answer: a packet captured after the wait
            // gave up, or while the command failed to go out, is discarded.
            if (status == STATUS_SUCCESS) {
                *Answer = readerExt->StatusBuffer;
                *AnswerInHand = TRUE;
            }
            LinkWriteFlag(&readerExt->ReplyCaptured, FALSE);
        }
        return status;
    }

    // Direct: a capture left from an earlier standing read is stale now.
    LinkWriteFlag(&readerExt->ReplyCaptured, FALSE);
    NTSTATUS status = WritePacket(SmartcardExtension, Command);
    if (WriteFailed(status)) return status;
    status = ReadPacket(SmartcardExtension, Answer, DirectReadMs);
    if (status == STATUS_SUCCESS) *AnswerInHand = TRUE;
    return status;
}

void EndCommand(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (!SmartcardExtension || !SmartcardExtension->ReaderExtension) return;
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;
    if (!readerExt->RestartStatusRead) return;
    readerExt->RestartStatusRead = FALSE;
    StartStatusRead(SmartcardExtension);
}
