/*
 * Runs the driver against an emulated or a real USB reader and offers its smart card requests as
 * plain calls. start() builds the stack, loads the driver, plugs the reader in and opens it;
 * finish() undoes this in a fixed order and returns the leak and violation report. Synchronous
 * requests go through control(), while the packets they cause arrive at traceRecord(), which
 * gathers resets and reader status under packetsMu_. Printer keeps text, JSON records and trace
 * lines from mixing by writing them under one lock.
 */
#include "tools/vortanex/session.h"

#include <fmt/format.h>

#include <iostream>

#include "driver/device/driver_entry.h"
#include "driver/platform/smartcard.h"
#include "driver/vendor/vendor_codes.h"
#include "emu/cards/card.h"
#include "emu/cards/vicc_card.h"
#include "emu/reader/protocol.h"
#include "tools/mc/message_table.h"
#include "tools/scenario/scenario_parser.h"
#include "tools/vortanex/card_setup.h"
#include "tools/vortanex/status_text.h"

namespace vx::cli {

namespace {

// Little-endian whatever the host's byte order: 8 becomes 08 00 00 00.
Bytes Ulong(ULONG v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}

// Returns 0 when fewer than four bytes are left, so a caller that must tell a short reply from a
// real zero checks the size itself, as attributeNumber does.
uint32_t GetUlong(const Bytes& b, size_t at = 0) {
    if (b.size() < at + 4) return 0;
    // The top byte is widened to unsigned first; as a plain int, a value of 0x80 or more would be
    // shifted into the sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Longest transmit reply the command asks for: the I/O header, an extended
// answer and its status word.
constexpr ULONG kTransmitReply = 8 + 65536 + 2;

// How long a session with the vicc card waits for vicc to connect.
constexpr int64_t kViccConnectMs = 30000;

}  // namespace

// Three padded digits keep the fraction right: 12045 us gives "12.045", not "12.45".
std::string Ms(uint64_t us) { return fmt::format("{}.{:03}", us / 1000, us % 1000); }

// ------------------------------------------------------------------ Printer
void Printer::line(const std::string& text) {
    // In JSON mode plain text is dropped, so that the output stream carries nothing but the
    // objects written by record().
    if (json_) return;
    std::lock_guard<std::mutex> g(mu_);
    out_ << text << '\n';
    out_.flush();
}
void Printer::info(const std::string& text) {
    if (verbosity_ >= 1) line(text);
}
void Printer::detail(const std::string& text) {
    if (verbosity_ >= 2) line(text);
}
void Printer::raw(const std::string& text) {
    if (json_) return;
    std::lock_guard<std::mutex> g(mu_);
    out_ << text;
    out_.flush();
}
void Printer::record(const nlohmann::ordered_json& object) {
    if (!json_) return;
    std::lock_guard<std::mutex> g(mu_);
    out_ << object.dump() << '\n';
    out_.flush();
}
void Printer::trace(const std::string& text) {
    // Trace lines are written in JSON mode too, as they have their own stream. The lock is still
    // the shared one, which keeps lines whole when both streams end at the same terminal.
    std::lock_guard<std::mutex> g(mu_);
    trace_ << text << '\n';
    trace_.flush();
}

nlohmann::ordered_json RequestRecord(const std::string& verb, const Reply& r) {
    nlohmann::ordered_json j;
    j["verb"] = verb;
    j["time_ms"] = static_cast<double>(r.atUs) / 1000.0;
    j["request"] = ControlName(r.code);
    j["status"] = NtStatusName(r.status);
    j["status_value"] = static_cast<uint32_t>(r.status);
    j["data"] = HexCompact(r.data);
    return j;
}

// ------------------------------------------------------------------ names
std::string ControlName(ULONG code) { return scenario::ControlCodeName(code); }

std::vector<std::string> RenderEventLog(const std::vector<host::EventLogEntry>& log) {
    std::vector<std::string> lines;
    for (const host::EventLogEntry& e : log) {
        const uint32_t id = static_cast<uint32_t>(e.errorCode);
        const char* name = nullptr;
        for (size_t i = 0; i < MessageTableSize(); ++i)
            if (MessageTableBegin()[i].Id == id) name = MessageTableBegin()[i].SymbolicName;
        const std::string text = RenderMessage(id);
        // The top two bits of an NTSTATUS-style id are its severity: 0xC0000001 >> 30 is 3, an
        // error, and 0x80000001 gives 2, a warning. Both 0 and 1 are shown as information.
        const uint32_t severity = id >> 30;
        lines.push_back(fmt::format("{:>10} ms  {}  {} 0x{:08X} {}: \"{}\" (final status {})", Ms(e.atUs),
                                    e.source.empty() ? "?" : e.source,
                                    severity == 3 ? "error      " : severity == 2 ? "warning    " : "information",
                                    id, name ? name : "unknown message", text.empty() ? "(no text in the table)" : text,
                                    NtStatusName(e.finalStatus)));
    }
    return lines;
}

// ------------------------------------------------------------------ Session
Session::Session(SessionOptions options, Printer& printer) : options_(std::move(options)), printer_(printer) {}

// Covers a session given up before finish(), such as one whose start() failed half way. The stack
// goes before the reader because plug() was given a bare pointer to it.
Session::~Session() {
    if (!finished_ && stack_) finish();
    stack_.reset();
    reader_.reset();
}

std::string Session::devicePath() const { return port_ ? port_->path() : ""; }

// Expects stack_ to exist already; start() creates it and then hands over. On failure it returns
// at once and leaves what was built to finish() or the destructor.
bool Session::startReal(std::string* error) {
    usb::DeviceSelector selector;
    if (!usb::ParseDeviceSelector(options_.device, &selector, error)) return false;
    libusb_ = std::make_unique<usb::LibusbHost>();
    if (!libusb_->ok()) {
        *error = libusb_->error();
        return false;
    }
    port_ = libusb_->open(selector, error);
    if (!port_) return false;
    // The callbacks are set before the driver is loaded and the port plugged in, so the trace also
    // shows the packets of the reader's start.
    port_->setGoneCallback([this] {
        gone_ = true;
        if (options_.trace) traceLine("the reader was unplugged");
    });
    if (options_.trace)
        port_->setPacketTrace(
            [this](bool toDevice, const std::vector<uint8_t>& bytes) { traceRecord(UsbPacketRecord(toDevice, bytes)); });
    NTSTATUS st = stack_->load(DriverEntry);
    if (!NT_SUCCESS(st)) {
        *error = "the driver did not load: " + NtStatusText(st);
        return false;
    }
    st = stack_->plugBackend(port_, &pdo_);
    if (!NT_SUCCESS(st)) {
        *error = "the reader at " + port_->path() + " did not start: " + NtStatusText(st);
        return false;
    }
    st = stack_->open(pdo_, &handle_);
    if (!NT_SUCCESS(st)) {
        *error = "the reader's device could not be opened: " + NtStatusText(st);
        return false;
    }
    if (options_.trace) traceLine(fmt::format("reader {} plugged in and opened as {}", port_->path(), deviceName()));
    return true;
}

bool Session::start(std::string* error) {
    // Zero for a card that is not the vicc one. Otherwise it is the port vicc connects to, and the
    // wait at the end of this method applies.
    const uint16_t viccPort = emu::ViccProfilePort(options_.card);
    if (viccPort && options_.virtualTime) {
        *error = "the vicc card answers in real time; it cannot run on the virtual clock (drop --virtual-time)";
        return false;
    }
    stack::StackOptions so;
    // A real device runs on the real clock even when virtual time was asked for.
    so.clock = options_.virtualTime && options_.device.empty() ? host::ClockMode::Virtual : host::ClockMode::Real;
    so.violationsFatal = false;  // reported at the end, as the session's result
    so.checkAtEnd = false;
    so.seed = options_.seed;
    stack_ = std::make_unique<stack::Stack>(so);
    // Capture and registry value are set up before any driver code runs, so the capture includes
    // the reader's start and the driver can find the value while it loads.
    if (!options_.pcap.empty() && !stack_->capture(options_.pcap, error)) return false;
    if (options_.emv) stack_->setRegistryDword("UseEMVMode", 1);
    if (!options_.device.empty()) return startReal(error);
    reader_ = std::make_unique<emu::Reader>();
    // Set whether or not tracing is on: resets() and lastReaderStatus() are filled from these
    // records as well.
    reader_->setTrace([this](const emu::TraceRecord& r) { traceRecord(r); });
    if (!options_.card.empty()) {
        std::unique_ptr<emu::Card> card = MakeCliCard(options_.card);
        if (!card) {
            *error = "unknown card profile '" + options_.card + "' (vortanex --list-cards shows them)";
            return false;
        }
        // The card goes in before the reader is plugged, so the driver finds it in the slot when
        // it starts.
        reader_->insertCard(std::move(card));
    }
    NTSTATUS st = stack_->load(DriverEntry);
    if (!NT_SUCCESS(st)) {
        *error = "the driver did not load: " + NtStatusText(st);
        return false;
    }
    st = stack_->plug(reader_.get(), &pdo_);
    if (!NT_SUCCESS(st)) {
        *error = "the reader did not start: " + NtStatusText(st);
        return false;
    }
    st = stack_->open(pdo_, &handle_);
    if (!NT_SUCCESS(st)) {
        *error = "the reader's device could not be opened: " + NtStatusText(st);
        return false;
    }
    if (options_.trace) traceLine(fmt::format("reader plugged in and opened as {}", deviceName()));
    if (viccPort) {
        // The card is in the slot once vicc has connected.
        printer_.detail(fmt::format("Waiting for vicc on 127.0.0.1:{}", viccPort));
        // The first request runs the driver's first use (card status and
        // version reads) on its own, so that vicc's arrival is a card event
        // for the tracking request below.
        cardState();
        host::Request req = handle_.deviceControl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        // This request stays pending until a card is present, so its completion is the sign that
        // vicc has connected.
        if (!req.wait(kViccConnectMs)) {
            req.cancel();
            // Cancelling only asks for the end of the request. The second wait lets it complete
            // before req goes out of scope.
            req.wait();
            *error = fmt::format("no vicc connected to 127.0.0.1:{} within {} s (is the port free? --trace shows the slot)",
                                 viccPort, kViccConnectMs / 1000);
            return false;
        }
        if (!NT_SUCCESS(req.status())) {
            *error = "waiting for vicc failed: " + NtStatusText(req.status());
            return false;
        }
    }
    return true;
}

// Only the first call does the work and returns the report; later calls return an empty string. An
// empty report from the first call means that nothing was found.
std::string Session::finish() {
    if (finished_) return "";
    finished_ = true;
    // Null when start() failed before a reader was plugged in; the stack still has to be unloaded
    // then.
    if (pdo_) {
        stack_->unplug(pdo_, &handle_);
        pdo_ = nullptr;
        if (options_.trace) traceLine("reader unplugged");
    }
    // Copied before the driver is unloaded, so that eventLog() can still answer after the session
    // has ended.
    finalLog_ = stack_->eventLog();
    stack_->unload();
    // The port and libusb's thread go before the run is checked.
    port_.reset();
    libusb_.reset();
    std::string report = stack_->leakReport();
    // A violation whose text the leak report already contains is not listed twice.
    for (const host::Violation& v : host::violations())
        if (report.find(v.report) == std::string::npos) report += v.kind + ": " + v.report + "\n";
    // A virtual-time run replays from its seed.
    if (!report.empty() && host::serialRun()) report += "(seed " + std::to_string(host::runSeed()) + ")\n";
    return report;
}

std::vector<host::EventLogEntry> Session::eventLog() const { return finished_ ? finalLog_ : stack_->eventLog(); }
std::vector<host::Violation> Session::violations() const { return host::violations(); }

std::string Session::deviceName() const {
    PDEVICE_OBJECT fdo = pdo_ ? stack_->functionDevice(pdo_) : nullptr;
    return fdo ? host::deviceName(fdo) : "";
}

std::string Session::interfaceName() const {
    for (const host::DeviceInterface& i : host::deviceInterfaces())
        if (i.pdo == pdo_) return i.symbolicLink + (i.enabled ? "" : " (disabled)");
    return "";
}

Reply Session::control(ULONG code, const Bytes& input, ULONG outputLength) {
    {
        // Whatever resets() and lastReaderStatus() return belongs to the latest control() call.
        // Since attribute() and cardState() also go through here, read the packets of a request
        // before asking for anything else.
        std::lock_guard<std::mutex> g(packetsMu_);
        resets_.clear();
        readerStatus_.reset();
    }
    if (options_.trace) traceLine(fmt::format("request {} ({} in: {})", ControlName(code), Plural(input.size(), "byte"), Hex(input)));
    host::IoResult r = handle_.deviceControlSync(code, input, outputLength);
    Reply reply;
    reply.code = code;
    reply.atUs = host::nowUs();
    reply.status = r.status;
    // The information count comes from the driver and may exceed the bytes returned, so the
    // smaller of the two is used.
    const size_t n = std::min<size_t>(r.information, r.output.size());
    reply.data.assign(r.output.begin(), r.output.begin() + n);
    // With tracing on, the request and done lines already say this, so the shorter line is left
    // out.
    if (!options_.trace && options_.verbosity >= 2)
        printer_.detail(fmt::format("    [{} ms] {} -> {} ({})", Ms(host::nowUs()), ControlName(code), NtStatusName(r.status), Plural(n, "byte")));
    if (options_.trace)
        traceLine(fmt::format("done    {} {} ({} out{}{})", ControlName(code), NtStatusName(r.status), Plural(n, "byte"),
                              n ? ": " : "", Hex(Bytes(reply.data.begin(), reply.data.begin() + std::min<size_t>(n, 40))) +
                                                 (n > 40 ? " ..." : "")));
    return reply;
}

// Returns without waiting; the caller waits for the request or cancels it. Unlike control(), it
// leaves the gathered resets and reader status as they are.
host::Request Session::controlAsync(ULONG code, const Bytes& input, ULONG outputLength) {
    if (options_.trace) traceLine(fmt::format("request {} (pending until it is answered)", ControlName(code)));
    return handle_.deviceControl(code, input, outputLength);
}

Reply Session::power(ULONG minor) { return control(IOCTL_SMARTCARD_POWER, Ulong(minor), 64); }

Reply Session::setProtocol(ULONG mask) {
    Reply r = control(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(mask), 4);
    // A card already in the specific state with an acceptable protocol (an
    // EMV reset, a specific-mode ATR) is left alone and nothing is written
    // back: the protocol in force is then the current one.
    if (r.ok() && r.data.size() < 4) {
        // If this query fails as well, the data stays short and the status still says success, so
        // callers should check the size before they read a protocol from it.
        if (auto current = attributeNumber(SCARD_ATTR_CURRENT_PROTOCOL_TYPE)) r.data = Ulong(*current);
    }
    return r;
}

// The input is an 8-byte I/O header, protocol then header length, followed by the APDU. For T=1,
// protocol value 2, it starts 02 00 00 00 08 00 00 00.
Reply Session::transmit(ULONG protocol, const Bytes& apdu) {
    Bytes in = Ulong(protocol);
    const Bytes len = Ulong(8);
    in.insert(in.end(), len.begin(), len.end());
    in.insert(in.end(), apdu.begin(), apdu.end());
    Reply r = control(IOCTL_SMARTCARD_TRANSMIT, in, kTransmitReply);
    // The reply carries the same header, which is cut off so that callers see just the data and
    // status word. A reply too short to hold it is treated as empty.
    if (r.data.size() >= 8) r.data.erase(r.data.begin(), r.data.begin() + 8);
    else r.data.clear();
    return r;
}

Reply Session::attribute(ULONG id) { return control(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(id), 64); }

// Gives nullopt for a failed request or a short reply, which keeps both apart from an attribute
// whose value is 0.
std::optional<uint32_t> Session::attributeNumber(ULONG id) {
    Reply r = attribute(id);
    if (!r.ok() || r.data.size() < 4) return std::nullopt;
    return GetUlong(r.data);
}

std::string Session::attributeString(ULONG id) {
    Reply r = attribute(id);
    if (!r.ok()) return "";
    // Strings may come with terminating NULs counted in their length. Only those at the end are
    // removed.
    std::string s(r.data.begin(), r.data.end());
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

ULONG Session::cardState() {
    Reply r = control(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    return r.ok() ? GetUlong(r.data) : SCARD_UNKNOWN;
}

std::vector<ResetAttempt> Session::resets() const {
    // Returns a copy made under the lock, since traceRecord() may add to the list while the caller
    // is using the result.
    std::lock_guard<std::mutex> g(packetsMu_);
    return resets_;
}

std::optional<Bytes> Session::lastReaderStatus() const {
    std::lock_guard<std::mutex> g(packetsMu_);
    return readerStatus_;
}

// Has no effect with a real reader, where reader_ is null. A time of 0 means at once, here and in
// removeCard().
void Session::insertCard(const std::string& profile, uint64_t atUs) {
    if (!reader_) return;
    std::unique_ptr<emu::Card> card = MakeCliCard(profile);
    if (atUs) reader_->insertCardAt(atUs, std::move(card));
    else reader_->insertCard(std::move(card));
}

void Session::removeCard(uint64_t atUs) {
    if (!reader_) return;
    if (atUs) reader_->removeCardAt(atUs);
    else reader_->removeCard();
}

// ------------------------------------------------------------------ trace
void Session::traceLine(const std::string& text) {
    const uint64_t us = host::nowUs();
    printer_.trace(fmt::format("{:10}.{:03} ms req   {}", us / 1000, us % 1000, text));
}

void Session::traceRecord(const emu::TraceRecord& r) {
    const Bytes& p = r.bytes;
    if (p.size() == emu::kPacketSize) {
        std::lock_guard<std::mutex> g(packetsMu_);
        if (r.kind == emu::TraceRecord::Kind::HostPacket && p[0] == emu::kPktControl &&
            (p[1] == emu::kCmdColdReset || p[1] == emu::kCmdWarmReset)) {
            // Opens a new attempt with an empty ATR. The flag is true for a warm reset, and the
            // reader's data packets that follow are joined to this latest attempt.
            resets_.push_back({p[1] == emu::kCmdWarmReset, {}});
        } else if (r.kind == emu::TraceRecord::Kind::ReaderPacket) {
            // The size is tested before the bytes are added, so an ATR may end slightly above 64:
            // at 60 bytes a full packet still goes in and makes 66.
            if (p[0] == emu::kPktData && !resets_.empty() && resets_.back().atr.size() < 64)
                resets_.back().atr.insert(resets_.back().atr.end(), p.begin() + 2, p.begin() + 2 + std::min<size_t>(p[1], 6));
            else if (p[0] == emu::kPktControl)
                readerStatus_ = p;
        }
    }
    if (!options_.trace) return;
    // The gatherer is fed with every traced record, including those it answers with an empty
    // string, because it builds blocks from them. Its text joins the packet's own line in one
    // trace() call, so no other line can come between.
    printer_.trace(emu::FormatTrace(r) + t1Blocks_.note(r));
}

}  // namespace vx::cli
