// The vortanex command: the driver in the host kernel against the emulated
// reader and its virtual cards, talked to the way the smart-card tools do.
#include <CLI/CLI.hpp>

#include <iostream>

#include "driver/device/driver_entry.h"
#include "tools/scenario/scenario_runner.h"
#include "tools/vortanex/reader_control.h"
#include "tools/vortanex/verbs.h"

using namespace vx::cli;

namespace {

const char* const kScenarioHelp =
    "Runs scenario files against the driver through the scripted reader, in virtual time.\n"
    "Usage: vortanex scenario [--trace] [--fail-alloc N] FILE...\n"
    "  --trace         print the traffic with its virtual time\n"
    "  --fail-alloc N  make the N-th allocation of each run fail\n"
    "Prints PASS FILE or FAIL FILE:LINE: message for each file; exit status 0 when all passed,\n"
    "1 when one failed, 2 for a bad command line.\n";

}  // namespace

int main(int argc, char** argv) {
    // The scenario verb keeps the command line its runner defines: everything
    // after the verb is the runner's (it always runs on the virtual clock).
    int verbAt = 1;
    while (verbAt < argc && std::string(argv[verbAt]) == "--virtual-time") ++verbAt;
    if (verbAt < argc && std::string(argv[verbAt]) == "scenario") {
        for (int i = verbAt + 1; i < argc; ++i)
            if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
                std::cout << kScenarioHelp;
                return kExitOk;
            }
        return vx::scenario::RunScenarioMain(argc - verbAt, argv + verbAt, DriverEntry, std::cout, std::cerr);
    }

    GlobalOptions g;
    CLI::App app{
        "vortanex: the VORTANEX USB smart-card reader driver, run in a host kernel against an emulated reader\n"
        "with a virtual card. Without a verb: plug in a reader with a T=1 card, show the reader and the card,\n"
        "select the protocol, run a short APDU session, remove the card and unplug, showing the event log and\n"
        "that nothing was left allocated.\n"
        "Exit status: 0 done; 1 the reader, the card or a request failed (or a check did not hold);\n"
        "2 a wrong command line or input file (nothing was run).",
        "vortanex"};
    app.fallthrough();
    app.require_subcommand(0, 1);
    app.add_flag("--virtual-time", g.virtualTime, "Run on the virtual clock (fast, repeatable) instead of real time");
    auto* cardOpt = app.add_option("--card", g.card, "Virtual card in the slot (see --list-cards; 'none' for an empty slot)")
                        ->default_str("t1");
    bool listCards = false;
    app.add_flag("--list-cards", listCards, "List the card profiles and exit");
    app.add_flag("--emv", g.emv, "Set UseEMVMode = 1 in the driver's registry parameters");
    app.add_option("--protocol", g.protocol, "Protocol to ask for: t0, t1 or any")
        ->check(CLI::IsMember({"t0", "t1", "any"}))
        ->default_str("any");
    app.add_flag("--trace", g.trace, "Print every packet and every request with its time, decoded");
    app.add_flag("--log", g.log, "Print the event log, rendered from the driver's message table, at the end");
    int verbose = 0;
    bool quiet = false;
    auto* vOpt = app.add_flag("-v,--verbose", verbose, "More detail");
    app.add_flag("-q,--quiet", quiet, "Only the results")->excludes(vOpt);

    bool json = false;
    std::vector<std::string> atrs;
    auto* decode = app.add_subcommand("decode", "Decode answers to reset (no reader needed)");
    decode->add_option("ATR", atrs, "ATR in hex, e.g. \"3B 02 14 50\" or 3B021450; one argument per ATR")->required();
    decode->add_flag("--json", json, "One JSON object per ATR, one per line");

    auto* info = app.add_subcommand("info", "Show the reader (vendor, type, unit, firmware, device, interface) and the card state");

    bool warm = false;
    auto* atr = app.add_subcommand("atr", "Reset the card and decode its answer to reset");
    atr->add_flag("--warm", warm, "Warm reset after the cold one; show the warm answer");

    std::vector<std::string> apdus;
    auto* apdu = app.add_subcommand("apdu", "Send command APDUs, one argument each, and show the responses");
    apdu->add_option("APDU", apdus, "Command APDU in hex, e.g. \"00 A4 04 00 08 A0 00 00 05 99 56 58 01\"")->required();

    std::string scriptFile;
    auto* script = app.add_subcommand(
        "script", "Run a script of APDUs: one per line in hex, 'reset', '#' comments, '-> 9000' for the expected status");
    script->add_option("FILE", scriptFile, "The script file")->required();

    std::vector<std::string> moves;
    uint64_t forMs = 0;
    auto* monitor = app.add_subcommand("monitor", "Watch card insertion and removal as they happen");
    monitor->add_option("--move", moves,
                        "Card move for the emulated reader: MS:insert[:PROFILE] or MS:remove (repeatable; default "
                        "1000:remove 2000:insert 3000:remove)");
    monitor->add_option("--for", forMs, "How long to watch, in ms (default: 1 s past the last move)");

    MemArgs mem;
    auto* memCmd = app.add_subcommand("mem", "Memory-card operations (the card defaults to 'memory')");
    memCmd->require_subcommand(1);
    auto* memSelect = memCmd->add_subcommand("select", "Select the memory card; show its answer and the reader's query byte");
    auto* memRead = memCmd->add_subcommand("read", "Read LEN bytes (1..256) from ADDR");
    memRead->add_option("ADDR", mem.address, "Address (decimal or 0x hex)")->required();
    memRead->add_option("LEN", mem.length, "Number of bytes")->required();
    memRead->add_option("--zone", mem.zone, "Zone: 0 main memory, 1 protection, 2 security")->check(CLI::Range(0, 255));
    auto* memWrite = memCmd->add_subcommand("write", "Write bytes at ADDR (main memory needs --pin)");
    memWrite->add_option("ADDR", mem.address, "Address (decimal or 0x hex)")->required();
    memWrite->add_option("DATA", mem.data, "Bytes in hex (at most 256)")->required();
    memWrite->add_option("--zone", mem.zone, "Zone: 0 main memory, 1 protection, 2 security")->check(CLI::Range(0, 255));
    memWrite->add_option("--pin", mem.pin, "PIN to verify before the write, in hex (e.g. 123456)");
    auto* memVerify = memCmd->add_subcommand("verify", "Verify the PIN");
    memVerify->add_option("PIN", mem.pin, "PIN in hex (e.g. 123456)")->required();

    std::string controlPath;
    std::vector<std::string> controlWords;
    auto* readerCmd = app.add_subcommand(
        "reader", "Move the card of an emulated reader under pcscd: --control PATH insert PROFILE | remove | state");
    readerCmd->add_option("--control", controlPath, "The reader's control socket (control=PATH in its DEVICENAME)")
        ->required();
    readerCmd->add_option("WORDS", controlWords, "insert PROFILE, remove or state")->required();

    // Listed for the help only; main() hands the verb to the runner first.
    app.add_subcommand("scenario", "Run scenario files against the driver in virtual time (vortanex scenario --help)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::cerr << "vortanex: " << e.what() << "\n"
                  << "Run 'vortanex --help' (or 'vortanex VERB --help') for the options.\n";
        return kExitUsage;
    }

    if (listCards) return ListCards(std::cout);

    g.cardGiven = cardOpt->count() > 0;
    g.verbosity = quiet ? 0 : 1 + verbose;
    if (std::string e = CheckProfile(g.card); !e.empty()) {
        std::cerr << "vortanex: " << e << "\n";
        return kExitUsage;
    }

    if (*readerCmd) return RunReaderControl(controlPath, controlWords, std::cout, std::cerr);
    if (*decode) return RunDecode(atrs, json, std::cout, std::cerr);
    if (*info) return RunInfo(g, std::cout, std::cerr);
    if (*atr) return RunAtr(g, warm, std::cout, std::cerr);
    if (*apdu) return RunApdu(g, apdus, std::cout, std::cerr);
    if (*script) return RunScript(g, scriptFile, std::cout, std::cerr);
    if (*monitor) return RunMonitor(g, moves, forMs, std::cout, std::cerr);
    if (*memCmd) {
        mem.op = *memSelect ? "select" : *memRead ? "read" : *memWrite ? "write" : "verify";
        return RunMem(g, mem, std::cout, std::cerr);
    }
    return RunMainJob(g, std::cout, std::cerr);
}
