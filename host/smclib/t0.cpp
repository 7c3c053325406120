// APDU to T=0 command mapping, and the card's answer back to the caller.
#include "host/smclib/smclib_private.h"

using namespace smclib;

// Maps the caller's short APDU to the T=0 command in SmartcardRequest, whose first five bytes are
// CLA INS P1 P2 P3, and notes Lc and Le in ext->T0.
NTSTATUS SmartcardT0Request(PSMARTCARD_EXTENSION ext) {
    if (!ext) return STATUS_INVALID_PARAMETER;
    const SMARTCARD_IO_REQUEST& io = ext->IoRequest;
    if (!io.RequestBuffer || io.RequestBufferLength < kIoHeaderLength) return STATUS_INVALID_PARAMETER;
    const UCHAR* apdu = io.RequestBuffer + kIoHeaderLength;
    const ULONG n = io.RequestBufferLength - kIoHeaderLength;
    if (n < 4) return STATUS_INVALID_PARAMETER;

    ULONG copy = n;  // bytes of the APDU that make the command
    ULONG lc = 0, le = 0;
    bool appendP3 = false;
    // Four bytes have no P3, so a zero is appended: 00 A4 00 00 goes out as 00 A4 00 00 00.
    if (n == 4) {  // case 1
        appendP3 = true;
    } else if (n == 5) {  // case 2
        // An Le byte of 0 stands for 256 bytes.
        le = apdu[4] ? apdu[4] : 256;
    } else {
        lc = apdu[4];
        if (lc == 0) return STATUS_INVALID_PARAMETER;  // extended lengths
        if (n == 5 + lc) {
            // case 3
        } else if (n == 6 + lc) {
            // With Lc 2 the APDU has 8 bytes and 7 are copied; T0.Le stays 0.
            copy = n - 1;  // case 4: Le is left to GET RESPONSE
        } else {
            return STATUS_INVALID_PARAMETER;
        }
    }

    SMARTCARD_REQUEST& rq = ext->SmartcardRequest;
    const ULONG total = copy + (appendP3 ? 1 : 0);
    if (!rq.Buffer || rq.BufferSize < total) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(rq.Buffer, apdu, copy);
    if (appendP3) rq.Buffer[4] = 0;
    rq.BufferLength = total;
    ext->T0.Lc = lc;
    ext->T0.Le = le;
    return STATUS_SUCCESS;
}

// Puts the 8-byte header and the card's answer into the caller's buffer. Information is cleared
// first, so a failure reports no bytes; on success it counts the header too, 10 for a bare status
// word.
NTSTATUS SmartcardT0Reply(PSMARTCARD_EXTENSION ext) {
    if (!ext) return STATUS_INVALID_PARAMETER;
    SMARTCARD_IO_REQUEST& io = ext->IoRequest;
    const SMARTCARD_REPLY& rp = ext->SmartcardReply;
    if (io.Information) *io.Information = 0;
    // Two bytes are the least a card can answer: the status word SW1 SW2.
    if (!rp.Buffer || rp.BufferLength < 2 || rp.BufferLength > rp.BufferSize) return STATUS_DEVICE_PROTOCOL_ERROR;
    const ULONG total = kIoHeaderLength + rp.BufferLength;
    if (!io.ReplyBuffer || io.ReplyBufferLength < total) return STATUS_BUFFER_TOO_SMALL;
    PutUlong(io.ReplyBuffer, ext->CardCapabilities.Protocol.Selected);
    PutUlong(io.ReplyBuffer + 4, kIoHeaderLength);
    RtlCopyMemory(io.ReplyBuffer + kIoHeaderLength, rp.Buffer, rp.BufferLength);
    if (io.Information) *io.Information = total;
    return STATUS_SUCCESS;
}
