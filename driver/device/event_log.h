// Entries in the system event log: a message identifier and a status, no
// insertion strings; the texts are in the driver's message table.
#pragma once

#include "driver/device/messages.h"
#include "driver/link/device_records.h"

#define EVENT_LOG_ENTRY_SIZE 152

// Writes one entry for the device object recorded in DeviceObject's
// DeviceExtension. When no entry can be allocated nothing is logged.
void LogEvent(PDEVICE_OBJECT DeviceObject, NTSTATUS Status, ULONG MessageId);
