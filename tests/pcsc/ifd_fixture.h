// In-process tests of the IFD handler: the test is pcscd. It calls the IFD
// functions the way pcscd does and captures what the handler logs through
// log_msg (which pcscd provides to the library; here the tests do).
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "pcsc/pcsc_lite.h"
#include "pcsc/reader_channel.h"

namespace vx::pcsc::testing {

// Everything the handler logged since the last Clear().
std::vector<std::string> LogLines();
void ClearLog();
bool Logged(const std::string& part);
// One line to a control socket; its answer (without the newline).
std::string ControlLine(const std::string& path, const std::string& line);

using Bytes = std::vector<uint8_t>;

class IfdTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens Lun with DEVICENAME name (quoted as reader.conf.d writes it).
    void Open(DWORD lun, const std::string& name);
    void Close(DWORD lun);
    // Powers up and selects the protocol; returns the ATR.
    Bytes PowerUp(DWORD lun, DWORD protocol);
    // A transmit with protocol number 0 or 1; *rc receives the result.
    Bytes Transmit(DWORD lun, DWORD protocolNumber, const Bytes& apdu, RESPONSECODE* rc, DWORD room = 4096);
    // IFDHControl; *rc receives the result.
    Bytes Control(DWORD lun, DWORD code, const Bytes& in, DWORD room, RESPONSECODE* rc);
    std::string SocketPath(const std::string& name) const;

    std::vector<DWORD> open_;
};

}  // namespace vx::pcsc::testing
