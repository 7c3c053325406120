// The vortanex command: the driver in the host kernel against the emulated
// reader and its virtual cards, talked to the way the smart-card tools do.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>

#include "driver/device/driver_entry.h"
#include "emu/cards/vicc_card.h"
#include "tools/vortanex/hex.h"
#include "tools/vortanex/reader_control.h"
#include "tools/vortanex/verbs.h"

using namespace vx::cli;

namespace {

// Printed both by "scenario --help" and by "help scenario". ScenarioVerb parses its options by
// hand, so this text has to be kept in step with that loop.
const char* const kScenarioHelp =
    "Runs scenario files against the driver through the scripted reader, in virtual time.\n"
    "Usage: vortanex scenario [--trace] [--trace-file FILE] [--json] [--fail-alloc N] [--seed N|A..B]\n"
    "                         [--count-alloc] [--pcap FILE] FILE...\n"
    "  --trace         print the traffic with its virtual time (on standard error)\n"
    "  --trace-file F  print it to F instead\n"
    "  --json          one JSON object per file: {\"verb\":\"scenario\",\"file\",\"passed\",\"line\",\"message\",\"seed\"}\n"
    "  --fail-alloc N  make the N-th allocation of each run fail\n"
    "  --seed N        the seed that picks which thread runs next (the same seed, the same run);\n"
    "                  A..B runs each file once per seed from A to B\n"
    "  --count-alloc   print ALLOCATIONS N FILE: the allocations each file's run makes\n"
    "  --pcap FILE     write the USB traffic of the runs to FILE, a pcapng capture\n"
    "Every file is read and parsed before any runs. Prints PASS FILE or FAIL FILE:LINE: message (seed N) for each\n"
    "file; exit status 0 when all passed, 1 when one failed, 2 for a bad command line or a file that\n"
    "cannot be read, does not parse or holds no step.\n";

const char* const kVersion = "vortanex " VORTANEX_VERSION ": VORTANEX USB smart-card reader driver, host kernel and emulated reader";

// Returns the exit status as well as printing, so that a caller can leave with "return
// Usage(...)".
int Usage(const std::string& message) {
    std::cerr << "vortanex: " << message << "\n"
              << "Run 'vortanex --help' (or 'vortanex help VERB') for the options.\n";
    return kExitUsage;
}

// `vortanex [OPTIONS] scenario ...`: the runner's own command line, with the
// global options that apply to it taken from before the verb.
int ScenarioVerb(int argc, char** argv, int verbAt) {
    // A fresh set of options: main() comes here before its own parse, so global options given
    // before the verb are read again by the loop below.
    GlobalOptions g;
    g.virtualTime = true;
    std::string traceFile;
    ScenarioArgs args;
    std::vector<std::string> files;
    // Covers the words on both sides of the verb. Options are compared as whole words, so a value
    // must be the word that follows, not joined with '='.
    for (int i = 1; i < argc; ++i) {
        if (i == verbAt) continue;
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << kScenarioHelp;
            return kExitOk;
        }
        if (a == "--virtual-time") continue;  // scenarios always run on the virtual clock
        if (a == "--trace") {
            g.trace = true;
        } else if (a == "--json") {
            g.json = true;
        } else if (a == "--count-alloc") {
            args.countAlloc = true;
        } else if (a == "--trace-file" || a == "--fail-alloc" || a == "--seed" || a == "--pcap") {
            // The next word is taken as the value whatever it looks like, even when it starts with
            // a dash.
            if (i + 1 >= argc) return Usage(a + " needs a value");
            const std::string v = argv[++i];
            std::string why;
            if (a == "--trace-file") {
                traceFile = v;
                // Naming a trace file turns the trace on, so --trace is not needed beside it.
                g.trace = true;
            } else if (a == "--pcap") {
                g.pcap = v;
            } else if (a == "--seed") {
                // "3..7" splits at the dots into first 3 and last 7, while a plain "5" gives 5 for
                // both, a range of one run. "5.." is refused, because the empty text after the
                // dots is not a number.
                const size_t dots = v.find("..");
                auto first = ParseNumber(dots == std::string::npos ? v : v.substr(0, dots), 0xFFFFFFFFu, &why);
                auto last = dots == std::string::npos ? first : ParseNumber(v.substr(dots + 2), 0xFFFFFFFFu, &why);
                if (!first || !last || *first == 0 || *last < *first)
                    return Usage("scenario: --seed takes a number from 1 or a range A..B (A <= B), not '" + v + "'");
                args.firstSeed = *first;
                args.lastSeed = *last;
            } else {
                auto n = ParseNumber(v, 0xFFFFFFFFu, &why);
                // Allocations are counted from 1 on the command line, so 0 is refused rather than
                // taken as "none".
                if (!n || *n == 0) return Usage("scenario: --fail-alloc takes a number from 1, not '" + v + "'");
                args.failAlloc = *n;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" is not treated as an option here: after the verb it is taken as a file
            // name, before the verb it is refused below. The message depends on the side of the
            // verb, since an option in front may be a valid global one that has no use for
            // scenarios.
            return Usage("scenario: " + a + (i < verbAt ? " does not apply to scenario runs (the file describes the reader)"
                                                        : " is not an option of scenario"));
        } else if (i < verbAt) {
            return Usage("scenario: unexpected '" + a + "' before the verb");
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) return Usage("scenario: at least one FILE is required");
    // Declared outside the block because g.traceOut points at it until RunScenarios returns. It is
    // opened only after the whole command line has been accepted, so a mistyped option does not
    // empty an existing trace file.
    std::ofstream traceOut;
    if (!traceFile.empty()) {
        traceOut.open(traceFile, std::ios::trunc);
        if (!traceOut) return Usage("cannot write the trace file '" + traceFile + "'");
        g.traceOut = &traceOut;
    }
    // The temporary stream creates or empties the file and closes it again at once, so a path that
    // cannot be written is reported before any run starts.
    if (!g.pcap.empty() && !std::ofstream(g.pcap, std::ios::trunc | std::ios::binary))
        return Usage("cannot write the capture file '" + g.pcap + "'");
    return RunScenarios(g, files, args, std::cout, std::cerr);
}

// Index of the verb in argv (the first word that is not an option or the
// value of one, as the command's own options say), or argc.
int FindVerb(const CLI::App& app, int argc, char** argv) {
    // Needs the options already registered in app, since it asks app which of them take a value.
    // In "--card t1 scenario" the word t1 is skipped as the value of --card and index 3 is
    // returned; "--card=t1" carries its value with it, so nothing is skipped.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("-", 0) != 0) return i;
        if (a.find('=') != std::string::npos) continue;
        const CLI::Option* opt = app.get_option_no_throw(a);
        if (opt && opt->get_expected_max() > 0) ++i;  // its value (flags take none)
    }
    return argc;
}

}  // namespace

// Registers the options and verbs, hands scenario to its own parser, parses the rest, then checks
// the settings and calls one Run function. The checks come before the run, so a wrong command line
// ends with status 2 before a reader is started. The order of the tests after the parse decides
// which verbs work without a usable device.
int main(int argc, char** argv) {
    GlobalOptions g;
    CLI::App app{
        "vortanex: the VORTANEX USB smart-card reader driver, run in a host kernel against an emulated reader\n"
        "with a virtual card. Without a verb: plug in a reader with a T=1 card, show the reader and the card,\n"
        "select the protocol, run a short APDU session, remove the card and unplug, showing the event log and\n"
        "that nothing was left allocated.\n"
        "Exit status: 0 done; 1 the reader, the card or a request failed (or a check did not hold);\n"
        "2 a wrong command line or input file (nothing was run).",
        "vortanex"};
    // Lets global options follow the verb, as in "vortanex info --trace". Subcommands take this
    // setting over when they are created, so it must stay above the add_subcommand calls.
    app.fallthrough();
    // At most one verb; with none, control reaches RunMainJob at the end.
    app.require_subcommand(0, 1);
    app.add_flag("--virtual-time", g.virtualTime, "Run on the virtual clock (fast, repeatable) instead of real time");
    app.add_option("--seed", g.seed,
                   "With --virtual-time: the seed that picks which thread runs next (the same seed, the same run; "
                   "default: VORTANEX_SEED or 1)")
        ->check(CLI::Validator(
            [](std::string& v) {
                // An empty result means accepted. The last test refuses text made up of zeros
                // alone: "0" and "000" fail, while "007" passes.
                return v.empty() || v.find_first_not_of("0123456789") != std::string::npos ||
                               v.find_first_not_of('0') == std::string::npos
                           ? std::string("the seed is a whole number from 1")
                           : std::string();
            },
            "N"));
    app.add_option("--device", g.device,
                   "A real reader through libusb instead of the emulated one: usb (the first reader found), "
                   "usb:BUS:ADDR (decimal) or usb:VVVV:PPPP (hex ids); see 'vortanex list'");
    // The option is kept so that a card the user asked for can be told from the default.
    // default_str sets only what the help shows; the value used without the option is the one
    // g.card already holds.
    auto* cardOpt = app.add_option("--card", g.card, "Virtual card in the slot (see --list-cards; 'none' for an empty slot)")
                        ->default_str("t1");
    bool listCards = false;
    app.add_flag("--list-cards", listCards, "List the card profiles and exit");
    app.add_flag("--emv", g.emv, "Set UseEMVMode = 1 in the driver's registry parameters");
    app.add_option("--protocol", g.protocol, "Protocol to ask for: t0, t1 or any")
        ->check(CLI::IsMember({"t0", "t1", "any"}))
        ->default_str("any");
    app.add_flag("--trace", g.trace, "Print every packet and every request with its time, decoded, on standard error");
    std::string traceFile;
    app.add_option("--trace-file", traceFile, "Print the trace to FILE instead of standard error");
    app.add_option("--pcap", g.pcap, "Write every USB transfer and control request to FILE, a pcapng capture for Wireshark");
    app.add_flag("--json", g.json, "One JSON object per line for each request (apdu, script, atr, info, monitor, mem, decode)");
    app.set_version_flag("--version", kVersion);
    app.add_flag("--log", g.log, "Print the event log, rendered from the driver's message table, at the end");
    // An int behind a flag counts its uses, so -vv gives 2.
    int verbose = 0;
    bool quiet = false;
    auto* vOpt = app.add_flag("-v,--verbose", verbose, "More detail");
    app.add_flag("-q,--quiet", quiet, "Only the results")->excludes(vOpt);

    // Separate from g.json because decode has a --json of its own, which takes the word when it
    // follows that verb. The two are joined with || when RunDecode is called, so either position
    // works.
    bool json = false;
    std::vector<std::string> atrs;
    auto* decode = app.add_subcommand("decode", "Decode answers to reset (no reader needed)");
    decode->add_option("ATR", atrs, "ATR in hex, e.g. \"3B 02 14 50\" or 3B021450; one argument per ATR")->required();
    decode->add_flag("--json", json, "One JSON object per ATR, one per line");
    decode->footer("The verdict is the driver's own acceptance check, in normal and in EMV mode; card names come from\n"
                   "pcsc-tools' list (/usr/share/pcsc/smartcard_list.txt) when it is installed.");

    auto* info = app.add_subcommand("info", "Show the reader (vendor, type, unit, firmware, device, interface) and the card state");

    bool warm = false;
    auto* atr = app.add_subcommand("atr", "Reset the card and decode its answer to reset");
    atr->add_flag("--warm", warm, "Warm reset after the cold one; show the warm answer");

    std::vector<std::string> apdus;
    auto* apdu = app.add_subcommand("apdu", "Send command APDUs, one argument each, and show the responses");
    apdu->add_option("APDU", apdus, "Command APDU in hex, e.g. \"00 A4 04 00 08 A0 00 00 05 99 56 58 01\"")->required();

    std::string scriptFile;
    auto* script = app.add_subcommand(
        "script", "Run a script in scriptor's format: APDUs in hex, '\\' continuing a line, 'reset' (warm), 'reset cold', "
                  "'exit', '#' comments; '-> 9000' (or data and status, x for any digit) checks the answer");
    // Not required, so scriptFile stays empty when no FILE is given.
    script->add_option("FILE", scriptFile, "The script file; '-' or none: standard input");

    std::vector<std::string> moves;
    std::string forText;
    auto* monitor = app.add_subcommand("monitor", "Watch card insertion and removal as they happen");
    monitor->add_option("--move", moves,
                        "Card move for the emulated reader: MS:insert[:PROFILE] or MS:remove (repeatable; default "
                        "1000:remove 2000:insert 3000:remove)");
    // Kept so that an absent --for can be passed on as nullopt instead of as an empty text.
    auto* forOpt = monitor->add_option("--for", forText, "How long to watch, in ms (default: until Ctrl-C or SIGTERM)");

    // The mem verbs below bind their arguments to this one record. They can share address and pin
    // because only one of them runs.
    MemArgs mem;
    auto* memCmd = app.add_subcommand("mem", "Memory-card operations (the card defaults to 'memory')");
    // Exactly one operation must be given. The choice of mem.op further down relies on this when
    // it takes verify as what is left.
    memCmd->require_subcommand(1);
    auto* memSelect = memCmd->add_subcommand("select", "Select the memory card; show its answer and the reader's query byte");
    auto* memRead = memCmd->add_subcommand("read", "Read LEN bytes (1..256) from ADDR");
    memRead->add_option("ADDR", mem.address, "Address (decimal or 0x hex)")->required();
    memRead->add_option("LEN", mem.length, "Number of bytes")->required();
    memRead->add_option("--zone", mem.zone, "Zone: 0 main memory, 1 protection, 2 security");
    auto* memWrite = memCmd->add_subcommand("write", "Write bytes at ADDR (main memory needs --pin)");
    memWrite->add_option("ADDR", mem.address, "Address (decimal or 0x hex)")->required();
    memWrite->add_option("DATA", mem.data, "Bytes in hex (at most 256)")->required();
    memWrite->add_option("--zone", mem.zone, "Zone: 0 main memory, 1 protection");
    // Optional for a write, and kept so that mem.pinGiven can tell a missing PIN from an empty
    // one.
    auto* pinOpt = memWrite->add_option("--pin", mem.pin, "PIN to verify before the write, in hex (e.g. 123456)");
    auto* memVerify = memCmd->add_subcommand("verify", "Verify the PIN");
    memVerify->add_option("PIN", mem.pin, "PIN in hex (e.g. 123456)")->required();

    std::string controlPath;
    std::vector<std::string> controlWords;
    auto* readerCmd = app.add_subcommand(
        "reader", "Move the card of an emulated reader under pcscd: --control PATH insert PROFILE | remove | state");
    readerCmd->add_option("--control", controlPath, "The reader's control socket (control=PATH in its DEVICENAME)")
        ->required();
    readerCmd->add_option("WORDS", controlWords, "insert PROFILE, remove or state")->required();

    std::string helpVerb;
    auto* help = app.add_subcommand("help", "Describe the command, or one verb: vortanex help VERB");
    help->add_option("VERB", helpVerb, "A verb");
    std::vector<std::string> listIds;
    auto* list = app.add_subcommand("list", "List the USB devices that are this reader (its vendor and product ids)");
    list->add_option("--id", listIds, "Another vendor:product id to look for, VVVV:PPPP in hex (repeatable)");

    // Listed for the help only; main() hands the verb to the runner first.
    app.add_subcommand("scenario", "Run scenario files against the driver in virtual time (vortanex scenario --help)");

    // The scenario verb keeps the command line its runner defines.
    const int verbAt = FindVerb(app, argc, argv);
    // Must come before app.parse: a range such as "--seed 1..20" would be refused there by the
    // digits-only check. The test against argc keeps the null pointer at argv[argc] out of
    // std::string.
    if (verbAt < argc && std::string(argv[verbAt]) == "scenario") return ScenarioVerb(argc, argv, verbAt);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // The library reports --help and --version as exceptions too, with exit code 0; app.exit
        // prints their text. Real errors go through Usage, so they end with status 2 instead of
        // the library's own codes.
        if (e.get_exit_code() == 0) return app.exit(e);
        return Usage(e.what());
    }

    // Handled before the card and device are checked, so help is shown even beside a wrong --card
    // or --device.
    if (*help) {
        if (helpVerb.empty()) {
            std::cout << app.help();
            return kExitOk;
        }
        if (helpVerb == "scenario") {
            std::cout << kScenarioHelp;
            return kExitOk;
        }
        // With an empty filter this returns the registered verbs; without an argument it would
        // return just those found on the command line, here help itself.
        for (CLI::App* sub : app.get_subcommands({}))
            if (sub->get_name() == helpVerb && sub != help) {
                std::cout << sub->help("vortanex");
                return kExitOk;
            }
        return Usage("there is no verb '" + helpVerb + "'");
    }

    // Comes before the profile check, so a mistyped --card does not keep the list from being
    // shown.
    if (listCards) return ListCards(std::cout);

    g.cardGiven = cardOpt->count() > 0;
    // 0 for --quiet, 1 by default, 2 for -v and 3 for -vv. The parser refuses --quiet together
    // with -v.
    g.verbosity = quiet ? 0 : 1 + verbose;
    // An empty message means the profile is good. This check runs for the verbs that use no card
    // as well, so decode also stops at a wrong --card.
    if (std::string e = CheckProfile(g.card); !e.empty()) {
        std::cerr << "vortanex: " << e << "\n";
        return kExitUsage;
    }
    // Refused here because the card's answers come in real time, which a virtual clock does not
    // wait for.
    if (g.virtualTime && vx::emu::ViccProfilePort(g.card)) {
        std::cerr << "vortanex: the vicc card answers in real time; it cannot run on the virtual clock (drop --virtual-time)\n";
        return kExitUsage;
    }
    // Lives until main() returns, because g.traceOut points at it during the run that follows.
    std::ofstream traceOut;
    if (!traceFile.empty()) {
        traceOut.open(traceFile, std::ios::trunc);
        if (!traceOut) return Usage("cannot write the trace file '" + traceFile + "'");
        g.trace = true;
        g.traceOut = &traceOut;
    }
    // Creates or empties the capture file and closes it at once, so a bad path ends with status 2
    // before the reader is used.
    if (!g.pcap.empty() && !std::ofstream(g.pcap, std::ios::trunc | std::ios::binary))
        return Usage("cannot write the capture file '" + g.pcap + "'");

    // These three verbs come before CheckDevice, so a --device value that it would refuse does not
    // stop them.
    if (*readerCmd) return RunReaderControl(controlPath, controlWords, std::cout, std::cerr);
    if (*decode) return RunDecode(atrs, json || g.json, std::cout, std::cerr);
    if (*list) return RunList(listIds, std::cout, std::cerr);
    // From here on the verbs work with a reader, so the device choice has to hold first.
    if (std::string e = CheckDevice(g); !e.empty()) {
        std::cerr << "vortanex: " << e << "\n";
        return kExitUsage;
    }
    if (*info) return RunInfo(g, std::cout, std::cerr);
    if (*atr) return RunAtr(g, warm, std::cout, std::cerr);
    if (*apdu) return RunApdu(g, apdus, std::cout, std::cerr);
    if (*script) return RunScript(g, scriptFile, std::cin, std::cout, std::cerr);
    if (*monitor)
        return RunMonitor(g, moves, forOpt->count() ? std::optional<std::string>(forText) : std::nullopt, std::cout, std::cerr);
    if (*memCmd) {
        // The parser has made sure that one of the four was given, so the last branch can only be
        // verify.
        mem.op = *memSelect ? "select" : *memRead ? "read" : *memWrite ? "write" : "verify";
        // The PIN is a required argument of verify, so it counts as given there. For a write it
        // depends on --pin; for select and read it is false.
        mem.pinGiven = mem.op == "verify" || pinOpt->count() > 0;
        return RunMem(g, mem, std::cout, std::cerr);
    }
    return RunMainJob(g, std::cout, std::cerr);
}
