#include "tools/vortanex/verbs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "driver/vendor/vendor_codes.h"
#include "emu/cards/card.h"
#include "tools/vortanex/atr_decode.h"
#include "tools/vortanex/hex.h"
#include "tools/vortanex/script.h"
#include "tools/vortanex/session.h"
#include "tools/vortanex/status_text.h"

namespace vx::cli {

namespace {

void PutUlong(Bytes& b, size_t at, ULONG v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetUlong(const Bytes& b, size_t at = 0) {
    if (b.size() < at + 4) return 0;
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

std::string ProtocolNames(uint32_t mask) {
    std::string s;
    if (mask & SCARD_PROTOCOL_T0) s += "T=0";
    if (mask & SCARD_PROTOCOL_T1) s += s.empty() ? "T=1" : ", T=1";
    return s.empty() ? "none" : s;
}

SessionOptions ToSession(const GlobalOptions& g, const std::string& card) {
    SessionOptions o;
    o.virtualTime = g.virtualTime;
    o.card = card == "none" ? "" : card;
    o.emv = g.emv;
    o.trace = g.trace;
    o.verbosity = g.verbosity;
    return o;
}

// Runs body in a session; prints the event log with --log (or when asked),
// and turns anything left behind into a failure.
int WithSession(const GlobalOptions& g, const std::string& card, Printer& p, std::ostream& err,
                const std::function<int(Session&)>& body, bool showEnd = false) {
    Session s(ToSession(g, card), p);
    std::string error;
    int rc;
    if (!s.start(&error)) {
        err << "vortanex: " << error << "\n";
        rc = kExitFailed;
        s.finish();
        return rc;
    }
    rc = body(s);
    const std::string report = s.finish();
    if (g.log || showEnd) {
        const std::vector<std::string> lines = RenderEventLog(s.eventLog());
        p.line(lines.empty() ? "Event log: empty" : "Event log:");
        for (const std::string& l : lines) p.line("  " + l);
    }
    if (!report.empty()) {
        err << "vortanex: the session left something behind:\n" << report;
        return kExitFailed;
    }
    if (showEnd) p.line("Nothing left allocated: no pool block, no request, no device object, no registry handle.");
    return rc;
}

int Failed(std::ostream& err, const std::string& what, NTSTATUS status) {
    err << "vortanex: " << what << " failed: " << NtStatusText(status) << "\n";
    return kExitFailed;
}

bool RequireCard(Session& s, std::ostream& err) {
    if (s.cardState() > SCARD_ABSENT) return true;
    err << "vortanex: no card in the reader (insert one with --card PROFILE; vortanex --list-cards shows them)\n";
    return false;
}

std::string Indent(const std::string& text, const std::string& prefix) {
    std::string s;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        s += prefix + text.substr(at, nl - at) + "\n";
        at = nl + 1;
    }
    return s;
}

std::string HexLines(const Bytes& data, const std::string& prefix) {
    std::string s;
    for (size_t i = 0; i < data.size(); i += 16) {
        const size_t n = std::min<size_t>(16, data.size() - i);
        std::string ascii;
        for (size_t k = 0; k < n; ++k) ascii += (data[i + k] >= 0x20 && data[i + k] < 0x7F) ? static_cast<char>(data[i + k]) : '.';
        s += fmt::format("{}{:<47}  {}\n", prefix, Hex(data.data() + i, n), ascii);
    }
    return s;
}

// Cold (or warm) reset, then the protocol. *protocol is the one selected.
int Connect(Session& s, const GlobalOptions& g, ULONG* protocol, bool showAtr, std::ostream& err) {
    Printer& p = s.printer();
    Reply atr = s.power(SCARD_COLD_RESET);
    if (!atr.ok()) return Failed(err, "cold reset", atr.status);
    if (showAtr) p.info("ATR: " + Hex(atr.data));
    Reply sel = s.setProtocol(ProtocolMask(g.protocol));
    if (!sel.ok()) return Failed(err, fmt::format("selecting the protocol ({})", ProtocolNames(ProtocolMask(g.protocol))),
                                 sel.status);
    *protocol = GetUlong(sel.data);
    p.info("Protocol: " + ProtocolNames(*protocol));
    return kExitOk;
}

// Sends one APDU and prints it the way the tools do. Returns the status word
// (0 when the request failed; *failed set then).
struct ApduOutcome {
    bool sent = false;
    NTSTATUS status = STATUS_SUCCESS;
    uint8_t sw1 = 0, sw2 = 0;
};
ApduOutcome SendApdu(Session& s, ULONG protocol, const Bytes& apdu, const std::string& indent = "") {
    Printer& p = s.printer();
    p.line(indent + "> " + Hex(apdu));
    Reply r = s.transmit(protocol, apdu);
    ApduOutcome o;
    o.status = r.status;
    if (!r.ok() || r.data.size() < 2) {
        if (r.ok()) o.status = STATUS_DEVICE_PROTOCOL_ERROR;
        return o;
    }
    o.sent = true;
    o.sw1 = r.data[r.data.size() - 2];
    o.sw2 = r.data[r.data.size() - 1];
    const Bytes data(r.data.begin(), r.data.end() - 2);
    if (!data.empty()) p.raw(HexLines(data, indent + "< "));
    p.line(indent + fmt::format("< {:02X} {:02X}  {}", o.sw1, o.sw2, StatusWordText(o.sw1, o.sw2)));
    return o;
}

void ShowReader(Session& s, Printer& p) {
    const std::string vendor = s.attributeString(SCARD_ATTR_VENDOR_NAME);
    const std::string type = s.attributeString(SCARD_ATTR_VENDOR_IFD_TYPE);
    const auto unit = s.attributeNumber(SCARD_ATTR_DEVICE_UNIT);
    const auto version = s.attributeNumber(SCARD_ATTR_VENDOR_IFD_VERSION);
    p.line(fmt::format("  vendor:      {}", vendor.empty() ? "(not given)" : vendor));
    p.line(fmt::format("  type:        {}", type.empty() ? "(not given)" : type));
    p.line(fmt::format("  unit:        {}", unit ? std::to_string(*unit) : "(not given)"));
    if (version)
        p.line(fmt::format("  firmware:    {}.{} build {}", *version >> 24, (*version >> 16) & 0xFF, *version & 0xFFFF));
    p.line(fmt::format("  device:      {}", s.deviceName()));
    p.line(fmt::format("  interface:   {}", s.interfaceName().empty() ? "(none)" : s.interfaceName()));
    if (auto protocols = s.attributeNumber(SCARD_ATTR_PROTOCOL_TYPES))
        p.line(fmt::format("  protocols:   {}", ProtocolNames(*protocols)));
    auto clk = s.attributeNumber(SCARD_ATTR_DEFAULT_CLK), maxClk = s.attributeNumber(SCARD_ATTR_MAX_CLK);
    if (clk && maxClk) p.line(fmt::format("  card clock:  {} kHz, at most {} kHz", *clk, *maxClk));
    auto rate = s.attributeNumber(SCARD_ATTR_DEFAULT_DATA_RATE), maxRate = s.attributeNumber(SCARD_ATTR_MAX_DATA_RATE);
    if (rate && maxRate) p.line(fmt::format("  data rate:   {} bps, at most {} bps", *rate, *maxRate));
    if (auto ifsd = s.attributeNumber(SCARD_ATTR_MAX_IFSD)) p.line(fmt::format("  max IFSD:    {}", *ifsd));
    Reply info = s.control(IOCTL_RDR_GET_INFO, {}, READER_INFO_REPLY_SIZE);
    if (info.ok() && info.data.size() >= READER_INFO_REPLY_SIZE) {
        const uint32_t state = GetUlong(info.data, 12);
        if (state == READER_INFO_STATE_ANSWERED) {
            const uint32_t features = GetUlong(info.data, 8);
            std::string f;
            const char* const names[] = {"T=0", "T=1", "memory cards", "PPS", "maintenance mode"};
            for (int b = 0; b < 5; ++b)
                if (features & (1u << b)) f += (f.empty() ? "" : ", ") + std::string(names[b]);
            p.line(fmt::format("  reader says: card clock {} kHz; features 0x{:04X} ({})", GetUlong(info.data, 4), features,
                               f.empty() ? "none" : f));
        } else {
            p.line(fmt::format("  reader says: nothing (information state {})", state));
        }
    } else {
        p.line("  reader says: " + NtStatusText(info.status));
    }
}

}  // namespace

ULONG ProtocolMask(const std::string& protocol) {
    if (protocol == "t0") return SCARD_PROTOCOL_T0;
    if (protocol == "t1") return SCARD_PROTOCOL_T1;
    return SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
}

std::string CheckProfile(const std::string& profile) {
    if (profile == "none" || emu::MakeCard(profile)) return "";
    return "unknown card profile '" + profile + "' (vortanex --list-cards shows them)";
}

int ListCards(std::ostream& out) {
    out << "Card profiles (--card PROFILE; those with :N take the block or command number):\n";
    for (const emu::CardProfileInfo& c : emu::CardProfiles()) out << fmt::format("  {:<12} {}\n", c.name, c.description);
    out << fmt::format("  {:<12} {}\n", "none", "no card in the slot");
    return kExitOk;
}

// ------------------------------------------------------------------ decode
int RunDecode(const std::vector<std::string>& atrs, bool json, std::ostream& out, std::ostream& err) {
    std::vector<Bytes> parsed;
    for (size_t i = 0; i < atrs.size(); ++i) {
        std::string why;
        std::optional<Bytes> b = ParseHex(atrs[i], &why);
        if (!b) {
            err << fmt::format("vortanex decode: ATR {} ('{}') is not hex: {}\n", i + 1, atrs[i], why);
            return kExitUsage;
        }
        parsed.push_back(*b);
    }
    int rc = kExitOk;
    for (size_t i = 0; i < parsed.size(); ++i) {
        if (!JudgeAtr(parsed[i]).valid) rc = kExitFailed;
        if (json) {
            out << AtrJson(parsed[i]).dump() << "\n";
        } else {
            if (i) out << "\n";
            out << DescribeAtr(parsed[i]);
        }
    }
    return rc;
}

// ------------------------------------------------------------------ info
int RunInfo(const GlobalOptions& g, std::ostream& out, std::ostream& err) {
    Printer p(out, g.verbosity);
    return WithSession(g, g.card, p, err, [&](Session& s) {
        p.line("Reader");
        ShowReader(s, p);
        p.line("Card");
        const ULONG state = s.cardState();
        p.line(fmt::format("  state:       {}", CardStateText(state)));
        if (state > SCARD_ABSENT) p.line(fmt::format("  in the slot: virtual card '{}'", g.card));
        return kExitOk;
    });
}

// ------------------------------------------------------------------ atr
int RunAtr(const GlobalOptions& g, bool warm, std::ostream& out, std::ostream& err) {
    Printer p(out, g.verbosity);
    return WithSession(g, g.card, p, err, [&](Session& s) {
        if (!RequireCard(s, err)) return kExitFailed;
        Reply r = s.power(SCARD_COLD_RESET);
        if (!r.ok()) return Failed(err, "cold reset", r.status);
        if (warm) {
            r = s.power(SCARD_WARM_RESET);
            if (!r.ok()) return Failed(err, "warm reset", r.status);
        }
        p.line(fmt::format("{} reset", warm ? "Warm" : "Cold"));
        if (p.verbosity() == 0) p.line(Hex(r.data));
        else p.raw(DescribeAtr(r.data));
        s.power(SCARD_POWER_DOWN);
        return kExitOk;
    });
}

// ------------------------------------------------------------------ apdu
int RunApdu(const GlobalOptions& g, const std::vector<std::string>& apdus, std::ostream& out, std::ostream& err) {
    std::vector<Bytes> list;
    for (size_t i = 0; i < apdus.size(); ++i) {
        std::string why;
        std::optional<Bytes> b = ParseHex(apdus[i], &why);
        if (!b || !WellFormedApdu(*b, &why)) {
            err << fmt::format("vortanex apdu: APDU {} ('{}') is not usable: {}\n", i + 1, apdus[i], why);
            return kExitUsage;
        }
        list.push_back(*b);
    }
    Printer p(out, g.verbosity);
    return WithSession(g, g.card, p, err, [&](Session& s) {
        if (!RequireCard(s, err)) return kExitFailed;
        ULONG protocol = 0;
        if (int rc = Connect(s, g, &protocol, true, err)) return rc;
        for (const Bytes& apdu : list) {
            ApduOutcome o = SendApdu(s, protocol, apdu);
            if (!o.sent) return Failed(err, "transmit", o.status);
        }
        s.power(SCARD_POWER_DOWN);
        return kExitOk;
    });
}

// ------------------------------------------------------------------ script
int RunScript(const GlobalOptions& g, const std::string& file, std::ostream& out, std::ostream& err) {
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) {
        err << "vortanex script: cannot read '" << file << "': it is a directory\n";
        return kExitUsage;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        err << "vortanex script: cannot read '" << file << "': " << std::strerror(errno) << "\n";
        return kExitUsage;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        err << "vortanex script: cannot read '" << file << "'\n";
        return kExitUsage;
    }
    std::vector<ScriptLine> lines;
    std::string error;
    if (!ParseScript(text.str(), &lines, &error)) {
        err << "vortanex script: " << file << ":" << error << "\n";
        return kExitUsage;
    }
    if (lines.empty()) {
        err << "vortanex script: " << file << " holds no command\n";
        return kExitUsage;
    }
    Printer p(out, g.verbosity);
    return WithSession(g, g.card, p, err, [&](Session& s) {
        if (!RequireCard(s, err)) return kExitFailed;
        ULONG protocol = 0;
        if (int rc = Connect(s, g, &protocol, true, err)) return rc;
        int commands = 0, checks = 0, mismatches = 0;
        for (const ScriptLine& l : lines) {
            if (l.kind == ScriptLine::Kind::Reset) {
                p.line("reset");
                if (int rc = Connect(s, g, &protocol, true, err)) return rc;
                continue;
            }
            ++commands;
            ApduOutcome o = SendApdu(s, protocol, l.apdu);
            if (!o.sent) return Failed(err, fmt::format("{}:{}: transmit", file, l.line), o.status);
            if (l.expect) {
                ++checks;
                if (StatusMatches(*l.expect, o.sw1, o.sw2)) {
                    p.info(fmt::format("  expected {}: ok", l.expectText));
                } else {
                    ++mismatches;
                    p.line(fmt::format("  MISMATCH at line {}: expected {}, the card answered {:02X}{:02X}", l.line,
                                       l.expectText, o.sw1, o.sw2));
                }
            }
        }
        s.power(SCARD_POWER_DOWN);
        p.line(fmt::format("{} commands, {} checks, {} mismatches", commands, checks, mismatches));
        if (mismatches) {
            err << fmt::format("vortanex script: {} of {} checks did not hold\n", mismatches, checks);
            return kExitFailed;
        }
        return kExitOk;
    });
}

// ------------------------------------------------------------------ monitor
bool ParseCardMove(const std::string& text, const std::string& defaultProfile, CardMove* move, std::string* error) {
    const size_t c1 = text.find(':');
    if (c1 == std::string::npos) {
        *error = "card move '" + text + "' must be MS:insert[:PROFILE] or MS:remove";
        return false;
    }
    std::string why;
    auto ms = ParseNumber(text.substr(0, c1), 24u * 3600 * 1000, &why);
    if (!ms) {
        *error = "card move '" + text + "': the time " + why + " (milliseconds from the start)";
        return false;
    }
    const std::string rest = text.substr(c1 + 1);
    const size_t c2 = rest.find(':');
    const std::string what = rest.substr(0, c2);
    move->atMs = *ms;
    if (what == "remove" && c2 == std::string::npos) {
        move->insert = false;
        return true;
    }
    if (what == "insert") {
        move->insert = true;
        move->profile = c2 == std::string::npos ? defaultProfile : rest.substr(c2 + 1);
        if (move->profile == "none" || !emu::MakeCard(move->profile)) {
            *error = "card move '" + text + "': unknown card profile '" + move->profile + "' (vortanex --list-cards shows them)";
            return false;
        }
        return true;
    }
    *error = "card move '" + text + "': '" + rest + "' is neither insert[:PROFILE] nor remove";
    return false;
}

int RunMonitor(const GlobalOptions& g, const std::vector<std::string>& moveTexts, uint64_t forMs, std::ostream& out,
               std::ostream& err) {
    const std::string profile = g.card == "none" ? "t1" : g.card;
    std::vector<CardMove> moves;
    for (const std::string& t : moveTexts) {
        CardMove m;
        std::string error;
        if (!ParseCardMove(t, profile, &m, &error)) {
            err << "vortanex monitor: " << error << "\n";
            return kExitUsage;
        }
        moves.push_back(m);
    }
    if (moveTexts.empty()) moves = {{1000, false, ""}, {2000, true, profile}, {3000, false, ""}};
    std::stable_sort(moves.begin(), moves.end(), [](const CardMove& a, const CardMove& b) { return a.atMs < b.atMs; });
    if (forMs == 0) forMs = (moves.empty() ? 0 : moves.back().atMs) + 1000;

    Printer p(out, g.verbosity);
    return WithSession(g, g.card, p, err, [&](Session& s) {
        const uint64_t t0 = host::nowUs();
        for (const CardMove& m : moves) {
            if (m.insert) s.insertCard(m.profile, t0 + m.atMs * 1000);
            else s.removeCard(t0 + m.atMs * 1000);
        }
        auto stamp = [&] { return fmt::format("{:>10} ms", Ms(host::nowUs() - t0)); };
        p.line(fmt::format("Watching {} for {} ms; {} card moves scheduled", s.deviceName(), forMs, moves.size()));
        ULONG state = s.cardState();
        auto showCard = [&] {
            Reply atr = s.power(SCARD_COLD_RESET);
            if (atr.ok()) {
                p.line(std::string(15, ' ') + "ATR: " + Hex(atr.data));
                s.power(SCARD_POWER_DOWN);
            } else {
                p.line(std::string(15, ' ') + "no answer to reset: " + NtStatusText(atr.status));
            }
        };
        p.line(fmt::format("{}  {}", stamp(), state > SCARD_ABSENT ? "card present" : "no card"));
        if (state > SCARD_ABSENT) showCard();
        const uint64_t endUs = t0 + forMs * 1000;
        while (true) {
            const bool present = state > SCARD_ABSENT;
            const uint64_t now = host::nowUs();
            if (now >= endUs) break;
            host::Request req = s.controlAsync(present ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
            const int64_t leftMs = static_cast<int64_t>((endUs - now + 999) / 1000);
            if (!req.wait(leftMs)) {
                req.cancel();
                req.wait();
                break;
            }
            if (!NT_SUCCESS(req.status())) {
                err << "vortanex monitor: waiting for the card failed: " << NtStatusText(req.status()) << "\n";
                return kExitFailed;
            }
            state = s.cardState();
            p.line(fmt::format("{}  {}", stamp(), present ? "card removed" : "card inserted"));
            if (!present && state > SCARD_ABSENT) showCard();
        }
        p.line(fmt::format("{}  done", stamp()));
        return kExitOk;
    });
}

// ------------------------------------------------------------------ mem
int RunMem(const GlobalOptions& g, const MemArgs& a, std::ostream& out, std::ostream& err) {
    std::string why;
    uint32_t address = 0, length = 0, pin = 0;
    Bytes data;
    if (a.op == "read" || a.op == "write") {
        auto v = ParseNumber(a.address, 0xFFFFFFFFu, &why);
        if (!v) {
            err << "vortanex mem " << a.op << ": address " << why << "\n";
            return kExitUsage;
        }
        address = *v;
    }
    if (a.op == "read") {
        auto v = ParseNumber(a.length, 256, &why);
        if (!v || *v == 0) {
            err << "vortanex mem read: the length must be 1 to 256 bytes" << (v ? "" : ": " + why) << "\n";
            return kExitUsage;
        }
        length = *v;
    }
    if (a.op == "write") {
        auto b = ParseHex(a.data, &why);
        if (!b) {
            err << "vortanex mem write: the data is not hex: " << why << "\n";
            return kExitUsage;
        }
        if (b->size() > MEM_WRITE_MAX_DATA) {
            err << "vortanex mem write: at most 256 bytes in one write, " << b->size() << " given\n";
            return kExitUsage;
        }
        data = *b;
    }
    const std::string& pinText = a.pin;
    if (!pinText.empty()) {
        auto b = ParseHex(pinText, &why);
        if (!b || b->size() > 4) {
            err << "vortanex mem: the PIN must be 1 to 4 bytes of hex (e.g. 123456)" << (b ? "" : ": " + why) << "\n";
            return kExitUsage;
        }
        for (uint8_t x : *b) pin = pin << 8 | x;
    }

    const std::string card = g.cardGiven ? g.card : "memory";
    Printer p(out, g.verbosity);
    return WithSession(g, card, p, err, [&](Session& s) {
        if (!RequireCard(s, err)) return kExitFailed;
        auto lastStatus = [&] {
            Reply r = s.control(IOCTL_MEM_GET_LAST_STATUS, {}, 1);
            return r.ok() && !r.data.empty() ? fmt::format(" (last memory status {})", r.data[0]) : std::string();
        };
        Reply sel = s.control(IOCTL_MEM_SELECT, {0x00}, 1);
        if (!sel.ok()) return Failed(err, "selecting the memory card", sel.status);
        const uint8_t selResult = sel.data.empty() ? 0xFF : sel.data[0];
        if (selResult != 0) {
            err << fmt::format("vortanex mem: the reader refused the memory card: result {:02X}, {}\n", selResult,
                               MemoryResultMeaning(selResult));
            return kExitFailed;
        }
        p.info("Memory card selected");
        if (a.op == "select") {
            Reply atr = s.control(IOCTL_MEM_GET_ATR, {}, MEM_ATR_REPLY_SIZE);
            if (!atr.ok() || atr.data.size() < 5) return Failed(err, "reading the memory card's answer" + lastStatus(), atr.status);
            p.line("ATR: " + Hex(Bytes(atr.data.begin() + 1, atr.data.begin() + 5)));
            Reply q = s.control(IOCTL_MEM_QUERY, {}, 1);
            if (q.ok() && !q.data.empty()) p.line(fmt::format("Query: {:02X}", q.data[0]));
            return kExitOk;
        }
        auto verify = [&]() -> int {
            Bytes req(MEM_OP_REQUEST_MIN, 0);
            PutUlong(req, MEM_OP_OPERAND_OFFSET, pin);
            Reply r = s.control(IOCTL_MEM_OP_1C, req, 1);
            if (!r.ok() || r.data.empty()) return Failed(err, "PIN verification" + lastStatus(), r.status);
            p.line(fmt::format("PIN: {:02X}, {}", r.data[0], MemoryResultMeaning(r.data[0])));
            return r.data[0] == 0 ? kExitOk : kExitFailed;
        };
        if (a.op == "verify") {
            const int rc = verify();
            if (rc) err << "vortanex mem verify: the card did not accept the PIN\n";
            return rc;
        }
        if (a.op == "read") {
            Bytes req(MEM_READ_REQUEST_MIN, 0);
            req[0] = static_cast<uint8_t>(a.zone);
            PutUlong(req, MEM_READ_LENGTH_OFFSET, length);
            PutUlong(req, MEM_READ_OPERAND_OFFSET, address);
            Reply r = s.control(IOCTL_MEM_READ, req, length);
            if (!r.ok()) return Failed(err, fmt::format("reading {} bytes at {} of zone {}", length, address, a.zone) + lastStatus(),
                                       r.status);
            p.line(fmt::format("Zone {}, {} bytes from address {}:", a.zone, r.data.size(), address));
            p.raw(HexLines(r.data, "  "));
            return kExitOk;
        }
        // write
        if (!a.pin.empty())
            if (int rc = verify()) return rc;
        Bytes req(MEM_WRITE_REQUEST_MIN, 0);
        req[0] = static_cast<uint8_t>(a.zone);
        std::copy(data.begin(), data.end(), req.begin() + MEM_WRITE_DATA_OFFSET);
        PutUlong(req, MEM_WRITE_LENGTH_OFFSET, static_cast<ULONG>(data.size()));
        PutUlong(req, MEM_WRITE_OPERAND_OFFSET, address);
        Reply r = s.control(IOCTL_MEM_WRITE, req, 1);
        if (!r.ok() || r.data.empty()) return Failed(err, "the write" + lastStatus(), r.status);
        p.line(fmt::format("Write of {} bytes at {} of zone {}: {:02X}, {}", data.size(), address, a.zone, r.data[0],
                           MemoryResultMeaning(r.data[0])));
        if (r.data[0] != 0) {
            err << "vortanex mem write: the card refused the write: " << MemoryResultMeaning(r.data[0]) << "\n";
            return kExitFailed;
        }
        return kExitOk;
    });
}

// ------------------------------------------------------------------ the main job
int RunMainJob(const GlobalOptions& g, std::ostream& out, std::ostream& err) {
    Printer p(out, g.verbosity);
    p.line(fmt::format("vortanex: the VORTANEX driver in the host kernel, an emulated reader, virtual card '{}' ({} time)",
                       g.card, g.virtualTime ? "virtual" : "real"));
    return WithSession(
        g, g.card, p, err,
        [&](Session& s) {
            auto stamp = [] { return fmt::format("[{:>9} ms]", Ms(host::nowUs())); };
            p.line("");
            p.line(stamp() + " Reader plugged in and started");
            ShowReader(s, p);

            p.line("");
            const ULONG state = s.cardState();
            p.line(fmt::format("{} Card: {}", stamp(), CardStateText(state)));
            if (state <= SCARD_ABSENT) {
                err << "vortanex: no card in the reader, nothing to talk to\n";
                return kExitFailed;
            }
            Reply atr = s.power(SCARD_COLD_RESET);
            if (!atr.ok()) return Failed(err, "cold reset", atr.status);
            p.raw(Indent(DescribeAtr(atr.data), "  "));

            p.line("");
            Reply sel = s.setProtocol(ProtocolMask(g.protocol));
            if (!sel.ok()) return Failed(err, "protocol selection", sel.status);
            const ULONG protocol = GetUlong(sel.data);
            p.line(fmt::format("{} Protocol {} selected ({})", stamp(), ProtocolNames(protocol), CardStateText(s.cardState())));
            auto f = s.attributeNumber(SCARD_ATTR_CURRENT_F), d = s.attributeNumber(SCARD_ATTR_CURRENT_D);
            auto clk = s.attributeNumber(SCARD_ATTR_CURRENT_CLK);
            if (f && d) p.line(fmt::format("  F = {}, D = {}{}", *f, *d, clk ? fmt::format(", card clock {} kHz", *clk) : ""));
            if (protocol == SCARD_PROTOCOL_T1) {
                auto ifsc = s.attributeNumber(SCARD_ATTR_CURRENT_IFSC), ifsd = s.attributeNumber(SCARD_ATTR_CURRENT_IFSD);
                auto bwt = s.attributeNumber(SCARD_ATTR_CURRENT_BWT), cwt = s.attributeNumber(SCARD_ATTR_CURRENT_CWT);
                if (ifsc && ifsd) p.line(fmt::format("  IFSC = {}, IFSD = {}", *ifsc, *ifsd));
                if (bwt && cwt) p.line(fmt::format("  BWT = {} us, CWT = {} us", *bwt, *cwt));
            }

            p.line("");
            p.line(stamp() + " APDU session");
            struct Step {
                const char* what;
                Bytes apdu;
            };
            const Step steps[] = {
                {"SELECT the application by name", {0x00, 0xA4, 0x04, 0x0C, 0x08, 0xA0, 0x00, 0x00, 0x05, 0x99, 0x56, 0x58, 0x01}},
                {"SELECT file 5001", {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x01}},
                {"READ BINARY, 32 bytes from offset 0", {0x00, 0xB0, 0x00, 0x00, 0x20}},
                {"SELECT file 6F00, which the card does not have", {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x6F, 0x00}},
            };
            for (const Step& st : steps) {
                p.line(std::string("  ") + st.what);
                ApduOutcome o = SendApdu(s, protocol, st.apdu, "    ");
                if (!o.sent) return Failed(err, "transmit", o.status);
            }
            Reply down = s.power(SCARD_POWER_DOWN);
            p.line("");
            p.line(fmt::format("{} Card powered down: {}", stamp(), down.ok() ? CardStateText(s.cardState()) : NtStatusText(down.status)));

            // Pull the card out and wait for the driver to see it go.
            host::Request gone = s.controlAsync(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
            s.removeCard();
            if (!gone.wait(10000)) {
                gone.cancel();
                gone.wait();
                err << "vortanex: the driver did not report the card's removal within 10 s\n";
                return kExitFailed;
            }
            p.line(fmt::format("{} Card removed: tracking request {}, card {}", stamp(), NtStatusName(gone.status()),
                               CardStateText(s.cardState())));
            p.line("");
            p.line(stamp() + " Unplugging the reader and unloading the driver");
            return kExitOk;
        },
        true);
}

}  // namespace vx::cli
