// tshark (Wireshark's command line), for the tests that read a capture back
// through the dissector. VX_TSHARK is its path as the build found it (empty or
// ...-NOTFOUND when it is not installed).
#pragma once

#include <cstdio>
#include <string>

namespace vx::pcap {

inline bool HaveTshark() { return std::string(VX_TSHARK).find("NOTFOUND") == std::string::npos && *VX_TSHARK; }

// What the shell command writes on its standard output.
inline std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace vx::pcap
