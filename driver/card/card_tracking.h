// Card tracking: the pending IS_PRESENT / IS_ABSENT request and its completion.
#pragma once

#include "driver/link/device_records.h"

NTSTATUS CardTracking(PSMARTCARD_EXTENSION SmartcardExtension);
void CancelCardTracking(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void CompleteCardTracking(ULONG NewState, PSMARTCARD_EXTENSION SmartcardExtension);
void CompleteNotificationIrp(PIRP Irp);

// The card-removed status arrived among the answer packets of an exchange or
// a memory read: completes a pending tracking request and records the card
// absent (and no memory card selected) whether or not a request was pending,
// so that the state never claims a card the reader has reported gone.
void ReportCardRemoved(PSMARTCARD_EXTENSION SmartcardExtension);

// Completes one notification request with STATUS_CANCELLED and no data;
// nothing for NULL.
void CancelNotificationIrp(PIRP Irp);

// Cancel the pending card-tracking request without racing its completion by
// a card event or its cancellation by its caller: CancelPendingTracking any
// pending request (removal), CancelHandleTracking only the request sent
// through FileObject (the cleanup of that handle). A request the library has
// not yet handed to CardTracking is marked in TrackingCancelRequested and
// completed there.
void CancelPendingTracking(PSMARTCARD_EXTENSION SmartcardExtension);
void CancelHandleTracking(PSMARTCARD_EXTENSION SmartcardExtension, PFILE_OBJECT FileObject);
