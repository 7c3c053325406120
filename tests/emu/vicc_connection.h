// vicc's end of the connection to the vicc card slot, for the tests' stand-ins
// of vicc: a TCP connection to 127.0.0.1:PORT carrying messages of a 2-byte
// big-endian length and the payload.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "emu/cards/card.h"

namespace vx::emu::test {

class ViccConnection {
public:
    // Connects at once; a receive waits 5 s at most, so a test that goes
    // wrong ends instead of hanging.
    explicit ViccConnection(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~ViccConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    ViccConnection(const ViccConnection&) = delete;
    ViccConnection& operator=(const ViccConnection&) = delete;

    bool connected() const { return connected_; }
    // One message; false when the slot closed the connection (or the wait ran out).
    bool read(Bytes* m) {
        uint8_t h[2];
        if (!readAll(h, 2)) return false;
        m->resize(size_t{h[0]} << 8 | h[1]);
        return readAll(m->data(), m->size());
    }
    // Bytes as they are, length included or not.
    void raw(const Bytes& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void send(const Bytes& payload) { raw(Frame(payload)); }
    // Ends the connection both ways (a read in progress returns false).
    void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

    static Bytes Frame(const Bytes& payload) {
        Bytes f;
        f.reserve(2 + payload.size());
        f.push_back(static_cast<uint8_t>(payload.size() >> 8));
        f.push_back(static_cast<uint8_t>(payload.size()));
        for (uint8_t b : payload) f.push_back(b);
        return f;
    }

private:
    bool readAll(uint8_t* p, size_t n) {
        while (n) {
            const ssize_t r = ::recv(fd_, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace vx::emu::test
