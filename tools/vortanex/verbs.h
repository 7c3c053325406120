// The verbs of the vortanex command. Each returns the exit status:
// 0 done, 1 the reader, the card or a request failed (or a check did not
// hold), 2 the command line or an input file is wrong (nothing was run).
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/platform/smartcard.h"

namespace vx::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct GlobalOptions {
    bool virtualTime = false;
    uint64_t seed = 0;  // --seed: the virtual-time run's scheduling seed
    std::string card = "t1";  // "none": an empty slot
    bool cardGiven = false;   // --card on the command line
    bool emv = false;
    std::string protocol = "any";
    bool trace = false;
    std::ostream* traceOut = nullptr;  // --trace-file; standard error when null
    bool log = false;
    bool json = false;                 // --json: one JSON object a line
    std::string pcap;                  // --pcap FILE: the cable's traffic as a pcapng capture
    int verbosity = 1;
    std::string device;  // --device: "" the emulated reader, else usb[:BUS:ADDR|:VID:PID]
};

ULONG ProtocolMask(const std::string& protocol);  // t0, t1, any

int RunMainJob(const GlobalOptions& g, std::ostream& out, std::ostream& err);
int RunDecode(const std::vector<std::string>& atrs, bool json, std::ostream& out, std::ostream& err);
int RunInfo(const GlobalOptions& g, std::ostream& out, std::ostream& err);
int RunAtr(const GlobalOptions& g, bool warm, std::ostream& out, std::ostream& err);
int RunApdu(const GlobalOptions& g, const std::vector<std::string>& apdus, std::ostream& out, std::ostream& err);
// file "" or "-": standard input (in).
int RunScript(const GlobalOptions& g, const std::string& file, std::istream& in, std::ostream& out, std::ostream& err);

struct CardMove {
    uint64_t atMs = 0;
    bool insert = false;
    std::string profile;  // insert: the card
};
// "1500:remove", "2000:insert", "2000:insert:t0". false with *error on a bad one.
bool ParseCardMove(const std::string& text, const std::string& defaultProfile, CardMove* move, std::string* error);
// forText nullopt: until SIGINT or SIGTERM.
int RunMonitor(const GlobalOptions& g, const std::vector<std::string>& moves, const std::optional<std::string>& forText, std::ostream& out,
               std::ostream& err);

struct MemArgs {
    std::string op;  // select, read, write, verify
    uint32_t zone = 0;
    std::string address, length, data, pin;
    bool pinGiven = false;  // --pin (write) or the PIN argument (verify), even if empty
};
int RunMem(const GlobalOptions& g, const MemArgs& a, std::ostream& out, std::ostream& err);

// `vortanex scenario`: every file is read and parsed before any runs.
struct ScenarioArgs {
    uint64_t failAlloc = 0;              // 0: none
    uint64_t firstSeed = 0, lastSeed = 0;  // 0: the host's default; a range runs each file once per seed
    bool countAlloc = false;             // print ALLOCATIONS N FILE
};
int RunScenarios(const GlobalOptions& g, const std::vector<std::string>& files, const ScenarioArgs& a,
                 std::ostream& out, std::ostream& err);

int ListCards(std::ostream& out);
// vortanex list: the USB devices with the reader's identity or one of ids ("VVVV:PPPP").
int RunList(const std::vector<std::string>& ids, std::ostream& out, std::ostream& err);
// Checks --device: "" when good, else the message.
std::string CheckDevice(const GlobalOptions& g);
// Checks a profile name ("none" included); "" when good, else the message.
std::string CheckProfile(const std::string& profile);

}  // namespace vx::cli
