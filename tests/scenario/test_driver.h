// A minimal reader driver for the runner's own tests, independent of the real
// one. It speaks to the bus the way the real driver does, and its requests
// give every kind of scenario step something to check:
// - start: passes the start down, reads the device descriptor and the
//   configuration descriptor (9 bytes, then wTotalLength), selects interface
//   0 with every pipe limited to 8 bytes, keeps a read standing on the first
//   pipe and logs MSG_DEVICE_STARTED. A registry value FailStart (dword)
//   under Parameters fails the start with that status; a value Leak makes
//   the start leave 16 bytes of pool behind.
// - each 8-byte packet read sets the card state when it is a card event
//   (02 81 01: present, 02 81 00: absent), and goes to the request waiting
//   for it; the read is then issued again.
// - IOCTL_SMARTCARD_TRANSMIT: writes the 8 input bytes on the second pipe and
//   returns the next packet read (1000 ms limit: STATUS_IO_TIMEOUT).
// - IOCTL_SMARTCARD_IS_PRESENT: pends (cancellable) until the next packet,
//   which it returns.
// - IOCTL_SMARTCARD_GET_STATE: the card state, 4 bytes.
// - IOCTL_RDR_REQUEST_50: a vendor request: input bytes request, value (2,
//   little-endian), index (2), then the data stage; 5000 ms limit.
// - sleep aborts the first pipe; wake issues the read again. Removal aborts
//   both pipes, ends a waiting IOCTL_SMARTCARD_IS_PRESENT with
//   STATUS_DEVICE_NOT_CONNECTED and frees everything.
// - a registry value RacyHandOff (dword, non-zero) plants a race on purpose,
//   for the replay tests: IOCTL_SMARTCARD_TRANSMIT publishes the event its
//   answer is handed over with only after the write has completed, so an
//   answer that arrives in between is dropped and the request times out.
#pragma once

#include "driver/platform/kernel.h"

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
