// The vendor reader function: routes the memory-card codes, answers the
// reader-information request and turns the maintenance codes into vendor
// requests on the default control pipe.

#include "driver/vendor/vendor_ioctl.h"

#include "driver/link/pipe_transfer.h"
#include "driver/vendor/vendor_codes.h"

namespace {

// A null Information pointer means the count is dropped, so callers need not test it themselves.
void SetCount(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Count) {
    if (SmartcardExtension->IoRequest.Information != nullptr) {
        *SmartcardExtension->IoRequest.Information = Count;
    }
}

// Stores the low byte first, one byte at a time, so p needs no alignment: 0x00020507 becomes 07 05
// 02 00.
void PutUlong(PUCHAR p, ULONG v) {
    p[0] = (UCHAR)v;
    p[1] = (UCHAR)(v >> 8);
    p[2] = (UCHAR)(v >> 16);
    p[3] = (UCHAR)(v >> 24);
}

void WriteReaderInfo(PUCHAR Reply, ULONG FirmwareVersion, ULONG Value1, ULONG Value2, ULONG State) {
    PutUlong(Reply + 0, FirmwareVersion);
    PutUlong(Reply + 4, Value1);
    PutUlong(Reply + 8, Value2);
    PutUlong(Reply + 12, State);
}

// A maintenance request: one reply byte telling success (0) or failure (1).
NTSTATUS MaintenanceRequest(PSMARTCARD_EXTENSION SmartcardExtension, BOOLEAN NeedsMaintenanceMode) {
    SMARTCARD_IO_REQUEST& io = SmartcardExtension->IoRequest;
    // Checked before anything is sent, because both paths below store a reply byte.
    if (io.ReplyBuffer == nullptr || io.ReplyBufferLength == 0) return STATUS_BUFFER_TOO_SMALL;

    // This refusal shows only in the reply byte: the request is not sent, yet the call itself
    // succeeds with one byte returned.
    if (NeedsMaintenanceMode && !SmartcardExtension->ReaderExtension->MaintenanceMode) {
        io.ReplyBuffer[0] = RDR_REPLY_FAILED;
        SetCount(SmartcardExtension, 1);
        return STATUS_SUCCESS;
    }
    NTSTATUS status = ReaderVendorRequest(SmartcardExtension);
    // The byte and its count are set on failure too, so a timed-out request yields byte 1, count 1
    // and STATUS_IO_TIMEOUT.
    io.ReplyBuffer[0] = NT_SUCCESS(status) ? RDR_REPLY_DONE : RDR_REPLY_FAILED;
    SetCount(SmartcardExtension, 1);
    return status;
}

}  // namespace

BOOLEAN GetReaderInfo(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    // Leaves the reply buffer untouched; VendorIoctl turns this FALSE into a count of 0 with
    // STATUS_SUCCESS.
    if (!reader->ReaderInitialized) return FALSE;

    // Version 2.5 build 7 packs to 0x00020507. The UCHAR cast keeps a build number above 255 from
    // spilling into the minor version.
    const ULONG firmware = (ULONG)(UCHAR)SmartcardExtension->VendorAttr.IfdVersion.BuildNumber |
                           ((ULONG)SmartcardExtension->VendorAttr.IfdVersion.VersionMinor << 8) |
                           ((ULONG)SmartcardExtension->VendorAttr.IfdVersion.VersionMajor << 16);
    PUCHAR reply = SmartcardExtension->IoRequest.ReplyBuffer;

    // No command is sent in this mode. The values 0 and 0xFFFF are the same as for a missing
    // answer, so only InfoState tells the two cases apart.
    if (reader->MaintenanceMode) {
        WriteReaderInfo(reply, firmware, 0, 0xFFFF, READER_INFO_STATE_MAINTENANCE);
        return TRUE;
    }

    ReaderPacket command;
    ReaderPacket answer;
    BOOLEAN inHand = FALSE;
    BOOLEAN viaListener = FALSE;
    InitControlPacket(&command, CMD_GET_READER_INFO);
    NTSTATUS status = SendCommand(SmartcardExtension, &command, READER_INFO_WAIT_MS, READER_INFO_WAIT_MS, &answer,
                                  &inHand, &viaListener);
    // Only a command that went through the standing read restarts it here.
    if (viaListener) EndCommand(SmartcardExtension);

    // Without an RSP_READER_INFO answer (none came, or another packet came)
    // the caller learns it from InfoState 0.
    if (status == STATUS_SUCCESS && inHand && answer.Kind == PKT_CONTROL && answer.Code == RSP_READER_INFO) {
        // The reader sends each value high byte first: data 01 2C 00 05 gives InfoValue1 = 300 and
        // InfoValue2 = 5.
        WriteReaderInfo(reply, firmware, ((ULONG)answer.Data[0] << 8) | answer.Data[1],
                        ((ULONG)answer.Data[2] << 8) | answer.Data[3], READER_INFO_STATE_ANSWERED);
    } else {
        WriteReaderInfo(reply, firmware, 0, 0xFFFF, READER_INFO_STATE_NONE);
    }
    return TRUE;
}

NTSTATUS VendorIoctl(PSMARTCARD_EXTENSION SmartcardExtension) {
    const ULONG code = SmartcardExtension->MajorIoControlCode;
    // A range test, so a code added between these two bounds also goes to MemoryCardIoctl and
    // never reaches the switch.
    if (code >= IOCTL_MEM_QUERY && code <= IOCTL_MEM_GET_LAST_STATUS) return MemoryCardIoctl(SmartcardExtension);

    switch (code) {
    case IOCTL_RDR_REQUEST_10:
    case IOCTL_RDR_SEND_BLOCK:
    case IOCTL_RDR_REQUEST_16:
        // These need an earlier IOCTL_RDR_ENTER_MAINTENANCE, during which ReaderVendorRequest sets
        // the MaintenanceMode flag tested here.
        return MaintenanceRequest(SmartcardExtension, TRUE);
    case IOCTL_RDR_ENTER_MAINTENANCE:
    case IOCTL_RDR_REQUEST_50:
    case IOCTL_RDR_REQUEST_60:
    case IOCTL_RDR_REQUEST_50_B:
        // Entering maintenance has to be allowed outside the mode, since that request is what
        // turns it on.
        return MaintenanceRequest(SmartcardExtension, FALSE);
    case IOCTL_RDR_GET_INFO: {
        SMARTCARD_IO_REQUEST& io = SmartcardExtension->IoRequest;
        // GetReaderInfo writes 16 bytes without checking the buffer, so the size must be settled
        // first.
        if (io.ReplyBuffer == nullptr || io.ReplyBufferLength < READER_INFO_REPLY_SIZE) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        SetCount(SmartcardExtension, GetReaderInfo(SmartcardExtension) ? READER_INFO_REPLY_SIZE : 0);
        return STATUS_SUCCESS;
    }
    default:  // IOCTL_RDR_NOP and anything else
        SetCount(SmartcardExtension, 0);
        return STATUS_SUCCESS;
    }
}
