/*
 * Stands in for the packet link, the standing status read, the smart card library and two kernel
 * routines, so that reader functions run without a device. What the driver sends or asks for is
 * recorded in one global wire record and one global library record, and the results come from
 * scripts held in the same two records. Packets written pass through Record and reads or listener
 * waits through Serve, so the written order and the order in which answers are used up are each
 * kept in one place. A command first writes, then takes the next answer, through the standing read
 * if that is pending and directly otherwise. The records outlive a test, so ResetFakes has to run
 * before the next one.
 */
#include "tests/card/card_fakes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "driver/card/card_tracking.h"
#include "driver/link/status_listener.h"

namespace cardtest {

namespace {
Wire g_wire;
Library g_library;

// STATUS_TIMEOUT has success severity and passes NT_SUCCESS, so a write that ran out of time must
// be tested for by name.
bool WriteFailed(NTSTATUS s) { return !NT_SUCCESS(s) || s == STATUS_TIMEOUT; }

// The index is taken before the packet is added, so writeStatus[0] sets the result of the first
// write. A write scripted to fail is still recorded. The hook runs after recording and before the
// status is looked up, so it can already count its own packet.
NTSTATUS Record(const ReaderPacket* packet) {
    size_t index = g_wire.written.size();
    g_wire.written.push_back(Packet8(*packet));
    if (packet->Kind == PKT_CONTROL && g_wire.onCommand) g_wire.onCommand();
    auto it = g_wire.writeStatus.find(index);
    return it == g_wire.writeStatus.end() ? STATUS_SUCCESS : it->second;
}

// Serves one answer; *Got tells whether a packet was delivered.
NTSTATUS Serve(ReaderPacket* out, LONG limit, bool* got) {
    *got = false;
    if (g_wire.answers.empty()) {
        // A limit of zero means waiting without end. The flag set here outlives the call, so the
        // fixture's TearDown fails the test even if the driver swallows the status.
        if (limit == 0) {
            g_wire.readWithoutAnswerFailed = true;
            return STATUS_CANCELLED;  // a real read would hang
        }
        return STATUS_TIMEOUT;
    }
    // The answer leaves the queue before its kind is looked at, so failures and empty wakeups use
    // up one script entry just as packets do.
    Answer a = g_wire.answers.front();
    g_wire.answers.pop_front();
    if (a.kind == Answer::PACKET) {
        *out = a.packet;
        *got = true;
        return STATUS_SUCCESS;
    }
    // Success without a packet: only the got flag tells this from a delivered answer, and the
    // output packet is left as it was.
    if (a.kind == Answer::NO_CAPTURE) return STATUS_SUCCESS;
    return a.status;
}
}  // namespace

// The count can be made to disagree with the payload: Data({1, 2, 3, 4, 5, 6}, 7) gives a packet
// that claims seven bytes but carries six. Payload past six bytes is dropped.
Answer Data(Bytes payload, int count) {
    Answer a{Answer::PACKET, {}, STATUS_SUCCESS};
    std::memset(&a.packet, 0, sizeof a.packet);
    a.packet.Kind = PKT_DATA;
    a.packet.Code = (UCHAR)(count < 0 ? payload.size() : count);
    for (size_t i = 0; i < payload.size() && i < 6; ++i) a.packet.Data[i] = payload[i];
    return a;
}
Answer Ctl(UCHAR code, UCHAR byte2) {
    Answer a{Answer::PACKET, {}, STATUS_SUCCESS};
    std::memset(&a.packet, 0, sizeof a.packet);
    a.packet.Kind = PKT_CONTROL;
    a.packet.Code = code;
    a.packet.Data[0] = byte2;
    return a;
}
Answer Raw(Bytes eight) {
    Answer a{Answer::PACKET, {}, STATUS_SUCCESS};
    std::memset(&a.packet, 0, sizeof a.packet);
    std::memcpy(&a.packet, eight.data(), eight.size() < 8 ? eight.size() : 8);
    return a;
}
Answer Fail(NTSTATUS status) { return Answer{Answer::STATUS, {}, status}; }
Answer NoCapture() { return Answer{Answer::NO_CAPTURE, {}, STATUS_SUCCESS}; }

// Takes the packet as eight plain bytes with the kind first and the code second, the layout that
// Count depends on.
Bytes Packet8(const ReaderPacket& p) {
    const UCHAR* b = reinterpret_cast<const UCHAR*>(&p);
    return Bytes(b, b + 8);
}

int Wire::Count(UCHAR code) const {
    int n = 0;
    for (const Bytes& b : written)
        if (b[0] == PKT_CONTROL && b[1] == code) ++n;
    return n;
}

std::string Wire::Dump() const {
    std::string s;
    for (const Bytes& b : written) {
        char buf[32];
        for (UCHAR c : b) {
            std::snprintf(buf, sizeof buf, "%02X ", c);
            s += buf;
        }
        s += "\n";
    }
    return s;
}

Wire& TheWire() { return g_wire; }
Library& TheLibrary() { return g_library; }
// Assigning fresh objects also drops the scripted std::function hooks, which may hold references
// into a test that has ended.
void ResetFakes() {
    g_wire = Wire();
    g_library = Library();
}

}  // namespace cardtest

using namespace cardtest;

// ---------------------------------------------------------------- link

NTSTATUS WritePacket(PSMARTCARD_EXTENSION, const ReaderPacket* Packet) { return Record(Packet); }

NTSTATUS ReadPacket(PSMARTCARD_EXTENSION, ReaderPacket* Packet, LONG TimeoutMs) {
    g_wire.readLimits.push_back(TimeoutMs);
    bool got;
    return Serve(Packet, TimeoutMs, &got);
}

// The loop tests its condition last, so a length of zero still sends one empty data packet. With
// six bytes to a packet, 14 bytes go out as 6, 6 and 2. The first failed write ends the transfer,
// and that packet is on record too.
NTSTATUS SendPayload(PSMARTCARD_EXTENSION SmartcardExtension, const UCHAR* Data, ULONG Length) {
    ULONG offset = 0;
    NTSTATUS status;
    do {
        ULONG count = Length - offset;
        if (count > READER_PACKET_PAYLOAD) count = READER_PACKET_PAYLOAD;
        ReaderPacket packet;
        InitDataPacket(&packet, Data ? Data + offset : nullptr, count);
        status = WritePacket(SmartcardExtension, &packet);
        offset += count;
        if (WriteFailed(status)) return status;
    } while (offset < Length);
    return status;
}

NTSTATUS SendCommand(PSMARTCARD_EXTENSION SmartcardExtension, const ReaderPacket* Command, ULONG ListenerWaitMs,
                     LONG DirectReadMs, ReaderPacket* Answer, PBOOLEAN AnswerInHand, PBOOLEAN ViaListener) {
    BOOLEAN local;
    // Callers may pass null for either flag. Both may then share the one local, as neither is read
    // back here.
    if (!AnswerInHand) AnswerInHand = &local;
    if (!ViaListener) ViaListener = &local;
    *AnswerInHand = FALSE;
    *ViaListener = FALSE;
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    if (reader->StatusReadPending) {
        // Set before the write, so EndCommand restarts the standing read even when the command
        // itself fails to go out.
        reader->RestartStatusRead = TRUE;
        *ViaListener = TRUE;
        NTSTATUS write = Record(Command);
        // A failed write returns before an answer is taken, so the script still lines up with the
        // next command.
        if (WriteFailed(write)) return write;
        g_wire.waitLimits.push_back(ListenerWaitMs);
        reader->StatusReadPending = FALSE;  // the standing read completes with the answer
        bool got;
        NTSTATUS status = Serve(Answer, (LONG)ListenerWaitMs, &got);
        if (got) *AnswerInHand = TRUE;
        return status;
    }
    NTSTATUS write = Record(Command);
    if (WriteFailed(write)) return write;
    g_wire.readLimits.push_back(DirectReadMs);
    bool got;
    NTSTATUS status = Serve(Answer, DirectReadMs, &got);
    if (got) *AnswerInHand = TRUE;
    return status;
}

ULONG ReaderLinkPowerDowns(PSMARTCARD_EXTENSION) { return g_wire.powerDowns; }

void EndCommand(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    if (!reader->RestartStatusRead) return;
    // Cleared before the restart, so a second EndCommand does nothing until another command has
    // used the standing read.
    reader->RestartStatusRead = FALSE;
    StartStatusRead(SmartcardExtension);
}

// Uses up no answer. Marking the read pending is what sends the next command down the listener
// path.
NTSTATUS StartStatusRead(PSMARTCARD_EXTENSION SmartcardExtension) {
    ++g_wire.statusReadStarts;
    SmartcardExtension->ReaderExtension->StatusReadPending = TRUE;
    return STATUS_PENDING;
}

void CompleteCardTracking(ULONG NewState, PSMARTCARD_EXTENSION) { g_wire.trackingStates.push_back(NewState); }

void ReportCardRemoved(PSMARTCARD_EXTENSION SmartcardExtension) {
    CompleteCardTracking(SCARD_ABSENT, SmartcardExtension);
    SmartcardExtension->ReaderExtension->MemoryCardSelected = FALSE;
    SmartcardExtension->ReaderCapabilities.CurrentState = SCARD_ABSENT;
}

// ---------------------------------------------------------------- kernel

void RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR) {
    // Turns a driver assertion into a test failure that does not stop the run, so the code after
    // the assertion still executes.
    ADD_FAILURE() << "NT_ASSERT(" << static_cast<const char*>(FailedAssertion) << ") at "
                  << static_cast<const char*>(FileName) << ":" << LineNumber;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
    // Only notes the interval and returns at once, so settle times cost the tests nothing.
    g_wire.delays.push_back(Interval->QuadPart);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- library

NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION e) {
    ++g_library.updateCalls;
    // Without a script the library reports failure, so a test that needs progress has to supply
    // the routine; the reply routines below default to success instead.
    return g_library.update ? g_library.update(e) : STATUS_UNSUCCESSFUL;
}
NTSTATUS SmartcardT0Request(PSMARTCARD_EXTENSION e) {
    ++g_library.t0RequestCalls;
    return g_library.t0Request ? g_library.t0Request(e) : STATUS_UNSUCCESSFUL;
}
NTSTATUS SmartcardT0Reply(PSMARTCARD_EXTENSION e) {
    ++g_library.t0ReplyCalls;
    // The reply is copied before the hook runs, because the hook is handed the same extension and
    // may alter the buffer.
    g_library.t0Replies.push_back(Bytes(e->SmartcardReply.Buffer, e->SmartcardReply.Buffer + e->SmartcardReply.BufferLength));
    return g_library.t0Reply ? g_library.t0Reply(e) : STATUS_SUCCESS;
}
NTSTATUS SmartcardT1Request(PSMARTCARD_EXTENSION e) {
    ++g_library.t1RequestCalls;
    return g_library.t1Request ? g_library.t1Request(e) : STATUS_UNSUCCESSFUL;
}
NTSTATUS SmartcardT1Reply(PSMARTCARD_EXTENSION e) {
    ++g_library.t1ReplyCalls;
    g_library.t1Replies.push_back(Bytes(e->SmartcardReply.Buffer, e->SmartcardReply.Buffer + e->SmartcardReply.BufferLength));
    return g_library.t1Reply ? g_library.t1Reply(e) : STATUS_SUCCESS;
}
