// Card tracking: the pending IS_PRESENT / IS_ABSENT request, its cancel
// routine and its completion when the card state changes.
//
// The request in OsData->NotificationIrp and its cancel routine are touched
// only with both locks held, always the I/O cancel spin lock first and the
// library's OsData->SpinLock second.
#include "driver/card/card_tracking.h"

#include "driver/link/link_sync.h"
#include "driver/link/status_listener.h"

NTSTATUS CardTracking(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (!SmartcardExtension || !SmartcardExtension->OsData) return STATUS_INVALID_PARAMETER;
    PSMARTCARD_OS_DATA osData = SmartcardExtension->OsData;

    KIRQL cancelIrql;
    KIRQL lockIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLock(&osData->SpinLock, &lockIrql);
    PIRP irp = osData->NotificationIrp;
    PIRP cancelled = nullptr;
    if (irp) {
        IoSetCancelRoutine(irp, CancelCardTracking);
        // Cancelled while the library held it without a cancel routine: no
        // one else will ever complete it, so it is completed here, at once.
        if (irp->Cancel) {
            IoSetCancelRoutine(irp, nullptr);
            osData->NotificationIrp = nullptr;
            cancelled = irp;
        }
    }
    KeReleaseSpinLock(&osData->SpinLock, lockIrql);
    IoReleaseCancelSpinLock(cancelIrql);

    NTSTATUS status = StartStatusRead(SmartcardExtension);
    if (cancelled) {
        CompleteNotificationIrp(cancelled);
        // The request is finished; the library must not touch it again.
        return STATUS_PENDING;
    }
    return status;
}

void CancelCardTracking(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DeviceExtension* devExt = static_cast<DeviceExtension*>(DeviceObject->DeviceExtension);
    PSMARTCARD_OS_DATA osData = devExt->SmartcardExtension.OsData;

    KIRQL lockIrql;
    KeAcquireSpinLock(&osData->SpinLock, &lockIrql);
    if (osData->NotificationIrp == Irp) osData->NotificationIrp = nullptr;
    KeReleaseSpinLock(&osData->SpinLock, lockIrql);
    IoReleaseCancelSpinLock(Irp->CancelIrql);

    CompleteNotificationIrp(Irp);
}

void CompleteCardTracking(ULONG NewState, PSMARTCARD_EXTENSION SmartcardExtension) {
    if (!SmartcardExtension || !SmartcardExtension->OsData) return;
    PSMARTCARD_OS_DATA osData = SmartcardExtension->OsData;

    KIRQL cancelIrql;
    KIRQL lockIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLock(&osData->SpinLock, &lockIrql);
    PIRP irp = osData->NotificationIrp;
    osData->NotificationIrp = nullptr;
    KeReleaseSpinLock(&osData->SpinLock, lockIrql);
    if (irp) IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(cancelIrql);

    if (!irp) return;
    if (SmartcardExtension->ReaderExtension) LinkWriteFlag(&SmartcardExtension->ReaderExtension->MemoryCardSelected, FALSE);
    LinkWriteState(&SmartcardExtension->ReaderCapabilities.CurrentState, NewState);
    CompleteNotificationIrp(irp);
}

void ReportCardRemoved(PSMARTCARD_EXTENSION SmartcardExtension) {
    CompleteCardTracking(SCARD_ABSENT, SmartcardExtension);
    if (SmartcardExtension->ReaderExtension) LinkWriteFlag(&SmartcardExtension->ReaderExtension->MemoryCardSelected, FALSE);
    LinkWriteState(&SmartcardExtension->ReaderCapabilities.CurrentState, SCARD_ABSENT);
}

void CompleteNotificationIrp(PIRP Irp) {
    if (!Irp) return;
    // No lock is held here: a cancellation may be setting the flag right now.
    Irp->IoStatus.Status = LinkReadFlag(&Irp->Cancel) ? STATUS_CANCELLED : STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}
