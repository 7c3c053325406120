/*
 * Runs a USB card reader from AddDevice to removal: a start reads the descriptors, selects a
 * configuration and issues an 8-byte read, which its completion routine issues again. A full
 * packet can change the card state and is then handed on, to a pended presence request before a
 * waiting transmit. The cancel spin lock guards the pended request, while the lock in TestState
 * guards the packet copy and the transmit's event pointer. Removal stops the reissue, aborts the
 * pipes and waits for the read and the running dispatches before it deletes the device.
 * TestDriverEntry has to build the registry path before a start can read its switches.
 */
#include "tests/scenario/test_driver.h"

#include "driver/link/device_records.h"
#include "driver/platform/smartcard.h"
#include "driver/platform/usb.h"

namespace {

constexpr ULONG kTag = 0x74737554u;  // "Tust"
constexpr ULONG kIoctlVendor = SCARD_CTL_CODE(2311);

struct TestState {
    PDEVICE_OBJECT lower;
    // A pool copy of the selected interface, owned by the extension and freed on removal. It stays
    // null until a configuration has been selected, and the power and removal code test it to
    // learn whether there are pipes to abort.
    PUSBD_INTERFACE_INFORMATION iface;
    USBD_PIPE_HANDLE inPipe, outPipe;
    // Guards packetEvent and packet. waitingIrp is under the cancel spin lock instead, because its
    // cancel routine is entered with that lock held.
    KSPIN_LOCK lock;
    PIRP waitingIrp;  // IS_PRESENT request pending
    // Points at an event on the transmitting thread's stack, so it has to be cleared before that
    // call returns.
    PKEVENT packetEvent;  // transmit waiting
    UCHAR packet[8];
    BOOLEAN readUp;
    // 1 while a read is outstanding. StartRead claims it with a compare-exchange, so two callers
    // cannot both put a read on the pipe.
    volatile LONG reading;
    KEVENT readDone;  // signalled while no read is outstanding
    volatile LONG busy;  // device-control dispatches running
    KEVENT quiet;  // signalled while none runs
    BOOLEAN racyHandOff;  // the planted race (RacyHandOff)
};

struct Ext {
    DeviceExtension dx;
    TestState t;
};

Ext* ExtOf(PDEVICE_OBJECT d) { return static_cast<Ext*>(d->DeviceExtension); }

UNICODE_STRING g_params;
WCHAR g_paramsBuf[256];

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from completing the IRP any
// further. The waiter owns it again and may read its status, free it or complete it itself.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID ctx) {
    KeSetEvent(static_cast<PKEVENT>(ctx), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One URB, synchronously, with a limit in ms (0: none).
NTSTATUS SendUrb(Ext* e, PURB urb, ULONG ms) {
    PIRP irp = IoAllocateIrp(static_cast<CHAR>(e->t.lower->StackSize + 1), FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, SignalDone, &ev, TRUE, TRUE, TRUE);
    NTSTATUS st = IoCallDriver(e->t.lower, irp);
    LARGE_INTEGER t;
    // A negative time is relative, in units of 100 ns: 1000 ms becomes -10,000,000.
    t.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    // The event is on this stack and the URB belongs to the caller, so this must not return while
    // the request is alive. After a timeout the IRP is cancelled and waited for without a limit,
    // and only then freed. The result is STATUS_IO_TIMEOUT even if the transfer finished just
    // before the cancel.
    if (KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, ms ? &t : nullptr) == STATUS_TIMEOUT) {
        IoCancelIrp(irp);
        KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
        st = STATUS_IO_TIMEOUT;
    } else {
        st = irp->IoStatus.Status;
    }
    IoFreeIrp(irp);
    return st;
}

// The zeroed URB leaves the descriptor index and the language at 0. *got takes the length left in
// the URB after the transfer, which can be less than len; it is not written when the URB cannot be
// allocated.
NTSTATUS Descriptor(Ext* e, UCHAR type, PVOID buf, ULONG len, ULONG* got) {
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, URB_SIZE_CONTROL, kTag));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, URB_SIZE_CONTROL);
    urb->UrbHeader.Length = URB_SIZE_CONTROL;
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb->UrbControlDescriptorRequest.DescriptorType = type;
    urb->UrbControlDescriptorRequest.TransferBuffer = buf;
    urb->UrbControlDescriptorRequest.TransferBufferLength = len;
    NTSTATUS st = SendUrb(e, urb, 0);
    *got = urb->UrbControlDescriptorRequest.TransferBufferLength;
    ExFreePool(urb);
    return st;
}

NTSTATUS StartRead(Ext* e);

// Runs inside the read's completion, so possibly at DISPATCH_LEVEL: it may take spin locks, copy
// and signal, but must not wait.
void PacketArrived(Ext* e, const UCHAR* p) {
    // Any non-zero third byte counts as present. Packets with another prefix leave the state as it
    // is and are still handed on below.
    if (p[0] == 0x02 && p[1] == 0x81)
        e->dx.SmartcardExtension.ReaderCapabilities.CurrentState = p[2] ? SCARD_PRESENT : SCARD_ABSENT;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    // CancelWaiting is entered with this same lock held, so a request still found here has not
    // been taken by it. Clearing the field and the routine under the lock leaves this call as the
    // one that completes the request.
    PIRP waiting = e->t.waitingIrp;
    if (waiting) {
        e->t.waitingIrp = nullptr;
        IoSetCancelRoutine(waiting, nullptr);
    }
    IoReleaseCancelSpinLock(cancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&e->t.lock, &irql);
    RtlCopyMemory(e->t.packet, p, 8);
    PKEVENT ev = e->t.packetEvent;
    e->t.packetEvent = nullptr;
    KeReleaseSpinLock(&e->t.lock, irql);
    // Both locks are released by now, because completion routines of drivers above can run inside
    // IoCompleteRequest and call back into this driver.
    if (waiting) {
        RtlCopyMemory(waiting->AssociatedIrp.SystemBuffer, p, 8);
        waiting->IoStatus.Status = STATUS_SUCCESS;
        waiting->IoStatus.Information = 8;
        IoCompleteRequest(waiting, IO_NO_INCREMENT);
    } else if (ev) {
        KeSetEvent(ev, 0, FALSE);
    }
}

// Holds what one read needs after StartRead has returned. It comes from nonpaged pool, since the
// bus driver writes into buf later, and ReadComplete frees it together with the URB.
struct ReadCtx {
    Ext* e;
    PURB urb;
    UCHAR buf[8];
};

// Saves the packet on the stack, frees the read's memory and sets reading to 0 before anything
// else, so that StartRead can claim the flag again. A full packet is handed on and the read
// reissued; a short one makes the card state SCARD_UNKNOWN and is also followed by a new read. A
// failed read, such as an aborted one, ends the chain until a start or a wake calls StartRead.
NTSTATUS ReadComplete(PDEVICE_OBJECT, PIRP irp, PVOID c) {
    auto* ctx = static_cast<ReadCtx*>(c);
    Ext* e = ctx->e;
    NTSTATUS st = irp->IoStatus.Status;
    bool full = NT_SUCCESS(st) && ctx->urb->UrbBulkOrInterruptTransfer.TransferBufferLength == 8;
    UCHAR p[8];
    RtlCopyMemory(p, ctx->buf, 8);
    ExFreePool(ctx->urb);
    ExFreePool(ctx);
    IoFreeIrp(irp);
    InterlockedExchange(&e->t.reading, 0);
    if (full) {
        PacketArrived(e, p);
        if (e->t.readUp) StartRead(e);
    } else if (NT_SUCCESS(st)) {
        e->dx.SmartcardExtension.ReaderCapabilities.CurrentState = SCARD_UNKNOWN;
        if (e->t.readUp) StartRead(e);
    }
    // If a new read is outstanding, reading is 1 again and the event stays clear, so a removal
    // goes on waiting for that read.
    if (!e->t.reading) KeSetEvent(&e->t.readDone, 0, FALSE);
    // The IRP was freed above. This status keeps the I/O manager from touching it again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS StartRead(Ext* e) {
    // With a read already standing, this leaves it alone and reports STATUS_PENDING, just as if it
    // had been issued here.
    if (InterlockedCompareExchange(&e->t.reading, 1, 0) != 0) return STATUS_PENDING;
    KeClearEvent(&e->t.readDone);
    auto* ctx = static_cast<ReadCtx*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ReadCtx), kTag));
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, URB_SIZE_TRANSFER, kTag));
    PIRP irp = IoAllocateIrp(e->t.lower->StackSize, FALSE);
    // Whichever allocations succeeded are released. The flag and the event must be put back too,
    // or a removal would wait forever for a read that was never sent.
    if (!ctx || !urb || !irp) {
        if (ctx) ExFreePool(ctx);
        if (urb) ExFreePool(urb);
        if (irp) IoFreeIrp(irp);
        InterlockedExchange(&e->t.reading, 0);
        KeSetEvent(&e->t.readDone, 0, FALSE);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, URB_SIZE_TRANSFER);
    ctx->e = e;
    ctx->urb = urb;
    urb->UrbHeader.Length = URB_SIZE_TRANSFER;
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbBulkOrInterruptTransfer.PipeHandle = e->t.inPipe;
    urb->UrbBulkOrInterruptTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 8;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = ctx->buf;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, ReadComplete, ctx, TRUE, TRUE, TRUE);
    // ReadComplete may run before IoCallDriver returns and frees ctx, urb and irp, so none of them
    // may be used after this call.
    IoCallDriver(e->t.lower, irp);
    return STATUS_PENDING;
}

// Ends the transfers queued on one pipe. A read ended this way completes with a failure status,
// which ReadComplete does not follow with a new one.
NTSTATUS AbortPipe(Ext* e, USBD_PIPE_HANDLE h) {
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, URB_SIZE_PIPE, kTag));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, URB_SIZE_PIPE);
    urb->UrbHeader.Length = URB_SIZE_PIPE;
    urb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    urb->UrbPipeRequest.PipeHandle = h;
    NTSTATUS st = SendUrb(e, urb, 0);
    ExFreePool(urb);
    return st;
}

// A missing key, a missing value and a value of the wrong type all give 0, the same as a stored 0,
// so a switch is off unless it is set. The key is opened anew on each call, so a changed value
// counts from the next start.
ULONG ParamValue(PCWSTR valueName) {
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &g_params, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &oa))) return 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    // This is more than a dword needs. A value too long for it makes the query fail, and one that
    // fits but is not 4 bytes long is turned down by the length check.
    UCHAR buf[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 4];
    ULONG len = 0, v = 0;
    if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buf, sizeof buf, &len))) {
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf);
        if (info->Type == REG_DWORD && info->DataLength == 4) RtlCopyMemory(&v, info->Data, 4);
    }
    ZwClose(key);
    return v;
}

// Needs PASSIVE_LEVEL, as it reads the registry and waits for URBs, and a device whose lower
// drivers have been started. The pipe handles and iface are set only after the configuration has
// been selected.
NTSTATUS Configure(Ext* e) {
    // The value itself becomes the status: 0xC0000001 ends the start with STATUS_UNSUCCESSFUL
    // before a descriptor is read.
    if (ULONG fail = ParamValue(u"FailStart")) return static_cast<NTSTATUS>(fail);
    if (ParamValue(u"Leak")) ExAllocatePoolWithTag(NonPagedPool, 16, kTag);  // forgotten on purpose
    e->t.racyHandOff = ParamValue(u"RacyHandOff") != 0;
    UCHAR dev[18];
    ULONG got = 0;
    NTSTATUS st = Descriptor(e, USB_DEVICE_DESCRIPTOR_TYPE, dev, sizeof dev, &got);
    if (!NT_SUCCESS(st)) return st;
    USB_CONFIGURATION_DESCRIPTOR head;
    // The total length is known only from this first read. A configuration of one interface and
    // two endpoints has 9 + 9 + 7 + 7 = 32 bytes: 9 are read here, then all 32 below. A short
    // answer that reports success becomes a protocol error, since wTotalLength may not be in it.
    st = Descriptor(e, USB_CONFIGURATION_DESCRIPTOR_TYPE, &head, sizeof head, &got);
    if (!NT_SUCCESS(st) || got < sizeof head) return NT_SUCCESS(st) ? STATUS_DEVICE_PROTOCOL_ERROR : st;
    ULONG total = head.wTotalLength;
    auto* cd = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPool, total, kTag));
    if (!cd) return STATUS_INSUFFICIENT_RESOURCES;
    st = Descriptor(e, USB_CONFIGURATION_DESCRIPTOR_TYPE, cd, total, &got);
    // Looks for interface 0, alternate setting 0, where -1 matches any class, subclass and
    // protocol. Fewer than two endpoints are refused because pipes[0] and pipes[1] are both used
    // below.
    PUSB_INTERFACE_DESCRIPTOR id =
        NT_SUCCESS(st) ? USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1) : nullptr;
    if (!id || id->bNumEndpoints < 2) {
        ExFreePool(cd);
        return NT_SUCCESS(st) ? STATUS_DEVICE_PROTOCOL_ERROR : st;
    }
    // The entry with the null descriptor ends the list.
    USBD_INTERFACE_LIST_ENTRY list[2] = {{id, nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
    if (!urb) {
        ExFreePool(cd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Interface now points into the URB, so the handles and the copy must be taken before the URB
    // is freed. The transfer limits go in before it is sent, because the bus driver reads them
    // while selecting the configuration.
    PUSBD_PIPE_INFORMATION pipes = list[0].Interface->Pipes;
    for (ULONG i = 0; i < list[0].Interface->NumberOfPipes; ++i) pipes[i].MaximumTransferSize = 8;
    st = SendUrb(e, urb, 0);
    if (NT_SUCCESS(st)) {
        // The order of the endpoints decides their roles: the first pipe is read from, the second
        // written to.
        e->t.inPipe = pipes[0].PipeHandle;
        e->t.outPipe = pipes[1].PipeHandle;
        ULONG n = list[0].Interface->Length;
        e->t.iface = static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, n, kTag));
        if (e->t.iface)
            RtlCopyMemory(e->t.iface, list[0].Interface, n);
        else
            st = STATUS_INSUFFICIENT_RESOURCES;
    }
    ExFreePool(urb);
    ExFreePool(cd);
    return st;
}

// Skipping the stack location gives this driver's own location to the lower one. The IRP must not
// be touched after the call.
NTSTATUS PassDown(Ext* e, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(e->t.lower, irp);
}

// Returns st rather than reading it back from the IRP, which may be gone once it is completed.
NTSTATUS Complete(PIRP irp, NTSTATUS st, ULONG_PTR info = 0) {
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT d, PIRP irp) {
    Ext* e = ExtOf(d);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    switch (loc->MinorFunction) {
        // The IRP goes down first, since the device takes no URBs until the bus driver has started
        // it. SignalDone then keeps it from completing, so that it can be completed here with the
        // result of Configure.
        case IRP_MN_START_DEVICE: {
            KEVENT ev;
            KeInitializeEvent(&ev, NotificationEvent, FALSE);
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, SignalDone, &ev, TRUE, TRUE, TRUE);
            if (IoCallDriver(e->t.lower, irp) == STATUS_PENDING)
                KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
            NTSTATUS st = Configure(e);
            if (NT_SUCCESS(st)) {
                // Set before the first read is issued: a read that completes at once looks at
                // readUp to decide whether another follows.
                e->t.readUp = TRUE;
                StartRead(e);
                auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(d, ERROR_LOG_MAXIMUM_SIZE));
                if (entry) {
                    entry->ErrorCode = static_cast<NTSTATUS>(0x60070002u);
                    entry->FinalStatus = st;
                    IoWriteErrorLogEntry(entry);
                }
            }
            return Complete(irp, st);
        }
        case IRP_MN_REMOVE_DEVICE: {
            // Cleared before the abort. In the other order a read that finished in between could
            // be issued again and keep readDone clear.
            e->t.readUp = FALSE;
            if (e->t.iface) {
                AbortPipe(e, e->t.inPipe);
                AbortPipe(e, e->t.outPipe);
            }
            KeWaitForSingleObject(&e->t.readDone, Executive, KernelMode, FALSE, nullptr);
            KeWaitForSingleObject(&e->t.quiet, Executive, KernelMode, FALSE, nullptr);
            KIRQL cancelIrql;
            IoAcquireCancelSpinLock(&cancelIrql);
            PIRP waiting = e->t.waitingIrp;
            e->t.waitingIrp = nullptr;
            // A null return means that the cancel routine has been claimed by a cancellation.
            // CancelWaiting completes the request then, and completing it here as well would do so
            // twice.
            if (waiting && !IoSetCancelRoutine(waiting, nullptr)) waiting = nullptr;  // being cancelled
            IoReleaseCancelSpinLock(cancelIrql);
            if (waiting) Complete(waiting, STATUS_DEVICE_NOT_CONNECTED);
            irp->IoStatus.Status = STATUS_SUCCESS;
            // The IRP goes down while the lower device is still attached. Its status is kept in
            // st, because neither the IRP nor the extension may be used at the return.
            NTSTATUS st = PassDown(e, irp);
            if (e->t.iface) ExFreePool(e->t.iface);
            IoDetachDevice(e->t.lower);
            IoDeleteDevice(d);
            return st;
        }
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL: irp->IoStatus.Status = STATUS_SUCCESS; return PassDown(e, irp);
        default: return PassDown(e, irp);
    }
}

// Only a system power change touches the read; device power requests just go down. Waking with a
// read still standing is harmless, as StartRead then does nothing.
NTSTATUS DispatchPower(PDEVICE_OBJECT d, PIRP irp) {
    Ext* e = ExtOf(d);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    if (loc->MinorFunction == IRP_MN_SET_POWER && loc->Parameters.Power.Type == SystemPowerState && e->t.iface) {
        if (loc->Parameters.Power.State.SystemState == PowerSystemWorking) {
            e->t.readUp = TRUE;
            StartRead(e);
        } else {
            e->t.readUp = FALSE;
            AbortPipe(e, e->t.inPipe);
        }
    }
    // This has to be called while the current stack location is still this driver's, so before the
    // skip.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(e->t.lower, irp);
}

// Entered with the cancel spin lock held, which must be released at the level saved in the IRP.
// The lock goes before the completion, as in PacketArrived.
void CancelWaiting(PDEVICE_OBJECT d, PIRP irp) {
    Ext* e = ExtOf(d);
    if (e->t.waitingIrp == irp) e->t.waitingIrp = nullptr;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED);
}

NTSTATUS Transmit(Ext* e, PIRP irp, PIO_STACK_LOCATION loc) {
    if (loc->Parameters.DeviceIoControl.InputBufferLength != 8 || loc->Parameters.DeviceIoControl.OutputBufferLength < 8)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    KIRQL irql;
    auto publish = [&] {
        KeAcquireSpinLock(&e->t.lock, &irql);
        e->t.packetEvent = &ev;
        KeReleaseSpinLock(&e->t.lock, irql);
    };
    // The planted race publishes the event only once the command is written:
    // an answer that comes in between is dropped.
    if (!e->t.racyHandOff) publish();
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, URB_SIZE_TRANSFER, kTag));
    NTSTATUS st = STATUS_INSUFFICIENT_RESOURCES;
    UCHAR out[8];
    RtlCopyMemory(out, irp->AssociatedIrp.SystemBuffer, 8);
    if (urb) {
        RtlZeroMemory(urb, URB_SIZE_TRANSFER);
        urb->UrbHeader.Length = URB_SIZE_TRANSFER;
        urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        urb->UrbBulkOrInterruptTransfer.PipeHandle = e->t.outPipe;
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 8;
        urb->UrbBulkOrInterruptTransfer.TransferBuffer = out;
        // The write and the wait for the answer have separate limits of 1000 ms, so a request may
        // take about 2 seconds to time out.
        st = SendUrb(e, urb, 1000);
        ExFreePool(urb);
    }
    if (e->t.racyHandOff) publish();
    if (NT_SUCCESS(st)) {
        LARGE_INTEGER t;
        t.QuadPart = -1000LL * 10000;
        if (KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t) == STATUS_TIMEOUT) st = STATUS_IO_TIMEOUT;
    }
    KeAcquireSpinLock(&e->t.lock, &irql);
    // If the pointer is still ours, no packet has claimed the event. Clearing it under the lock
    // keeps the listener away from an event that vanishes with this stack frame.
    bool stillMine = e->t.packetEvent == &ev;
    e->t.packetEvent = nullptr;
    KeReleaseSpinLock(&e->t.lock, irql);
    if (!stillMine && st == STATUS_IO_TIMEOUT) {
        // The packet came as the time ran out: the listener has signalled.
        KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
        st = STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(st)) return Complete(irp, st);
    // The standing read may deliver another packet meanwhile. The lock keeps the eight bytes from
    // being a mix of two.
    KeAcquireSpinLock(&e->t.lock, &irql);
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, e->t.packet, 8);
    KeReleaseSpinLock(&e->t.lock, irql);
    return Complete(irp, STATUS_SUCCESS, 8);
}

// Input 50 34 12 00 00 AA (hex) gives request 0x50, value 0x1234, index 0 and one data byte, AA.
// The zeroed transfer flags make the data stage go to the device. It is sent straight from the
// system buffer, which stays valid because the request is completed only after SendUrb returns.
NTSTATUS Vendor(Ext* e, PIRP irp, PIO_STACK_LOCATION loc) {
    ULONG inLen = loc->Parameters.DeviceIoControl.InputBufferLength;
    if (inLen < 5) return Complete(irp, STATUS_INVALID_PARAMETER);
    PUCHAR in = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, URB_SIZE_CONTROL, kTag));
    if (!urb) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    RtlZeroMemory(urb, URB_SIZE_CONTROL);
    urb->UrbHeader.Length = URB_SIZE_CONTROL;
    urb->UrbHeader.Function = URB_FUNCTION_VENDOR_DEVICE;
    auto& v = urb->UrbControlVendorClassRequest;
    v.Request = in[0];
    v.Value = static_cast<USHORT>(in[1] | (in[2] << 8));
    v.Index = static_cast<USHORT>(in[3] | (in[4] << 8));
    v.TransferBufferLength = inLen - 5;
    v.TransferBuffer = inLen > 5 ? in + 5 : nullptr;
    NTSTATUS st = SendUrb(e, urb, 5000);
    ExFreePool(urb);
    return Complete(irp, st);
}

NTSTATUS ServeControl(PDEVICE_OBJECT d, PIRP irp);

// Removal waits for the dispatches still running.
NTSTATUS DispatchControl(PDEVICE_OBJECT d, PIRP irp) {
    Ext* e = ExtOf(d);
    // The first dispatch in clears the event and the last one out sets it. A pended IS_PRESENT
    // request is no longer counted once ServeControl has returned, which is why removal completes
    // it separately.
    if (InterlockedIncrement(&e->t.busy) == 1) KeClearEvent(&e->t.quiet);
    NTSTATUS st = ServeControl(d, irp);
    if (InterlockedDecrement(&e->t.busy) == 0) KeSetEvent(&e->t.quiet, 0, FALSE);
    return st;
}

NTSTATUS ServeControl(PDEVICE_OBJECT d, PIRP irp) {
    Ext* e = ExtOf(d);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    switch (loc->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_SMARTCARD_TRANSMIT: return Transmit(e, irp, loc);
        case kIoctlVendor: return Vendor(e, irp, loc);
        case IOCTL_SMARTCARD_GET_STATE: {
            if (loc->Parameters.DeviceIoControl.OutputBufferLength < 4) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            ULONG s = e->dx.SmartcardExtension.ReaderCapabilities.CurrentState;
            RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &s, 4);
            return Complete(irp, STATUS_SUCCESS, 4);
        }
        case IOCTL_SMARTCARD_IS_PRESENT: {
            if (loc->Parameters.DeviceIoControl.OutputBufferLength < 8) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            // One request can wait at a time. The test and the store below are under one hold of
            // the lock, so two requests cannot both find the field empty.
            if (e->t.waitingIrp) {
                IoReleaseCancelSpinLock(irql);
                return Complete(irp, STATUS_DEVICE_BUSY);
            }
            // Marked pending before the lock is released: from then on a packet or a cancel may
            // complete the request, and it must not be touched here.
            IoMarkIrpPending(irp);
            e->t.waitingIrp = irp;
            IoSetCancelRoutine(irp, CancelWaiting);
            IoReleaseCancelSpinLock(irql);
            return STATUS_PENDING;
        }
        default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS DispatchOpen(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS AddTestDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    static volatile LONG count = 0;
    WCHAR nameBuf[32] = u"\\Device\\TestReader0";
    // Index 18 is the final digit of the name. The first call gives 0 and the eleventh gives 0
    // again, which IoCreateDevice refuses if that name is still in use.
    nameBuf[18] = static_cast<WCHAR>(u'0' + (InterlockedIncrement(&count) - 1) % 10);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, nameBuf);
    PDEVICE_OBJECT d = nullptr;
    NTSTATUS st = IoCreateDevice(driver, sizeof(Ext), &name, FILE_DEVICE_SMARTCARD, 0, FALSE, &d);
    if (!NT_SUCCESS(st)) return st;
    Ext* e = ExtOf(d);
    RtlZeroMemory(e, sizeof(Ext));
    e->dx.DeviceObject = d;
    KeInitializeSpinLock(&e->t.lock);
    // Both events begin signalled, as no read and no dispatch is running. Otherwise removing a
    // device that was never started would wait forever.
    KeInitializeEvent(&e->t.readDone, NotificationEvent, TRUE);
    KeInitializeEvent(&e->t.quiet, NotificationEvent, TRUE);
    e->t.lower = IoAttachDeviceToDeviceStack(d, pdo);
    if (!e->t.lower) {
        IoDeleteDevice(d);
        return STATUS_NO_SUCH_DEVICE;
    }
    e->dx.LowerDeviceObject = e->t.lower;
    // DO_POWER_PAGABLE has power requests sent at PASSIVE_LEVEL, which the waiting abort in
    // DispatchPower needs.
    d->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    d->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// There is nothing to release here, but the routine must be registered, since a driver without one
// cannot be unloaded.
void Unload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    // The path is copied because the caller's string need not outlive the entry call. The buffer
    // holds 256 characters and "\Parameters" takes 11, which leaves 245 for the service path.
    g_params.Buffer = g_paramsBuf;
    g_params.Length = 0;
    g_params.MaximumLength = sizeof g_paramsBuf;
    RtlCopyUnicodeString(&g_params, registryPath);
    RtlAppendUnicodeToString(&g_params, u"\\Parameters");
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpen;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpen;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpen;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddTestDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
