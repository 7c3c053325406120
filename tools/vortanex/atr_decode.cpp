/*
 * Explains an answer to reset (ATR) in two forms, a text report and a JSON object. Both take their
 * parse and validity from the same judgement, then add what the driver would decide in normal and
 * EMV mode and, for a complete answer, the known card names. Malformed, incomplete and complete
 * answers are handled apart, because only a complete one has all its fields and can be cut to its
 * own length. No state is kept between calls, and the helpers parse again where they need to.
 */
#include "tools/vortanex/atr_decode.h"

#include <fmt/format.h>

#include <algorithm>

#include "tools/vortanex/atr_verdict.h"
#include "tools/vortanex/card_names.h"
#include "tools/vortanex/status_text.h"

namespace vx::cli {

namespace {

// Gives one character per byte, with a dot for anything outside 20 to 7E: 41 00 42 becomes "A.B".
std::string Printable(const Bytes& bytes) {
    std::string s;
    for (uint8_t b : bytes) s += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    return s;
}

std::string ProtocolList(const std::vector<int>& protocols) {
    std::string s;
    for (int p : protocols) s += (s.empty() ? "T=" : ", T=") + std::to_string(p);
    return s;
}

// Null marks a byte that is absent, which keeps it apart from a byte that is present with the
// value 00.
nlohmann::ordered_json ByteOrNull(const std::optional<uint8_t>& b) {
    if (!b) return nullptr;
    return fmt::format("{:02X}", *b);
}

// The historical bytes that arrived, also when the answer is not complete:
// once the walk of the interface bytes has ended, they follow it.
Bytes HistoricalSoFar(const Bytes& atr, const smclib::AtrInfo& a) {
    if (a.complete()) return a.historical;
    // A TD in the last group announces yet another group, so where the historical bytes start is
    // not known yet.
    if (!a.valid() || a.groups.empty() || a.groups.back().td) return {};
    // Starts past TS and T0, then adds one for each interface byte present. For 3B 13 11 41, TA1
    // moves pos to 3; three historical bytes are due but end is capped at the size, 4, so only 41
    // is returned.
    size_t pos = 2;
    for (const smclib::AtrGroup& g : a.groups) pos += (g.ta ? 1 : 0) + (g.tb ? 1 : 0) + (g.tc ? 1 : 0) + (g.td ? 1 : 0);
    if (pos >= atr.size()) return {};
    const size_t end = std::min(atr.size(), pos + a.historicalCount);
    return Bytes(atr.begin() + static_cast<long>(pos), atr.begin() + static_cast<long>(end));
}

// The global bytes for T=15: the first TA after a TD naming T=15 gives the
// clock stop (bits 8-7) and the classes of operating conditions (bits 6-1).
struct T15 {
    // While this is false, ta is only a placeholder and the texts below mean nothing, so callers
    // test it first.
    bool present = false;
    uint8_t ta = 0;
    const char* clockStop() const {
        static const char* const kStop[] = {"not supported", "state L", "state H", "no preference"};
        // The shift leaves 0 to 3, which always fits the table: a TA of 43 gives 1, "state L".
        return kStop[ta >> 6];
    }
    // Looks at the lowest three bits only. A TA of 43 has bits 1 and 2 set and gives "A (5 V), B
    // (3 V)"; if none of the three is set the text is "none named", whatever the higher bits hold.
    std::string classes() const {
        std::string s;
        const char* const names[] = {"A (5 V)", "B (3 V)", "C (1.8 V)"};
        for (int b = 0; b < 3; ++b)
            if (ta & (1 << b)) s += (s.empty() ? "" : ", ") + std::string(names[b]);
        return s.empty() ? "none named" : s;
    }
    // The short form for JSON: 43 gives "AB". An empty string means the byte came but names no
    // class, while a missing byte is reported as null by the caller.
    std::string classLetters() const {
        std::string s;
        for (int b = 0; b < 3; ++b)
            if (ta & (1 << b)) s += static_cast<char>('A' + b);
        return s;
    }
};
T15 T15Of(const smclib::AtrInfo& a) {
    T15 t;
    // Group 2 is left out because TA2 is the specific mode byte, whatever protocol TD1 names. The
    // first match wins, and a T=15 group without a TA does not end the search.
    for (const smclib::AtrGroup& g : a.groups)
        if (g.index >= 3 && g.protocol == 15 && g.ta) {
            t.present = true;
            t.ta = *g.ta;
            break;
        }
    return t;
}

}  // namespace

// An incomplete answer with no error so far is judged valid, so callers must also look at
// info.complete(). A malformed answer carries the parser's reason; a wrong checksum gets its
// reason here.
AtrVerdict JudgeAtr(const Bytes& atr) {
    AtrVerdict v;
    v.info = smclib::ParseAtr(atr);
    if (!v.info.valid()) {
        v.reason = v.info.reason;
    } else if (v.info.complete() && v.info.tckPresent && !v.info.tckValid) {
        uint8_t x = 0;
        // TS is not covered by the checksum, so the XOR starts at T0; it runs through TCK, and a
        // correct answer gives 00. For 3B 80 01 80, x is 80^01^80 = 01, and taking the received
        // TCK out again, 01^80, gives the right one, 81.
        for (size_t k = 1; k < v.info.length; ++k) x ^= atr[k];
        v.reason = fmt::format("TCK {:02X} is wrong: T0 to TCK XOR to {:02X} instead of 00 (TCK should be {:02X})",
                               v.info.tck, x, static_cast<uint8_t>(x ^ v.info.tck));
    } else {
        v.valid = true;
    }
    return v;
}

namespace {

std::string DriverText(const Bytes& atr) {
    const DriverVerdict d = DriverVerdictFor(atr);
    if (!d.usable) return fmt::format("Driver: refuses it in every mode: {}\n", d.notUsable);
    std::string s = "Driver:\n";
    s += fmt::format("  normal mode:           {}\n", JudgementText(d.normal));
    s += fmt::format("  EMV mode, cold reset:  {}\n", JudgementText(d.emvCold));
    // The warm retry is shown only when the cold reset is refused; the JSON form reports it in
    // either case.
    if (!d.emvCold.accepted)
        s += fmt::format("  EMV mode, warm retry:  {}\n", JudgementText(d.emvWarm));
    return s;
}

std::string NamesText(const Bytes& atr) {
    const smclib::AtrInfo a = smclib::ParseAtr(atr);
    // Cut to the answer's own length so that trailing bytes do not spoil the lookup. Call this for
    // a complete answer only: for an incomplete one length can exceed the bytes at hand, and the
    // end iterator would lie outside the vector.
    const std::vector<std::string> names = CardNames(Bytes(atr.begin(), atr.begin() + static_cast<long>(a.length)));
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) s += fmt::format("{}{}\n", i ? "            " : "Known as:   ", names[i]);
    return s;
}

}  // namespace

std::string DescribeAtr(const Bytes& atr) {
    const AtrVerdict v = JudgeAtr(atr);
    const smclib::AtrInfo& a = v.info;
    std::string s = fmt::format("ATR: {}\n", Hex(atr));
    if (!a.valid()) return s + fmt::format("  malformed: {}\n", a.reason) + DriverText(atr);

    s += fmt::format("+ TS = {:02X} --> {} convention\n", a.ts, a.inverseConvention ? "inverse" : "direct");
    if (atr.size() < 2) return s + fmt::format("  incomplete: at least {} more bytes needed\n", a.missing);
    std::string y;
    // Each bit of the high nibble announces one interface byte: T0 = 95 gives 9, bits 1 and 8, so
    // TA1 and TD1 follow.
    const uint8_t y1 = a.t0 >> 4;
    if (y1 & 1) y += " TA1";
    if (y1 & 2) y += " TB1";
    if (y1 & 4) y += " TC1";
    if (y1 & 8) y += " TD1";
    s += fmt::format("+ T0 = {:02X} --> Y1:{}, K = {} historical bytes\n", a.t0, y.empty() ? " none" : y, a.historicalCount);
    for (const smclib::AtrGroup& g : a.groups) {
        if (!g.ta && !g.tb && !g.tc && !g.td) continue;  // T0 announced no interface byte
        // A negative protocol means no TD came before the group. Group 2 is labelled global
        // although TD1 names a protocol; from group 3 on the bytes belong to the protocol named.
        s += fmt::format("  group {} ({}):\n", g.index,
                         g.protocol < 0 ? std::string("global") : g.index == 2 ? "global, after T=" + std::to_string(g.protocol)
                                                                              : "T=" + std::to_string(g.protocol));
        const std::pair<char, const std::optional<uint8_t>*> bytes[] = {{'A', &g.ta}, {'B', &g.tb}, {'C', &g.tc}, {'D', &g.td}};
        for (const auto& [which, b] : bytes) {
            // b points to an optional inside g, so *b tells whether the byte is present and **b is
            // its value.
            if (!*b) continue;
            std::string meaning = smclib::DescribeInterfaceByte(a, g, which);
            s += fmt::format("    T{}{} = {:02X} --> {}\n", which, g.index, **b, meaning.empty() ? "no defined meaning" : meaning);
        }
    }
    // Stops before the "Meaning" part, since bytes still to come could change the parameters
    // listed there.
    if (!a.complete()) {
        const Bytes h = HistoricalSoFar(atr, a);
        if (!h.empty())
            s += fmt::format("+ Historical bytes ({} of {}): {}  \"{}\"\n", h.size(), a.historicalCount, Hex(h), Printable(h));
        s += fmt::format("  incomplete: {} more {} needed (an answer of {} bytes at least)\n", a.missing,
                         a.missing == 1 ? "byte" : "bytes", a.length);
        return s + DriverText(atr);
    }

    s += fmt::format("+ Historical bytes ({}): {}{}\n", a.historical.size(), a.historical.empty() ? "none" : Hex(a.historical),
                     a.historical.empty() ? "" : "  \"" + Printable(a.historical) + "\"");
    // A wrong checksum does not end the report: the parameters are still listed, and the reason
    // from JudgeAtr() follows near the end.
    if (a.tckPresent)
        s += fmt::format("+ TCK = {:02X} --> {}\n", a.tck, a.tckValid ? "correct checksum" : "WRONG checksum");
    else
        s += "+ TCK absent (only T=0 offered)\n";

    s += "Meaning:\n";
    s += fmt::format("  protocols:  {}\n", ProtocolList(a.protocols));
    // Zero in fi or di stands for a reserved code, so it is printed as a word and not as a number.
    s += fmt::format("  Fi/Di:      {}/{} ({}), f max {} kHz\n", a.fi ? std::to_string(a.fi) : "reserved",
                     a.di ? std::to_string(a.di) : "reserved", a.ta1Present ? fmt::format("TA1 {:02X}", a.ta1) : "default",
                     a.fmaxKHz);
    // An N of 255 is a special code for the shortest guard time, not 255 extra units.
    s += fmt::format("  guard time: N = {}{}\n", a.n, a.n == 255 ? " (minimum)" : "");
    if (a.offers(0)) s += fmt::format("  T=0:        WI = {}\n", a.wi);
    if (a.offers(1))
        s += fmt::format("  T=1:        IFSC {}, CWI {}, BWI {}, EDC {}\n", a.ifsc, a.cwi, a.bwi, a.crc ? "CRC" : "LRC");
    if (a.specific)
        s += fmt::format("  mode:       specific, T={}{}{}\n", a.specificProtocol,
                         a.canChangeMode ? ", can change to negotiable" : ", cannot change",
                         a.implicitParameters ? ", implicit parameters" : ", parameters from TA1");
    else
        s += "  mode:       negotiable (PPS possible)\n";
    const T15 t15 = T15Of(a);
    if (t15.present)
        s += fmt::format("  T=15:       clock stop {}, classes {}\n", t15.clockStop(), t15.classes());
    s += fmt::format("  length:     {} bytes, complete\n", a.length);
    if (a.extraBytes)
        s += fmt::format("  note:       {} after the end of the answer {} not part of it\n", Plural(a.extraBytes, "byte"),
                         a.extraBytes == 1 ? "is" : "are");
    if (!v.valid) s += fmt::format("  invalid:    {}\n", v.reason);
    return s + DriverText(atr) + NamesText(atr);
}

// Keys appear in the order they are assigned here. Apart from "reason" and "missing" each key is
// present for every input, with null, zero or an empty value where nothing applies.
nlohmann::ordered_json AtrJson(const Bytes& atr) {
    const AtrVerdict v = JudgeAtr(atr);
    const smclib::AtrInfo& a = v.info;
    nlohmann::ordered_json j;
    j["atr"] = HexCompact(atr);
    j["complete"] = a.complete();
    j["valid"] = v.valid;
    if (!v.valid) j["reason"] = v.reason;
    if (a.valid() && !a.complete()) j["missing"] = a.missing;
    // "invalid" is reported only for a failed parse of a non-empty answer whose TS is neither 3B
    // nor 3F. An answer that goes wrong after a good TS keeps its convention.
    j["convention"] = !a.valid() && a.ts != 0x3B && a.ts != 0x3F && !atr.empty() ? "invalid"
                      : a.inverseConvention                                       ? "inverse"
                                                                                  : "direct";
    nlohmann::ordered_json groups = nlohmann::ordered_json::array();
    for (const smclib::AtrGroup& g : a.groups)
        groups.push_back({{"TA", ByteOrNull(g.ta)}, {"TB", ByteOrNull(g.tb)}, {"TC", ByteOrNull(g.tc)}, {"TD", ByteOrNull(g.td)}});
    j["groups"] = groups;
    j["protocols"] = a.protocols;
    // Raw values: 0 still means reserved here, and the T=0 and T=1 parameters below are written
    // even when that protocol is not offered, so readers should check "protocols".
    j["fi"] = a.fi;
    j["di"] = a.di;
    j["fmax_khz"] = a.fmaxKHz;
    j["n"] = a.n;
    j["wi"] = a.wi;
    j["specific"] = a.specific;
    // Both branches are wrapped as JSON values because a number and nullptr have no common type
    // for the conditional operator.
    j["specific_protocol"] = a.specific ? nlohmann::ordered_json(a.specificProtocol) : nlohmann::ordered_json(nullptr);
    j["specific_can_change"] = a.specific ? nlohmann::ordered_json(a.canChangeMode) : nlohmann::ordered_json(nullptr);
    j["ifsc"] = a.ifsc;
    j["cwi"] = a.cwi;
    j["bwi"] = a.bwi;
    j["edc"] = a.crc ? "crc" : "lrc";
    j["historical"] = HexCompact(HistoricalSoFar(atr, a));
    const T15 t15 = T15Of(a);
    j["clock_stop"] = t15.present ? nlohmann::ordered_json(t15.clockStop()) : nlohmann::ordered_json(nullptr);
    j["classes"] = t15.present ? nlohmann::ordered_json(t15.classLetters()) : nlohmann::ordered_json(nullptr);
    j["extra_bytes"] = a.complete() ? a.extraBytes : 0;
    // Null for both TCK keys covers an answer that needs no TCK as well as one that is not
    // complete; "complete" tells the two apart.
    const bool haveTck = a.complete() && a.tckPresent;
    j["tck"] = haveTck ? nlohmann::ordered_json(fmt::format("{:02X}", a.tck)) : nlohmann::ordered_json(nullptr);
    j["tck_ok"] = haveTck ? nlohmann::ordered_json(a.tckValid) : nlohmann::ordered_json(nullptr);
    const DriverVerdict d = DriverVerdictFor(atr);
    auto judged = [](const AtrJudgement& x) {
        nlohmann::ordered_json o;
        o["accepted"] = x.accepted;
        o["why"] = x.accepted ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(x.why);
        return o;
    };
    nlohmann::ordered_json drv;
    // A refusal that holds in every mode is copied to all three keys, so the object has the same
    // shape as for a usable answer.
    if (!d.usable) {
        const AtrJudgement no{false, d.notUsable};
        drv["normal"] = judged(no);
        drv["emv_cold"] = judged(no);
        drv["emv_warm"] = judged(no);
    } else {
        drv["normal"] = judged(d.normal);
        drv["emv_cold"] = judged(d.emvCold);
        drv["emv_warm"] = judged(d.emvWarm);
    }
    j["driver"] = drv;
    // The check for completeness guarantees that length bytes exist before the copy; otherwise the
    // list is empty, not null.
    j["names"] = a.complete() ? CardNames(Bytes(atr.begin(), atr.begin() + static_cast<long>(a.length)))
                              : std::vector<std::string>{};
    return j;
}

}  // namespace vx::cli
