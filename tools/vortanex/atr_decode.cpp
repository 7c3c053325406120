#include "tools/vortanex/atr_decode.h"

#include <fmt/format.h>

namespace vx::cli {

namespace {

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

nlohmann::ordered_json ByteOrNull(const std::optional<uint8_t>& b) {
    if (!b) return nullptr;
    return fmt::format("{:02X}", *b);
}

}  // namespace

AtrVerdict JudgeAtr(const Bytes& atr) {
    AtrVerdict v;
    v.info = smclib::ParseAtr(atr);
    if (!v.info.valid()) {
        v.reason = v.info.reason;
    } else if (v.info.complete() && v.info.tckPresent && !v.info.tckValid) {
        uint8_t x = 0;
        for (size_t k = 1; k < v.info.length; ++k) x ^= atr[k];
        v.reason = fmt::format("TCK {:02X} is wrong: T0 to TCK XOR to {:02X} instead of 00 (TCK should be {:02X})",
                               v.info.tck, x, static_cast<uint8_t>(x ^ v.info.tck));
    } else {
        v.valid = true;
    }
    return v;
}

std::string DescribeAtr(const Bytes& atr) {
    const AtrVerdict v = JudgeAtr(atr);
    const smclib::AtrInfo& a = v.info;
    std::string s = fmt::format("ATR: {}\n", Hex(atr));
    if (!a.valid()) return s + fmt::format("  malformed: {}\n", a.reason);

    s += fmt::format("+ TS = {:02X} --> {} convention\n", a.ts, a.inverseConvention ? "inverse" : "direct");
    if (atr.size() < 2) return s + fmt::format("  incomplete: at least {} more bytes needed\n", a.missing);
    std::string y;
    const uint8_t y1 = a.t0 >> 4;
    if (y1 & 1) y += " TA1";
    if (y1 & 2) y += " TB1";
    if (y1 & 4) y += " TC1";
    if (y1 & 8) y += " TD1";
    s += fmt::format("+ T0 = {:02X} --> Y1:{}, K = {} historical bytes\n", a.t0, y.empty() ? " none" : y, a.historicalCount);
    for (const smclib::AtrGroup& g : a.groups) {
        if (!g.ta && !g.tb && !g.tc && !g.td) continue;  // T0 announced no interface byte
        s += fmt::format("  group {} ({}):\n", g.index,
                         g.protocol < 0 ? std::string("global") : g.index == 2 ? "global, after T=" + std::to_string(g.protocol)
                                                                              : "T=" + std::to_string(g.protocol));
        const std::pair<char, const std::optional<uint8_t>*> bytes[] = {{'A', &g.ta}, {'B', &g.tb}, {'C', &g.tc}, {'D', &g.td}};
        for (const auto& [which, b] : bytes) {
            if (!*b) continue;
            std::string meaning = smclib::DescribeInterfaceByte(a, g, which);
            s += fmt::format("    T{}{} = {:02X} --> {}\n", which, g.index, **b, meaning.empty() ? "no defined meaning" : meaning);
        }
    }
    if (!a.complete()) return s + fmt::format("  incomplete: {} more bytes needed (an answer of {} bytes at least)\n", a.missing, a.length);

    s += fmt::format("+ Historical bytes ({}): {}{}\n", a.historical.size(), a.historical.empty() ? "none" : Hex(a.historical),
                     a.historical.empty() ? "" : "  \"" + Printable(a.historical) + "\"");
    if (a.tckPresent)
        s += fmt::format("+ TCK = {:02X} --> {}\n", a.tck, a.tckValid ? "correct checksum" : "WRONG checksum");
    else
        s += "+ TCK absent (only T=0 offered)\n";

    s += "Meaning:\n";
    s += fmt::format("  protocols:  {}\n", ProtocolList(a.protocols));
    s += fmt::format("  Fi/Di:      {}/{} ({}), f max {} kHz\n", a.fi ? std::to_string(a.fi) : "reserved",
                     a.di ? std::to_string(a.di) : "reserved", a.ta1Present ? fmt::format("TA1 {:02X}", a.ta1) : "default",
                     a.fmaxKHz);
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
    s += fmt::format("  length:     {} bytes, complete\n", a.length);
    if (a.extraBytes) s += fmt::format("  note:       {} bytes after the end of the answer are not part of it\n", a.extraBytes);
    if (!v.valid) s += fmt::format("  invalid:    {}\n", v.reason);
    return s;
}

nlohmann::ordered_json AtrJson(const Bytes& atr) {
    const AtrVerdict v = JudgeAtr(atr);
    const smclib::AtrInfo& a = v.info;
    nlohmann::ordered_json j;
    j["atr"] = HexCompact(atr);
    j["complete"] = a.complete();
    j["valid"] = v.valid;
    if (!v.valid) j["reason"] = v.reason;
    if (a.valid() && !a.complete()) j["missing"] = a.missing;
    j["convention"] = a.inverseConvention ? "inverse" : "direct";
    nlohmann::ordered_json groups = nlohmann::ordered_json::array();
    for (const smclib::AtrGroup& g : a.groups)
        groups.push_back({{"TA", ByteOrNull(g.ta)}, {"TB", ByteOrNull(g.tb)}, {"TC", ByteOrNull(g.tc)}, {"TD", ByteOrNull(g.td)}});
    j["groups"] = groups;
    j["protocols"] = a.protocols;
    j["fi"] = a.fi;
    j["di"] = a.di;
    j["fmax_khz"] = a.fmaxKHz;
    j["n"] = a.n;
    j["specific"] = a.specific;
    j["ifsc"] = a.ifsc;
    j["cwi"] = a.cwi;
    j["bwi"] = a.bwi;
    j["edc"] = a.crc ? "crc" : "lrc";
    j["historical"] = HexCompact(a.historical);
    const bool haveTck = a.complete() && a.tckPresent;
    j["tck"] = haveTck ? nlohmann::ordered_json(fmt::format("{:02X}", a.tck)) : nlohmann::ordered_json(nullptr);
    j["tck_ok"] = haveTck ? nlohmann::ordered_json(a.tckValid) : nlohmann::ordered_json(nullptr);
    return j;
}

}  // namespace vx::cli
