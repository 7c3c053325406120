// The readers pcscd opens through this handler, and the one host run that
// serves them all.
//
// One host run per process, on the real clock: the driver is loaded when the
// first channel opens and unloaded, with the end-of-run checks, when the last
// one closes. Each channel (pcscd's Lun) is one reader plugged into the USB bus
// with a handle opened on its device, exactly as an application opens it; the
// channels are independent of each other and may be used from several threads
// at once (a tracking wait beside a transmit, two readers side by side).
//
// This header speaks only standard types: the IFD side, which includes
// pcsc-lite's headers, cannot see the driver's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pcsc/device_name.h"

namespace vx::pcsc {

using Bytes = std::vector<uint8_t>;

// The outcome of one device-control request.
struct Outcome {
    uint32_t status = 0;  // the NTSTATUS the request completed with
    Bytes data;           // the bytes the driver reported (Information of them)
};

// Most channels one process serves (TAG_IFD_SIMULTANEOUS_ACCESS).
constexpr size_t kMaxChannels = 16;

class ReaderChannel {
public:
    virtual ~ReaderChannel() = default;

    virtual uint32_t lun() const = 0;
    // One device-control request on the reader's handle, waited for. A channel
    // that is closing answers STATUS_DEVICE_NOT_CONNECTED.
    virtual Outcome control(uint32_t code, const Bytes& input, uint32_t outputLength) = 0;

    // Waits until the card moves: IOCTL_SMARTCARD_IS_ABSENT when the driver
    // holds a card, IS_PRESENT when not, cancelled when timeoutMs runs out (no
    // limit when timeoutMs <= 0) or when stopWaiting() is called.
    enum class Wait { Moved, TimedOut, Stopped, Failed };
    virtual Wait waitForCardMove(int64_t timeoutMs, uint32_t* status) = 0;
    // Ends the wait in progress at once (its request is cancelled), or, when
    // none is in progress, the next one. pcscd stops the wait whenever it wants
    // its polling thread to look at the reader, and then waits again.
    virtual void stopWaiting() = 0;

    // What the IFD side keeps of the card between calls.
    struct CardMemo {
        Bytes atr;                          // the last ATR, for TAG_IFD_ATR
        std::optional<uint32_t> protocol;   // the protocol selected since that ATR
    };
    std::mutex memoLock;
    CardMemo memo;
};

// Opens the reader of a channel. "" on success, else the reason (one line).
std::string OpenChannel(uint32_t lun, const ReaderSpec& spec);
// Closes it: stops its wait, powers the card down, closes the handle and
// unplugs the reader; the last channel also ends the run. false when no such
// channel is open.
bool CloseChannel(uint32_t lun);
// The open channel of a Lun, or nullptr.
std::shared_ptr<ReaderChannel> FindChannel(uint32_t lun);
size_t OpenChannelCount();

// The end-of-run report of the last run that ended: "" when nothing was left
// allocated and no kernel check failed.
std::string LastRunReport();
// Tests: kernel violations stop the process (as in every other test) instead
// of being logged at critical level and reported at the end. Takes effect at
// the next run.
void SetViolationsFatal(bool fatal);

}  // namespace vx::pcsc
