/*
 * Runs a line-based control channel over a Unix stream socket. Open prepares the path, binds,
 * listens and starts one thread; that thread polls the stop event, the listening socket and the
 * clients, gathers bytes into lines and sends back what AnswerControlLine returns. The command
 * callbacks run on that thread, so a slow one delays every client. The client list belongs to the
 * thread alone, and the destructor reaches the thread through the stop event before it closes
 * anything the thread uses.
 */
#include "pcsc/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pcsc/log.h"
#include "pcsc/quiet_thread.h"

namespace vx::pcsc {

namespace {

// Runs of blanks and tabs count as one separator, so " insert  t1 " gives "insert" and "t1", and a
// line of blanks gives no words.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// Reads errno when it runs, so it has to follow the failed call before another call can change the
// value.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The descriptor is not closed by a destructor: whoever drops a client closes fd and sets it to
// -1, which marks the entry for removal.
struct Client {
    int fd = -1;
    std::string line;
    bool overlong = false;  // discarding up to the next newline
};

}  // namespace

std::string AnswerControlLine(const std::string& raw, const ControlCommands& commands) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The CR is already gone here, so 256 characters plus a CR still pass.
    if (line.size() > kMaxControlLine) return "error line longer than " + std::to_string(kMaxControlLine) + " bytes";
    for (unsigned char c : line)
        if ((c < 0x20 && c != '\t') || c > 0x7E) return "error the line holds a byte that is not printable text";
    const std::vector<std::string> w = Words(line);
    if (w.empty()) return "error empty line (insert PROFILE, remove, state)";
    if (w[0] == "insert") {
        if (w.size() != 2) return "error usage: insert PROFILE";
        return commands.insert(w[1]);
    }
    if (w[0] == "remove" || w[0] == "state") {
        if (w.size() != 1) return "error usage: " + w[0] + " takes no argument";
        return w[0] == "remove" ? commands.remove() : commands.state();
    }
    return "error unknown command '" + w[0].substr(0, 32) + "' (insert PROFILE, remove, state)";
}

std::unique_ptr<ControlSocket> ControlSocket::Open(const std::string& path, ControlCommands commands,
                                                   std::string* error) {
    sockaddr_un addr{};
    // The equal case is refused too, because the terminating zero is copied into sun_path along
    // with the path.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        *error = "control socket path '" + path + "' is empty or too long";
        return nullptr;
    }
    // The folder: made when missing (one level), private to the user.
    const size_t slash = path.rfind('/');
    // A path without a slash lies in the current folder and "/name" lies in the root, so neither
    // has a folder to make.
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = path.substr(0, slash);
        struct stat ds {};
        if (stat(dir.c_str(), &ds) != 0) {
            if (errno != ENOENT || mkdir(dir.c_str(), 0700) != 0) {
                *error = Errno("control socket folder " + dir);
                return nullptr;
            }
        } else if (!S_ISDIR(ds.st_mode)) {
            *error = "control socket folder " + dir + " is not a folder";
            return nullptr;
        }
    }
    // A socket left behind by an earlier process is replaced; nothing else is.
    struct stat ps {};
    // lstat does not follow links, so a symbolic link at the path is refused even when it leads to
    // a socket.
    if (lstat(path.c_str(), &ps) == 0) {
        if (!S_ISSOCK(ps.st_mode)) {
            *error = "control socket path " + path + " exists and is not a socket";
            return nullptr;
        }
        if (unlink(path.c_str()) != 0) {
            *error = Errno("removing the old control socket " + path);
            return nullptr;
        }
    }

    // From here on an early return destroys the object, and the destructor cleans up whatever has
    // been opened so far.
    std::unique_ptr<ControlSocket> s(new ControlSocket());
    s->path_ = path;
    s->commands_ = std::move(commands);
    s->listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s->listenFd_ < 0) {
        *error = Errno("control socket");
        return nullptr;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = Errno("binding the control socket " + path);
        s->path_.clear();  // not ours to remove
        return nullptr;
    }
    // Mode 0600 before anyone can connect: connections are taken only once
    // the socket listens.
    if (chmod(path.c_str(), 0600) != 0 || listen(s->listenFd_, 4) != 0) {
        *error = Errno("control socket " + path);
        return nullptr;
    }
    // The event must exist before the thread starts, since serve polls it from its first round.
    s->stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->stopFd_ < 0) {
        *error = Errno("control socket event");
        return nullptr;
    }
    // The thread keeps a plain pointer. It stays valid because the object does not move when the
    // unique_ptr does, and the destructor joins the thread first.
    ControlSocket* raw = s.get();
    s->thread_ = StartQuietThread([raw] { raw->serve(); });
    return s;
}

ControlSocket::~ControlSocket() {
    // No thread is running when Open failed early. Otherwise the join must come before the closes,
    // because serve polls both descriptors until it returns.
    if (thread_.joinable()) {
        const uint64_t one = 1;
        ssize_t n;
        do n = write(stopFd_, &one, sizeof one);
        while (n < 0 && errno == EINTR);
        thread_.join();
    }
    if (listenFd_ >= 0) close(listenFd_);
    if (stopFd_ >= 0) close(stopFd_);
    if (!path_.empty()) unlink(path_.c_str());
}

void ControlSocket::serve() {
    std::vector<Client> clients;
    auto answer = [](Client& c, const std::string& text) {
        const std::string out = text + "\n";
        // Non-blocking: a client that does not read its answers is dropped
        // rather than stopping the reader's control.
        const ssize_t n = send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A partly sent answer also drops the client, as no unsent rest is kept. Callers must look
        // at c.fd again after each answer.
        if (n != static_cast<ssize_t>(out.size())) {
            close(c.fd);
            c.fd = -1;
        }
    };
    for (;;) {
        // Rebuilt each round so that fds[2 + i] belongs to clients[i]; clients must therefore not
        // change size until the loop over it has finished.
        std::vector<pollfd> fds;
        fds.push_back({stopFd_, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
        const int r = poll(fds.data(), fds.size(), -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            Log(kLogCritical, Errno("control socket " + path_ + ": poll"));
            break;
        }
        if (fds[0].revents) break;
        for (size_t i = 0; i < clients.size(); ++i) {
            const short ev = fds[2 + i].revents;
            if (!ev) continue;
            Client& c = clients[i];
            char buf[512];
            const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // Zero means the peer has closed its end; a line it left without a newline is
            // discarded.
            if (n <= 0) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            // One read may hold several lines or part of one. The loop also stops once an answer
            // has closed the client.
            for (ssize_t k = 0; k < n && c.fd >= 0; ++k) {
                const char ch = buf[k];
                if (ch == '\n') {
                    // The error went out when the limit was passed, so the newline ending that
                    // line gets no second answer.
                    if (c.overlong) {
                        c.overlong = false;
                    } else {
                        const std::string reply = AnswerControlLine(c.line, commands_);
                        Log(kLogInfo, "control " + path_ + ": '" + c.line.substr(0, 64) + "' -> " + reply);
                        answer(c, reply);
                    }
                    c.line.clear();
                } else if (!c.overlong) {
                    c.line += ch;
                    // The 258th byte trips this. A line of 257 bytes is kept, because the last may
                    // be a CR; if it is not, AnswerControlLine refuses it.
                    if (c.line.size() > kMaxControlLine + 1) {  // room for a CR
                        answer(c, "error line longer than " + std::to_string(kMaxControlLine) + " bytes");
                        c.line.clear();
                        c.overlong = true;
                    }
                }
            }
        }
        std::vector<Client> kept;
        for (Client& c : clients)
            if (c.fd >= 0) kept.push_back(std::move(c));
        clients.swap(kept);
        // Accepting after the sweep lets places freed in this round be reused. One connection is
        // taken per round, and poll reports those still waiting again.
        if (fds[1].revents & POLLIN) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                // Only the socket's own user (or root) moves the card.
                ucred cred{};
                socklen_t len = sizeof cred;
                Client c;
                c.fd = fd;
                if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                    (cred.uid != geteuid() && cred.uid != 0)) {
                    answer(c, "error not allowed");
                    if (c.fd >= 0) close(c.fd);
                } else if (clients.size() >= kMaxControlClients) {
                    answer(c, "error too many connections");
                    if (c.fd >= 0) close(c.fd);
                } else {
                    clients.push_back(std::move(c));
                }
            }
        }
    }
    for (Client& c : clients)
        if (c.fd >= 0) close(c.fd);
}

}  // namespace vx::pcsc
