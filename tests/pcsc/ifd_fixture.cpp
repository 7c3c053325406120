/*
 * Plays pcscd's part for the handler tests: it collects what the handler logs and wraps the IFD
 * calls so that tests work with byte vectors. The handler may log from several threads, so the
 * list of lines is guarded by one mutex and handed out as a copy. The fixture keeps the Luns it
 * opened in open_, and TearDown closes those left over before it checks the run's report.
 * ControlLine takes another way in, as a client of a reader's control socket.
 */
#include "tests/pcsc/ifd_fixture.h"

#include <stdlib.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pcsc/log.h"

namespace {

// The mutex and the list are never freed, so a thread can still log while static objects are being
// destroyed at exit.
std::mutex& LogLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::vector<std::string>& Lines() {
    static auto* v = new std::vector<std::string>;
    return *v;
}

}  // namespace

// pcscd's log function, which the handler calls.
extern "C" void log_msg(const int /*priority*/, const char* fmt, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    // Formatted before the lock is taken; a line longer than 8191 characters is cut.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> l(LogLock());
    Lines().push_back(buf);
}

namespace vx::pcsc::testing {

std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> l(LogLock());
    return Lines();
}

void ClearLog() {
    std::lock_guard<std::mutex> l(LogLock());
    Lines().clear();
}

bool Logged(const std::string& part) {
    // Searches a copy, so logging goes on meanwhile. A match may come from any step since the last
    // ClearLog.
    for (const std::string& line : LogLines())
        if (line.find(part) != std::string::npos) return true;
    return false;
}

void IfdTest::SetUp() {
    // Critical, info and the periodic calls: the tests watch the waits begin.
    setenv("LIBVORTANEX_ifdLogLevel", "11", 1);
    // The mask is read from the environment here, so the variable is set first: 11 is 1 + 2 + 8,
    // leaving out the packet lines of 4.
    ReloadLogMask();
    SetViolationsFatal(true);
    ClearLog();
}

void IfdTest::TearDown() {
    // Close erases from open_, so the loop runs over a copy.
    for (DWORD lun : std::vector<DWORD>(open_)) Close(lun);
    EXPECT_EQ(OpenChannelCount(), 0u);
    EXPECT_EQ(LastRunReport(), "");
}

void IfdTest::Open(DWORD lun, const std::string& name) {
    const std::string quoted = "\"" + name + "\"";
    std::vector<char> text(quoted.begin(), quoted.end());
    text.push_back('\0');
    ASSERT_EQ(IFDHCreateChannelByName(lun, text.data()), IFD_SUCCESS) << name;
    // Reached only after a successful open, so TearDown does not close a channel that never
    // existed. A test that opens one directly adds its Lun itself.
    open_.push_back(lun);
}

void IfdTest::Close(DWORD lun) {
    EXPECT_EQ(IFDHCloseChannel(lun), IFD_SUCCESS);
    std::erase(open_, lun);
}

Bytes IfdTest::PowerUp(DWORD lun, DWORD protocol) {
    UCHAR atr[MAX_ATR_SIZE];
    DWORD length = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(lun, IFD_POWER_UP, atr, &length), IFD_SUCCESS);
    EXPECT_EQ(IFDHSetProtocolParameters(lun, protocol, 0, 0, 0, 0), IFD_SUCCESS);
    return Bytes(atr, atr + length);
}

Bytes IfdTest::Transmit(DWORD lun, DWORD protocolNumber, const Bytes& apdu, RESPONSECODE* rc, DWORD room) {
    SCARD_IO_HEADER send{protocolNumber, 8}, recv{};
    // With room 0 the buffer still has one byte, so the handler gets a valid pointer together with
    // a length of 0.
    std::vector<UCHAR> rx(room ? room : 1);
    DWORD length = room;
    Bytes tx = apdu;
    *rc = IFDHTransmitToICC(lun, send, tx.data(), tx.size(), rx.data(), &length, &recv);
    if (*rc != IFD_SUCCESS) {
        EXPECT_EQ(length, 0u) << "the answer length is 0 on error";
        return {};
    }
    EXPECT_LE(length, room);
    return Bytes(rx.begin(), rx.begin() + length);
}

Bytes IfdTest::Control(DWORD lun, DWORD code, const Bytes& in, DWORD room, RESPONSECODE* rc) {
    Bytes tx = in;
    std::vector<UCHAR> rx(room ? room : 1);
    // A value the handler must overwrite; starting at 0 would hide a count left unset on error.
    DWORD returned = 12345;
    *rc = IFDHControl(lun, code, tx.empty() ? nullptr : tx.data(), tx.size(), rx.data(), room, &returned);
    if (*rc != IFD_SUCCESS) {
        EXPECT_EQ(returned, 0u) << "no bytes are returned on error";
        return {};
    }
    EXPECT_LE(returned, room);
    return Bytes(rx.begin(), rx.begin() + returned);
}

std::string IfdTest::SocketPath(const std::string& name) const {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id and test name keep sockets apart. The path has to fit sun_path, because
    // ControlLine cuts a longer one.
    return ::testing::TempDir() + "vx_" + std::to_string(getpid()) + "_" + t->name() + "_" + name + ".sock";
}

}  // namespace vx::pcsc::testing

namespace vx::pcsc::testing {

std::string ControlLine(const std::string& path, const std::string& line) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return "(cannot connect)";
    }
    const std::string out = line + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        close(fd);
        return "(cannot send)";
    }
    // Read byte by byte up to the newline. A peer that closes early also ends the loop, and what
    // had arrived is returned.
    std::string answer;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    close(fd);
    return answer;
}

}  // namespace vx::pcsc::testing
