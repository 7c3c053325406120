// The transfers' hold on the device: a count under its own spin lock, and
// the event a closer waits on.
#include "driver/link/transfer_gate.h"

BOOLEAN AcquireTransferHold(DeviceExtension* DeviceExtension) {
    NT_ASSERT(DeviceExtension != nullptr);
    KIRQL irql = KfAcquireSpinLock(&DeviceExtension->TransferLock);
    BOOLEAN given = DeviceExtension->TransfersClosed ? FALSE : TRUE;
    if (given) ++DeviceExtension->TransferHolds;
    KfReleaseSpinLock(&DeviceExtension->TransferLock, irql);
    return given;
}

void ReleaseTransferHold(DeviceExtension* DeviceExtension) {
    NT_ASSERT(DeviceExtension != nullptr);
    KIRQL irql = KfAcquireSpinLock(&DeviceExtension->TransferLock);
    NT_ASSERT(DeviceExtension->TransferHolds > 0);
    LONG left = --DeviceExtension->TransferHolds;
    BOOLEAN done = DeviceExtension->TransfersClosed && left == 0 ? TRUE : FALSE;
    KfReleaseSpinLock(&DeviceExtension->TransferLock, irql);
    // The closer may free the device as soon as it wakes: the lock is
    // released first, and nothing of the device is touched after this.
    if (done) KeSetEvent(&DeviceExtension->TransfersDone, IO_NO_INCREMENT, FALSE);
}

void CloseTransferGate(DeviceExtension* DeviceExtension) {
    NT_ASSERT(DeviceExtension != nullptr);
    KIRQL irql = KfAcquireSpinLock(&DeviceExtension->TransferLock);
    DeviceExtension->TransfersClosed = TRUE;
    KeClearEvent(&DeviceExtension->TransfersDone);
    BOOLEAN done = DeviceExtension->TransferHolds == 0 ? TRUE : FALSE;
    KfReleaseSpinLock(&DeviceExtension->TransferLock, irql);
    if (done) KeSetEvent(&DeviceExtension->TransfersDone, IO_NO_INCREMENT, FALSE);
}

void OpenTransferGate(DeviceExtension* DeviceExtension) {
    NT_ASSERT(DeviceExtension != nullptr);
    KIRQL irql = KfAcquireSpinLock(&DeviceExtension->TransferLock);
    DeviceExtension->TransfersClosed = FALSE;
    KfReleaseSpinLock(&DeviceExtension->TransferLock, irql);
}

BOOLEAN TransferGateClosed(DeviceExtension* DeviceExtension) {
    KIRQL irql = KfAcquireSpinLock(&DeviceExtension->TransferLock);
    BOOLEAN closed = DeviceExtension->TransfersClosed;
    KfReleaseSpinLock(&DeviceExtension->TransferLock, irql);
    return closed;
}
