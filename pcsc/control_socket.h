// The control socket of an emulated reader: a Unix stream socket (mode 0600,
// open to the socket's own user and root) through which a person testing a
// PC/SC application moves the card under a running pcscd.
//
// Lines, each answered with one line that begins "ok" or "error":
//   insert PROFILE   a card of that profile goes into the slot
//   remove           the card leaves the slot
//   state            "ok present PROFILE" or "ok absent"
// A line longer than kMaxControlLine bytes, a byte that is not printable, an
// unknown command or a missing or extra word gets an error line; the reader
// goes on. Several clients may be connected at once (up to kMaxControlClients).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vx::pcsc {

constexpr size_t kMaxControlLine = 256;
constexpr size_t kMaxControlClients = 8;

struct ControlCommands {
    // Each returns the answer line (without its newline).
    std::function<std::string(const std::string& profile)> insert;
    std::function<std::string()> remove;
    std::function<std::string()> state;
};

// The answer to one line (without its newline; a trailing CR is ignored).
std::string AnswerControlLine(const std::string& line, const ControlCommands& commands);

class ControlSocket {
public:
    // Binds and listens at path; a socket left there by an earlier process is
    // replaced, anything else at the path is an error. The parent folder is
    // made (mode 0700) when it is missing. nullptr with *error on failure.
    static std::unique_ptr<ControlSocket> Open(const std::string& path, ControlCommands commands,
                                               std::string* error);
    // Stops serving, closes every connection and removes the socket file.
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    const std::string& path() const { return path_; }

private:
    ControlSocket() = default;
    void serve();

    std::string path_;
    ControlCommands commands_;
    int listenFd_ = -1;
    int stopFd_ = -1;  // eventfd: written to stop the thread
    std::thread thread_;
};

}  // namespace vx::pcsc
