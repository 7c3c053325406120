// Host side of the T=1 block protocol: one transmit request is a sequence of
// blocks that SmartcardT1Request builds and SmartcardT1Reply digests.
#include "host/smclib/smclib_private.h"
#include "host/smclib/t1_edc.h"

using namespace smclib;

namespace {

// PCB coding: a clear top bit marks an I-block, 10 in the top two bits an R-block and 11 an
// S-block. kSResponse turns an S request into its response, so 0xC1 asks for an IFS and 0xE1
// answers.
constexpr UCHAR kPcbR = 0x80;
constexpr UCHAR kPcbS = 0xC0;
constexpr UCHAR kSResponse = 0x20;
constexpr UCHAR kSResynch = 0x00;
constexpr UCHAR kSIfs = 0x01;
constexpr UCHAR kSAbort = 0x02;
constexpr UCHAR kSWtx = 0x03;
constexpr UCHAR kMaxTries = 3;     // sends of one block before resynchronising
constexpr UCHAR kMaxResynchs = 3;  // S(RESYNCH request) per transmit request
constexpr UCHAR kErrorEdc = 1;
constexpr UCHAR kErrorOther = 2;
constexpr ULONG kMinReply = kIoHeaderLength + 2;

bool UsesCrc(PSMARTCARD_EXTENSION ext) { return (ext->CardCapabilities.T1.EDC & T1_CRC_CHECK) != 0; }

UCHAR IfsdWanted(PSMARTCARD_EXTENSION ext) {
    ULONG m = ext->ReaderCapabilities.MaxIFSD;
    return (UCHAR)(m > kT1MaxInf ? kT1MaxInf : m);
}

// Cuts the I-block that carries the command from byte t.sent on to the IFSC
// in force; it is chained when the rest does not fit.
void CutIBlock(PSMARTCARD_EXTENSION ext, T1Engine& t) {
    // A 40-byte command with an IFSC of 32 gives a first chunk of 32 and, once that is
    // acknowledged, one of 8. The phase set here also decides the M bit in SmartcardT1Request.
    const ULONG left = t.apduLength - t.sent;
    const ULONG ifsc = ext->T1.IFSC ? ext->T1.IFSC : 32;
    t.chunk = left > ifsc ? ifsc : left;
    t.phase = t.chunk < left ? T1Engine::AwaitChainAck : T1Engine::AwaitAnswer;
}

// An I-block sent again is the same block, unless the card has lowered its
// IFSC below its size since: then it is cut to the IFSC and chained on. (It
// never grows when the IFSC went up: the card asked for the block it had.)
void FitIBlock(PSMARTCARD_EXTENSION ext, T1Engine& t) {
    const ULONG ifsc = ext->T1.IFSC ? ext->T1.IFSC : 32;
    if (t.chunk <= ifsc) return;
    t.chunk = ifsc;
    t.phase = T1Engine::AwaitChainAck;
}

// Sets up the I-block that carries the next part of the command.
void PrepareIBlock(PSMARTCARD_EXTENSION ext, T1Engine& t) {
    CutIBlock(ext, t);
    t.iBlockInFlight = true;
    t.next = T1Engine::SendIBlock;
    t.tries = 0;
}

// Starts (or after resynchronisation restarts) the command from its first byte.
void StartCommand(PSMARTCARD_EXTENSION ext, T1Engine& t) {
    // Clearing received drops answer bytes stored before a resynchronisation, since the whole
    // exchange is run again.
    t.sent = 0;
    t.received = 0;
    t.overflow = false;
    t.receivingChain = false;
    PrepareIBlock(ext, t);
}

// Closes the request: turns an overflow or a missing status word into an error, writes the output
// header on success and releases the engine. The answer already lies behind the header's place,
// stored there block by block by SmartcardT1Reply.
NTSTATUS Finish(PSMARTCARD_EXTENSION ext, LibraryState* st, NTSTATUS status) {
    T1Engine& t = st->t1;
    SMARTCARD_IO_REQUEST& io = ext->IoRequest;
    if (NT_SUCCESS(status)) {
        if (t.overflow) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else if (t.received < 2) {
            status = STATUS_DEVICE_PROTOCOL_ERROR;  // no status word
        }
    }
    if (NT_SUCCESS(status)) {
        PutUlong(io.ReplyBuffer, ext->CardCapabilities.Protocol.Selected);
        PutUlong(io.ReplyBuffer + 4, kIoHeaderLength);
        if (io.Information) *io.Information = kIoHeaderLength + t.received;
    } else if (io.Information) {
        *io.Information = 0;
    }
    ext->T1.Wtx = 0;
    T1EndRequest(st);
    return status;
}

// No usable answer after kMaxTries sends of one block: resynchronise, at most
// kMaxResynchs times per request, then give up.
NTSTATUS Resynchronise(PSMARTCARD_EXTENSION ext, LibraryState* st) {
    T1Engine& t = st->t1;
    if (t.resynchs >= kMaxResynchs) return Finish(ext, st, STATUS_DEVICE_PROTOCOL_ERROR);
    ++t.resynchs;
    t.phase = T1Engine::AwaitResynch;
    t.next = T1Engine::SendResynchRequest;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A block that cannot be used: an R-block asks for it again.
NTSTATUS Retry(PSMARTCARD_EXTENSION ext, LibraryState* st, UCHAR code) {
    T1Engine& t = st->t1;
    // After an abort there is nothing left to ask for again, so the request ends.
    if (t.phase == T1Engine::AwaitAfterAbort) return Finish(ext, st, STATUS_DEVICE_PROTOCOL_ERROR);
    // With kMaxTries at 3, two bad blocks bring an R-block each and the third leads to a
    // resynchronisation. A bad reply to S(RESYNCH request) goes straight to the next
    // resynchronisation.
    if (t.phase == T1Engine::AwaitResynch || ++t.tries >= kMaxTries) return Resynchronise(ext, st);
    t.next = T1Engine::SendRBlock;
    t.nextInf = code;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The card asks for our last block again (an R-block from it): counts as a try.
// An I-block sent again is cut to the IFSC in force, which the card may have
// lowered since the block first went out.
NTSTATUS Resend(PSMARTCARD_EXTENSION ext, LibraryState* st, T1Engine::Next what) {
    T1Engine& t = st->t1;
    if (++t.tries >= kMaxTries) return Resynchronise(ext, st);
    if (what == T1Engine::SendIBlock) FitIBlock(ext, t);
    t.next = what;
    t.nextInf = 0;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Checks the caller's buffers, copies the command and chooses the first block. False, with *status
// set, means that t.active is still false and no copy is held, so there is nothing to end.
bool StartRequest(PSMARTCARD_EXTENSION ext, LibraryState* st, NTSTATUS* status) {
    T1Engine& t = st->t1;
    const SMARTCARD_IO_REQUEST& io = ext->IoRequest;
    if (!io.RequestBuffer || io.RequestBufferLength < kIoHeaderLength + 4) {
        *status = STATUS_INVALID_PARAMETER;
        return false;
    }
    if (!io.ReplyBuffer || io.ReplyBufferLength < kMinReply) {
        *status = STATUS_BUFFER_TOO_SMALL;
        return false;
    }
    const ULONG n = io.RequestBufferLength - kIoHeaderLength;
    // The caller's input and output share one buffer: keep the command aside.
    PUCHAR copy = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, n, kPoolTag);
    if (!copy) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return false;
    }
    RtlCopyMemory(copy, io.RequestBuffer + kIoHeaderLength, n);
    t.apdu = copy;
    t.apduLength = n;
    t.active = true;
    t.resynchs = 0;
    // The card learns our IFSD before the command starts; the command itself is set up by
    // StartCommand when the matching response arrives.
    if (t.ifsPending) {
        t.ifsRequested = IfsdWanted(ext);
        t.phase = T1Engine::AwaitIfsResponse;
        t.next = T1Engine::SendIfsRequest;
        t.tries = 0;
        t.sent = 0;
        t.received = 0;
        t.overflow = false;
        t.receivingChain = false;
        t.iBlockInFlight = false;
    } else {
        StartCommand(ext, t);
    }
    return true;
}

}  // namespace

// Returns the block parameters and sequence bits to their start values, ends a request left over
// from the previous card and decides whether the IFSD has to be negotiated. A reader maximum of 32
// equals the default and 0 gives nothing to offer, so both skip the S(IFS request).
void smclib::T1ResetForNewCard(PSMARTCARD_EXTENSION ext) {
    ext->T1.IFSC = ext->CardCapabilities.T1.IFSC ? ext->CardCapabilities.T1.IFSC : 32;
    ext->T1.IFSD = 32;
    ext->T1.SSN = 0;
    ext->T1.RSN = 0;
    ext->T1.Wtx = 0;
    ext->T1.State = 0;
    LibraryState* st = StateOf(ext);
    if (!st) return;
    T1EndRequest(st);
    const ULONG m = ext->ReaderCapabilities.MaxIFSD;
    st->t1.ifsPending = m != 32 && m != 0;
}

// ifsPending survives the wipe because it belongs to the card and not to the request: one that
// ends before the card has agreed leaves the negotiation to the next.
void smclib::T1EndRequest(LibraryState* st) {
    T1Engine& t = st->t1;
    if (t.apdu) ExFreePoolWithTag(t.apdu, kPoolTag);
    const bool ifs = t.ifsPending;
    RtlZeroMemory(&t, sizeof t);
    t.ifsPending = ifs;
}

// Builds the next block in SmartcardRequest. The driver sends it and hands the reply to
// SmartcardT1Reply, and repeats this while that returns STATUS_MORE_PROCESSING_REQUIRED. The first
// call starts the request; later ones send what the reply handler put in t.next.
NTSTATUS SmartcardT1Request(PSMARTCARD_EXTENSION ext) {
    if (!ext) return STATUS_INVALID_PARAMETER;
    LibraryState* st = StateOf(ext);
    if (!st) return STATUS_INVALID_DEVICE_STATE;
    T1Engine& t = st->t1;
    SMARTCARD_REQUEST& rq = ext->SmartcardRequest;
    if (!rq.Buffer || rq.BufferSize < kT1MaxBlock) return STATUS_BUFFER_TOO_SMALL;
    if (!t.active) {
        NTSTATUS status;
        if (!StartRequest(ext, st, &status)) return status;
    }

    PUCHAR b = rq.Buffer;
    ULONG len = 0;
    UCHAR wtx = 0;
    b[0] = ext->T1.NAD;
    switch (t.next) {
        case T1Engine::SendIBlock:
            // Bit 6 carries N(S) and bit 5 the M bit: a chained block sent with SSN 1 has PCB
            // 0x60.
            b[1] = (UCHAR)((ext->T1.SSN ? 0x40 : 0x00) | (t.phase == T1Engine::AwaitChainAck ? 0x20 : 0x00));
            b[2] = (UCHAR)t.chunk;
            RtlCopyMemory(b + 3, t.apdu + t.sent, t.chunk);
            len = 3 + t.chunk;
            break;
        case T1Engine::SendRBlock:
            // Bit 4 is N(R), the number of the I-block expected next; with RSN 1 and an EDC error
            // the PCB is 0x91.
            b[1] = (UCHAR)(kPcbR | (ext->T1.RSN ? 0x10 : 0x00) | (t.nextInf & 0x0F));
            b[2] = 0;
            len = 3;
            break;
        case T1Engine::SendIfsRequest:
            b[1] = kPcbS | kSIfs;
            b[2] = 1;
            b[3] = t.ifsRequested;
            len = 4;
            break;
        case T1Engine::SendIfsResponse:
            b[1] = kPcbS | kSResponse | kSIfs;
            b[2] = 1;
            b[3] = t.nextInf;
            len = 4;
            break;
        case T1Engine::SendWtxResponse:
            b[1] = kPcbS | kSResponse | kSWtx;
            b[2] = 1;
            b[3] = t.nextInf;
            // Left in T1.Wtx for the driver, as the multiplier of the waiting time the card just
            // asked for; other blocks leave it 0.
            wtx = t.nextInf;
            len = 4;
            break;
        case T1Engine::SendAbortResponse:
            b[1] = kPcbS | kSResponse | kSAbort;
            b[2] = 0;
            len = 3;
            break;
        case T1Engine::SendResynchRequest:
            b[1] = kPcbS | kSResynch;
            b[2] = 0;
            len = 3;
            break;
    }
    rq.BufferLength = (ULONG)T1AppendEdc(b, len, UsesCrc(ext));
    ext->T1.Wtx = wtx;
    return STATUS_SUCCESS;
}

// Checks the reply in steps: its length, the INF length against that, the epilogue, and then the
// PCB. Returns STATUS_MORE_PROCESSING_REQUIRED while another block has to go out, otherwise the
// final result of the request.
NTSTATUS SmartcardT1Reply(PSMARTCARD_EXTENSION ext) {
    if (!ext) return STATUS_INVALID_PARAMETER;
    LibraryState* st = StateOf(ext);
    if (!st) return STATUS_INVALID_DEVICE_STATE;
    T1Engine& t = st->t1;
    if (!t.active) return STATUS_INVALID_DEVICE_STATE;
    ext->T1.Wtx = 0;

    const SMARTCARD_REPLY& rp = ext->SmartcardReply;
    const bool crc = UsesCrc(ext);
    const ULONG edc = crc ? 2 : 1;
    const ULONG n = rp.BufferLength;
    const UCHAR* b = rp.Buffer;
    if (!b || n == 0 || n > rp.BufferSize || n < 3 + edc) return Retry(ext, st, kErrorOther);
    const ULONG inf = b[2];
    // The block must be exactly as long as its LEN byte says: two INF bytes with an LRC make 6.
    if (inf == 0xFF || n != 3 + inf + edc) return Retry(ext, st, kErrorOther);
    if (!T1EdcValid(b, n, crc)) return Retry(ext, st, kErrorEdc);
    const UCHAR pcb = b[1];
    if (t.phase == T1Engine::AwaitAfterAbort) return Finish(ext, st, STATUS_DEVICE_PROTOCOL_ERROR);

    if ((pcb & 0x80) == 0) {  // I-block
        const UCHAR ns = (pcb >> 6) & 1;
        const bool more = (pcb & 0x20) != 0;
        // An I-block is taken when the whole command is out, it fits the IFSD in force and it
        // carries the number expected; a repeat of the previous block fails the last test.
        if (t.phase != T1Engine::AwaitAnswer || inf > ext->T1.IFSD || ns != ext->T1.RSN)
            return Retry(ext, st, kErrorOther);
        // The first answer block also acknowledges our last I-block, for which the card sends no
        // R-block. The flag makes SSN move on once, however many blocks the answer has.
        if (t.iBlockInFlight) {
            t.iBlockInFlight = false;
            ext->T1.SSN ^= 1;
        }
        ext->T1.RSN ^= 1;
        t.tries = 0;
        SMARTCARD_IO_REQUEST& io = ext->IoRequest;
        // Once a block does not fit, later ones are acknowledged but not stored, so the card can
        // finish its chain and the sequence numbers stay in step; Finish then returns
        // STATUS_BUFFER_TOO_SMALL.
        if (!t.overflow) {
            if ((uint64_t)kIoHeaderLength + t.received + inf > io.ReplyBufferLength) {
                t.overflow = true;
            } else {
                RtlCopyMemory(io.ReplyBuffer + kIoHeaderLength + t.received, b + 3, inf);
                t.received += inf;
            }
        }
        if (more) {
            t.receivingChain = true;
            t.next = T1Engine::SendRBlock;
            t.nextInf = 0;
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        return Finish(ext, st, STATUS_SUCCESS);
    }

    if ((pcb & 0xC0) == kPcbR) {
        if (inf != 0 || (pcb & 0x20)) return Retry(ext, st, kErrorOther);
        const UCHAR nr = (pcb >> 4) & 1;
        if (t.phase == T1Engine::AwaitChainAck) {
            // N(R) names the block the card expects: with number 0 in flight, 1 means received and
            // 0 means send it again.
            if (nr != ext->T1.SSN) {  // next block, please
                ext->T1.SSN ^= 1;
                t.iBlockInFlight = false;
                t.sent += t.chunk;
                PrepareIBlock(ext, t);
                return STATUS_MORE_PROCESSING_REQUIRED;
            }
            return Resend(ext, st, T1Engine::SendIBlock);
        }
        if (t.phase == T1Engine::AwaitAnswer) {
            // While a chained answer is coming in, our last block was an R-block, so that is
            // repeated.
            if (t.receivingChain) return Resend(ext, st, T1Engine::SendRBlock);
            if (t.iBlockInFlight && nr == ext->T1.SSN) return Resend(ext, st, T1Engine::SendIBlock);
        }
        return Retry(ext, st, kErrorOther);
    }

    // S-block.
    const UCHAR fn = pcb & 0x1F;
    const bool response = (pcb & kSResponse) != 0;
    if (!response) {
        switch (fn) {
            case kSWtx:
                if (inf != 1) return Retry(ext, st, kErrorOther);
                t.next = T1Engine::SendWtxResponse;
                t.nextInf = b[3];
                return STATUS_MORE_PROCESSING_REQUIRED;
            case kSIfs:
                if (inf != 1 || b[3] == 0 || b[3] == 0xFF) return Retry(ext, st, kErrorOther);
                // Affects the I-blocks cut from now on; one in flight is shortened by FitIBlock if
                // it has to go out again.
                ext->T1.IFSC = b[3];
                t.next = T1Engine::SendIfsResponse;
                t.nextInf = b[3];
                return STATUS_MORE_PROCESSING_REQUIRED;
            case kSAbort:
                if (inf != 0) return Retry(ext, st, kErrorOther);
                t.phase = T1Engine::AwaitAfterAbort;
                t.next = T1Engine::SendAbortResponse;
                return STATUS_MORE_PROCESSING_REQUIRED;
            default:
                return Retry(ext, st, kErrorOther);
        }
    }
    if (fn == kSIfs && t.phase == T1Engine::AwaitIfsResponse && inf == 1 && b[3] == t.ifsRequested) {
        ext->T1.IFSD = b[3];
        t.ifsPending = false;
        StartCommand(ext, t);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (fn == kSResynch && t.phase == T1Engine::AwaitResynch && inf == 0) {
        ext->T1.SSN = 0;
        ext->T1.RSN = 0;
        // Resynchronisation returns both sides to the initial block parameters, so an IFSC the
        // card announced meanwhile is forgotten.
        ext->T1.IFSC = ext->CardCapabilities.T1.IFSC ? ext->CardCapabilities.T1.IFSC : 32;
        ext->T1.IFSD = 32;
        // A new negotiation is not tried until the next T1ResetForNewCard; until then the card may
        // send up to 32 bytes per block.
        t.ifsPending = false;
        StartCommand(ext, t);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return Retry(ext, st, kErrorOther);
}
