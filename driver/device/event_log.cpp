// Event-log entries: a message identifier and a final status.
#include "driver/device/event_log.h"

// Logging is best effort: a null device, extension or recorded device object ends the call
// silently, and callers get no result to check.
void LogEvent(PDEVICE_OBJECT DeviceObject, NTSTATUS Status, ULONG MessageId) {
    if (DeviceObject == nullptr || DeviceObject->DeviceExtension == nullptr) return;
    auto* ext = static_cast<DeviceExtension*>(DeviceObject->DeviceExtension);
    if (ext->DeviceObject == nullptr) return;
    auto* entry =
        static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(ext->DeviceObject, EVENT_LOG_ENTRY_SIZE));
    if (entry == nullptr) return;
    entry->ErrorCode = (NTSTATUS)MessageId;
    entry->FinalStatus = Status;
    // The system owns and frees the entry from here on, so it must not be touched or freed
    // afterwards.
    IoWriteErrorLogEntry(entry);
}
