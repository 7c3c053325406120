// What the driver makes of an answer to reset, in normal and in EMV mode: the
// library's parse decides whether the answer is complete, and the driver's own
// acceptance check (linked in, the same code the card power routine runs)
// whether it is taken.
#pragma once

#include <string>

#include "tools/vortanex/hex.h"

namespace vx::cli {

struct AtrJudgement {
    bool accepted = false;
    std::string why;  // the rule that refused it, in words; "" when accepted
};

struct DriverVerdict {
    // The answer as the reader delivers it: complete (and at most 33 bytes).
    bool usable = false;
    std::string notUsable;  // why the driver never gets to check it
    AtrJudgement normal;    // normal mode (cold and warm reset alike)
    AtrJudgement emvCold;   // EMV mode, answer to a cold reset
    AtrJudgement emvWarm;   // EMV mode, answer to the warm-reset retry
};

// The driver's acceptance check on one answer.
AtrJudgement DriverJudgesAtr(const Bytes& atr, bool emv, bool warm);
DriverVerdict DriverVerdictFor(const Bytes& atr);
// "accepted" or "refused: ..." for one mode.
std::string JudgementText(const AtrJudgement& j);

}  // namespace vx::cli
