// Building and taking apart the reader's 8-byte packets.
#include "driver/link/pipe_transfer.h"

// Builds outgoing packets on a zeroed record and takes incoming ones apart without modifying them;
// Code is the command or response byte of a control packet but the payload byte count of a data
// packet.
void InitControlPacket(ReaderPacket* Packet, UCHAR Code) {
    NT_ASSERT(Packet != nullptr);
    if (!Packet) return;
    RtlZeroMemory(Packet, sizeof(*Packet));
    Packet->Kind = PKT_CONTROL;
    Packet->Code = Code;
}

void InitDataPacket(ReaderPacket* Packet, const UCHAR* Data, ULONG Count) {
    NT_ASSERT(Packet != nullptr && (Data != nullptr || Count == 0));
    if (!Packet) return;
    RtlZeroMemory(Packet, sizeof(*Packet));
    // Capped before the cast to UCHAR below, which would turn a Count of 256 into 0.
    if (Count > READER_PACKET_PAYLOAD) Count = READER_PACKET_PAYLOAD;
    if (!Data) Count = 0;
    Packet->Kind = PKT_DATA;
    Packet->Code = (UCHAR)Count;
    RtlCopyMemory(Packet->Data, Data, Count);
}

BOOLEAN IsCardRemovedPacket(const ReaderPacket* Packet) {
    if (!Packet) return FALSE;
    return Packet->Kind == PKT_CONTROL && Packet->Code == RSP_CARD_EVENT && Packet->Data[0] == 0;
}

ULONG AppendPacketPayload(const ReaderPacket* Packet, PUCHAR Buffer, ULONG Capacity, PULONG Length) {
    if (!Packet || Packet->Kind != PKT_DATA) return 0;
    ULONG announced = Packet->Code;
    if (announced > READER_PACKET_PAYLOAD) announced = READER_PACKET_PAYLOAD;
    if (!Length) return announced;
    ULONG have = *Length;
    if (!Buffer || have >= Capacity) return announced;
    // The check above keeps this unsigned subtraction from wrapping.
    ULONG room = Capacity - have;
    // With Capacity 10, *Length 8 and Code 6, two bytes are copied, *Length becomes 10 and 6 is
    // returned.
    ULONG take = announced < room ? announced : room;
    RtlCopyMemory(Buffer + have, Packet->Data, take);
    *Length = have + take;
    return announced;
}
