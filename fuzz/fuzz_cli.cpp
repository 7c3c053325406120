// The command's parsers on any text: hex arguments, numbers, APDU scripts, and
// the ATR decoder on whatever bytes the hex parser accepted. A parsed hex
// string prints back to the same bytes; a parsed script line holds a
// well-formed APDU or a reset.
#include <string>

#include "fuzz/fuzz_common.h"
#include "tools/vortanex/atr_decode.h"
#include "tools/vortanex/hex.h"
#include "tools/vortanex/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t which = data[0] % 3;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string error;
    switch (which) {
        case 0: {
            auto bytes = vx::cli::ParseHex(text, &error);
            if (!bytes) {
                VX_FUZZ_CHECK(!error.empty(), "hex refused without a reason");
                break;
            }
            std::string again;
            auto back = vx::cli::ParseHex(vx::cli::Hex(*bytes), &again);
            VX_FUZZ_CHECK(back && *back == *bytes, "Hex() does not parse back");
            auto compact = vx::cli::ParseHex(vx::cli::HexCompact(*bytes), &again);
            VX_FUZZ_CHECK(compact && *compact == *bytes, "HexCompact() does not parse back");
            (void)vx::cli::DescribeAtr(*bytes);
            (void)vx::cli::AtrJson(*bytes).dump();
            (void)vx::cli::JudgeAtr(*bytes);
            break;
        }
        case 1: {
            const uint32_t max = size > 1 ? (uint32_t)data[1] * 0x01010101u : 0xFFFFFFFFu;
            auto n = vx::cli::ParseNumber(text, max, &error);
            if (n) VX_FUZZ_CHECK(*n <= max, "%u above %u", *n, max);
            else VX_FUZZ_CHECK(!error.empty(), "number refused without a reason");
            break;
        }
        default: {
            std::vector<vx::cli::ScriptLine> lines;
            if (!vx::cli::ParseScript(text, &lines, &error)) {
                VX_FUZZ_CHECK(!error.empty(), "script refused without a reason");
                break;
            }
            for (const vx::cli::ScriptLine& l : lines) {
                if (l.kind == vx::cli::ScriptLine::Kind::Apdu) {
                    std::string why;
                    VX_FUZZ_CHECK(vx::cli::WellFormedApdu(l.apdu, &why), "script line %d: %s", l.line,
                                  why.c_str());
                }
                if (l.expect) {
                    // Data nibbles, then the status word's four: whole bytes.
                    VX_FUZZ_CHECK(l.expect->size() >= 4 && l.expect->size() % 2 == 0,
                                  "expected response of %zu nibbles", l.expect->size());
                    (void)vx::cli::StatusMatches(*l.expect, 0x90, 0x00);
                    (void)vx::cli::ResponseMatches(*l.expect, {0x90, 0x00});
                }
            }
        }
    }
    return 0;
}
