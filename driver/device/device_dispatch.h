// Entry points for device control, create, cleanup, close and system control,
// the first-use initialisation and the outstanding-request count.
#pragma once

#include "driver/link/device_records.h"

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchPassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// IoCount under IoCountLock. IdleEvent is signalled while no dispatch is in
// progress (the count at 1, the base): IncIoCount resets it when the count
// rises to 2, DecIoCount signals it when the count falls to 1 (both under the
// lock). DecIoCount signals RemoveEvent when the count falls to 0 (once the
// lock is released, since the waiter deletes the device), and returns the
// new count.
void IncIoCount(PDEVICE_OBJECT DeviceObject);
LONG DecIoCount(PDEVICE_OBJECT DeviceObject);

// TRUE for the control codes the device-control dispatch hands to the library.
BOOLEAN IsAdmittedControlCode(ULONG IoControlCode);

// Reads the card status, the firmware version and the EMV setting once in
// the life of the device; later calls return at once. Passive level only.
void RunFirstUseInitialization(PDEVICE_OBJECT DeviceObject);

// Card events read in place of the version answer and recorded before the
// read goes on for it.
#define FIRST_USE_CARD_EVENTS_MAX 4

// CMD_GET_VERSION; falls back to 3.0 build 0 without a version answer. A card
// event that comes before the answer is recorded in the card state, and the
// read goes on within the same ReplyTimeout. Returns the status of the reply
// read.
NTSTATUS GetFirmwareVersion(PSMARTCARD_EXTENSION SmartcardExtension);

// UseEMVMode under ParametersPath (the key is created when missing) into
// ReaderExtension->EmvMode. Failures leave EmvMode as it was.
NTSTATUS ReadEmvSetting(PSMARTCARD_EXTENSION SmartcardExtension);

// Device state helpers: DeviceState is read by every device-control dispatch
// while removal may be writing it.
ULONG ReadDeviceState(struct DeviceExtension* DeviceExtension);
void WriteDeviceState(struct DeviceExtension* DeviceExtension, ULONG State);
