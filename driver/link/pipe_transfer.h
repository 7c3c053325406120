// Synchronous 8-byte transfers on the reader's pipes, the reply hand-over
// through the standing read, and the one command convention every reader
// function uses to send a command and collect its answer.
#pragma once

#include "driver/link/device_records.h"

#define WRITE_TIMEOUT_MS 1000

// One synchronous transfer: ReadFromInput TRUE reads pipe 0, FALSE writes
// pipe 1. TimeoutMs 0 = no limit; a negative limit counts as its absolute
// value. STATUS_TIMEOUT (success class) when the time ran out; the request is
// then cancelled and its completion awaited first (a transfer that completed
// successfully just as it was cancelled returns STATUS_SUCCESS: its packet is
// kept). A read that moved fewer than 8 bytes returns
// STATUS_DEVICE_PROTOCOL_ERROR. STATUS_INVALID_DEVICE_STATE before the pipes
// are known.
NTSTATUS PipeTransfer(PSMARTCARD_EXTENSION SmartcardExtension, ReaderPacket* Packet, BOOLEAN ReadFromInput,
                      LONG TimeoutMs);

// Sends Packet while the standing read owns the input pipe and waits until the
// listener hands an answer over (STATUS_SUCCESS) or TimeoutMs runs out
// (STATUS_TIMEOUT; 0 = no limit). Whether a packet was captured is in
// ReaderExtension->ReplyCaptured afterwards; a capture left from before the
// call is cleared first. The hand-over is race-free: once the listener has
// taken the event the waiter waits for its signal and returns STATUS_SUCCESS.
// A write that fails or times out ends the call at once with its status. If
// the standing read went down before the event was published, it is issued
// again so that the answer still arrives.
NTSTATUS WaitListenerReply(ReaderPacket* Packet, PSMARTCARD_EXTENSION SmartcardExtension, ULONG TimeoutMs);

// Completion routine that turns an asynchronous request into a synchronous
// one: signals the KEVENT given as context, keeps the request.
NTSTATUS SyncCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// ---------------------------------------------------------------- packets

// A host packet: eight zero bytes with Kind and Code set.
void InitControlPacket(ReaderPacket* Packet, UCHAR Code);

// A data packet: eight zero bytes, Kind PKT_DATA, Count min(Count, 6) and
// that many bytes of Data. The one payload cutter (SendPayload) builds with it.
void InitDataPacket(ReaderPacket* Packet, const UCHAR* Data, ULONG Count);

// Card-removed status: control packet RSP_CARD_EVENT with byte 2 = 0.
BOOLEAN IsCardRemovedPacket(const ReaderPacket* Packet);

// Appends the payload of a data packet (Code bytes, never more than 6) to
// Buffer at *Length, never past Capacity. Returns the number of payload bytes
// the packet announced (capped at 6), so that callers can count what arrived;
// *Length grows only by what fit.
ULONG AppendPacketPayload(const ReaderPacket* Packet, PUCHAR Buffer, ULONG Capacity, PULONG Length);

// ---------------------------------------------------------------- command convention

// Writes one packet to the output pipe with the 1000 ms limit.
NTSTATUS WritePacket(PSMARTCARD_EXTENSION SmartcardExtension, const ReaderPacket* Packet);

// Reads one packet from the input pipe directly.
NTSTATUS ReadPacket(PSMARTCARD_EXTENSION SmartcardExtension, ReaderPacket* Packet, LONG TimeoutMs);

// Cuts Data into data packets of six bytes (the last holds the rest; an empty
// payload is one packet with count 0) and writes them with the 1000 ms limit.
// Returns the status of the last packet written; stops at the first write
// that fails or times out, so no payload reaches the reader with a gap.
NTSTATUS SendPayload(PSMARTCARD_EXTENSION SmartcardExtension, const UCHAR* Data, ULONG Length);

// Sends Command and obtains its first answer packet:
// - standing read outstanding: RestartStatusRead := TRUE, WaitListenerReply
//   with ListenerWaitMs; a captured packet is copied to *Answer and
//   ReplyCaptured cleared. Result: the wait's result. *ViaListener := TRUE.
// - otherwise: write the command (1000 ms) and read the first answer
//   directly with DirectReadMs. Result: the read's result.
// *AnswerInHand tells whether *Answer holds a packet. A packet captured
// before the command went out is discarded and never taken as its answer;
// only a hand-over (result STATUS_SUCCESS) puts a captured packet in *Answer.
// A command whose write fails (or times out) ends with the write's status on
// both paths, without waiting or reading.
NTSTATUS SendCommand(PSMARTCARD_EXTENSION SmartcardExtension, const ReaderPacket* Command, ULONG ListenerWaitMs,
                     LONG DirectReadMs, ReaderPacket* Answer, PBOOLEAN AnswerInHand, PBOOLEAN ViaListener);

// End of a command: when RestartStatusRead is set, clear it and restart the
// standing read.
void EndCommand(PSMARTCARD_EXTENSION SmartcardExtension);
