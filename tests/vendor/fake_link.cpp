// The link routines the vendor functions call, played by FakeLink. The packet
// helpers (InitControlPacket, AppendPacketPayload, ...) are the link's own,
// linked from driver/link/reader_packet.cpp.
#include "tests/vendor/fake_link.h"

#include <gtest/gtest.h>

#include "driver/card/card_tracking.h"
#include "driver/link/pipe_transfer.h"
#include "driver/link/status_listener.h"

// Plays the reader link from a test's script: the routines below reach the installed FakeLink
// through this pointer, log what they were asked to do and answer from the front of its queues.
// Writes draw on WriteResults, while direct reads and waits through the standing read share
// Replies in call order. StatusReadPending and RestartStatusRead live in the reader extension
// instead: SendCommand raises the restart flag and EndCommand consumes it.
FakeLink* g_FakeLink = nullptr;

// Code and Data may disagree on purpose: six bytes with a count of 9 give Code 9 and six stored
// bytes. Bytes past the payload are dropped, and a negative count means the number of bytes given.
FakeReply DataReply(std::initializer_list<UCHAR> bytes, int count) {
    FakeReply r;
    r.Packet.Kind = PKT_DATA;
    r.Packet.Code = (UCHAR)(count >= 0 ? count : (int)bytes.size());
    int i = 0;
    for (UCHAR b : bytes) {
        if (i < READER_PACKET_PAYLOAD) r.Packet.Data[i++] = b;
    }
    return r;
}

FakeReply ControlReply(UCHAR code, std::initializer_list<UCHAR> bytes) {
    FakeReply r;
    r.Packet.Kind = PKT_CONTROL;
    r.Packet.Code = code;
    int i = 0;
    for (UCHAR b : bytes) {
        if (i < READER_PACKET_PAYLOAD) r.Packet.Data[i++] = b;
    }
    return r;
}

FakeReply NoPacket(NTSTATUS status) {
    FakeReply r;
    r.Status = status;
    r.HasPacket = false;
    return r;
}

std::vector<UCHAR> PacketBytes(const ReaderPacket& p) {
    const UCHAR* b = reinterpret_cast<const UCHAR*>(&p);
    return std::vector<UCHAR>(b, b + READER_PACKET_SIZE);
}

namespace {

// A missing fake fails the test but still yields a usable object, so the caller does not
// dereference null.
FakeLink& Fake() {
    if (!g_FakeLink) {
        ADD_FAILURE() << "link called without a fake";
        static FakeLink none;
        return none;
    }
    return *g_FakeLink;
}

// The packet is recorded before its result is taken, so a write scripted to fail still counts in
// Written.
NTSTATUS RecordWrite(const ReaderPacket* packet) {
    FakeLink& f = Fake();
    f.Written.push_back(*packet);
    if (f.WriteResults.empty()) return STATUS_SUCCESS;
    NTSTATUS s = f.WriteResults.front();
    f.WriteResults.pop_front();
    return s;
}

// The reader's next packet on the input pipe; nothing queued is a time-out.
FakeReply NextReply(bool limited) {
    FakeLink& f = Fake();
    if (f.Replies.empty()) {
        if (!limited) ADD_FAILURE() << "a wait without limit found nothing queued: it would hang";
        // A wait without limit cannot time out, so it ends as cancelled and the test run goes on.
        return NoPacket(limited ? STATUS_TIMEOUT : STATUS_CANCELLED);
    }
    FakeReply r = f.Replies.front();
    f.Replies.pop_front();
    return r;
}

// STATUS_TIMEOUT passes NT_SUCCESS, so it has to be tested by itself.
bool WriteFailed(NTSTATUS s) { return !NT_SUCCESS(s) || s == STATUS_TIMEOUT; }

}  // namespace

void RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR) {
    ADD_FAILURE() << "NT_ASSERT(" << static_cast<const char*>(FailedAssertion) << ") at "
                  << static_cast<const char*>(FileName) << ":" << LineNumber;
}

NTSTATUS WritePacket(PSMARTCARD_EXTENSION, const ReaderPacket* Packet) { return RecordWrite(Packet); }

// A TimeoutMs of 0 means no limit. Without a packet, the caller's buffer stays as it was.
NTSTATUS ReadPacket(PSMARTCARD_EXTENSION, ReaderPacket* Packet, LONG TimeoutMs) {
    Fake().DirectReadLimits.push_back(TimeoutMs);
    FakeReply r = NextReply(TimeoutMs != 0);
    if (r.HasPacket) *Packet = r.Packet;
    return r.Status;
}

NTSTATUS SendPayload(PSMARTCARD_EXTENSION, const UCHAR* Data, ULONG Length) {
    ULONG offset = 0;
    NTSTATUS status;
    // The body runs once even for Length 0, which sends one empty data packet; 13 bytes go out as
    // 6, 6 and 1.
    do {
        ULONG count = Length - offset;
        if (count > READER_PACKET_PAYLOAD) count = READER_PACKET_PAYLOAD;
        ReaderPacket packet;
        InitDataPacket(&packet, Data + offset, count);
        status = RecordWrite(&packet);
        offset += count;
        if (WriteFailed(status)) return status;
    } while (offset < Length);
    return status;
}

NTSTATUS SendCommandWithWriteLimit(PSMARTCARD_EXTENSION SmartcardExtension, const ReaderPacket* Command,
                                   LONG WriteMs, ULONG ListenerWaitMs, LONG DirectReadMs, ReaderPacket* Answer,
                                   PBOOLEAN AnswerInHand, PBOOLEAN ViaListener) {
    (void)WriteMs;  // the fake's writes never run out of time
    return SendCommand(SmartcardExtension, Command, ListenerWaitMs, DirectReadMs, Answer, AnswerInHand, ViaListener);
}

NTSTATUS SendCommand(PSMARTCARD_EXTENSION SmartcardExtension, const ReaderPacket* Command, ULONG ListenerWaitMs,
                     LONG DirectReadMs, ReaderPacket* Answer, PBOOLEAN AnswerInHand, PBOOLEAN ViaListener) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    *AnswerInHand = FALSE;
    *ViaListener = FALSE;
    if (reader->StatusReadPending) {
        // Raised before the write, so EndCommand sees it even when the write fails.
        reader->RestartStatusRead = TRUE;
        *ViaListener = TRUE;
        Fake().ListenerWaitLimits.push_back(ListenerWaitMs);
        NTSTATUS write = RecordWrite(Command);
        if (WriteFailed(write)) return write;
        FakeReply r = NextReply(ListenerWaitMs != 0);
        // The standing read ends with whatever it delivered.
        if (r.Status != STATUS_TIMEOUT) reader->StatusReadPending = FALSE;
        if (r.Status == STATUS_SUCCESS && r.HasPacket) {
            *Answer = r.Packet;
            *AnswerInHand = TRUE;
        }
        // This can be STATUS_SUCCESS with AnswerInHand FALSE, when the read ended empty; callers
        // must check both.
        return r.Status;
    }
    NTSTATUS write = RecordWrite(Command);
    if (WriteFailed(write)) return write;
    Fake().DirectReadLimits.push_back(DirectReadMs);
    FakeReply r = NextReply(DirectReadMs != 0);
    if (r.HasPacket) *Answer = r.Packet;
    if (r.Status == STATUS_SUCCESS && r.HasPacket) *AnswerInHand = TRUE;
    return r.Status;
}

NTSTATUS StartStatusRead(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    // Only a read that was down counts as a start.
    if (!reader->StatusReadPending) {
        reader->StatusReadPending = TRUE;
        Fake().StatusReadStarts++;
    }
    return STATUS_PENDING;
}

void EndCommand(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    if (!reader->RestartStatusRead) return;
    reader->RestartStatusRead = FALSE;
    StartStatusRead(SmartcardExtension);
}

void CompleteCardTracking(ULONG NewState, PSMARTCARD_EXTENSION SmartcardExtension) {
    FakeLink& f = Fake();
    // Logged even when no request is pending; the state changes below need one.
    f.TrackingCompletions.push_back(NewState);
    if (!f.TrackingRequestPending) return;
    f.TrackingRequestPending = false;
    SmartcardExtension->ReaderExtension->MemoryCardSelected = FALSE;
    SmartcardExtension->ReaderCapabilities.CurrentState = NewState;
}

void ReportCardRemoved(PSMARTCARD_EXTENSION SmartcardExtension) {
    CompleteCardTracking(SCARD_ABSENT, SmartcardExtension);
    // Repeated here because CompleteCardTracking changes nothing when no tracking request is
    // pending.
    SmartcardExtension->ReaderExtension->MemoryCardSelected = FALSE;
    SmartcardExtension->ReaderCapabilities.CurrentState = SCARD_ABSENT;
}
