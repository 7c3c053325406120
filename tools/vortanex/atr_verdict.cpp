/*
 * Turns an answer to reset into the driver's verdict, with a sentence for any refusal.
 * DriverVerdictFor uses the library's parse to set aside answers that are too long, malformed or
 * incomplete, and passes the rest to DriverJudgesAtr three times: normal mode, EMV after a cold
 * reset and EMV after a warm one. DriverJudgesAtr fills the driver's records with the bytes and
 * calls its check; Why then parses the answer again to name the byte behind a refusal.
 */
#include "tools/vortanex/atr_verdict.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "driver/card/atr_check.h"
#include "host/smclib/atr.h"

namespace vx::cli {

namespace {

// The byte that broke the rule, found by walking the groups as the check does.
std::string Byte(const smclib::AtrInfo& a, int group, char which) {
    for (const smclib::AtrGroup& g : a.groups) {
        if (g.index != group) continue;
        const std::optional<uint8_t>& b = which == 'A' ? g.ta : which == 'B' ? g.tb : which == 'C' ? g.tc : g.td;
        if (b) return fmt::format("T{}{} = {:02X}", which, group, *b);
    }
    // Reached when the answer has no such group or the group lacks that byte, so the text is the
    // bare name, such as TB2.
    return fmt::format("T{}{}", which, group);
}

std::string Why(ATR_VERDICT v, const Bytes& atr) {
    const smclib::AtrInfo a = smclib::ParseAtr(atr);
    switch (v) {
        case ATR_ACCEPTED: return "";
        case ATR_REFUSED_NOTHING_RECEIVED: return "no byte after TS";
        case ATR_REFUSED_NO_TB1: return "TB1 absent (EMV asks for TB1 = 00 after a cold reset)";
        // A TB1 of 25 reads "TB1 = 25, not 00 (EMV, cold reset)".
        case ATR_REFUSED_TB1: return Byte(a, 1, 'B') + ", not 00 (EMV, cold reset)";
        case ATR_REFUSED_TD1_PROTOCOL: return Byte(a, 1, 'D') + " names a protocol other than T=0 and T=1";
        case ATR_REFUSED_TD1_NO_TD2: return Byte(a, 1, 'D') + " names T=1 but announces no TD2";
        case ATR_REFUSED_TA2: return Byte(a, 2, 'A') + " with " + (a.ta1Present ? fmt::format("TA1 = {:02X}", a.ta1) : "TA1 absent") +
                                     " (EMV: TA2 bit 5 clear and TA1 11 to 13)";
        case ATR_REFUSED_TB2: return Byte(a, 2, 'B') + " present (EMV allows no TB2)";
        case ATR_REFUSED_TC2: return Byte(a, 2, 'C') + ", not 0A (EMV)";
        case ATR_REFUSED_TD2_AFTER_T1: return Byte(a, 2, 'D') + " after T=1: EMV asks for TB3 and T=1 in TD2";
        case ATR_REFUSED_TD2_AFTER_T0: return Byte(a, 2, 'D') + " after T=0 names neither T=14 nor T=1 (EMV)";
        case ATR_REFUSED_TA3: return Byte(a, 3, 'A') + ": EMV asks for an IFSC from 10 to FE";
        case ATR_REFUSED_TB3_BWI: return Byte(a, 3, 'B') + ": BWI above 4 (EMV)";
        case ATR_REFUSED_TB3_CWI: return Byte(a, 3, 'B') + ": CWI above 5 (EMV)";
        case ATR_REFUSED_TB3_CWI_N: return Byte(a, 3, 'B') + fmt::format(": 2^CWI is not above N + 1 = {} (EMV)", a.n + 1);
        case ATR_REFUSED_TC3: return Byte(a, 3, 'C') + ", not 00 (EMV asks for the LRC)";
        case ATR_REFUSED_NO_TB3: return "T=1 without TB3 (EMV)";
    }
    // The switch has no default, so a verdict without a case of its own lands here and is shown by
    // its number.
    return fmt::format("refusal {}", static_cast<int>(v));
}

}  // namespace

AtrJudgement DriverJudgesAtr(const Bytes& atr, bool emv, bool warm) {
    // The records the check reads and writes, as the device holds them.
    auto ext = std::make_unique<SMARTCARD_EXTENSION>();
    auto reader = std::make_unique<READER_EXTENSION>();
    // Both records start as zeros on each call, so nothing from an earlier answer is carried over
    // in them.
    std::memset(ext.get(), 0, sizeof *ext);
    std::memset(reader.get(), 0, sizeof *reader);
    ext->ReaderExtension = reader.get();
    reader->EmvMode = emv ? 1 : 0;
    // Cuts the copy to the record's buffer, so a longer answer cannot write past its end.
    const size_t n = std::min(atr.size(), sizeof ext->CardCapabilities.ATR.Buffer);
    if (n) std::memcpy(ext->CardCapabilities.ATR.Buffer, atr.data(), n);
    ext->CardCapabilities.ATR.Length = static_cast<UCHAR>(n);
    // The check is given the bytes after TS, hence Buffer + 1, while Length above still counts TS.
    const ATR_VERDICT v = JudgeAtr(ext->CardCapabilities.ATR.Buffer + 1, warm ? TRUE : FALSE, ext.get());
    return {v == ATR_ACCEPTED, Why(v, atr)};
}

DriverVerdict DriverVerdictFor(const Bytes& atr) {
    DriverVerdict d;
    const smclib::AtrInfo a = smclib::ParseAtr(atr);
    // Length is tested first, so an overlong answer is reported as such even when it is also
    // malformed.
    if (atr.size() > smclib::kMaxAtrLength) {
        d.notUsable = fmt::format("{} bytes: the driver takes at most 33 and powers the card off", atr.size());
    } else if (!a.valid()) {
        d.notUsable = a.reason + ": the library never takes it as a complete answer, the driver waits for more and gives up";
    } else if (!a.complete()) {
        d.notUsable = fmt::format("incomplete ({} more bytes announced): the driver waits for them and gives up", a.missing);
    } else {
        d.usable = true;
        // Bytes past the parsed length are dropped: a complete answer with extra bytes behind it
        // is judged without them.
        const Bytes exact(atr.begin(), atr.begin() + static_cast<long>(a.length));
        d.normal = DriverJudgesAtr(exact, false, false);
        d.emvCold = DriverJudgesAtr(exact, true, false);
        d.emvWarm = DriverJudgesAtr(exact, true, true);
    }
    return d;
}

std::string JudgementText(const AtrJudgement& j) { return j.accepted ? "accepted" : "refused: " + j.why; }

}  // namespace vx::cli
