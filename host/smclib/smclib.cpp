// The library's record, its set-up and release, and the standard smart card
// control requests.
#include "host/smclib/smclib_private.h"

using namespace smclib;

namespace {

// OsData and the library's own state come from one allocation.
struct OsBlock {
    // os must stay the first member: SmartcardExit casts ext->OsData back to an OsBlock and frees
    // that same address.
    SMARTCARD_OS_DATA os;
    LibraryState state;
};

NTSTATUS AllocateBuffer(SMARTCARD_REQUEST& b, BOOLEAN* owned) {
    *owned = FALSE;
    if (b.BufferSize < MIN_BUFFER_SIZE) b.BufferSize = MIN_BUFFER_SIZE;
    if (b.Buffer) return STATUS_SUCCESS;  // the driver brought its own
    b.Buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, b.BufferSize, kPoolTag);
    if (!b.Buffer) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(b.Buffer, b.BufferSize);
    b.BufferLength = 0;
    *owned = TRUE;
    return STATUS_SUCCESS;
}

// Frees the buffer when AllocateBuffer reported it as the library's own; one the driver supplied
// is left in place.
void ReleaseBuffer(SMARTCARD_REQUEST& b, BOOLEAN owned) {
    if (owned && b.Buffer) {
        ExFreePoolWithTag(b.Buffer, kPoolTag);
        b.Buffer = nullptr;
        b.BufferLength = 0;
    }
}

}  // namespace

// Checks the version range, then builds the library's block and both buffers. ext->OsData is set
// near the end, so a failure leaves it null and a later call is not turned away as already
// initialised.
NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION ext) {
    if (!ext) return STATUS_INVALID_PARAMETER;
    if (ext->Version < SMCLIB_VERSION_REQUIRED || ext->Version > SMCLIB_VERSION) return STATUS_REVISION_MISMATCH;
    if (ext->OsData) return STATUS_INVALID_DEVICE_STATE;  // initialised already

    OsBlock* block = (OsBlock*)ExAllocatePoolWithTag(NonPagedPool, sizeof(OsBlock), kPoolTag);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, sizeof *block);
    BOOLEAN requestOwned = FALSE, replyOwned = FALSE;
    NTSTATUS status = AllocateBuffer(ext->SmartcardRequest, &requestOwned);
    if (NT_SUCCESS(status)) status = AllocateBuffer(ext->SmartcardReply, &replyOwned);
    if (!NT_SUCCESS(status)) {
        // The reply allocation is the last step that can fail, so the request buffer is what may
        // have to be given back here.
        ReleaseBuffer(ext->SmartcardRequest, requestOwned);
        ExFreePoolWithTag(block, kPoolTag);
        return status;
    }
    KeInitializeSpinLock(&block->os.SpinLock);
    // Starts signalled, since no request is being served yet.
    KeInitializeEvent(&block->state.turn, SynchronizationEvent, TRUE);
    block->state.requestBufferOwned = requestOwned;
    block->state.replyBufferOwned = replyOwned;
    block->os.LibraryPrivate = &block->state;
    ext->OsData = &block->os;
    ext->T1.IFSC = 32;
    ext->T1.IFSD = 32;
    return STATUS_SUCCESS;
}

void SmartcardExit(PSMARTCARD_EXTENSION ext) {
    if (!ext || !ext->OsData) return;
    OsBlock* block = reinterpret_cast<OsBlock*>(ext->OsData);
    // Frees the command copy of an unfinished T=1 request, which must happen while the block that
    // points to it still exists.
    T1EndRequest(&block->state);
    ReleaseBuffer(ext->SmartcardRequest, block->state.requestBufferOwned);
    ReleaseBuffer(ext->SmartcardReply, block->state.replyBufferOwned);
    ext->OsData = nullptr;
    ExFreePoolWithTag(block, kPoolTag);
}

// Tries the numbers 0 to 99 until a link name is free: SCReader0, then SCReader1 and so on. On
// success linkName takes over the pool buffer, which the caller has to free; on failure linkName
// is untouched.
NTSTATUS SmartcardCreateLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName) {
    if (!linkName || !deviceName || !deviceName->Buffer || !deviceName->Length) return STATUS_INVALID_PARAMETER;
    static const WCHAR kPrefix[] = u"\\DosDevices\\SCReader";
    constexpr USHORT kPrefixChars = sizeof kPrefix / sizeof kPrefix[0] - 1;
    constexpr USHORT kChars = kPrefixChars + 2;  // up to two digits
    // The prefix has 20 characters; with two digits and the terminator that makes 23, or 46 bytes.
    const USHORT bytes = (USHORT)((kChars + 1) * sizeof(WCHAR));
    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, bytes, kPoolTag);
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
    for (int unit = 0; unit < 100; ++unit) {
        USHORT n = 0;
        for (; n < kPrefixChars; ++n) buffer[n] = kPrefix[n];
        if (unit >= 10) buffer[n++] = (WCHAR)(u'0' + unit / 10);
        buffer[n++] = (WCHAR)(u'0' + unit % 10);
        buffer[n] = 0;
        UNICODE_STRING name = {(USHORT)(n * sizeof(WCHAR)), bytes, buffer};
        status = IoCreateSymbolicLink(&name, deviceName);
        if (NT_SUCCESS(status)) {
            *linkName = name;
            return status;
        }
        // A name collision leads to the next number; a different error ends the search and is
        // returned as it is.
        if (status != STATUS_OBJECT_NAME_COLLISION) break;
    }
    ExFreePoolWithTag(buffer, kPoolTag);
    return status;
}
