// The card profiles, selectable by name.
#include <cstdlib>
#include <functional>

#include "emu/cards/card.h"
#include "emu/cards/memory_card.h"
#include "emu/cards/processor_card.h"
#include "emu/cards/vicc_card.h"

namespace vx::emu {

namespace {

// Appends TCK when the ATR offers a protocol other than T=0.
Bytes WithTck(Bytes atr) {
    // The ATR is parsed before the check byte exists, so callers pass it without TCK; one that
    // already had it would get a second.
    const AtrInfo info = ParseAtr(atr);
    // Bit 0 of protocols stands for T=0. Masking it out leaves a nonzero value as soon as another
    // protocol is offered, while an ATR for T=0 alone has to go out without a check byte.
    if (info.protocols & ~1u) {
        uint8_t x = 0;
        // Starts after TS, which the check does not cover, so that the XOR from T0 through TCK
        // comes out as zero. For 3B 80 0E the result is 80 ^ 0E = 8E.
        for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
        atr.push_back(x);
    }
    return atr;
}

// T=1 cards: TB1 00, TC1 00, TD1 81, TD2 31, TA3 IFSC, TB3 BWI/CWI.
const Bytes kT0Atr = {0x3B, 0x64, 0x00, 0x00, 'V', 'X', 'T', '0'};
// T0 = F4 announces TA1 to TD1 and four historical bytes, so TA1 is 13 and TB1 and TC1 are 00. TD1
// = 81 adds only TD2, and TD2 = 31 adds TA3 = FE (IFSC 254) and TB3 = 45 (BWI 4, CWI 5). Changing
// the text means changing the low digit of T0 with it. The appended TCK is 87.
Bytes T1Atr() { return WithTck({0x3B, 0xF4, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 'V', 'X', 'T', '1'}); }
// TD2 is 71 instead of 31, which announces one more byte, TC3, after TB3; its value 01 selects the
// CRC epilogue.
Bytes T1CrcAtr() { return WithTck({0x3B, 0xF4, 0x13, 0x00, 0x00, 0x81, 0x71, 0xFE, 0x45, 0x01, 'V', 'X', 'T', 'C'}); }
// T0 = E2 leaves out TA1 and announces two historical bytes. The other interface bytes match
// T1Atr, and TCK comes to FA.
Bytes EmvAtr() { return WithTck({0x3B, 0xE2, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 'V', 'E'}); }

// Fills in only the name and the cold-reset ATR. The other settings keep the defaults of
// ProcessorCardConfig, so a tune function has to set just what makes its profile different.
ProcessorCardConfig Config(const std::string& name, Bytes atr) {
    ProcessorCardConfig c;
    c.profile = name;
    c.coldAtr = std::move(atr);
    return c;
}

// One registry entry. The name in info is the lookup key and carries no ":N"; make gets the name
// as it was requested, suffix included, and n, which is 1 when no suffix was given.
struct Profile {
    CardProfileInfo info;
    bool takesCount;  // ":N" suffix
    // The return type is the base pointer, so a lambda that returns a unique_ptr to MemoryCard
    // fits here too, by conversion.
    std::function<std::unique_ptr<Card>(const std::string& name, int n)> make;
};

std::unique_ptr<Card> Processor(ProcessorCardConfig c) { return std::make_unique<ProcessorCard>(std::move(c)); }

// Builds the make function of a processor card. Both arguments are captured by value because the
// result outlives this call. The atr function runs again for each card, and tune runs after the
// name and ATR are in place, so it can add to them, as emv-warm does with a second ATR. An empty
// tune tests false and is skipped.
std::function<std::unique_ptr<Card>(const std::string&, int)> Plain(std::function<Bytes()> atr,
                                                                   std::function<void(ProcessorCardConfig&, int)> tune = {}) {
    return [atr, tune](const std::string& name, int n) {
        ProcessorCardConfig c = Config(name, atr());
        if (tune) tune(c, n);
        return Processor(std::move(c));
    };
}

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference. Names must be unique, because MakeCard takes the first match and a later duplicate
// would be unreachable.
const std::vector<Profile>& Registry() {
    // The ATRs are written out byte by byte, so an edit has to keep the presence bits in T0 and
    // the TD bytes in step with what follows. In emv-cwi, for instance, T0 = A2 announces TB1 and
    // TD1 but no TC1, so N is 0; CWI 0 gives 2^0 = 1, which is not above N + 1 = 1.
    static const std::vector<Profile> profiles = {
        {{"t0", "T=0 card, ATR 3B 64 00 00 'VXT0'; 61xx and 6Cxx handled by GET RESPONSE and a repeat"}, false,
         Plain([] { return kT0Atr; })},
        {{"t0-bytewise", "T=0 card that asks for command data one byte at a time (INS ^ FF)"}, false,
         Plain([] { return kT0Atr; }, [](ProcessorCardConfig& c, int) { c.t0ByteByByte = true; })},
        {{"t1", "T=1 card, LRC, IFSC 254, TA1 0x13, BWI 4, CWI 5"}, false, Plain(T1Atr)},
        {{"t1-crc", "T=1 card with a CRC epilogue (TC3 = 01)"}, false, Plain(T1CrcAtr)},
        {{"emv", "EMV-conformant T=1 card, ATR 3B E2 00 00 81 31 FE 45 'VE'"}, false, Plain(EmvAtr)},
        {{"emv-t0", "EMV-conformant T=0 card, ATR 3B 60 00 00"}, false, Plain([] { return Bytes{0x3B, 0x60, 0x00, 0x00}; })},
        {{"emv-no-tb1", "EMV rule broken: no TB1 (refused after a cold reset only)"}, false,
         Plain([] { return WithTck({0x3B, 0xC2, 0x00, 0x81, 0x31, 0xFE, 0x45, 'V', 'E'}); })},
        {{"emv-tb1", "EMV rule broken: TB1 = 25 (refused after a cold reset only)"}, false,
         Plain([] { return WithTck({0x3B, 0xE2, 0x25, 0x00, 0x81, 0x31, 0xFE, 0x45, 'V', 'E'}); })},
        {{"emv-tb2", "EMV rule broken: TB2 present"}, false,
         Plain([] { return WithTck({0x3B, 0xE2, 0x00, 0x00, 0xA1, 0x00, 0x31, 0xFE, 0x45, 'V', 'E'}); })},
        {{"emv-tc2", "EMV rule broken: T=0 card with TC2 = 14"}, false,
         Plain([] { return Bytes{0x3B, 0xE0, 0x00, 0x00, 0x40, 0x14}; })},
        {{"emv-ta2", "EMV rule broken: TA2 (specific mode T=1) with TA1 = 96"}, false,
         Plain([] { return WithTck({0x3B, 0xF2, 0x96, 0x00, 0x00, 0x91, 0x81, 0x31, 0xFE, 0x45, 'V', 'E'}); })},
        {{"emv-ta3", "EMV rule broken: TA3 = FF"}, false,
         Plain([] { return WithTck({0x3B, 0xE2, 0x00, 0x00, 0x81, 0x31, 0xFF, 0x45, 'V', 'E'}); })},
        {{"emv-bwi", "EMV rule broken: BWI 5 in TB3"}, false,
         Plain([] { return WithTck({0x3B, 0xE2, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x55, 'V', 'E'}); })},
        {{"emv-cwi", "EMV rule broken: CWI 0 with no TC1 (2^CWI not above N + 1)"}, false,
         Plain([] { return WithTck({0x3B, 0xA2, 0x00, 0x81, 0x31, 0xFE, 0x40, 'V', 'E'}); })},
        {{"emv-tc3", "EMV rule broken: TC3 = 01 (CRC)"}, false,
         Plain([] { return WithTck({0x3B, 0xE2, 0x00, 0x00, 0x81, 0x71, 0xFE, 0x45, 0x01, 'V', 'E'}); })},
        {{"emv-no-tb3", "EMV rule broken: T=1 without TB3"}, false,
         Plain([] { return WithTck({0x3B, 0xE2, 0x00, 0x00, 0x81, 0x11, 0xFE, 'V', 'E'}); })},
        {{"emv-warm", "EMV rule broken in the cold-reset ATR (TC2 = 14); the warm-reset ATR conforms"}, false,
         Plain([] { return Bytes{0x3B, 0xE0, 0x00, 0x00, 0x40, 0x14}; },
               [](ProcessorCardConfig& c, int) { c.warmAtr = {0x3B, 0x60, 0x00, 0x00}; })},
        {{"atr-t14", "ATR whose TD1 names protocol 14 (refused in every mode)"}, false,
         Plain([] { return WithTck({0x3B, 0x80, 0x0E}); })},
        {{"atr-t1-no-td2", "ATR whose TD1 names T=1 with no TD2 (refused in every mode)"}, false,
         Plain([] { return WithTck({0x3B, 0xA0, 0x00, 0x01}); })},
        {{"t1-wtx", "T=1 card (BWI 1) that asks for a waiting time extension for every command"}, false,
         Plain([] { return WithTck({0x3B, 0xF4, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x15, 'V', 'X', 'T', 'W'}); },
               [](ProcessorCardConfig& c, int) {
                   // Both settings go with TB3 = 15 in this ATR. At a card clock near 3.6 MHz, BWI
                   // 1 allows a block about 0.2 s, so 0.6 s of processing cannot fit without an
                   // extension.
                   c.wtx = true;
                   c.wtxProcessingUs = 600000;
               })},
        {{"t1-ifs", "T=1 card that asks for an IFSC of 32 with its own S(IFS request) before its first answer"}, false,
         Plain(T1Atr, [](ProcessorCardConfig& c, int) { c.askIfsc = 32; })},
        {{"slow", "T=0 card that needs 2.5 s per command and sends NULL procedure bytes meanwhile"}, false,
         Plain([] { return kT0Atr; }, [](ProcessorCardConfig& c, int) { c.processingUs = 2500000; })},
        {{"slow-t1", "T=1 card that needs 1.2 s per command (within its block waiting time)"}, false,
         Plain(T1Atr, [](ProcessorCardConfig& c, int) { c.processingUs = 1200000; })},
        {{"pps-refuse", "T=1 card that answers a PPS request without PPS1 (default rates)"}, false,
         Plain(T1Atr, [](ProcessorCardConfig& c, int) { c.pps = PpsPolicy::Refuse; })},
        {{"pps-silent", "T=1 card that never answers a PPS request"}, false,
         Plain(T1Atr, [](ProcessorCardConfig& c, int) { c.pps = PpsPolicy::Silent; })},
        {{"mute", "card that never answers a reset"}, false,
         Plain([] { return kT0Atr; }, [](ProcessorCardConfig& c, int) { c.muteAtr = true; })},
        {{"t1-bad-edc", "T=1 card whose N-th block (default 1) has a damaged epilogue"}, true,
         Plain(T1Atr, [](ProcessorCardConfig& c, int n) { c.badEdcOnBlock = n; })},
        {{"emv-bad-edc", "EMV T=1 card whose N-th block (default 1) has a damaged epilogue"}, true,
         Plain(EmvAtr, [](ProcessorCardConfig& c, int n) { c.badEdcOnBlock = n; })},
        {{"t1-parity", "T=1 card whose N-th block (default 1) arrives with a parity error"}, true,
         Plain(T1Atr, [](ProcessorCardConfig& c, int n) { c.parityOnBlock = n; })},
        {{"t1-cwt", "T=1 card that stops in the middle of its N-th block (default 1)"}, true,
         Plain(T1Atr, [](ProcessorCardConfig& c, int n) { c.cwtStopOnBlock = n; })},
        {{"t1-silent", "T=1 card silent from its N-th exchange on (default 1)"}, true,
         Plain(T1Atr, [](ProcessorCardConfig& c, int n) { c.silentFromExchange = n; })},
        {{"t0-silent", "T=0 card silent from its N-th command on (default 1)"}, true,
         Plain([] { return kT0Atr; }, [](ProcessorCardConfig& c, int n) { c.silentFromExchange = n; })},
        {{"t0-removal", "T=0 card pulled out while the answer to its N-th command (default 1) is delivered"}, true,
         Plain([] { return kT0Atr; }, [](ProcessorCardConfig& c, int n) { c.removeOnCommand = n; })},
        {{"t1-removal", "T=1 card pulled out while the answer to its N-th command (default 1) is delivered"}, true,
         Plain(T1Atr, [](ProcessorCardConfig& c, int n) { c.removeOnCommand = n; })},
        {{"memory", "synchronous memory card: 256-byte EEPROM, protection bits, PIN 12 34 56"}, false,
         [](const std::string& name, int) { return std::make_unique<MemoryCard>(name); }},
        {{"memory-removal", "memory card pulled out while the answer to its N-th read (default 1) is delivered"}, true,
         [](const std::string& name, int n) { return std::make_unique<MemoryCard>(name, n); }},
    };
    return profiles;
}

}  // namespace

// Returns null for a name it cannot resolve completely, never a near match. "t1-cwt:3" splits into
// the entry t1-cwt and n = 3, while "t1:2" gives null because t1 takes no count.
std::unique_ptr<Card> MakeCard(const std::string& profile) {
    // Handled ahead of the count parsing, because the number after this colon is a port: up to
    // 65535, and checked by its own rules.
    if (profile.rfind("vicc:", 0) == 0) {
        const uint16_t port = ViccProfilePort(profile);
        // Zero marks a malformed or out-of-range port, so "vicc:0" is refused here and a free port
        // chosen by the system can be had only through ViccOptions.
        if (!port) return nullptr;
        ViccOptions o;
        o.port = port;
        return std::make_unique<ViccCard>(o);
    }
    std::string base = profile;
    int n = 1;
    const size_t colon = profile.find(':');
    if (colon != std::string::npos) {
        base = profile.substr(0, colon);
        const std::string count = profile.substr(colon + 1);
        // Six digits at most keep the value within 999999, so atoi cannot overflow. The digit test
        // also turns away signs, spaces and a second colon, as in "t1-cwt:1:2".
        if (count.empty() || count.size() > 6 || count.find_first_not_of("0123456789") != std::string::npos) return nullptr;
        n = std::atoi(count.c_str());
        // Blocks, exchanges and commands are counted from 1, so "0" is refused like any other bad
        // count.
        if (n < 1) return nullptr;
    }
    for (const Profile& p : Registry()) {
        if (p.info.name != base) continue;
        // A suffix on a profile that takes none is an error rather than ignored, so a mistyped
        // request does not quietly yield the plain card.
        if (colon != std::string::npos && !p.takesCount) return nullptr;
        // Hands over the full requested string, not base, so the card's profile name still shows
        // the count.
        return p.make(profile, n);
    }
    return nullptr;
}

// Copies the descriptions out of the registry once, in registry order, leaving the make functions
// private to this code.
const std::vector<CardProfileInfo>& CardProfiles() {
    static const std::vector<CardProfileInfo> list = [] {
        std::vector<CardProfileInfo> out;
        for (const Profile& p : Registry()) out.push_back(p.info);
        // Added by hand because MakeCard serves this name without a registry entry. PORT is a
        // placeholder: passed literally it is not a number and gives null.
        out.push_back({"vicc:PORT", "vicc (vsmartcard) on 127.0.0.1:PORT: in the slot while vicc is connected; real clock only"});
        return out;
    }();
    return list;
}

}  // namespace vx::emu
