// The standard smart card control requests, one at a time, served through the
// reader driver's functions.
#include "host/smclib/smclib_private.h"

using namespace smclib;

namespace {

constexpr ULONG kVendorFunctionBase = 2048;

// A control code holds the transfer method in bits 0-1, the function in bits 2-13, the access in
// bits 14-15 and the device type above; function 2048 appears as 0x2000.
ULONG FunctionOf(ULONG code) { return (code >> 2) & 0xFFF; }
ULONG DeviceTypeOf(ULONG code) { return code >> 16; }

// One control request while it is served. Input and output share the one buffer, so input must be
// read before a reply is written. Both lengths are 0 when there is no buffer.
struct Request {
    PIRP irp;
    PUCHAR buffer;
    ULONG inLength;
    ULONG outLength;
};

// The request may be gone once IoCompleteRequest returns, so the status comes back from the
// argument and callers must not touch the IRP afterwards.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Input of one ULONG: none at all is an invalid request, a short one too small.
NTSTATUS CheckUlongInput(const Request& r) {
    if (!r.buffer || r.inLength == 0) return STATUS_INVALID_PARAMETER;
    if (r.inLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    return STATUS_SUCCESS;
}

// Hands the request to the reader function through the extension, since that function takes no
// other argument. Information points into the IRP itself, so the driver's count lands there
// directly; it starts at 0 for a driver that never sets it.
void SetIoRequest(PSMARTCARD_EXTENSION ext, const Request& r) {
    ext->IoRequest.RequestBuffer = r.inLength ? r.buffer : nullptr;
    ext->IoRequest.RequestBufferLength = r.inLength;
    ext->IoRequest.ReplyBuffer = r.outLength ? r.buffer : nullptr;
    ext->IoRequest.ReplyBufferLength = r.outLength;
    ext->IoRequest.Information = &r.irp->IoStatus.Information;
    r.irp->IoStatus.Information = 0;
}

// Calls one reader function and completes the request with its result, unless
// the driver keeps it pending.
NTSTATUS CallReader(PSMARTCARD_EXTENSION ext, const Request& r, ULONG slot) {
    PRDF_FUNCTION fn = ext->ReaderFunction[slot];
    if (!fn) return CompleteWith(r.irp, STATUS_NOT_SUPPORTED, 0);
    SetIoRequest(ext, r);
    NTSTATUS status = fn(ext);
    // The driver now owns the request and may already have completed it, so nothing in the IRP is
    // read from here on.
    if (status == STATUS_PENDING) return status;
    ULONG_PTR info = r.irp->IoStatus.Information;
    // Information tells the I/O manager how many bytes to copy back from the system buffer, so a
    // count above outLength must not get through. With outLength 4 and a reported 6, the caller
    // gets an error and 0 bytes.
    if (info > r.outLength) {
        // The driver reported more than the caller's buffer holds.
        status = STATUS_INTERNAL_ERROR;
        info = 0;
    }
    return CompleteWith(r.irp, status, info);
}

NTSTATUS Power(PSMARTCARD_EXTENSION ext, const Request& r) {
    NTSTATUS status = CheckUlongInput(r);
    if (!NT_SUCCESS(status)) return CompleteWith(r.irp, status, 0);
    // CallReader makes this test too, but here it comes before the card's parameters are wiped, so
    // a request that cannot be carried out leaves them intact.
    if (!ext->ReaderFunction[RDF_CARD_POWER]) return CompleteWith(r.irp, STATUS_NOT_SUPPORTED, 0);
    const ULONG minor = GetUlong(r.buffer);
    if (minor == SCARD_COLD_RESET || minor == SCARD_WARM_RESET) {
        // A new answer to reset is coming: forget the card's parameters.
        RtlZeroMemory(&ext->CardCapabilities, sizeof ext->CardCapabilities);
        // Must follow the zeroing. SmartcardUpdateCardCapabilities takes the card's own TA1 rate
        // only while this type is not PTS_TYPE_DEFAULT.
        ext->CardCapabilities.PtsData.Type = PTS_TYPE_OPTIMAL;
    }
    ext->MinorIoControlCode = minor;
    return CallReader(ext, r, RDF_CARD_POWER);
}

NTSTATUS SetProtocol(PSMARTCARD_EXTENSION ext, const Request& r) {
    NTSTATUS status = CheckUlongInput(r);
    if (!NT_SUCCESS(status)) return CompleteWith(r.irp, status, 0);
    if (r.outLength < sizeof(ULONG)) return CompleteWith(r.irp, STATUS_BUFFER_TOO_SMALL, 0);
    if (!ext->ReaderFunction[RDF_SET_PROTOCOL]) return CompleteWith(r.irp, STATUS_NOT_SUPPORTED, 0);
    if (ReadCardState(ext) == SCARD_ABSENT) return CompleteWith(r.irp, STATUS_NO_MEDIA, 0);
    // Other bits are dropped. A request naming neither T=0 nor T=1 reaches the driver as 0, and a
    // request naming both leaves the choice to the driver.
    ext->MinorIoControlCode = GetUlong(r.buffer) & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    return CallReader(ext, r, RDF_SET_PROTOCOL);
}

NTSTATUS Transmit(PSMARTCARD_EXTENSION ext, LibraryState* st, const Request& r) {
    if (!r.buffer || r.inLength == 0) return CompleteWith(r.irp, STATUS_INVALID_PARAMETER, 0);
    // The buffer must hold the header on the way in, and the header plus at least two bytes on the
    // way out.
    if (r.inLength < kIoHeaderLength || r.outLength < kIoHeaderLength + 2)
        return CompleteWith(r.irp, STATUS_BUFFER_TOO_SMALL, 0);
    if (!ext->ReaderFunction[RDF_TRANSMIT]) return CompleteWith(r.irp, STATUS_NOT_SUPPORTED, 0);
    const ULONG selected = ext->CardCapabilities.Protocol.Selected;
    const ULONG asked = GetUlong(r.buffer);
    // The header starts with the protocol the caller wants. It must be exactly the one selected:
    // asking for T=0 while T=1 is selected is refused, and so is a mask with both bits.
    if (ReadCardState(ext) != SCARD_SPECIFIC ||
        (selected != SCARD_PROTOCOL_T0 && selected != SCARD_PROTOCOL_T1) || asked != selected)
        return CompleteWith(r.irp, STATUS_INVALID_DEVICE_STATE, 0);
    ext->MinorIoControlCode = 0;
    T1EndRequest(st);  // nothing of an earlier request carries over
    NTSTATUS status = CallReader(ext, r, RDF_TRANSMIT);
    T1EndRequest(st);
    return status;
}

// IS_PRESENT / IS_ABSENT. The request is stored in NotificationIrp under the
// cancel spin lock and OsData->SpinLock, taken in that order.
NTSTATUS Tracking(PSMARTCARD_EXTENSION ext, const Request& r, bool present) {
    PSMARTCARD_OS_DATA os = ext->OsData;
    // A state below SCARD_ABSENT satisfies neither wait, so such a request goes on to be stored.
    auto satisfied = [&] {
        const ULONG state = ReadCardState(ext);
        return present ? state > SCARD_ABSENT : state == SCARD_ABSENT;
    };
    KIRQL cancelIrql, irql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLock(&os->SpinLock, &irql);
    NTSTATUS status = STATUS_PENDING;
    // State check and storing happen under one hold of the locks, so code that takes the same lock
    // cannot slip in between them.
    if (satisfied()) {
        status = STATUS_SUCCESS;
    } else if (!ext->ReaderFunction[RDF_CARD_TRACKING]) {
        status = STATUS_NOT_SUPPORTED;
    } else if (os->NotificationIrp) {
        // There is one slot for both kinds of wait: a second request is turned away while the
        // first is stored, even if it waits for the opposite event.
        status = STATUS_DEVICE_BUSY;
    } else {
        os->NotificationIrp = r.irp;
        r.irp->IoStatus.Information = 0;
        // Done before the locks are released, because afterwards another thread may take and
        // complete the request. From here on this function has to return STATUS_PENDING, whatever
        // the outcome.
        IoMarkIrpPending(r.irp);
    }
    KeReleaseSpinLock(&os->SpinLock, irql);
    IoReleaseCancelSpinLock(cancelIrql);
    // The request was not stored, so it is still owned here; it is completed only after both spin
    // locks are released.
    if (status != STATUS_PENDING) return CompleteWith(r.irp, status, 0);

    ext->MinorIoControlCode = 0;
    ext->IoRequest.RequestBuffer = nullptr;
    ext->IoRequest.RequestBufferLength = 0;
    ext->IoRequest.ReplyBuffer = nullptr;
    ext->IoRequest.ReplyBufferLength = 0;
    ext->IoRequest.Information = &r.irp->IoStatus.Information;
    // Called with no lock held and with the request already stored, so the driver can find it in
    // NotificationIrp even during this call.
    status = ext->ReaderFunction[RDF_CARD_TRACKING](ext);
    if (status == STATUS_PENDING) return STATUS_PENDING;  // no longer ours to touch

    // Take the request back, unless the driver or a cancellation completed it
    // meanwhile; whoever takes it out of NotificationIrp completes it.
    bool ours = false;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLock(&os->SpinLock, &irql);
    // Only the pointer is compared, as the request may already have been completed by someone
    // else.
    if (os->NotificationIrp == r.irp) {
        os->NotificationIrp = nullptr;
        // A request must not be completed with a cancel routine still set. The cancel spin lock
        // held here keeps this from racing with a cancellation.
        IoSetCancelRoutine(r.irp, nullptr);
        ours = true;
    }
    KeReleaseSpinLock(&os->SpinLock, irql);
    IoReleaseCancelSpinLock(cancelIrql);
    if (ours) CompleteWith(r.irp, status, 0);
    return STATUS_PENDING;  // the request was marked pending
}

NTSTATUS GetState(PSMARTCARD_EXTENSION ext, const Request& r) {
    if (!r.buffer || r.outLength < sizeof(ULONG)) return CompleteWith(r.irp, STATUS_BUFFER_TOO_SMALL, 0);
    PutUlong(r.buffer, ReadCardState(ext));
    return CompleteWith(r.irp, STATUS_SUCCESS, sizeof(ULONG));
}

NTSTATUS GetLastError(PSMARTCARD_EXTENSION ext, const Request& r) {
    if (!r.buffer || r.outLength < sizeof(ULONG)) return CompleteWith(r.irp, STATUS_BUFFER_TOO_SMALL, 0);
    PutUlong(r.buffer, ext->LastError);
    return CompleteWith(r.irp, STATUS_SUCCESS, sizeof(ULONG));
}

// Attribute values, PC/SC encoding: numbers as little-endian ULONGs, presence and
// interface status as one byte, strings as their bytes.
NTSTATUS GetAttribute(PSMARTCARD_EXTENSION ext, const Request& r) {
    NTSTATUS status = CheckUlongInput(r);
    if (!NT_SUCCESS(status)) return CompleteWith(r.irp, status, 0);
    // Copied out of the shared buffer now, because the reply later overwrites it.
    const ULONG id = GetUlong(r.buffer);
    const SCARD_CARD_CAPABILITIES& cc = ext->CardCapabilities;
    const READER_CAPABILITIES& rc = ext->ReaderCapabilities;
    const ULONG state = ReadCardState(ext);
    // The reply is built here first, so its length is known before the caller's buffer is checked.
    // The max given to the bytes helper must not exceed this array.
    UCHAR value[MAXIMUM_ATR_LENGTH];
    ULONG length = 0;
    auto number = [&](ULONG v) {
        PutUlong(value, v);
        length = 4;
    };
    auto bytes = [&](const UCHAR* p, ULONG n, ULONG max) {
        if (n > max) n = max;
        RtlCopyMemory(value, p, n);
        length = n;
    };
    switch (id) {
        case SCARD_ATTR_VENDOR_NAME:
            bytes(ext->VendorAttr.VendorName.Buffer, ext->VendorAttr.VendorName.Length, MAXIMUM_ATTR_STRING_LENGTH);
            break;
        case SCARD_ATTR_VENDOR_IFD_TYPE:
            bytes(ext->VendorAttr.IfdType.Buffer, ext->VendorAttr.IfdType.Length, MAXIMUM_ATTR_STRING_LENGTH);
            break;
        case SCARD_ATTR_VENDOR_IFD_VERSION:
            // Major version in the top byte, minor in the next, build number in the low 16 bits:
            // version 1.2 build 3 becomes 0x01020003.
            number(((ULONG)ext->VendorAttr.IfdVersion.VersionMajor << 24) |
                   ((ULONG)ext->VendorAttr.IfdVersion.VersionMinor << 16) | ext->VendorAttr.IfdVersion.BuildNumber);
            break;
        case SCARD_ATTR_DEVICE_UNIT: number(ext->VendorAttr.UnitNo); break;
        case SCARD_ATTR_PROTOCOL_TYPES: number(rc.SupportedProtocols); break;
        case SCARD_ATTR_DEFAULT_CLK: number(rc.CLKFrequency.Default); break;
        case SCARD_ATTR_MAX_CLK: number(rc.CLKFrequency.Max); break;
        case SCARD_ATTR_DEFAULT_DATA_RATE: number(rc.DataRate.Default); break;
        case SCARD_ATTR_MAX_DATA_RATE: number(rc.DataRate.Max); break;
        case SCARD_ATTR_MAX_IFSD: number(rc.MaxIFSD); break;
        case SCARD_ATTR_CHARACTERISTICS: number(rc.MechProperties); break;
        case SCARD_ATTR_CURRENT_PROTOCOL_TYPE:
            // The selected protocol counts only in the specific state; before that the answer is
            // undefined, whatever the field holds.
            number(state == SCARD_SPECIFIC ? cc.Protocol.Selected : SCARD_PROTOCOL_UNDEFINED);
            break;
        case SCARD_ATTR_ATR_STRING:
            if (state == SCARD_ABSENT) return CompleteWith(r.irp, STATUS_NO_MEDIA, 0);
            if (state < SCARD_NEGOTIABLE || cc.ATR.Length == 0)
                return CompleteWith(r.irp, STATUS_INVALID_DEVICE_STATE, 0);
            bytes(cc.ATR.Buffer, cc.ATR.Length, MAXIMUM_ATR_LENGTH);
            break;
        case SCARD_ATTR_ICC_PRESENCE:
            // 0 for no card or an unknown state, 2 for a swallowed card, 1 for every other state.
            value[0] = state <= SCARD_ABSENT ? 0 : state == SCARD_SWALLOWED ? 2 : 1;
            length = 1;
            break;
        case SCARD_ATTR_ICC_INTERFACE_STATUS:
            value[0] = state >= SCARD_POWERED ? 1 : 0;
            length = 1;
            break;
        case SCARD_ATTR_CURRENT_IFSC: number(ext->T1.IFSC); break;
        case SCARD_ATTR_CURRENT_IFSD: number(ext->T1.IFSD); break;
        case SCARD_ATTR_CURRENT_BWT: number(cc.T1.BWT); break;
        case SCARD_ATTR_CURRENT_CWT: number(cc.T1.CWT); break;
        // The card's clock is 0 after a reset until its capabilities are updated, so the reader's
        // default stands in.
        case SCARD_ATTR_CURRENT_CLK: number(cc.PtsData.CLKFrequency ? cc.PtsData.CLKFrequency : rc.CLKFrequency.Default); break;
        // PtsData holds table indexes, not factors: Fl 9 is reported as 512. The bound protects
        // the 16-entry table, and a table still zeroed by a reset gives 0.
        case SCARD_ATTR_CURRENT_F: number(cc.PtsData.Fl < 16 ? cc.ClockRateConversion[cc.PtsData.Fl] : 0); break;
        case SCARD_ATTR_CURRENT_D: number(cc.PtsData.Dl < 16 ? cc.BitRateAdjustment[cc.PtsData.Dl] : 0); break;
        default: return CompleteWith(r.irp, STATUS_NOT_SUPPORTED, 0);
    }
    // All or nothing: a short buffer gets no partial value, and Information stays 0 rather than
    // giving the size needed.
    if (!r.buffer || r.outLength < length) return CompleteWith(r.irp, STATUS_BUFFER_TOO_SMALL, 0);
    RtlCopyMemory(r.buffer, value, length);
    return CompleteWith(r.irp, STATUS_SUCCESS, length);
}

NTSTATUS SetAttribute(PSMARTCARD_EXTENSION, const Request& r) {
    // Input is still checked first, so an empty or short request gets the same error as in
    // GetAttribute.
    NTSTATUS status = CheckUlongInput(r);
    if (!NT_SUCCESS(status)) return CompleteWith(r.irp, status, 0);
    // Every attribute served here describes the reader or the card: none is set by a caller.
    return CompleteWith(r.irp, STATUS_NOT_SUPPORTED, 0);
}

// Each branch either completes the request or leaves it pending, so the caller must not complete
// it again. The minor code is cleared first so that a function without one does not see the value
// of an earlier request.
NTSTATUS Serve(PSMARTCARD_EXTENSION ext, LibraryState* st, const Request& r, ULONG code) {
    ext->MajorIoControlCode = code;
    ext->MinorIoControlCode = 0;
    switch (code) {
        case IOCTL_SMARTCARD_POWER: return Power(ext, r);
        case IOCTL_SMARTCARD_SET_PROTOCOL: return SetProtocol(ext, r);
        case IOCTL_SMARTCARD_TRANSMIT: return Transmit(ext, st, r);
        case IOCTL_SMARTCARD_IS_PRESENT: return Tracking(ext, r, true);
        case IOCTL_SMARTCARD_IS_ABSENT: return Tracking(ext, r, false);
        case IOCTL_SMARTCARD_GET_STATE: return GetState(ext, r);
        case IOCTL_SMARTCARD_GET_ATTRIBUTE: return GetAttribute(ext, r);
        case IOCTL_SMARTCARD_SET_ATTRIBUTE: return SetAttribute(ext, r);
        case IOCTL_SMARTCARD_GET_LAST_ERROR: return GetLastError(ext, r);
        case IOCTL_SMARTCARD_EJECT: return CallReader(ext, r, RDF_CARD_EJECT);
        case IOCTL_SMARTCARD_SWALLOW: return CallReader(ext, r, RDF_READER_SWALLOW);
        case IOCTL_SMARTCARD_CONFISCATE: return CallReader(ext, r, RDF_CARD_CONFISCATE);
        default: break;
    }
    // Reached only by codes the switch does not know. Both the device type and the function range
    // must match before a code is passed to the driver as its own.
    if (DeviceTypeOf(code) == FILE_DEVICE_SMARTCARD && FunctionOf(code) >= kVendorFunctionBase)
        return CallReader(ext, r, RDF_IOCTL_VENDOR);  // the driver checks its own buffers
    return CompleteWith(r.irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

}  // namespace

NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION ext, PIRP irp) {
    if (!irp) return STATUS_INVALID_PARAMETER;
    LibraryState* st = StateOf(ext);
    // Without library state there is no turn to wait for, so the request is completed before
    // anything in the extension is used.
    if (!st) return CompleteWith(irp, STATUS_INVALID_DEVICE_STATE, 0);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (sl->MajorFunction != IRP_MJ_DEVICE_CONTROL) return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST, 0);

    Request r;
    r.irp = irp;
    r.buffer = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    r.inLength = r.buffer ? sl->Parameters.DeviceIoControl.InputBufferLength : 0;
    r.outLength = r.buffer ? sl->Parameters.DeviceIoControl.OutputBufferLength : 0;
    const ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;

    // The I/O fields and control codes in the extension are shared by all requests, so one is
    // served at a time. The wait has no timeout, so the caller must run at an IRQL where blocking
    // is allowed.
    KeWaitForSingleObject(&st->turn, Executive, KernelMode, FALSE, nullptr);
    ext->OsData->CurrentIrp = irp;
    NTSTATUS status = Serve(ext, st, r, code);
    // Cleared before the turn is given back; the other way round it could erase the pointer of the
    // next request. A card wait left pending gives up its turn here too, so it does not hold up
    // other requests.
    ext->OsData->CurrentIrp = nullptr;
    KeSetEvent(&st->turn, IO_NO_INCREMENT, FALSE);
    return status;
}
