// A scripted reader link and library for unit tests of the card reader
// functions: every packet the driver writes is recorded; reads, listener
// waits and the library's routines are served from scripts.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/card/card_services.h"
#include "driver/link/pipe_transfer.h"

namespace cardtest {

using Bytes = std::vector<UCHAR>;

// What the next read (or listener wait) delivers.
struct Answer {
    enum Kind { PACKET, STATUS, NO_CAPTURE } kind;
    ReaderPacket packet;
    NTSTATUS status;
};

Answer Data(Bytes payload, int count = -1);  // PKT_DATA; count defaults to the payload size
Answer Ctl(UCHAR code, UCHAR byte2 = 0);      // PKT_CONTROL status
Answer Raw(Bytes eight);                      // any 8 bytes
Answer Fail(NTSTATUS status);                 // the read ends with this status, no packet
Answer NoCapture();                           // listener woken without a packet

struct Wire {
    std::vector<Bytes> written;       // every packet written, in order
    std::deque<Answer> answers;       // served to reads and listener waits, in order
    std::vector<LONG> readLimits;     // limit of each direct read
    std::vector<ULONG> waitLimits;    // limit of each listener wait
    std::map<size_t, NTSTATUS> writeStatus;  // status of the n-th write (0-based), default success
    int statusReadStarts = 0;
    std::vector<ULONG> trackingStates;  // CompleteCardTracking calls
    std::vector<LONGLONG> delays;       // KeDelayExecutionThread intervals
    bool readWithoutAnswerFailed = false;  // a read without a limit found nothing scripted
    ULONG powerDowns = 0;                   // what ReaderLinkPowerDowns reports
    std::function<void()> onCommand;        // called as each command packet is written

    // Packets written with this command code (byte 1) as control packets.
    int Count(UCHAR code) const;
    std::string Dump() const;
};

struct Library {
    std::function<NTSTATUS(PSMARTCARD_EXTENSION)> update, t0Request, t0Reply, t1Request, t1Reply;
    int updateCalls = 0, t0RequestCalls = 0, t0ReplyCalls = 0, t1RequestCalls = 0, t1ReplyCalls = 0;
    std::vector<Bytes> t1Replies;  // blocks handed to SmartcardT1Reply
    std::vector<Bytes> t0Replies;  // answers handed to SmartcardT0Reply
};

Wire& TheWire();
Library& TheLibrary();
void ResetFakes();

Bytes Packet8(const ReaderPacket& p);

}  // namespace cardtest
