// System sleep and wake, device power-down and power-up.
#include "driver/device/device_power.h"

#include "driver/card/card_tracking.h"
#include "driver/device/device_dispatch.h"
#include "driver/device/device_pnp.h"
#include "driver/link/link_sync.h"
#include "driver/link/pipe_transfer.h"
#include "driver/link/status_listener.h"

namespace {

NTSTATUS PassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = PoCallDriver(ExtensionOf(DeviceObject)->LowerDeviceObject, Irp);
    DecIoCount(DeviceObject);
    return status;
}

NTSTATUS CompleteHere(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status) {
    // The next power request may start while this one is still ours; once
    // completed it is not ours to touch.
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    DecIoCount(DeviceObject);
    return Status;
}

// Asks for a device set-power request to this device's own stack and waits
// until it has ended. Returns STATUS_PENDING when it was made.
NTSTATUS RequestDevicePower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    POWER_STATE power;
    power.DeviceState = State;
    NTSTATUS status = PoRequestPowerIrp(DeviceObject, IRP_MN_SET_POWER, power, PowerRequestComplete, &done, nullptr);
    if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return status;
}

NTSTATUS HandleSystemPower(PDEVICE_OBJECT DeviceObject, PIRP Irp, SYSTEM_POWER_STATE State) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    ULONG current = ext->SystemPowerState;
    POWER_STATE reported;

    if ((ULONG)State > current) {
        ext->SystemPowerState = State;
        if (ext->DevicePowerState == PowerDeviceD3) return PassDown(DeviceObject, Irp);
        NTSTATUS status = RequestDevicePower(DeviceObject, PowerDeviceD3);
        if (status != STATUS_PENDING) return CompleteHere(DeviceObject, Irp, status);
        reported.DeviceState = PowerDeviceD3;  // value 4
        PoSetPowerState(DeviceObject, SystemPowerState, reported);
        return PassDown(DeviceObject, Irp);
    }
    if ((ULONG)State < current) {
        NTSTATUS status = RequestDevicePower(DeviceObject, PowerDeviceD0);
        if (status != STATUS_PENDING) return CompleteHere(DeviceObject, Irp, status);
        reported.SystemState = PowerSystemWorking;
        PoSetPowerState(DeviceObject, SystemPowerState, reported);
        ext->SystemPowerState = State;
        return PassDown(DeviceObject, Irp);
    }
    return PassDown(DeviceObject, Irp);
}

NTSTATUS HandleDevicePower(PDEVICE_OBJECT DeviceObject, PIRP Irp, DEVICE_POWER_STATE State) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    ULONG current = ext->DevicePowerState;

    if ((ULONG)State == current) return CompleteHere(DeviceObject, Irp, STATUS_SUCCESS);

    if ((ULONG)State < current) {
        // Power-up: the card status is read once the bus has powered the
        // reader, from a work item; the request stays ours until then, so it
        // is pending for our caller.
        IoMarkIrpPending(Irp);
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, PowerUpComplete, nullptr, TRUE, TRUE, TRUE);
        PoCallDriver(ext->LowerDeviceObject, Irp);
        return STATUS_PENDING;
    }

    PSMARTCARD_EXTENSION smartcard = &ext->SmartcardExtension;
    POWER_STATE power;
    power.DeviceState = State;
    PoSetPowerState(DeviceObject, DevicePowerState, power);
    if (smartcard->ReaderExtension != nullptr) {
        smartcard->ReaderExtension->SavedCardState = LinkReadState(&smartcard->ReaderCapabilities.CurrentState);
        // The reader loses its power: the command running now is lost with
        // it, and nothing but the power-up's card-status read goes out until
        // the device is back in D0.
        SuspendReaderLink(smartcard);
    }
    // A failed abort does not stop the power-down; the power-up tries again.
    ext->PowerDownAbortFailed = NT_SUCCESS(AbortPipes(DeviceObject)) ? FALSE : TRUE;
    // Recorded before the request goes down: its end wakes the system
    // request's thread, and a wake that follows must find the device in D3.
    ext->DevicePowerState = PowerDeviceD3;
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = PoCallDriver(ext->LowerDeviceObject, Irp);
    DecIoCount(DeviceObject);
    return status;
}

void PowerUpWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    FinishPowerUp(DeviceObject, static_cast<PIRP>(Context));
}

// CMD_GET_CARD_STATUS after the bus has powered the reader: the only transfer
// on the pipes until the device is back in D0. SCARD_ABSENT or SCARD_PRESENT
// by byte 2 of the answer; SCARD_UNKNOWN when none came. A data packet is
// never the answer: one the reader still held from before its power went is
// passed over, within the same time limit.
ULONG ReadCardStatusAfterPowerUp(PSMARTCARD_EXTENSION Smartcard) {
    ReaderPacket command;
    InitControlPacket(&command, CMD_GET_CARD_STATUS);
    // The pipe may still be finishing the abort of the power-down: once more.
    if (PowerUpTransfer(Smartcard, &command, FALSE, POWER_UP_TRANSFER_TIMEOUT_MS) == STATUS_CANCELLED)
        PowerUpTransfer(Smartcard, &command, FALSE, POWER_UP_TRANSFER_TIMEOUT_MS);

    LARGE_INTEGER start;
    KeQuerySystemTime(&start);
    for (ULONG skipped = 0; skipped <= POWER_UP_STALE_PACKETS_MAX; ++skipped) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        const LONGLONG spentMs = (now.QuadPart - start.QuadPart) / 10000;
        if (spentMs >= POWER_UP_TRANSFER_TIMEOUT_MS) break;
        ReaderPacket answer;
        RtlZeroMemory(&answer, sizeof(answer));
        if (PowerUpTransfer(Smartcard, &answer, TRUE, (LONG)(POWER_UP_TRANSFER_TIMEOUT_MS - spentMs)) != STATUS_SUCCESS)
            break;
        if (answer.Kind == PKT_DATA) continue;
        return answer.Data[0] == 0 ? SCARD_ABSENT : SCARD_PRESENT;
    }
    return SCARD_UNKNOWN;  // no answer: the reader cannot tell
}

// Ends a power-up without reading the card status.
void EndPowerUp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    POWER_STATE power;
    power.DeviceState = PowerDeviceD0;
    PoSetPowerState(DeviceObject, DevicePowerState, power);
    PoStartNextPowerIrp(Irp);
    ext->DevicePowerState = PowerDeviceD0;
}

}  // namespace

NTSTATUS DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IncIoCount(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MinorFunction != IRP_MN_SET_POWER) return PassDown(DeviceObject, Irp);
    if (stack->Parameters.Power.Type == SystemPowerState)
        return HandleSystemPower(DeviceObject, Irp, stack->Parameters.Power.State.SystemState);
    if (stack->Parameters.Power.Type == DevicePowerState)
        return HandleDevicePower(DeviceObject, Irp, stack->Parameters.Power.State.DeviceState);
    return PassDown(DeviceObject, Irp);
}

NTSTATUS PowerUpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    (void)Context;
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        // The bus could not power the reader: it stays recorded as D3.
        PoStartNextPowerIrp(Irp);
        DecIoCount(DeviceObject);
        return STATUS_SUCCESS;
    }
    // Sending and waiting is not allowed here (up to dispatch level): the work
    // goes to a work item, which completes the request when it is done.
    PIO_WORKITEM item = IoAllocateWorkItem(DeviceObject);
    if (item == nullptr) {
        // No way to reach passive level: finish without a card-status read,
        // reporting the state as unknown to a waiting tracking request.
        PSMARTCARD_EXTENSION smartcard = &ExtensionOf(DeviceObject)->SmartcardExtension;
        EndPowerUp(DeviceObject, Irp);
        CompleteCardTracking(SCARD_UNKNOWN, smartcard);
        if (smartcard->ReaderExtension != nullptr) ResumeReaderLink(smartcard, FALSE);
        DecIoCount(DeviceObject);
        return STATUS_SUCCESS;
    }
    Irp->Tail.Overlay.DriverContext[0] = item;
    IoQueueWorkItem(item, PowerUpWorkItem, DelayedWorkQueue, Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void FinishPowerUp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DeviceExtension* ext = ExtensionOf(DeviceObject);
    PSMARTCARD_EXTENSION smartcard = &ext->SmartcardExtension;
    PREADER_EXTENSION reader = smartcard->ReaderExtension;

    // The power-up's read must be the only one on the input pipe. When the
    // power-down's abort failed, a read it should have ended (the standing
    // read, a command's direct read) may still be outstanding: abort again,
    // and when that fails too, read nothing and report the state unknown.
    BOOLEAN mayRead = TRUE;
    if (ext->PowerDownAbortFailed) {
        mayRead = NT_SUCCESS(AbortPipes(DeviceObject)) ? TRUE : FALSE;
        ext->PowerDownAbortFailed = FALSE;
    }
    ULONG state = mayRead ? ReadCardStatusAfterPowerUp(smartcard) : SCARD_UNKNOWN;
    LinkWriteState(&smartcard->ReaderCapabilities.CurrentState, state);

    // A card present after the wake is always reported (it may not be the
    // card of before, and it lost its power); so is any change. An empty
    // reader that stayed empty gets its standing read back.
    BOOLEAN restartStandingRead = FALSE;
    if (state == SCARD_PRESENT || state != reader->SavedCardState)
        CompleteCardTracking(state, smartcard);
    else
        restartStandingRead = TRUE;
    ResumeReaderLink(smartcard, restartStandingRead);

    auto item = static_cast<PIO_WORKITEM>(Irp->Tail.Overlay.DriverContext[0]);
    Irp->Tail.Overlay.DriverContext[0] = nullptr;
    EndPowerUp(DeviceObject, Irp);
    if (item != nullptr) IoFreeWorkItem(item);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    DecIoCount(DeviceObject);  // last: removal may go on from here
}

void PowerRequestComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE State, PVOID Context,
                          PIO_STATUS_BLOCK IoStatus) {
    (void)DeviceObject;
    (void)MinorFunction;
    (void)State;
    (void)IoStatus;
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
}
