// Plug and Play: start (USB configuration), removal, capabilities; the
// synchronous URB submission and the pipe abort shared with power handling.
#pragma once

#include "driver/link/device_records.h"

#define CONFIG_DESCRIPTOR_FIRST_READ 521
#define DEVICE_DESCRIPTOR_SIZE       18

// A configuration descriptor read that delivered no usable descriptor.
#ifndef STATUS_DEVICE_DATA_ERROR
#define STATUS_DEVICE_DATA_ERROR NTSTATUS_FROM(0xC000009Cu)
#endif
// An interface without the two pipes the reader link needs.
#ifndef STATUS_DEVICE_CONFIGURATION_ERROR
#define STATUS_DEVICE_CONFIGURATION_ERROR NTSTATUS_FROM(0xC0000182u)
#endif

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS GetConfigDescriptor(PDEVICE_OBJECT DeviceObject);
NTSTATUS SelectConfiguration(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor);
NTSTATUS SendUrbSync(PDEVICE_OBJECT DeviceObject, PURB Urb);
NTSTATUS AbortPipes(PDEVICE_OBJECT DeviceObject);
NTSTATUS QueryCapabilitiesComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// Releases the descriptors and the interface copy of a start (pipes cleared).
void ReleaseStartBuffers(struct DeviceExtension* DeviceExtension);
