/*
 * Sends one command line to a reader's Unix control socket and reads one line back. The arguments
 * are checked before the socket is opened, so a usage error never reaches the reader. After that
 * the steps run in sequence on one descriptor, which is closed on each way out, and the answer's
 * first two characters choose the output stream and the exit status.
 */
#include "tools/vortanex/reader_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/vortanex/verbs.h"

namespace vx::cli {

namespace {

// Limits the wait for the next byte, not for the whole answer: the poll before each byte starts it
// afresh.
constexpr int kAnswerWaitMs = 10000;

}  // namespace

int RunReaderControl(const std::string& path, const std::vector<std::string>& words, std::ostream& out,
                     std::ostream& err) {
    const bool known = !words.empty() && ((words[0] == "insert" && words.size() == 2) ||
                                          ((words[0] == "remove" || words[0] == "state") && words.size() == 1));
    if (!known) {
        err << "vortanex reader: say insert PROFILE, remove or state\n";
        return kExitUsage;
    }
    sockaddr_un addr{};
    // The terminating NUL must fit as well, hence >=. With a sun_path of 108 bytes, as on Linux,
    // the longest path is 107.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        err << "vortanex reader: the control socket path is empty or longer than " << sizeof addr.sun_path - 1
            << " bytes\n";
        return kExitUsage;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err << "vortanex reader: socket: " << std::strerror(errno) << "\n";
        return kExitFailed;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        err << "vortanex reader: cannot reach the reader's control socket " << path << ": " << std::strerror(errno)
            << " (is pcscd running with a DEVICENAME that names control=" << path << "?)\n";
        close(fd);
        return kExitFailed;
    }
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    line += "\n";
    // MSG_NOSIGNAL turns a peer that has already closed into an EPIPE error here; without it
    // SIGPIPE would end the process.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        err << "vortanex reader: sending to " << path << ": " << std::strerror(errno) << "\n";
        close(fd);
        return kExitFailed;
    }
    std::string answer;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, kAnswerWaitMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            err << "vortanex reader: no answer from " << path << "\n";
            close(fd);
            return kExitFailed;
        }
        char c;
        const ssize_t n = recv(fd, &c, 1, 0);
        // End of stream also ends the answer, so a last line without a newline still counts.
        if (n <= 0) break;
        if (c == '\n') break;
        answer += c;
        if (answer.size() > 4096) break;
    }
    close(fd);
    if (answer.empty()) {
        err << "vortanex reader: the reader closed the connection without an answer\n";
        return kExitFailed;
    }
    if (answer.compare(0, 2, "ok") == 0) {
        out << answer << "\n";
        return kExitOk;
    }
    err << "vortanex reader: " << answer << "\n";
    return kExitFailed;
}

}  // namespace vx::cli
