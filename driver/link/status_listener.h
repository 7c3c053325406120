// The standing read on the input pipe: card events and first answers.
#pragma once

#include "driver/link/device_records.h"

// STATUS_PENDING when a standing read is outstanding afterwards (issued now or
// already), and also while the device is not in D0: no read is started then,
// and the power-up starts it or completes the tracking request.
// STATUS_INSUFFICIENT_RESOURCES or the lower driver's refusal otherwise.
NTSTATUS StartStatusRead(PSMARTCARD_EXTENSION SmartcardExtension);

// Completion routine of the standing read (the status listener).
NTSTATUS StatusReadComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// Records a card event (RSP_CARD_EVENT with byte 2 = StateByte) in the card
// state: 1 is an insertion (the cold reset allowed in EMV mode is free again),
// any other value a removal (no memory card is selected any more). Returns the
// new state, SCARD_PRESENT or SCARD_ABSENT. Any IRQL up to dispatch level.
ULONG RecordCardEvent(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR StateByte);

typedef struct _STATUS_READ_CONTEXT {
    PURB Urb;
    PSMARTCARD_EXTENSION SmartcardExtension;
} StatusReadContext;

// ---------------------------------------------------------------- inside the link

// With LinkLock held: takes the standing read for the caller when it is down
// (and the device in D0, unless PowerUp), marking it outstanding and admitted
// for submission. TRUE when the caller now issues it with IssueStatusRead.
// Refused while suspended, it is remembered for the power-up.
BOOLEAN ClaimStatusReadLocked(PREADER_EXTENSION ReaderExt, BOOLEAN PowerUp);

// Issues a standing read taken with ClaimStatusReadLocked. A read that cannot
// be issued is marked down again, and a command waiting on it is woken
// without a packet.
NTSTATUS IssueStatusRead(PSMARTCARD_EXTENSION SmartcardExtension);
