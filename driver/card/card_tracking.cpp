// Card tracking: the pending IS_PRESENT / IS_ABSENT request, its cancel
// routine and its completion when the card state changes.
//
// The request in OsData->NotificationIrp and its cancel routine are touched
// only with both locks held, always the I/O cancel spin lock first and the
// library's OsData->SpinLock second.
#include "driver/card/card_tracking.h"

#include "driver/link/link_sync.h"
#include "driver/link/status_listener.h"

namespace {

// Removal has begun (the device state says so): a tracking request stored
// from now on would be left behind on a device about to go.
BOOLEAN RemovalHasBegun(PREADER_EXTENSION ReaderExtension) {
    DeviceExtension* devExt = ReaderExtension != nullptr ? ReaderExtension->DeviceExtension : nullptr;
    return devExt != nullptr && LinkReadState(&devExt->DeviceState) == DEVICE_STATE_REMOVING ? TRUE : FALSE;
}

}  // namespace

NTSTATUS CardTracking(PSMARTCARD_EXTENSION SmartcardExtension) {
    NT_ASSERT(SmartcardExtension != nullptr && SmartcardExtension->OsData != nullptr &&
              SmartcardExtension->ReaderExtension != nullptr);
    PSMARTCARD_OS_DATA osData = SmartcardExtension->OsData;
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;

    KIRQL cancelIrql;
    KIRQL lockIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLock(&osData->SpinLock, &lockIrql);
    PIRP irp = osData->NotificationIrp;
    PIRP cancelled = nullptr;
    if (irp) {
        IoSetCancelRoutine(irp, CancelCardTracking);
        // Cancelled while the library held it without a cancel routine (by
        // its caller, or by a cleanup of its handle or removal, which leave
        // their word in TrackingCancelRequested), or stored after removal
        // began: no one else will ever complete it, so it ends here, at once.
        if (irp->Cancel || reader->TrackingCancelRequested == irp || RemovalHasBegun(reader)) {
            IoSetCancelRoutine(irp, nullptr);
            osData->NotificationIrp = nullptr;
            cancelled = irp;
        }
    }
    reader->TrackingCancelRequested = nullptr;
    KeReleaseSpinLock(&osData->SpinLock, lockIrql);
    IoReleaseCancelSpinLock(cancelIrql);

    NTSTATUS status = StartStatusRead(SmartcardExtension);
    if (cancelled) {
        CancelNotificationIrp(cancelled);
        // The request is finished; the library must not touch it again.
        return STATUS_PENDING;
    }
    return status;
}

void CancelCardTracking(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PSMARTCARD_OS_DATA osData = ExtensionOf(DeviceObject)->SmartcardExtension.OsData;

    KIRQL lockIrql;
    KeAcquireSpinLock(&osData->SpinLock, &lockIrql);
    if (osData->NotificationIrp == Irp) osData->NotificationIrp = nullptr;
    KeReleaseSpinLock(&osData->SpinLock, lockIrql);
    IoReleaseCancelSpinLock(Irp->CancelIrql);

    CompleteNotificationIrp(Irp);
}

void CompleteCardTracking(ULONG NewState, PSMARTCARD_EXTENSION SmartcardExtension) {
    NT_ASSERT(SmartcardExtension != nullptr && SmartcardExtension->OsData != nullptr);
    PSMARTCARD_OS_DATA osData = SmartcardExtension->OsData;
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;

    KIRQL cancelIrql;
    KIRQL lockIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLock(&osData->SpinLock, &lockIrql);
    PIRP irp = osData->NotificationIrp;
    osData->NotificationIrp = nullptr;
    // A cancellation asked for while the library was still handing the
    // request over holds for it here too.
    BOOLEAN cancelRequested = FALSE;
    if (irp && reader && reader->TrackingCancelRequested == irp) {
        cancelRequested = TRUE;
        reader->TrackingCancelRequested = nullptr;
    }
    KeReleaseSpinLock(&osData->SpinLock, lockIrql);
    if (irp) IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(cancelIrql);

    if (!irp) return;
    if (reader) LinkWriteFlag(&reader->MemoryCardSelected, FALSE);
    LinkWriteState(&SmartcardExtension->ReaderCapabilities.CurrentState, NewState);
    if (cancelRequested)
        CancelNotificationIrp(irp);
    else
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

void CancelNotificationIrp(PIRP Irp) {
    if (!Irp) return;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

namespace {

// Cancels the pending request, or only the one sent through FileObject when
// OfHandleOnly is set.
void CancelTracking(PSMARTCARD_EXTENSION SmartcardExtension, PFILE_OBJECT FileObject, BOOLEAN OfHandleOnly) {
    NT_ASSERT(SmartcardExtension != nullptr && SmartcardExtension->OsData != nullptr &&
              SmartcardExtension->ReaderExtension != nullptr);
    PSMARTCARD_OS_DATA osData = SmartcardExtension->OsData;

    // Holding both locks, the request can be neither completed by a card
    // event nor handed to its cancel routine while it is looked at.
    KIRQL cancelIrql;
    KIRQL lockIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLock(&osData->SpinLock, &lockIrql);
    PIRP irp = osData->NotificationIrp;
    if (irp != nullptr && OfHandleOnly && IoGetCurrentIrpStackLocation(irp)->FileObject != FileObject)
        irp = nullptr;  // another handle's request
    if (irp != nullptr) {
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            osData->NotificationIrp = nullptr;
        } else {
            // No cancel routine yet: the library is still handing the request
            // to card tracking, which completes it when it finds this word.
            SmartcardExtension->ReaderExtension->TrackingCancelRequested = irp;
            irp = nullptr;
        }
    }
    KeReleaseSpinLock(&osData->SpinLock, lockIrql);
    IoReleaseCancelSpinLock(cancelIrql);

    CancelNotificationIrp(irp);
}

}  // namespace

void CancelPendingTracking(PSMARTCARD_EXTENSION SmartcardExtension) {
    CancelTracking(SmartcardExtension, nullptr, FALSE);
}

void CancelHandleTracking(PSMARTCARD_EXTENSION SmartcardExtension, PFILE_OBJECT FileObject) {
    CancelTracking(SmartcardExtension, FileObject, TRUE);
}
