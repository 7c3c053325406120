// The IFD handler interface, version 3, that pcscd calls: one channel (Lun)
// per reader of a reader.conf.d entry. Each call becomes device-control
// requests on the reader's handle; the mappings are those of ifd_mapping.h.
//
// Buffers come from pcscd and, through it, from its clients: every length is
// checked before a byte is read or written, and an answer that does not fit
// the caller's buffer is refused, never cut.
#include <cstring>
#include <string>

#include "pcsc/device_name.h"
#include "pcsc/ifd_mapping.h"
#include "pcsc/log.h"
#include "pcsc/nt_codes.h"
#include "pcsc/pcsc_lite.h"
#include "pcsc/reader_channel.h"
#include "tools/vortanex/hex.h"

// C linkage keeps the plain function names and default visibility keeps them in the dynamic symbol
// table, which is how pcscd looks them up after loading the library.
#define VX_IFD_EXPORT extern "C" __attribute__((visibility("default")))

using namespace vx::pcsc;

namespace {

// Largest command a client can send through pcscd (an extended APDU).
constexpr DWORD kMaxTransmit = MAX_BUFFER_SIZE_EXTENDED;
// The reply buffer asked of the driver for a transmit: the I/O header, an
// extended answer and its status word.
constexpr uint32_t kTransmitReply = 8 + 65536 + 2;
// Largest control request and reply handed to the driver.
constexpr DWORD kMaxControl = 65536;
// Attributes are short; longer caller buffers are not needed.
constexpr DWORD kMaxAttribute = 1024;

// Lowest byte first, the order GetUlong reads back: 0x00010002 becomes 02 00 01 00.
Bytes Ulong(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

uint32_t GetUlong(const Bytes& b) {
    // A short reply reads as 0, so a caller that must tell it from a real zero checks the size
    // first.
    if (b.size() < 4) return 0;
    // The top byte is made unsigned before the shift, because 0x80 or more shifted by 24 would
    // reach the sign bit of an int.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

std::string StatusText(uint32_t status) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", status);
    return buf;
}

std::shared_ptr<ReaderChannel> Find(DWORD lun) {
    // DWORD can be 64 bits wide here. Without this check 0x100000001 would be cut to 1 and reach
    // another reader's channel. The returned shared_ptr keeps the channel object alive for the
    // length of the call.
    if (lun > 0xFFFFFFFFul) return nullptr;
    return FindChannel(static_cast<uint32_t>(lun));
}

RESPONSECODE Open(DWORD lun, const std::string& deviceName) {
    if (lun > 0xFFFFFFFFul) {
        Log(kLogCritical, LunText(lun) + ": Lun out of range; not opened");
        return IFD_COMMUNICATION_ERROR;
    }
    ReaderSpec spec;
    std::string error;
    if (!ParseDeviceName(deviceName, &spec, &error)) {
        Log(kLogCritical, LunText(lun) + ": " + error + "; this reader is not opened");
        return IFD_COMMUNICATION_ERROR;
    }
    // OpenChannel reports through its text: empty means the channel is open, anything else is the
    // reason for the log.
    error = OpenChannel(static_cast<uint32_t>(lun), spec);
    if (!error.empty()) {
        Log(kLogCritical, LunText(lun) + " (" + deviceName + "): " + error + "; this reader is not opened");
        return IFD_COMMUNICATION_ERROR;
    }
    return IFD_SUCCESS;
}

// The protocol in force: the one selected since the last ATR, else the one
// the driver reports (a card in specific mode needs no selection).
std::optional<uint32_t> SelectedProtocol(ReaderChannel& ch) {
    {
        // The lock covers just the look at the memo and is released before the driver is asked, so
        // a slow request does not hold up others who need the memo.
        std::lock_guard<std::mutex> l(ch.memoLock);
        if (ch.memo.protocol) return ch.memo.protocol;
    }
    const Outcome o = ch.control(nt::kIoctlGetAttribute, Ulong(nt::kAttrCurrentProtocolType), 4);
    if (IfdFromStatus(o.status) != IFD_SUCCESS || o.data.size() < 4) return std::nullopt;
    const uint32_t p = GetUlong(o.data);
    // Only a value that is exactly one of the two protocols counts; anything else is treated as no
    // protocol in force.
    if (p != nt::kProtocolT0 && p != nt::kProtocolT1) return std::nullopt;
    std::lock_guard<std::mutex> l(ch.memoLock);
    // Remembered so that later transmits skip the driver query, until a power action, an absent
    // card or a new protocol selection replaces it.
    ch.memo.protocol = p;
    return p;
}

// TAG_IFD_POLLING_THREAD_WITH_TIMEOUT: waits for the card to move.
RESPONSECODE PollCardMove(DWORD lun, int timeoutMs) {
    std::shared_ptr<ReaderChannel> ch = Find(lun);
    if (!ch) return IFD_COMMUNICATION_ERROR;
    uint32_t status = 0;
    // A moved card and a stopped wait both give IFD_SUCCESS, so the caller cannot tell them apart
    // here and has to ask for the card's presence.
    switch (ch->waitForCardMove(timeoutMs, &status)) {
        case ReaderChannel::Wait::Moved:
        case ReaderChannel::Wait::Stopped:
            return IFD_SUCCESS;
        case ReaderChannel::Wait::TimedOut:
            return IFD_RESPONSE_TIMEOUT;
        case ReaderChannel::Wait::Failed:
            break;
    }
    // Only the Failed case gets this far; the others have returned from the switch.
    Log(kLogCritical, LunText(lun) + ": the card-movement wait failed with " + StatusText(status));
    return IfdFromStatus(status);
}

// TAG_IFD_STOP_POLLING_THREAD: ends the wait at once.
RESPONSECODE StopPolling(DWORD lun) {
    std::shared_ptr<ReaderChannel> ch = Find(lun);
    if (!ch) return IFD_COMMUNICATION_ERROR;
    Log(kLogPeriodic, LunText(lun) + ": the card-movement wait is stopped");
    ch->stopWaiting();
    return IFD_SUCCESS;
}

using PollFunction = RESPONSECODE (*)(DWORD, int);
using StopFunction = RESPONSECODE (*)(DWORD);

// length is the room on entry and the bytes written on return; when the room is too small it is
// left unchanged.
RESPONSECODE PutByte(PDWORD length, PUCHAR value, UCHAR byte) {
    if (*length < 1) return IFD_ERROR_INSUFFICIENT_BUFFER;
    value[0] = byte;
    *length = 1;
    return IFD_SUCCESS;
}

// What goes into the buffer is the function's address itself, not its code or a name. It is copied
// bytewise because a byte buffer need not be aligned for a pointer. Callers name the type
// explicitly, so a function with another signature does not compile.
template <typename Fn>
RESPONSECODE PutFunction(PDWORD length, PUCHAR value, Fn fn) {
    if (*length < sizeof fn) return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(value, &fn, sizeof fn);
    *length = sizeof fn;
    return IFD_SUCCESS;
}

}  // namespace

VX_IFD_EXPORT RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    if (!DeviceName) {
        Log(kLogCritical, LunText(Lun) + ": no DEVICENAME; this reader is not opened");
        return IFD_COMMUNICATION_ERROR;
    }
    return Open(Lun, DeviceName);
}

// The channel number is only logged; which reader opens depends on the default name alone.
VX_IFD_EXPORT RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    Log(kLogInfo, LunText(Lun) + ": channel " + std::to_string(Channel) + " without a DEVICENAME opens " +
                      kDefaultDeviceName);
    return Open(Lun, kDefaultDeviceName);
}

VX_IFD_EXPORT RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    if (Lun > 0xFFFFFFFFul || !CloseChannel(static_cast<uint32_t>(Lun))) return IFD_COMMUNICATION_ERROR;
    return IFD_SUCCESS;
}

// Answers come from three places in turn: constants of the handler, the ATR remembered from the
// last power-up, and the driver's attributes. Length carries the caller's room in and the size of
// the answer out.
VX_IFD_EXPORT RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    if (!Length) return IFD_COMMUNICATION_ERROR;
    if (!Value) {
        *Length = 0;
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    // What the handler itself answers, for any Lun.
    switch (Tag) {
        case TAG_IFD_SLOTS_NUMBER: return PutByte(Length, Value, 1);
        case TAG_IFD_SIMULTANEOUS_ACCESS: return PutByte(Length, Value, static_cast<UCHAR>(kMaxChannels));
        // The next two answers belong together: pcscd may call for different readers at the same
        // time, but has to take calls to the slots of one reader in turn.
        case TAG_IFD_THREAD_SAFE: return PutByte(Length, Value, 1);
        case TAG_IFD_SLOT_THREAD_SAFE: return PutByte(Length, Value, 0);
        // Not by pthread_cancel(): a thread cancelled inside the host's wait
        // would leave the run's locks and thread records behind. pcscd calls
        // the stop function instead, which cancels the wait at once.
        case TAG_IFD_POLLING_THREAD_KILLABLE: return PutByte(Length, Value, 0);
        case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT: return PutFunction<PollFunction>(Length, Value, PollCardMove);
        case TAG_IFD_STOP_POLLING_THREAD: return PutFunction<StopFunction>(Length, Value, StopPolling);
        default: break;
    }
    std::shared_ptr<ReaderChannel> ch = Find(Lun);
    if (!ch) {
        *Length = 0;
        return IFD_COMMUNICATION_ERROR;
    }
    // The driver is not asked for the ATR. The memo holds what IFDHPowerICC stored, so before a
    // power-up, after a power-down or once the card is gone this succeeds with length 0.
    if (Tag == TAG_IFD_ATR || Tag == SCARD_ATTR_ATR_STRING) {
        Bytes atr;
        {
            std::lock_guard<std::mutex> l(ch->memoLock);
            // Copied under the lock, so the size check and the copy to the caller below see one
            // unchanging value even if another thread clears the memo.
            atr = ch->memo.atr;
        }
        if (*Length < atr.size()) return IFD_ERROR_INSUFFICIENT_BUFFER;
        if (!atr.empty()) std::memcpy(Value, atr.data(), atr.size());
        *Length = atr.size();
        return IFD_SUCCESS;
    }
    if (!AttributeOfDriver(Tag)) return IFD_ERROR_TAG;
    // The driver is offered at most 1024 bytes: a caller with room for 100 asks for 100, one with
    // room for 65536 asks for 1024.
    const DWORD room = *Length < kMaxAttribute ? *Length : kMaxAttribute;
    const Outcome o = ch->control(nt::kIoctlGetAttribute, Ulong(static_cast<uint32_t>(Tag)), static_cast<uint32_t>(room));
    const RESPONSECODE rc = IfdFromAttribute(o.status);
    if (rc != IFD_SUCCESS) {
        // A buffer too small keeps the caller's length: it is what was offered.
        if (rc != IFD_ERROR_INSUFFICIENT_BUFFER) *Length = 0;
        return rc;
    }
    if (o.data.size() > room) return IFD_COMMUNICATION_ERROR;  // the host already flags this
    if (!o.data.empty()) std::memcpy(Value, o.data.data(), o.data.size());
    *Length = o.data.size();
    return IFD_SUCCESS;
}

VX_IFD_EXPORT RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
    if (!AttributeOfDriver(Tag)) return IFD_ERROR_TAG;
    if (Length && !Value) return IFD_ERROR_SET_FAILURE;
    if (Length > kMaxAttribute) return IFD_ERROR_SET_FAILURE;
    std::shared_ptr<ReaderChannel> ch = Find(Lun);
    if (!ch) return IFD_COMMUNICATION_ERROR;
    // The request is the four-byte tag followed directly by the value, so a one-byte value makes
    // five bytes.
    Bytes in = Ulong(static_cast<uint32_t>(Tag));
    if (Length) in.insert(in.end(), Value, Value + Length);
    return IfdFromAttribute(ch->control(nt::kIoctlSetAttribute, in, 0).status);
}

VX_IFD_EXPORT RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR PTS2,
                                                     UCHAR PTS3) {
    std::shared_ptr<ReaderChannel> ch = Find(Lun);
    if (!ch) return IFD_COMMUNICATION_ERROR;
    const std::optional<uint32_t> mask = ProtocolMaskFromIfd(Protocol);
    if (!mask) {
        Log(kLogInfo, LunText(Lun) + ": protocol " + std::to_string(Protocol) + " is neither T=0 nor T=1");
        return IFD_PROTOCOL_NOT_SUPPORTED;
    }
    // The PTS bytes reach nothing but the log: the request below carries just the protocol mask,
    // and the flags do not make the call fail.
    if (Flags & (IFD_NEGOTIATE_PTS1 | IFD_NEGOTIATE_PTS2 | IFD_NEGOTIATE_PTS3)) {
        char buf[96];
        std::snprintf(buf, sizeof buf, ": PTS1..3 %02X %02X %02X (flags %02X) left to the driver's own PPS", PTS1,
                      PTS2, PTS3, Flags);
        Log(kLogInfo, LunText(Lun) + buf);
    }
    const Outcome o = ch->control(nt::kIoctlSetProtocol, Ulong(*mask), 4);
    const RESPONSECODE rc = IfdFromSetProtocol(o.status);
    if (rc != IFD_SUCCESS) {
        Log(kLogInfo, LunText(Lun) + ": T=" + (*mask == nt::kProtocolT1 ? "1" : "0") + " not selected (" +
                          StatusText(o.status) + ")");
        return rc;
    }
    {
        // This lock must end with its block, because SelectedProtocol below takes the same
        // non-recursive mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> l(ch->memoLock);
        // Nothing written back: the card was in the specific state already,
        // and the driver's current protocol is asked for when needed.
        if (o.data.size() >= 4) ch->memo.protocol = GetUlong(o.data);
        else ch->memo.protocol.reset();
    }
    // When the memo was just reset, this call asks the driver and fills it again, so the log shows
    // the protocol actually reported, or "?" when there is none.
    const std::optional<uint32_t> now = SelectedProtocol(*ch);
    Log(kLogInfo, LunText(Lun) + ": protocol T=" + (now == nt::kProtocolT1 ? "1" : now == nt::kProtocolT0 ? "0" : "?") +
                      " in force");
    return IFD_SUCCESS;
}

VX_IFD_EXPORT RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    if (!AtrLength) return IFD_COMMUNICATION_ERROR;
    // The room has to be read before *AtrLength is zeroed on the next line. Zeroing it early means
    // that every later error return reports an empty ATR. A null Atr counts as no room.
    const DWORD room = Atr ? (*AtrLength < MAX_ATR_SIZE ? *AtrLength : MAX_ATR_SIZE) : 0;
    *AtrLength = 0;
    if (room) std::memset(Atr, 0, room);
    std::shared_ptr<ReaderChannel> ch = Find(Lun);
    if (!ch) return IFD_COMMUNICATION_ERROR;
    const std::optional<uint32_t> minor = PowerMinorFor(Action);
    if (!minor) return IFD_NOT_SUPPORTED;
    {
        std::lock_guard<std::mutex> l(ch->memoLock);
        // Forgotten before the request, not after it, so that a failed reset leaves no ATR or
        // protocol of the earlier session behind.
        ch->memo = {};
    }
    const char* what = *minor == nt::kColdReset ? "cold reset" : *minor == nt::kWarmReset ? "warm reset" : "power-down";
    // The reply room is 64 whatever the caller offered, so an ATR longer than the caller's buffer
    // can arrive whole and be refused below rather than be cut.
    const Outcome o = ch->control(nt::kIoctlPower, Ulong(*minor), 64);
    const RESPONSECODE rc = IfdFromStatus(o.status);
    if (rc != IFD_SUCCESS) {
        Log(kLogInfo, LunText(Lun) + ": " + what + " failed (" + StatusText(o.status) + ")");
        return rc;
    }
    if (*minor == nt::kPowerDown) {
        Log(kLogInfo, LunText(Lun) + ": card powered down");
        return IFD_SUCCESS;
    }
    if (o.data.size() > room) {
        Log(kLogCritical, LunText(Lun) + ": an ATR of " + std::to_string(o.data.size()) + " bytes for a buffer of " +
                              std::to_string(room));
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    if (!o.data.empty()) std::memcpy(Atr, o.data.data(), o.data.size());
    *AtrLength = o.data.size();
    {
        std::lock_guard<std::mutex> l(ch->memoLock);
        // Kept for IFDHGetCapabilities, which answers ATR queries from here.
        ch->memo.atr = o.data;
    }
    Log(kLogInfo, LunText(Lun) + ": " + what + ", ATR " + (o.data.empty() ? "(none)" : vx::cli::Hex(o.data)));
    return IFD_SUCCESS;
}

// Wraps the command in the driver's I/O header, sends it and strips the same header from the
// reply. The protocol named by the caller must be the one in force; this call does not switch
// protocols.
VX_IFD_EXPORT RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                                             PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    if (!RxLength) return IFD_COMMUNICATION_ERROR;
    // Read before *RxLength is zeroed; from then on each failure leaves the caller with a length
    // of 0.
    const DWORD room = RxBuffer ? *RxLength : 0;
    *RxLength = 0;
    if ((!TxBuffer && TxLength) || TxLength > kMaxTransmit) return IFD_COMMUNICATION_ERROR;
    std::shared_ptr<ReaderChannel> ch = Find(Lun);
    if (!ch) return IFD_COMMUNICATION_ERROR;
    const std::optional<uint32_t> asked = ProtocolMaskFromHeader(SendPci.Protocol);
    const std::optional<uint32_t> selected = SelectedProtocol(*ch);
    if (!asked || !selected || *asked != *selected) {
        Log(kLogInfo, LunText(Lun) + ": transmit with protocol number " + std::to_string(SendPci.Protocol) +
                          (selected ? std::string(" while T=") + (*selected == nt::kProtocolT1 ? "1" : "0") + " is in force"
                                    : std::string(" while no protocol is in force")));
        // A protocol number that maps to nothing is unsupported, while a known one that is not in
        // force is a communication error.
        return asked ? IFD_COMMUNICATION_ERROR : IFD_PROTOCOL_NOT_SUPPORTED;
    }
    // SCARD_IO_REQUEST of the selected protocol, then the command.
    Bytes in = Ulong(*selected);
    // The header's length field counts the header alone: four bytes of protocol and four of
    // length. A five-byte command therefore goes out as 13 bytes: the mask, 08 00 00 00, then the
    // command.
    const Bytes headerLength = Ulong(8);
    in.insert(in.end(), headerLength.begin(), headerLength.end());
    if (TxLength) in.insert(in.end(), TxBuffer, TxBuffer + TxLength);
    const Outcome o = ch->control(nt::kIoctlTransmit, in, kTransmitReply);
    const RESPONSECODE rc = IfdFromStatus(o.status);
    if (rc != IFD_SUCCESS) return rc;
    // The reply starts with the same eight-byte header, and without this check the subtraction
    // below would wrap around. A reply of 10 bytes leaves 2, just enough for a status word.
    if (o.data.size() < 8) return IFD_COMMUNICATION_ERROR;
    const size_t answer = o.data.size() - 8;
    if (answer > room) {
        Log(kLogInfo, LunText(Lun) + ": an answer of " + std::to_string(answer) + " bytes for a buffer of " +
                          std::to_string(room));
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    if (answer) std::memcpy(RxBuffer, o.data.data() + 8, answer);
    *RxLength = answer;
    // The reply header is optional for the caller and is filled from the one it sent, not from the
    // driver's reply.
    if (RecvPci) {
        RecvPci->Protocol = SendPci.Protocol;
        RecvPci->Length = SendPci.Length;
    }
    return IFD_SUCCESS;
}

VX_IFD_EXPORT RESPONSECODE IFDHICCPresence(DWORD Lun) {
    std::shared_ptr<ReaderChannel> ch = Find(Lun);
    if (!ch) return IFD_COMMUNICATION_ERROR;
    const Outcome o = ch->control(nt::kIoctlGetState, {}, 4);
    RESPONSECODE rc = IfdFromStatus(o.status);
    // The card state is looked at only when the request itself succeeded; otherwise the mapped
    // error is returned as it is.
    if (rc == IFD_SUCCESS) rc = IfdFromCardState(GetUlong(o.data));
    if (rc == IFD_ICC_NOT_PRESENT) {
        std::lock_guard<std::mutex> l(ch->memoLock);
        // With the card gone its ATR and protocol go too, so the next card cannot be answered for,
        // or sent commands, with the values of the old one.
        ch->memo = {};
    }
    Log(kLogPeriodic, LunText(Lun) + ": card " +
                          (rc == IFD_ICC_PRESENT ? "present" : rc == IFD_ICC_NOT_PRESENT ? "absent" : "state unknown") +
                          " (state " + std::to_string(GetUlong(o.data)) + ")");
    return rc;
}

// Passes a control code and its bytes to the driver unwrapped. The returned count is zeroed first
// and set again only after a successful copy, so an error reports no bytes.
VX_IFD_EXPORT RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength,
                                       PUCHAR RxBuffer, DWORD RxLength, LPDWORD pdwBytesReturned) {
    if (!pdwBytesReturned) return IFD_COMMUNICATION_ERROR;
    *pdwBytesReturned = 0;
    // A null buffer is accepted as long as its length is 0, for codes that send or return nothing.
    if ((!TxBuffer && TxLength) || (!RxBuffer && RxLength)) return IFD_COMMUNICATION_ERROR;
    std::shared_ptr<ReaderChannel> ch = Find(Lun);
    if (!ch) return IFD_COMMUNICATION_ERROR;
    if (dwControlCode == CM_IOCTL_GET_FEATURE_REQUEST) {
        // No PIN pad, no display: the list of features is empty.
        return IFD_SUCCESS;
    }
    if (!ForwardedToDriver(dwControlCode)) {
        Log(kLogInfo, LunText(Lun) + ": control code " + StatusText(static_cast<uint32_t>(dwControlCode)) +
                          " is not one of the reader's");
        return IFD_ERROR_NOT_SUPPORTED;
    }
    if (TxLength > kMaxControl) return IFD_COMMUNICATION_ERROR;
    // RxLength is passed by value and cannot report a needed size, so the room is simply capped: a
    // caller offering 100000 bytes gets at most 65536.
    const DWORD room = RxLength < kMaxControl ? RxLength : kMaxControl;
    Bytes in;
    if (TxLength) in.assign(TxBuffer, TxBuffer + TxLength);
    const Outcome o = ch->control(static_cast<uint32_t>(dwControlCode), in, static_cast<uint32_t>(room));
    const RESPONSECODE rc = IfdFromStatus(o.status);
    if (rc != IFD_SUCCESS) return rc;
    if (o.data.size() > room) return IFD_COMMUNICATION_ERROR;  // the host already flags this
    if (!o.data.empty()) std::memcpy(RxBuffer, o.data.data(), o.data.size());
    *pdwBytesReturned = o.data.size();
    return IFD_SUCCESS;
}
