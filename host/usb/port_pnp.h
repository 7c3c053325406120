// The Plug and Play requests a bus answers for a device on one of its ports
// (sent to the device's PDO), the capabilities it reports among them.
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

// Answers a PnP request at the device's PDO as a hub does for the device on
// its port, and completes it: a start succeeds; a surprise removal or a
// removal calls gone() first (the device's traffic ends) and succeeds;
// capabilities are filled for a valid record (STATUS_INVALID_PARAMETER
// otherwise); any other request keeps the status already in it. Returns the
// status the request was completed with.
template <class Gone>
NTSTATUS CompletePortPnp(PIRP irp, ULONG port, Gone&& gone) {
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (loc->MinorFunction) {
        case IRP_MN_START_DEVICE: status = STATUS_SUCCESS; break;
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
            gone();
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = loc->Parameters.DeviceCapabilities.Capabilities;
            if (!CapabilitiesRecordValid(caps)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            FillPortCapabilities(caps, port);
            status = STATUS_SUCCESS;
            break;
        }
        default: break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace vx::usb
