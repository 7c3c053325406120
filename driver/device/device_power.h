// System sleep and wake, device power-down and power-up.
#pragma once

#include "driver/link/device_records.h"

#define POWER_UP_TRANSFER_TIMEOUT_MS 1000
// Data packets the reader still held from before its power went, passed over
// by the card-status read after power-up.
#define POWER_UP_STALE_PACKETS_MAX 8

NTSTATUS DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Completion of a device power-up: hands the card-status work to a work item
// (passive level) and keeps the request until that work has ended.
NTSTATUS PowerUpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// Completion of a device power request the driver asked for: signals the
// KEVENT given as context.
void PowerRequestComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE State, PVOID Context,
                          PIO_STATUS_BLOCK IoStatus);
// The card-status work after the bus has powered the reader up; passive level.
void FinishPowerUp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
