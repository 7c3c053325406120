// The standing read on the input pipe: card events and first answers.
#pragma once

#include "driver/link/device_records.h"

// STATUS_PENDING when a standing read is outstanding afterwards (issued now or
// already); STATUS_INSUFFICIENT_RESOURCES or the lower driver's refusal
// otherwise.
NTSTATUS StartStatusRead(PSMARTCARD_EXTENSION SmartcardExtension);

// Completion routine of the standing read (the status listener).
NTSTATUS StatusReadComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

typedef struct _STATUS_READ_CONTEXT {
    PURB Urb;
    PSMARTCARD_EXTENSION SmartcardExtension;
} StatusReadContext;
