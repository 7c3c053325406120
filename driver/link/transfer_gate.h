// The hold that transfers on the interface pipes keep on the device.
//
// A transfer reads the pipe records (InputPipe, OutputPipe, inside
// InterfaceInfo) and, for the standing read, reaches the device's records
// from a completion routine that runs in whatever thread the bus completes
// it. Each takes a hold before it looks at the pipes and gives it back once
// its request has completed and nothing of the device is touched any more:
// PipeTransfer around its one request, the standing read from its issue to
// the end of its completion routine. A stop, a new start and removal close
// the gate (no new hold is given) and wait until every hold is back before
// they release the records or the device.
//
// The fields are zero for an open gate with no hold out; only closing and
// waiting needs TransfersDone to have been initialised.
#pragma once

#include "driver/link/device_records.h"

// FALSE when the gate is closed: the transfer must not start.
BOOLEAN AcquireTransferHold(struct DeviceExtension* DeviceExtension);
// Gives a hold back. The last access to the device of the caller's: once the
// last hold is back, a closer may free everything.
void ReleaseTransferHold(struct DeviceExtension* DeviceExtension);

// No hold is given from now on; TransfersDone is signalled once every hold
// that is out has come back (at once when none is).
void CloseTransferGate(struct DeviceExtension* DeviceExtension);
// Holds are given again (after a start has put the pipe records in place).
void OpenTransferGate(struct DeviceExtension* DeviceExtension);
BOOLEAN TransferGateClosed(struct DeviceExtension* DeviceExtension);
