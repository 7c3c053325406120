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

// A write that did not reach the reader: refused, failed or timed out.
bool WriteFailed(NTSTATUS Status) { return !NT_SUCCESS(Status) || Status == STATUS_TIMEOUT; }

// Which transfers go out while the device leaves D0 and comes back.
enum TransferKind {
    TRANSFER_PLAIN,       // refused while the device is not in D0
    TRANSFER_OF_COMMAND,  // also refused once the device was powered down since the command went out
    TRANSFER_POWER_UP,    // the power-up's own: always
};

// Admits one transfer, counted until it has been handed to the bus so that a
// power-down can wait for it before it aborts the pipes. STATUS_CANCELLED,
// as for a transfer the abort ended, when it may not go out.
NTSTATUS AdmitTransfer(PREADER_EXTENSION ReaderExt, TransferKind Kind) {
    KIRQL irql;
    KeAcquireSpinLock(&ReaderExt->LinkLock, &irql);
    BOOLEAN refused = FALSE;
    if (Kind != TRANSFER_POWER_UP && ReaderExt->LinkSuspended) refused = TRUE;
    // The reader lost a command that was running when it lost its power: no
    // further packet of that command goes out, and no answer is awaited.
    if (Kind == TRANSFER_OF_COMMAND && ReaderExt->CommandPowerDowns != ReaderExt->PowerDowns) refused = TRUE;
    if (!refused) InterlockedIncrement(&ReaderExt->LinkSubmitting);
    KeReleaseSpinLock(&ReaderExt->LinkLock, irql);
    return refused ? STATUS_CANCELLED : STATUS_SUCCESS;
}

// The running command's first packet goes out now: its transfers belong to
// the device's current power-up.
void BeginCommandTransfers(PREADER_EXTENSION ReaderExt) {
    KIRQL irql;
    KeAcquireSpinLock(&ReaderExt->LinkLock, &irql);
    ReaderExt->CommandPowerDowns = ReaderExt->PowerDowns;
    KeReleaseSpinLock(&ReaderExt->LinkLock, irql);
}

// One transfer while the caller holds the device (the pipe records stay).
NTSTATUS TransferHeld(PSMARTCARD_EXTENSION SmartcardExtension, ReaderPacket* Packet, BOOLEAN ReadFromInput,
                      LONG TimeoutMs, TransferKind Kind) {
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;
    if (!readerExt->LowerDeviceObject) return STATUS_INVALID_DEVICE_STATE;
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
    NTSTATUS status = AdmitTransfer(readerExt, Kind);
    if (status != STATUS_SUCCESS) {
        IoFreeIrp(irp);
        ExFreePoolWithTag(urb, VORTANEX_POOL_TAG);
        return status;
    }

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    SetUrbSubmission(irp, urb);
    IoSetCompletionRoutine(irp, SyncCompletion, &done, TRUE, TRUE, TRUE);

    status = IoCallDriver(lower, irp);
    InterlockedDecrement(&readerExt->LinkSubmitting);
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

NTSTATUS Transfer(PSMARTCARD_EXTENSION SmartcardExtension, ReaderPacket* Packet, BOOLEAN ReadFromInput,
                  LONG TimeoutMs, TransferKind Kind) {
    NT_ASSERT(SmartcardExtension != nullptr && Packet != nullptr);
    if (!SmartcardExtension || !Packet) return STATUS_INVALID_PARAMETER;
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;
    if (!readerExt || !readerExt->DeviceExtension) return STATUS_INVALID_DEVICE_STATE;
    // The pipe records stay in place while the hold is out; between a stop
    // and the next start, and once removal has begun, no transfer runs.
    DeviceExtension* devExt = readerExt->DeviceExtension;
    if (!AcquireTransferHold(devExt)) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = TransferHeld(SmartcardExtension, Packet, ReadFromInput, TimeoutMs, Kind);
    ReleaseTransferHold(devExt);
    return status;
}

NTSTATUS WriteOf(PSMARTCARD_EXTENSION SmartcardExtension, const ReaderPacket* Packet, TransferKind Kind,
                 LONG TimeoutMs = WRITE_TIMEOUT_MS) {
    if (!Packet) return STATUS_INVALID_PARAMETER;
    ReaderPacket out = *Packet;
    NTSTATUS status = Transfer(SmartcardExtension, &out, FALSE, TimeoutMs, Kind);
    // A command packet the reader took ends what it had gathered: any data
    // packets left from before went with it.
    if (status == STATUS_SUCCESS && out.Kind == PKT_CONTROL) {
        PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;
        if (LinkReadFlag(&readerExt->PayloadStranded)) LinkWriteFlag(&readerExt->PayloadStranded, FALSE);
    }
    return status;
}

// ---- what the reader has gathered
//
// The reader gathers data packets until a command packet takes them as its
// payload. When the command packet does not reach the reader after its
// payload did, or a payload stops part-way, what arrived stays gathered, and
// the next command would take it as the start of its own payload. An abort of
// the output pipe makes the reader drop what it gathered (so does the loss of
// its power).

// Some of the running command's data packets reached the reader and its
// command packet did not. Nothing is stranded when the reader lost its power
// since the command began: it dropped the packets with it.
void NoteStrandedPayload(PREADER_EXTENSION ReaderExt) {
    KIRQL irql;
    KeAcquireSpinLock(&ReaderExt->LinkLock, &irql);
    if (ReaderExt->CommandPowerDowns == ReaderExt->PowerDowns) LinkWriteFlag(&ReaderExt->PayloadStranded, TRUE);
    KeReleaseSpinLock(&ReaderExt->LinkLock, irql);
}

// URB_FUNCTION_ABORT_PIPE on the output pipe, waited for. Nothing else is
// pending on that pipe: only the running command writes to it.
NTSTATUS AbortOutputPipeHeld(PREADER_EXTENSION ReaderExt) {
    DeviceExtension* devExt = ReaderExt->DeviceExtension;
    PUSBD_PIPE_INFORMATION pipe = devExt->OutputPipe;
    PDEVICE_OBJECT lower = devExt->LowerDeviceObject;
    if (!pipe || !lower || !ReaderExt->LowerDeviceObject) return STATUS_INVALID_DEVICE_STATE;

    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, URB_SIZE_PIPE, VORTANEX_POOL_TAG));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, URB_SIZE_PIPE);
    urb->UrbPipeRequest.Hdr.Length = URB_SIZE_PIPE;
    urb->UrbPipeRequest.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
    urb->UrbPipeRequest.PipeHandle = pipe->PipeHandle;

    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    PIRP irp = IoAllocateIrp((CHAR)(ReaderExt->LowerDeviceObject->StackSize + 1), FALSE);
    if (irp) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        SetUrbSubmission(irp, urb);
        IoSetCompletionRoutine(irp, SyncCompletion, &done, TRUE, TRUE, TRUE);
        status = IoCallDriver(lower, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = irp->IoStatus.Status;
        }
        IoFreeIrp(irp);
    }
    ExFreePoolWithTag(urb, VORTANEX_POOL_TAG);
    return status;
}

// Makes the reader drop data packets that no command took, before anything
// new is written. STATUS_SUCCESS when nothing is stranded (any more); the
// abort's failure otherwise, and the packets are still to be dropped.
NTSTATUS DiscardStrandedPayload(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;
    if (!LinkReadFlag(&readerExt->PayloadStranded)) return STATUS_SUCCESS;

    DeviceExtension* devExt = readerExt->DeviceExtension;
    if (!devExt || !AcquireTransferHold(devExt)) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = AbortOutputPipeHeld(readerExt);
    ReleaseTransferHold(devExt);
    if (NT_SUCCESS(status)) LinkWriteFlag(&readerExt->PayloadStranded, FALSE);
    return status;
}

// A command packet that did not reach the reader after its payload did.
void CommandPacketLost(PSMARTCARD_EXTENSION SmartcardExtension, BOOLEAN PayloadOut) {
    if (!PayloadOut) return;
    NoteStrandedPayload(SmartcardExtension->ReaderExtension);
    // Dropped now; if the abort fails, the next payload tries again first.
    (void)DiscardStrandedPayload(SmartcardExtension);
}

// Takes the waiter's event back out of ReplyEvent. TRUE when the listener (or
// a standing read that could not be issued) had taken it: it is then about to
// signal, or has, and the waiter waits for that, so that nothing touches an
// event that has left the waiter's stack frame.
BOOLEAN WithdrawWaiter(PREADER_EXTENSION ReaderExt, PKEVENT Reply) {
    KIRQL irql;
    KeAcquireSpinLock(&ReaderExt->LinkLock, &irql);
    const BOOLEAN taken = LinkReadEvent(&ReaderExt->ReplyEvent) != Reply;
    if (!taken) LinkExchangeEvent(&ReaderExt->ReplyEvent, nullptr);
    KeReleaseSpinLock(&ReaderExt->LinkLock, irql);
    if (taken) KeWaitForSingleObject(Reply, Executive, KernelMode, FALSE, nullptr);
    return taken;
}

// With Reply published in ReplyEvent: writes Packet and waits for the hand-over.
// *Written tells whether the packet reached the reader.
NTSTATUS AwaitHandOver(PSMARTCARD_EXTENSION SmartcardExtension, PKEVENT Reply, const ReaderPacket* Packet,
                       ULONG TimeoutMs, TransferKind Kind, BOOLEAN* Written, LONG WriteMs = WRITE_TIMEOUT_MS) {
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;
    NTSTATUS status = WriteOf(SmartcardExtension, Packet, Kind, WriteMs);
    // A command that never reached the reader has no answer to wait for.
    const bool written = !WriteFailed(status);
    *Written = written ? TRUE : FALSE;
    if (written) {
        LARGE_INTEGER timeout;
        RelativeTimeout(&timeout, TimeoutMs);
        status = KeWaitForSingleObject(Reply, Executive, KernelMode, FALSE, TimeoutMs ? &timeout : nullptr);
        if (status != STATUS_TIMEOUT) status = STATUS_SUCCESS;
    }
    // Taken by the listener: a hand-over, whenever its signal came.
    if (WithdrawWaiter(readerExt, Reply) && written) status = STATUS_SUCCESS;
    // Whatever arrived while the command failed to go out is not its answer.
    if (!written) LinkWriteFlag(&readerExt->ReplyCaptured, FALSE);
    return status;
}

}  // namespace

NTSTATUS SyncCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)DeviceObject;
    (void)Irp;
    if (Context) KeSetEvent(static_cast<PKEVENT>(Context), EVENT_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS PipeTransfer(PSMARTCARD_EXTENSION SmartcardExtension, ReaderPacket* Packet, BOOLEAN ReadFromInput,
                      LONG TimeoutMs) {
    return Transfer(SmartcardExtension, Packet, ReadFromInput, TimeoutMs, TRANSFER_PLAIN);
}

NTSTATUS WaitListenerReply(ReaderPacket* Packet, PSMARTCARD_EXTENSION SmartcardExtension, ULONG TimeoutMs) {
    if (!Packet || !SmartcardExtension || !SmartcardExtension->ReaderExtension) return STATUS_INVALID_PARAMETER;
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;

    // The waiter is published, before the command is written, in the same
    // step as the look at the standing read: a read that is down is taken
    // and issued for this waiter, one that is outstanding delivers to it.
    KEVENT reply;
    KeInitializeEvent(&reply, NotificationEvent, FALSE);
    KIRQL irql;
    KeAcquireSpinLock(&readerExt->LinkLock, &irql);
    const BOOLEAN claimed = ClaimStatusReadLocked(readerExt, FALSE);
    const BOOLEAN published = LinkReadFlag(&readerExt->StatusReadPending);
    if (published) {
        // Anything captured before this command goes out is not its answer.
        LinkWriteFlag(&readerExt->ReplyCaptured, FALSE);
        LinkExchangeEvent(&readerExt->ReplyEvent, &reply);
    }
    KeReleaseSpinLock(&readerExt->LinkLock, irql);
    if (!published) return STATUS_CANCELLED;  // the device is not in D0

    if (claimed) {
        NTSTATUS start = IssueStatusRead(SmartcardExtension);
        if (!NT_SUCCESS(start)) {
            WithdrawWaiter(readerExt, &reply);
            LinkWriteFlag(&readerExt->ReplyCaptured, FALSE);
            return start;
        }
    }
    BOOLEAN written;
    return AwaitHandOver(SmartcardExtension, &reply, Packet, TimeoutMs, TRANSFER_PLAIN, &written);
}

NTSTATUS WritePacket(PSMARTCARD_EXTENSION SmartcardExtension, const ReaderPacket* Packet) {
    return WriteOf(SmartcardExtension, Packet, TRANSFER_PLAIN);
}

NTSTATUS ReadPacket(PSMARTCARD_EXTENSION SmartcardExtension, ReaderPacket* Packet, LONG TimeoutMs) {
    return Transfer(SmartcardExtension, Packet, TRUE, TimeoutMs, TRANSFER_OF_COMMAND);
}

NTSTATUS SendPayload(PSMARTCARD_EXTENSION SmartcardExtension, const UCHAR* Data, ULONG Length) {
    if (!SmartcardExtension || !SmartcardExtension->ReaderExtension || (!Data && Length))
        return STATUS_INVALID_PARAMETER;
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;
    BeginCommandTransfers(readerExt);
    readerExt->PayloadSent = FALSE;
    // Packets an earlier command left with the reader would lead this payload.
    NTSTATUS status = DiscardStrandedPayload(SmartcardExtension);
    if (!NT_SUCCESS(status)) return status;
    ULONG offset = 0;
    BOOLEAN accepted = FALSE;
    do {
        ULONG count = Length - offset;
        if (count > READER_PACKET_PAYLOAD) count = READER_PACKET_PAYLOAD;
        ReaderPacket packet;
        InitDataPacket(&packet, Data ? Data + offset : nullptr, count);
        status = WriteOf(SmartcardExtension, &packet, TRANSFER_OF_COMMAND);
        offset += count;
        // A payload with a gap would reach the reader corrupted: stop at the
        // first loss, and have the reader drop the part it gathered.
        if (WriteFailed(status)) {
            CommandPacketLost(SmartcardExtension, accepted);
            return status;
        }
        accepted = TRUE;
    } while (offset < Length);
    // The command packet that follows belongs to the same command.
    readerExt->PayloadSent = TRUE;
    return status;
}

NTSTATUS SendCommand(PSMARTCARD_EXTENSION SmartcardExtension, const ReaderPacket* Command, ULONG ListenerWaitMs,
                     LONG DirectReadMs, ReaderPacket* Answer, PBOOLEAN AnswerInHand, PBOOLEAN ViaListener) {
    return SendCommandWithWriteLimit(SmartcardExtension, Command, WRITE_TIMEOUT_MS, ListenerWaitMs, DirectReadMs,
                                     Answer, AnswerInHand, ViaListener);
}

NTSTATUS SendCommandWithWriteLimit(PSMARTCARD_EXTENSION SmartcardExtension, const ReaderPacket* Command,
                                   LONG WriteMs, ULONG ListenerWaitMs, LONG DirectReadMs, ReaderPacket* Answer,
                                   PBOOLEAN AnswerInHand, PBOOLEAN ViaListener) {
    BOOLEAN inHandLocal = FALSE;
    BOOLEAN viaLocal = FALSE;
    if (!AnswerInHand) AnswerInHand = &inHandLocal;
    if (!ViaListener) ViaListener = &viaLocal;
    *AnswerInHand = FALSE;
    *ViaListener = FALSE;
    NT_ASSERT(SmartcardExtension != nullptr && Command != nullptr && Answer != nullptr);
    if (!SmartcardExtension || !SmartcardExtension->ReaderExtension || !Command || !Answer)
        return STATUS_INVALID_PARAMETER;
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;
    const BOOLEAN payloadOut = readerExt->PayloadSent;
    if (!payloadOut) BeginCommandTransfers(readerExt);
    readerExt->PayloadSent = FALSE;

    // The standing read is chosen, and the waiter published, in one step
    // with the listener's own decisions: an outstanding read delivers to this
    // waiter; one that is down is not issued again here (the answer is read
    // directly), so that no second read is ever outstanding.
    KEVENT reply;
    KeInitializeEvent(&reply, NotificationEvent, FALSE);
    KIRQL irql;
    KeAcquireSpinLock(&readerExt->LinkLock, &irql);
    const BOOLEAN viaListener = LinkReadFlag(&readerExt->StatusReadPending);
    // Anything captured before this command goes out is not its answer.
    LinkWriteFlag(&readerExt->ReplyCaptured, FALSE);
    if (viaListener) LinkExchangeEvent(&readerExt->ReplyEvent, &reply);
    KeReleaseSpinLock(&readerExt->LinkLock, irql);

    if (viaListener) {
        readerExt->RestartStatusRead = TRUE;
        *ViaListener = TRUE;
        BOOLEAN written;
        NTSTATUS status = AwaitHandOver(SmartcardExtension, &reply, Command, ListenerWaitMs, TRANSFER_OF_COMMAND,
                                        &written, WriteMs);
        if (!written) CommandPacketLost(SmartcardExtension, payloadOut);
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

    NTSTATUS status = WriteOf(SmartcardExtension, Command, TRANSFER_OF_COMMAND, WriteMs);
    if (WriteFailed(status)) {
        CommandPacketLost(SmartcardExtension, payloadOut);
        return status;
    }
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

// ---------------------------------------------------------------- device power

void SuspendReaderLink(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;
    KIRQL irql;
    KeAcquireSpinLock(&readerExt->LinkLock, &irql);
    readerExt->LinkSuspended = TRUE;
    ++readerExt->PowerDowns;
    LinkWriteFlag(&readerExt->PayloadStranded, FALSE);  // the reader drops what it gathered with its power
    KeReleaseSpinLock(&readerExt->LinkLock, irql);
    // A transfer admitted before is on its way to the bus; once it is there,
    // the abort of the pipes that follows ends it.
    LARGE_INTEGER pause;
    RelativeTimeout(&pause, 1);
    while (InterlockedCompareExchange(&readerExt->LinkSubmitting, 0, 0) != 0)
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
}

NTSTATUS PowerUpTransfer(PSMARTCARD_EXTENSION SmartcardExtension, ReaderPacket* Packet, BOOLEAN ReadFromInput,
                         LONG TimeoutMs) {
    return Transfer(SmartcardExtension, Packet, ReadFromInput, TimeoutMs, TRANSFER_POWER_UP);
}

void ResumeReaderLink(PSMARTCARD_EXTENSION SmartcardExtension, BOOLEAN RestartStandingRead) {
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;
    KIRQL irql;
    KeAcquireSpinLock(&readerExt->LinkLock, &irql);
    BOOLEAN claimed = FALSE;
    // Issued before anyone else may use the pipes again, so that the first
    // command after the wake finds it outstanding and never reads beside it.
    if (RestartStandingRead || readerExt->StatusReadWanted) claimed = ClaimStatusReadLocked(readerExt, TRUE);
    readerExt->StatusReadWanted = FALSE;
    readerExt->LinkSuspended = FALSE;
    KeReleaseSpinLock(&readerExt->LinkLock, irql);
    if (claimed) IssueStatusRead(SmartcardExtension);
}

ULONG ReaderLinkPowerDowns(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION readerExt = SmartcardExtension->ReaderExtension;
    KIRQL irql;
    KeAcquireSpinLock(&readerExt->LinkLock, &irql);
    const ULONG count = readerExt->PowerDowns;
    KeReleaseSpinLock(&readerExt->LinkLock, irql);
    return count;
}
