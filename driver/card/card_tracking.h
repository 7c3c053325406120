// Card tracking: the pending IS_PRESENT / IS_ABSENT request and its completion.
#pragma once

#include "driver/link/device_records.h"

NTSTATUS CardTracking(PSMARTCARD_EXTENSION SmartcardExtension);
void CancelCardTracking(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void CompleteCardTracking(ULONG NewState, PSMARTCARD_EXTENSION SmartcardExtension);
void CompleteNotificationIrp(PIRP Irp);
