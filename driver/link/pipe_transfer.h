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
// A write that fails or times out ends the call at once with its status. A
// standing read that is down when the waiter is published is issued for it,
// in the same step, so that the answer still arrives; while the device is not
// in D0 nothing is sent (STATUS_CANCELLED).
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
// Data packets that reached the reader without their command packet (a
// payload cut short here, or a command packet SendCommand could not write)
// stay gathered in the reader, ahead of the next payload: the output pipe is
// aborted then, which makes the reader drop them, and when that abort fails
// the next SendPayload aborts first and sends nothing unless it succeeds.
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

// SendCommand with the command packet's write bounded by WriteMs (0 = no
// limit) in place of the 1000 ms of every other packet: the memory-card
// select waits for the reader to take its command as long as for its answer.
NTSTATUS SendCommandWithWriteLimit(PSMARTCARD_EXTENSION SmartcardExtension, const ReaderPacket* Command,
                                   LONG WriteMs, ULONG ListenerWaitMs, LONG DirectReadMs, ReaderPacket* Answer,
                                   PBOOLEAN AnswerInHand, PBOOLEAN ViaListener);

// End of a command: when RestartStatusRead is set, clear it and restart the
// standing read.
void EndCommand(PSMARTCARD_EXTENSION SmartcardExtension);

// ---------------------------------------------------------------- device power
//
// While the device is not in D0 the reader has no power: no transfer goes out
// on its pipes (each is refused with STATUS_CANCELLED, as one the abort of the
// power-down ended) but the power-up's own, and no standing read is started.
// A command that was running when the device left D0 is lost with the
// reader's power: every further transfer of it (payload, command packet or
// answer, SendPayload, SendCommand, ReadPacket) is refused, also after the
// wake, so that it ends at once instead of waiting for an answer that never
// comes. Transfers outside a command (PipeTransfer, WritePacket) are refused
// only while the device is not in D0.

// At power-down, before the pipes are aborted: from now on only the power-up
// transfers go out; returns once every transfer admitted before has reached
// the bus (and so is ended by the abort). Passive level.
void SuspendReaderLink(PSMARTCARD_EXTENSION SmartcardExtension);

// PipeTransfer for the power-up's card-status exchange, while the link is
// suspended.
NTSTATUS PowerUpTransfer(PSMARTCARD_EXTENSION SmartcardExtension, ReaderPacket* Packet, BOOLEAN ReadFromInput,
                         LONG TimeoutMs);

// End of the power-up: the pipes are open to everyone again. The standing
// read is started first when RestartStandingRead is set or when it was asked
// for while the device was down (a tracking request, the end of a command).
void ResumeReaderLink(PSMARTCARD_EXTENSION SmartcardExtension, BOOLEAN RestartStandingRead);

// Device power-downs so far: a reader function that runs several commands for
// one request (the blocks of a T=1 exchange) ends it when this moves on.
ULONG ReaderLinkPowerDowns(PSMARTCARD_EXTENSION SmartcardExtension);
