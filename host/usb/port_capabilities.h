// The capabilities a bus reports for a device on one of its ports
// (IRP_MN_QUERY_CAPABILITIES sent to the device's PDO).
#pragma once

#include "driver/platform/kernel.h"

namespace vx::usb {

// Whether the caller's record is one the bus can fill: present, at least as
// large as the bus knows it, version 1.
bool CapabilitiesRecordValid(const DEVICE_CAPABILITIES* caps);

// As a hub reports a removable device on one of its ports: no D1/D2, no
// wake, no surprise-removal promise, address and UI number the port number,
// D0 when the system works and D3 in every sleep state. Size, Version and the
// fields a bus has nothing to say about (HardwareDisabled, NonDynamic) are
// left as the caller set them.
void FillPortCapabilities(DEVICE_CAPABILITIES* caps, ULONG port);

}  // namespace vx::usb
