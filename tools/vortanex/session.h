// One session of the command: a host run (real or virtual clock), the USB
// bus, one load of the driver, the emulated reader with a virtual card, and a
// handle on the reader's device through which every request goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emu/reader/reader.h"
#include "host/kernel/host.h"
#include "host/usb/libusb_port.h"
#include "tools/stack/stack.h"
#include "tools/vortanex/hex.h"
#include "tools/vortanex/packet_trace.h"

namespace vx::cli {

struct SessionOptions {
    bool virtualTime = false;
    std::string card = "t1";  // profile inserted before the reader is plugged; "" for none
    bool emv = false;         // UseEMVMode = 1 in the registry
    bool trace = false;       // packets and requests, with times
    std::string pcap;         // "" or a pcapng file for the USB traffic
    int verbosity = 1;        // 0 quiet, 1 normal, 2 verbose
    uint64_t seed = 0;        // scheduling seed of a virtual-time run (0: the host's default)
    // "" for the emulated reader, else a real one through libusb: "usb",
    // "usb:BUS:ADDR" or "usb:VVVV:PPPP" (real time only; card is then unused).
    std::string device;
};

// Where the command's output goes: the results on standard output (as text,
// or with --json as one JSON object a line), the trace on its own stream
// (standard error or --trace-file), kept apart from the results.

// Output shared by the command's thread and the reader's trace hook.
class Printer {
public:
    Printer(std::ostream& out, int verbosity, bool json = false, std::ostream* trace = nullptr)
        : out_(out), trace_(trace ? *trace : out), verbosity_(verbosity), json_(json) {}
    // Text output; nothing of it with --json.
    void line(const std::string& text);   // always (the result of the verb)
    void info(const std::string& text);   // unless quiet
    void detail(const std::string& text); // verbose only
    void raw(const std::string& text);
    // One JSON object on a line of its own; only with --json.
    void record(const nlohmann::ordered_json& object);
    void trace(const std::string& text);
    int verbosity() const { return verbosity_; }
    bool json() const { return json_; }

private:
    std::mutex mu_;
    std::ostream& out_;
    std::ostream& trace_;
    int verbosity_;
    bool json_;
};

// The outcome of one request.
struct Reply {
    ULONG code = 0;       // the control code
    uint64_t atUs = 0;    // host time at completion
    NTSTATUS status = STATUS_PENDING;
    Bytes data;  // the bytes the driver reported (Information of them)
    bool ok() const { return NT_SUCCESS(status) && status != STATUS_TIMEOUT; }
};

// The JSON record of one request, the same fields in every verb: time_ms,
// request, status, status_value, data (hex); callers add their own.
nlohmann::ordered_json RequestRecord(const std::string& verb, const Reply& r);

// One reset the driver made, as the reader delivered it: the command it sent
// and the answer bytes that came back.
struct ResetAttempt {
    bool warm = false;
    Bytes atr;
};

class Session {
public:
    Session(SessionOptions options, Printer& printer);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Loads the driver, plugs the reader and opens it. false (with a message
    // in *error) when any of it failed.
    bool start(std::string* error);
    // Closes the handle, unplugs the reader, unloads the driver, and checks
    // the run: "" when nothing was left behind, else the report.
    std::string finish();
    bool finished() const { return finished_; }

    // One device-control request, waited for.
    Reply control(ULONG code, const Bytes& input, ULONG outputLength);
    // The same, sent without waiting (tracking requests).
    host::Request controlAsync(ULONG code, const Bytes& input, ULONG outputLength);

    Reply power(ULONG minor);  // SCARD_COLD_RESET, SCARD_WARM_RESET, SCARD_POWER_DOWN; data = ATR
    Reply setProtocol(ULONG mask);  // data = the selected protocol (ULONG)
    Reply transmit(ULONG protocol, const Bytes& apdu);  // data = response with SW1 SW2
    Reply attribute(ULONG id);
    std::optional<uint32_t> attributeNumber(ULONG id);
    std::string attributeString(ULONG id);
    ULONG cardState();

    // What the reader sent during the last request: the resets with their
    // answers, and its last status (control) packet, if any.
    std::vector<ResetAttempt> resets() const;
    std::optional<Bytes> lastReaderStatus() const;

    // The slot of the emulated reader (nothing happens with a real one).
    void insertCard(const std::string& profile, uint64_t atUs = 0);
    void removeCard(uint64_t atUs = 0);

    // A real reader through libusb: its path and whether it was pulled out.
    bool realDevice() const { return port_ != nullptr; }
    std::string devicePath() const;
    bool readerGone() const { return gone_.load(); }

    stack::Stack& stack() { return *stack_; }
    emu::Reader& reader() { return *reader_; }
    PDEVICE_OBJECT pdo() const { return pdo_; }
    std::string deviceName() const;
    std::string interfaceName() const;
    std::vector<host::EventLogEntry> eventLog() const;
    std::vector<host::Violation> violations() const;
    Printer& printer() { return printer_; }
    const SessionOptions& options() const { return options_; }

private:
    bool startReal(std::string* error);
    void traceRecord(const emu::TraceRecord& r);
    void traceLine(const std::string& text);

    SessionOptions options_;
    Printer& printer_;
    std::unique_ptr<stack::Stack> stack_;
    std::unique_ptr<emu::Reader> reader_;
    std::unique_ptr<usb::LibusbHost> libusb_;
    std::shared_ptr<usb::LibusbPort> port_;
    std::atomic<bool> gone_{false};
    PDEVICE_OBJECT pdo_ = nullptr;
    host::Handle handle_;
    bool finished_ = false;
    std::vector<host::EventLogEntry> finalLog_;

    // The packets of the request in progress (the reader's trace hook runs in
    // the reader's context).
    mutable std::mutex packetsMu_;
    std::vector<ResetAttempt> resets_;
    std::optional<Bytes> readerStatus_;

    // T=1 blocks gathered from the packets, for the trace.
    T1BlockGatherer t1Blocks_;
};

// The event log rendered from the driver's message table, one entry a line.
std::vector<std::string> RenderEventLog(const std::vector<host::EventLogEntry>& log);
// Name of a device-control code (standard or vendor).
std::string ControlName(ULONG code);
// Milliseconds with three decimals.
std::string Ms(uint64_t us);

}  // namespace vx::cli
