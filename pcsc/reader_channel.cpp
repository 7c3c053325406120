#include "pcsc/reader_channel.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <shared_mutex>
#include <thread>

#include "driver/device/driver_entry.h"
#include "driver/platform/smartcard.h"
#include "emu/cards/card.h"
#include "emu/reader/protocol.h"
#include "emu/reader/reader.h"
#include "host/kernel/host.h"
#include "host/usb/libusb_port.h"
#include "pcsc/control_socket.h"
#include "pcsc/log.h"
#include "pcsc/nt_codes.h"
#include "pcsc/quiet_thread.h"
#include "tools/stack/stack.h"
#include "tools/vortanex/hex.h"
#include "tools/vortanex/session.h"
#include "tools/vortanex/status_text.h"
#include "tools/vortanex/packet_trace.h"

namespace vx::pcsc {

// The IFD side's copies of the driver's values must be the driver's values.
static_assert(nt::kSuccess == (uint32_t)STATUS_SUCCESS && nt::kTimeout == (uint32_t)STATUS_TIMEOUT);
static_assert(nt::kPending == (uint32_t)STATUS_PENDING && nt::kBufferOverflow == (uint32_t)STATUS_BUFFER_OVERFLOW);
static_assert(nt::kUnsuccessful == (uint32_t)STATUS_UNSUCCESSFUL && nt::kInvalidHandle == (uint32_t)STATUS_INVALID_HANDLE);
static_assert(nt::kInvalidParameter == (uint32_t)STATUS_INVALID_PARAMETER);
static_assert(nt::kNoSuchDevice == (uint32_t)STATUS_NO_SUCH_DEVICE);
static_assert(nt::kInvalidDeviceRequest == (uint32_t)STATUS_INVALID_DEVICE_REQUEST);
static_assert(nt::kNoMediaInDevice == (uint32_t)STATUS_NO_MEDIA_IN_DEVICE);
static_assert(nt::kUnrecognizedMedia == (uint32_t)STATUS_UNRECOGNIZED_MEDIA);
static_assert(nt::kBufferTooSmall == (uint32_t)STATUS_BUFFER_TOO_SMALL);
static_assert(nt::kDeletePending == (uint32_t)STATUS_DELETE_PENDING);
static_assert(nt::kInsufficientResources == (uint32_t)STATUS_INSUFFICIENT_RESOURCES);
static_assert(nt::kDeviceNotConnected == (uint32_t)STATUS_DEVICE_NOT_CONNECTED);
static_assert(nt::kIoTimeout == (uint32_t)STATUS_IO_TIMEOUT && nt::kNotSupported == (uint32_t)STATUS_NOT_SUPPORTED);
static_assert(nt::kDeviceDoesNotExist == (uint32_t)STATUS_DEVICE_DOES_NOT_EXIST);
static_assert(nt::kCancelled == (uint32_t)STATUS_CANCELLED && nt::kNoMedia == (uint32_t)STATUS_NO_MEDIA);
static_assert(nt::kInvalidDeviceState == (uint32_t)STATUS_INVALID_DEVICE_STATE);
static_assert(nt::kDeviceProtocolError == (uint32_t)STATUS_DEVICE_PROTOCOL_ERROR);
static_assert(nt::kIoctlPower == IOCTL_SMARTCARD_POWER && nt::kIoctlGetAttribute == IOCTL_SMARTCARD_GET_ATTRIBUTE);
static_assert(nt::kIoctlSetAttribute == IOCTL_SMARTCARD_SET_ATTRIBUTE && nt::kIoctlTransmit == IOCTL_SMARTCARD_TRANSMIT);
static_assert(nt::kIoctlIsPresent == IOCTL_SMARTCARD_IS_PRESENT && nt::kIoctlIsAbsent == IOCTL_SMARTCARD_IS_ABSENT);
static_assert(nt::kIoctlSetProtocol == IOCTL_SMARTCARD_SET_PROTOCOL && nt::kIoctlGetState == IOCTL_SMARTCARD_GET_STATE);
static_assert(nt::SmartcardCode(nt::kVendorFunctionFirst) == SCARD_CTL_CODE(2048));
static_assert(nt::kPowerDown == SCARD_POWER_DOWN && nt::kColdReset == SCARD_COLD_RESET &&
              nt::kWarmReset == SCARD_WARM_RESET);
static_assert(nt::kStateUnknown == SCARD_UNKNOWN && nt::kStateAbsent == SCARD_ABSENT &&
              nt::kStatePresent == SCARD_PRESENT && nt::kStateSwallowed == SCARD_SWALLOWED &&
              nt::kStatePowered == SCARD_POWERED && nt::kStateNegotiable == SCARD_NEGOTIABLE &&
              nt::kStateSpecific == SCARD_SPECIFIC);
static_assert(nt::kProtocolT0 == SCARD_PROTOCOL_T0 && nt::kProtocolT1 == SCARD_PROTOCOL_T1);
static_assert(nt::kAttrCurrentProtocolType == SCARD_ATTR_CURRENT_PROTOCOL_TYPE);

namespace {

std::string Limited(const Bytes& b, size_t n) {
    if (b.size() <= n) return cli::Hex(b);
    return cli::Hex(b.data(), n) + " ...";
}

uint32_t GetUlong(const Bytes& b) {
    if (b.size() < 4) return 0;
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Every packet on the cable, as the command's --trace shows it, with the T=1
// blocks the packets carry put together and decoded.
class PacketLog {
public:
    explicit PacketLog(std::string prefix) : prefix_(std::move(prefix)) {}

    void record(const emu::TraceRecord& r) {
        if (!LogOn(kLogComm)) return;
        Log(kLogComm, prefix_ + ": " + emu::FormatTrace(r) + t1Blocks_.note(r));
    }

private:
    std::string prefix_;
    cli::T1BlockGatherer t1Blocks_;
};

// ------------------------------------------------------------------ the run
// One host run: its creator thread owns the Stack (the run, the bus and the
// driver's load) from the first channel to the last.
class HandlerRun {
public:
    // Starts the run and loads the driver. "" on success.
    std::string start(bool violationsFatal) {
        std::promise<std::string> loaded;
        std::future<std::string> result = loaded.get_future();
        // The run's own threads (timer, worker) start from this one and keep its signal mask.
        owner_ = StartQuietThread([this, violationsFatal, &loaded] { ownerMain(violationsFatal, loaded); });
        std::string error = result.get();
        if (!error.empty()) {
            owner_.join();
            return error;
        }
        return "";
    }
    // Unloads the driver, checks the run and ends it; returns the report.
    std::string end() {
        // Not as a thread of the run: the run's end checks that no thread of
        // it is left, and this one would still be there.
        KeSetEvent(&endEvent_, IO_NO_INCREMENT, FALSE);
        owner_.join();
        return report_;
    }
    stack::Stack& stack() { return *stack_; }

    // libusb for the real readers, started with the first of them and ended
    // with the run. nullptr (with *error) when libusb cannot be used.
    usb::LibusbHost* libusb(std::string* error) {
        std::lock_guard<std::mutex> l(libusbLock_);
        if (!libusb_) libusb_ = std::make_unique<usb::LibusbHost>();
        if (!libusb_->ok()) {
            *error = libusb_->error();
            return nullptr;
        }
        return libusb_.get();
    }

private:
    void ownerMain(bool violationsFatal, std::promise<std::string>& loaded) {
        stack::StackOptions so;
        so.clock = host::ClockMode::Real;
        so.violationsFatal = violationsFatal;
        so.checkAtEnd = false;  // checked below, after the unload, and logged
        auto s = std::make_unique<stack::Stack>(so);
        KeInitializeEvent(&endEvent_, NotificationEvent, FALSE);
        const NTSTATUS st = s->load(DriverEntry);
        if (!NT_SUCCESS(st)) {
            s.reset();
            loaded.set_value("the driver did not load: " + cli::NtStatusText(st));
            return;
        }
        // LIBVORTANEX_pcap=FILE: every request on the cables of this pcscd's
        // readers, as a pcapng file Wireshark reads.
        if (const char* pcap = std::getenv("LIBVORTANEX_pcap"); pcap && *pcap) {
            std::string error;
            if (s->capture(pcap, &error))
                Log(kLogInfo, std::string("capturing the readers' USB traffic to ") + pcap);
            else
                Log(kLogCritical, "no capture: " + error);
        }
        stack_ = s.get();
        loaded.set_value("");
        KeWaitForSingleObject(&endEvent_, Executive, KernelMode, FALSE, nullptr);
        {
            // Its event thread is of the run: it goes before the run is checked.
            std::lock_guard<std::mutex> l(libusbLock_);
            libusb_.reset();
        }
        s->unload();
        std::string report = s->leakReport();
        for (const host::Violation& v : host::violations())
            if (report.find(v.report) == std::string::npos) report += v.kind + ": " + v.report + "\n";
        report_ = report;
        stack_ = nullptr;
        s.reset();
    }

    std::thread owner_;
    stack::Stack* stack_ = nullptr;
    std::mutex libusbLock_;
    std::unique_ptr<usb::LibusbHost> libusb_;
    KEVENT endEvent_;
    std::string report_;
};

// ------------------------------------------------------------------ channels
class Channel final : public ReaderChannel {
public:
    Channel(uint32_t lun, HandlerRun& run) : lun_(lun), run_(run), stack_(run.stack()), packets_(LunText(lun)) {}

    uint32_t lun() const override { return lun_; }

    // Plugs the reader in and opens it. "" on success.
    std::string open(const ReaderSpec& spec) {
        return spec.kind == ReaderKind::Usb ? openUsb(spec.usb) : openEmulated(spec.emu);
    }

    // A real reader: opened through libusb and put behind a PDO of the bus.
    std::string openUsb(const UsbReaderSpec& spec) {
        host::AttachThread attach("pcscd");
        std::string error;
        usb::LibusbHost* libusb = run_.libusb(&error);
        if (!libusb) return error;
        usb::DeviceSelector sel;
        sel.kind = spec.byAddress ? usb::DeviceSelector::Kind::BusAddress : usb::DeviceSelector::Kind::Identity;
        sel.vendorId = spec.vendorId;
        sel.productId = spec.productId;
        sel.bus = spec.bus;
        sel.address = spec.address;
        port_ = libusb->open(sel, &error);
        if (!port_) return error;
        port_->setGoneCallback([this] { readerGone(); });
        port_->setPacketTrace([this](bool toDevice, const std::vector<uint8_t>& bytes) {
            packets_.record(cli::UsbPacketRecord(toDevice, bytes));
        });
        stack_.setRegistryDword("UseEMVMode", 0);
        const NTSTATUS st = stack_.plugBackend(port_, &pdo_);
        plugged_ = pdo_ != nullptr;
        if (!NT_SUCCESS(st)) return "the reader at " + port_->path() + " did not start: " + cli::NtStatusText(st);
        if (std::string error = openPlugged(); !error.empty()) return error;
        Log(kLogInfo, LunText(lun_) + ": " + host::deviceName(stack_.functionDevice(pdo_)) + ", USB reader " +
                          port_->path() + " (" + spec.deviceName + ")");
        return "";
    }

    // libusb found the reader gone (in its event thread): every request from
    // now on fails with STATUS_DEVICE_NOT_CONNECTED, which pcscd takes as the
    // reader removed, and the card-movement wait in progress ends.
    void readerGone() {
        gone_ = true;
        Log(kLogInfo, LunText(lun_) + ": the reader was unplugged");
        std::optional<host::Request> pending;
        {
            std::lock_guard<std::mutex> l(pollLock_);
            pending = pending_;
        }
        if (pending) pending->cancel();
    }

    // Opens the plugged reader's device and makes the first request, which
    // runs the driver's first-use initialisation. "" when the reader answered.
    std::string openPlugged() {
        const NTSTATUS st = stack_.open(pdo_, &handle_);
        if (!NT_SUCCESS(st)) return "the reader's device could not be opened: " + cli::NtStatusText(st);
        open_ = true;
        const Outcome state = request(IOCTL_SMARTCARD_GET_STATE, {}, 4);
        if (!NT_SUCCESS((NTSTATUS)state.status))
            return "the reader did not answer its first request: " + cli::NtStatusText((NTSTATUS)state.status);
        return "";
    }

    std::string openEmulated(const EmulatedReaderSpec& spec) {
        host::AttachThread attach("pcscd");
        std::unique_ptr<emu::Card> card;
        if (!spec.card.empty()) {
            card = emu::MakeCard(spec.card);
            if (!card) return "unknown card profile '" + spec.card + "' (vortanex --list-cards lists them)";
        }
        reader_ = std::make_unique<emu::Reader>(spec.zeroTiming ? emu::ReaderOptions::ZeroLatency()
                                                                 : emu::ReaderOptions());
        reader_->setTrace([this](const emu::TraceRecord& r) { packets_.record(r); });
        if (card) {
            slotProfile_ = spec.card;
            reader_->insertCard(std::move(card));
        }
        // The driver reads UseEMVMode at the device's first request, which
        // this open makes, so each reader gets its own setting.
        stack_.setRegistryDword("UseEMVMode", spec.emv ? 1 : 0);
        const NTSTATUS st = stack_.plug(reader_.get(), &pdo_);
        plugged_ = pdo_ != nullptr;  // the PDO stays until it is unplugged, whatever the start did
        if (!NT_SUCCESS(st)) return "the reader did not start: " + cli::NtStatusText(st);
        if (std::string error = openPlugged(); !error.empty()) return error;
        if (!spec.controlPath.empty()) {
            std::string why;
            ControlCommands commands;
            commands.insert = [this](const std::string& p) { return controlInsert(p); };
            commands.remove = [this] { return controlRemove(); };
            commands.state = [this] { return controlState(); };
            control_ = ControlSocket::Open(spec.controlPath, std::move(commands), &why);
            if (!control_) return why;
        }
        Log(kLogInfo, LunText(lun_) + ": " + host::deviceName(stack_.functionDevice(pdo_)) + ", card " +
                          (slotProfile_.empty() ? "none" : slotProfile_) + (spec.emv ? ", EMV mode" : "") +
                          (spec.zeroTiming ? ", no modelled timing" : "") +
                          (spec.controlPath.empty() ? "" : ", control socket " + spec.controlPath));
        return "";
    }

    // Undoes open(), whatever part of it was done.
    void close() {
        stop(true);
        control_.reset();  // no card moves from now on
        std::unique_lock<std::shared_mutex> life(life_);
        host::AttachThread attach("pcscd");
        if (open_) {
            const Outcome state = request(IOCTL_SMARTCARD_GET_STATE, {}, 4);
            if (NT_SUCCESS((NTSTATUS)state.status) && GetUlong(state.data) > SCARD_PRESENT) {
                const ULONG down = SCARD_POWER_DOWN;
                request(IOCTL_SMARTCARD_POWER, Bytes(reinterpret_cast<const uint8_t*>(&down),
                                                     reinterpret_cast<const uint8_t*>(&down) + 4), 0);
            }
        }
        open_ = false;
        if (plugged_) stack_.unplug(pdo_, &handle_);
        plugged_ = false;
        if (handle_.valid()) handle_.close();
        reader_.reset();
        port_.reset();
    }

    Outcome control(uint32_t code, const Bytes& input, uint32_t outputLength) override {
        std::shared_lock<std::shared_mutex> life(life_);
        if (!open_ || gone_) return {nt::kDeviceNotConnected, {}};
        host::AttachThread attach("pcscd");
        return request(code, input, outputLength);
    }

    Wait waitForCardMove(int64_t timeoutMs, uint32_t* status) override {
        *status = nt::kSuccess;
        std::shared_lock<std::shared_mutex> life(life_);
        if (!open_ || gone_) {
            *status = nt::kDeviceNotConnected;
            return Wait::Failed;
        }
        host::AttachThread attach("pcscd polling");
        const Outcome state = request(IOCTL_SMARTCARD_GET_STATE, {}, 4);
        if (!NT_SUCCESS((NTSTATUS)state.status)) {
            *status = state.status;
            return Wait::Failed;
        }
        const bool present = GetUlong(state.data) > SCARD_ABSENT;
        const ULONG code = present ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT;
        std::optional<host::Request> pending;
        {
            std::lock_guard<std::mutex> l(pollLock_);
            if (closing_) return Wait::Stopped;
            if (stopAsked_) {  // a stop that came between two waits ends this one
                stopAsked_ = false;
                return Wait::Stopped;
            }
            if (LogOn(kLogPeriodic))
                Log(kLogPeriodic, LunText(lun_) + ": waiting for the card to " + (present ? "leave" : "arrive") +
                                      (timeoutMs > 0 ? " (at most " + std::to_string(timeoutMs) + " ms)" : ""));
            pending.emplace(handle_.deviceControl(code, {}, 0));
            pending_ = pending;
        }
        bool timedOut = false;
        if (!pending->wait(timeoutMs > 0 ? timeoutMs : -1)) {
            timedOut = true;
            pending->cancel();
            pending->wait();
        }
        bool stopped;
        {
            std::lock_guard<std::mutex> l(pollLock_);
            pending_.reset();
            stopped = stopAsked_ || closing_;
            stopAsked_ = false;
        }
        const NTSTATUS st = pending->status();
        noteViolations();
        if (gone_) {
            *status = nt::kDeviceNotConnected;
            return Wait::Failed;
        }
        if (NT_SUCCESS(st) && st != STATUS_TIMEOUT) {
            Log(kLogPeriodic, LunText(lun_) + ": the card " + (present ? "left" : "arrived"));
            return Wait::Moved;
        }
        if (st == STATUS_CANCELLED && stopped) return Wait::Stopped;
        if (st == STATUS_CANCELLED && timedOut) return Wait::TimedOut;
        *status = (uint32_t)st;
        return Wait::Failed;
    }

    void stopWaiting() override { stop(false); }

    // Ends the wait in progress, or the next one when none is in progress;
    // when closing, every wait from now on.
    void stop(bool closing) {
        std::optional<host::Request> pending;
        {
            std::lock_guard<std::mutex> l(pollLock_);
            stopAsked_ = true;
            if (closing) closing_ = true;
            pending = pending_;
        }
        if (pending) {
            host::AttachThread attach("pcscd");
            pending->cancel();
        }
    }

private:
    // One request on the handle; the caller holds life_ and is of the run.
    Outcome request(ULONG code, const Bytes& input, ULONG outputLength) {
        const bool comm = LogOn(kLogComm);
        if (comm)
            Log(kLogComm, LunText(lun_) + ": request " + cli::ControlName(code) + " (" + std::to_string(input.size()) +
                              " bytes in: " + Limited(input, 40) + ")");
        const host::IoResult r = handle_.deviceControlSync(code, input, outputLength);
        Outcome o;
        o.status = (uint32_t)r.status;
        const size_t n = std::min<size_t>(r.information, r.output.size());
        o.data.assign(r.output.begin(), r.output.begin() + n);
        if (comm)
            Log(kLogComm, LunText(lun_) + ": done    " + cli::ControlName(code) + " " + cli::NtStatusName(r.status) +
                              " (" + std::to_string(n) + " bytes out" + (n ? ": " + Limited(o.data, 40) : "") + ")");
        noteViolations();
        return o;
    }

    // Kernel checks that failed are logged as they are found (when they do
    // not stop the process), and again in the end-of-run report.
    void noteViolations() {
        const std::vector<host::Violation> v = host::violations();
        std::lock_guard<std::mutex> l(violationLock_);
        for (size_t i = violationsSeen_; i < v.size(); ++i)
            Log(kLogCritical, "kernel check failed: " + v[i].kind + ": " + v[i].report);
        if (v.size() > violationsSeen_) violationsSeen_ = v.size();
    }

    std::string controlInsert(const std::string& profile) {
        std::shared_lock<std::shared_mutex> life(life_);
        if (!open_) return "error the reader is closing";
        std::unique_ptr<emu::Card> card = profile == "none" ? nullptr : emu::MakeCard(profile);
        if (!card) return "error unknown card profile '" + profile.substr(0, 64) + "' (vortanex --list-cards)";
        std::lock_guard<std::mutex> l(slotLock_);
        if (!slotProfile_.empty()) return "error a card is in the slot (" + slotProfile_ + "): remove it first";
        host::AttachThread attach("vortanex control");
        reader_->insertCard(std::move(card));
        slotProfile_ = profile;
        return "ok inserted " + profile;
    }

    std::string controlRemove() {
        std::shared_lock<std::shared_mutex> life(life_);
        if (!open_) return "error the reader is closing";
        std::lock_guard<std::mutex> l(slotLock_);
        if (slotProfile_.empty()) return "error the slot is empty";
        host::AttachThread attach("vortanex control");
        reader_->removeCard();
        const std::string was = slotProfile_;
        slotProfile_.clear();
        return "ok removed " + was;
    }

    std::string controlState() {
        std::shared_lock<std::shared_mutex> life(life_);
        if (!open_) return "error the reader is closing";
        host::AttachThread attach("vortanex control");
        const Outcome o = request(IOCTL_SMARTCARD_GET_STATE, {}, 4);
        if (!NT_SUCCESS((NTSTATUS)o.status)) return "error " + cli::NtStatusText((NTSTATUS)o.status);
        const uint32_t state = GetUlong(o.data);
        std::lock_guard<std::mutex> l(slotLock_);
        if (state <= SCARD_ABSENT) return "ok absent";
        return "ok present " + (slotProfile_.empty() ? std::string("unknown") : slotProfile_) + " (" +
               cli::CardStateText(state) + ")";
    }

    const uint32_t lun_;
    HandlerRun& run_;
    stack::Stack& stack_;
    PacketLog packets_;
    std::unique_ptr<emu::Reader> reader_;
    std::shared_ptr<usb::LibusbPort> port_;  // a real reader
    std::atomic<bool> gone_{false};          // ... that libusb found unplugged
    PDEVICE_OBJECT pdo_ = nullptr;
    host::Handle handle_;
    bool plugged_ = false;

    // Held shared by every call that uses the handle, exclusively by close.
    std::shared_mutex life_;
    bool open_ = false;

    std::mutex pollLock_;
    bool stopAsked_ = false;  // stopWaiting() called: the current or the next wait ends
    bool closing_ = false;    // every wait ends at once
    std::optional<host::Request> pending_;

    std::mutex slotLock_;
    std::string slotProfile_;  // what the control socket last put in the slot

    std::mutex violationLock_;
    size_t violationsSeen_ = 0;

    std::unique_ptr<ControlSocket> control_;
};

// Everything of the process: the run and the channels. Opening and closing
// are one at a time (pcscd does them in its main thread anyway).
struct Handler {
    std::mutex openClose;  // held through a whole open or close
    std::mutex lock;       // guards channels
    std::map<uint32_t, std::shared_ptr<Channel>> channels;
    std::unique_ptr<HandlerRun> run;
    std::string lastReport;
    bool violationsFatal = false;
};

Handler& TheHandler() {
    static Handler* h = new Handler;  // never destroyed: pcscd may call us while it exits
    return *h;
}

void EndRunIfIdle(Handler& h) {
    if (!h.run) return;
    {
        std::lock_guard<std::mutex> l(h.lock);
        if (!h.channels.empty()) return;
    }
    const std::string report = h.run->end();
    h.run.reset();
    {
        std::lock_guard<std::mutex> l(h.lock);
        h.lastReport = report;
    }
    if (report.empty())
        Log(kLogInfo, "driver unloaded; nothing left allocated: no pool block, no request, no device object, no registry handle");
    else
        Log(kLogCritical, "driver unloaded; left behind:\n" + report);
}

}  // namespace

std::string OpenChannel(uint32_t lun, const ReaderSpec& spec) {
    Handler& h = TheHandler();
    std::lock_guard<std::mutex> oc(h.openClose);
    {
        std::lock_guard<std::mutex> l(h.lock);
        if (h.channels.count(lun)) return LunText(lun) + " is already open";
        if (h.channels.size() >= kMaxChannels)
            return "this handler serves at most " + std::to_string(kMaxChannels) + " readers";
    }
    if (!h.run) {
        auto run = std::make_unique<HandlerRun>();
        const std::string error = run->start(h.violationsFatal);
        if (!error.empty()) return error;
        h.run = std::move(run);
        Log(kLogInfo, "driver loaded (host run on the real clock)");
    }
    auto ch = std::make_shared<Channel>(lun, *h.run);
    const std::string error = ch->open(spec);
    if (!error.empty()) {
        ch->close();
        EndRunIfIdle(h);
        return error;
    }
    std::lock_guard<std::mutex> l(h.lock);
    h.channels[lun] = ch;
    return "";
}

bool CloseChannel(uint32_t lun) {
    Handler& h = TheHandler();
    std::lock_guard<std::mutex> oc(h.openClose);
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard<std::mutex> l(h.lock);
        auto it = h.channels.find(lun);
        if (it == h.channels.end()) return false;
        ch = it->second;
        h.channels.erase(it);
    }
    ch->close();
    Log(kLogInfo, LunText(lun) + ": closed");
    ch.reset();
    EndRunIfIdle(h);
    return true;
}

std::shared_ptr<ReaderChannel> FindChannel(uint32_t lun) {
    Handler& h = TheHandler();
    std::lock_guard<std::mutex> l(h.lock);
    auto it = h.channels.find(lun);
    if (it == h.channels.end()) return nullptr;
    return it->second;
}

size_t OpenChannelCount() {
    Handler& h = TheHandler();
    std::lock_guard<std::mutex> l(h.lock);
    return h.channels.size();
}

std::string LastRunReport() {
    Handler& h = TheHandler();
    std::lock_guard<std::mutex> l(h.lock);
    return h.lastReport;
}

void SetViolationsFatal(bool fatal) {
    Handler& h = TheHandler();
    std::lock_guard<std::mutex> oc(h.openClose);
    h.violationsFatal = fatal;
}

}  // namespace vx::pcsc
