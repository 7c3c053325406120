// The library's own state behind OsData->LibraryPrivate, and helpers shared by
// its source files.
#pragma once

#include <atomic>

#include "driver/platform/smartcard.h"

namespace smclib {

// 'S' 'm' 'C' 'l' as it reads in memory.
constexpr ULONG kPoolTag = 0x6C436D53u;

// Largest information field of a T=1 block, and the largest block.
constexpr ULONG kT1MaxInf = 254;
constexpr ULONG kT1MaxBlock = 3 + kT1MaxInf + 2;
constexpr ULONG kIoHeaderLength = 8;  // SCARD_IO_REQUEST in front of transmit buffers

// T=1 engine of one reader.
struct T1Engine {
    enum Phase : UCHAR {
        AwaitIfsResponse,  // S(IFS request) sent
        AwaitChainAck,     // an I-block with M set sent; an R-block asking for the next is due
        AwaitAnswer,       // the last I-block sent, or a chained answer acknowledged
        AwaitResynch,      // S(RESYNCH request) sent
        AwaitAfterAbort,   // S(ABORT response) sent; the request ends with the next block
    };
    enum Next : UCHAR {
        SendIBlock,
        SendRBlock,
        SendIfsRequest,
        SendIfsResponse,
        SendWtxResponse,
        SendAbortResponse,
        SendResynchRequest,
    };

    bool active;           // a transmit request is in progress
    bool ifsPending;       // the next request opens with S(IFS request)
    bool iBlockInFlight;   // our I-block (N(S) = T1.SSN) not yet acknowledged
    bool receivingChain;   // the card's answer is chained and partly received
    bool overflow;         // the answer did not fit into the caller's buffer
    Phase phase;
    Next next;
    UCHAR nextInf;         // INF of the S-block to send; error code of the R-block
    UCHAR ifsRequested;    // INF of the S(IFS request) in flight
    UCHAR tries;           // failed attempts for the block in hand
    UCHAR resynchs;        // S(RESYNCH request) sent during this request
    PUCHAR apdu;           // copy of the caller's command, from pool
    ULONG apduLength;
    ULONG sent;            // command bytes acknowledged by the card
    ULONG chunk;           // command bytes in the I-block in flight
    ULONG received;        // answer bytes stored behind the output header
};

struct LibraryState {
    KEVENT turn;  // signalled while no request is served
    T1Engine t1;
    BOOLEAN requestBufferOwned;
    BOOLEAN replyBufferOwned;
};

inline LibraryState* StateOf(PSMARTCARD_EXTENSION ext) {
    if (!ext || !ext->OsData) return nullptr;
    return static_cast<LibraryState*>(ext->OsData->LibraryPrivate);
}

// Puts the T=1 engine in its state for a freshly reset card.
void T1ResetForNewCard(PSMARTCARD_EXTENSION ext);
// Ends any request in progress and releases what it holds.
void T1EndRequest(LibraryState* state);

// The card state is written by the reader driver's status listener, in
// whatever thread completes its standing read and without the library's
// locks, while a request reads it here: every access is one atomic step.
inline ULONG ReadCardState(PSMARTCARD_EXTENSION ext) {
    return std::atomic_ref<ULONG>(ext->ReaderCapabilities.CurrentState).load();
}
inline void WriteCardState(PSMARTCARD_EXTENSION ext, ULONG state) {
    std::atomic_ref<ULONG>(ext->ReaderCapabilities.CurrentState).store(state);
}

inline void PutUlong(PUCHAR p, ULONG v) {
    p[0] = (UCHAR)v;
    p[1] = (UCHAR)(v >> 8);
    p[2] = (UCHAR)(v >> 16);
    p[3] = (UCHAR)(v >> 24);
}
inline ULONG GetUlong(const UCHAR* p) {
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

}  // namespace smclib
