// What an answer to reset means, as text for people and as JSON for scripts,
// from the smart card library's own parser.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "host/smclib/atr.h"
#include "tools/vortanex/hex.h"

namespace vx::cli {

struct AtrVerdict {
    smclib::AtrInfo info;
    bool valid = false;   // well formed and, when there is a TCK, a correct one
    std::string reason;   // why not valid
};
AtrVerdict JudgeAtr(const Bytes& atr);

// Several lines, each ending in '\n'.
std::string DescribeAtr(const Bytes& atr);
// One object: atr, complete, valid, convention, groups, protocols, fi, di,
// fmax_khz, n, specific, ifsc, cwi, bwi, edc, historical, tck, tck_ok (and
// reason / missing when they apply).
nlohmann::ordered_json AtrJson(const Bytes& atr);

}  // namespace vx::cli
