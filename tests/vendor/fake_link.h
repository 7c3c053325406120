// A scripted stand-in for the reader link under the vendor functions: it
// records every packet written and every wait, and serves the answers a test
// queues, through the standing read or by direct reads, as the link's command
// convention does. A read with nothing queued runs out of time.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <vector>

#include "driver/link/device_records.h"

struct FakeReply {
    NTSTATUS Status = STATUS_SUCCESS;
    bool HasPacket = true;
    ReaderPacket Packet{};
};

// A data packet carrying the bytes given (count = their number, or Count when
// it is given, e.g. to announce more than six).
FakeReply DataReply(std::initializer_list<UCHAR> bytes, int count = -1);
// A control packet: code and parameter bytes 2.. as given.
FakeReply ControlReply(UCHAR code, std::initializer_list<UCHAR> bytes = {});
// A read or wait that ended with Status and no packet.
FakeReply NoPacket(NTSTATUS status);

std::vector<UCHAR> PacketBytes(const ReaderPacket& p);

struct FakeLink {
    // Script.
    std::deque<FakeReply> Replies;         // first replies and further reads, in order
    std::deque<NTSTATUS> WriteResults;     // results of writes in order; STATUS_SUCCESS when empty
    bool TrackingRequestPending = false;   // CompleteCardTracking finds a request to complete

    // Record.
    std::vector<ReaderPacket> Written;     // every packet written to the output pipe
    std::vector<LONG> DirectReadLimits;    // limit of every direct read (first and further)
    std::vector<ULONG> ListenerWaitLimits; // limit of every wait through the standing read
    int StatusReadStarts = 0;              // standing reads issued
    std::vector<ULONG> TrackingCompletions;

    PSMARTCARD_EXTENSION Extension = nullptr;
};

// The fake that the link routines of this test executable talk to.
extern FakeLink* g_FakeLink;
