// `vortanex reader --control PATH insert PROFILE | remove | state`: moves the
// card of an emulated reader that pcscd serves through the IFD handler, over
// the reader's control socket (DEVICENAME ...,control=PATH). Prints the
// reader's one-line answer; exit status 0 for an "ok" answer, 1 for an error
// answer or no answer, 2 for a wrong command line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vx::cli {

int RunReaderControl(const std::string& path, const std::vector<std::string>& words, std::ostream& out,
                     std::ostream& err);

}  // namespace vx::cli
