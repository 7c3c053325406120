/*
 * Puts an external vicc process into a card slot through a loopback socket. attach opens the
 * listener and starts a repeating slot timer, which accepts a connection and notices when it ends;
 * commands take the other path, submit followed by await, repeated while the answer is Wait::Busy.
 * Both paths collect bytes in rx_ and cut messages out of it with take, where open_ and owed_ tell
 * an expected answer from a late one. A lost connection is closed at once by drop, but the slot is
 * told only from the timer.
 */
#include "emu/cards/vicc_card.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace vx::emu {

namespace {

constexpr uint8_t kPowerOff = 0x00;
constexpr uint8_t kPowerOn = 0x01;
constexpr uint8_t kReset = 0x02;
constexpr uint8_t kGetAtr = 0x04;
// TS and the at most 32 characters that may follow it.
constexpr size_t kMaxAtr = 33;
// 256 data bytes and the two status bytes, the most a short APDU can bring back.
constexpr size_t kMaxShortAnswer = 256 + 2;
// The largest length the two-byte prefix can express.
constexpr size_t kMaxMessage = 0xFFFF;

ProcessorCardConfig ViccConfig(uint16_t port) {
    ProcessorCardConfig c;
    c.profile = "vicc:" + std::to_string(port);
    c.processingUs = 0;  // vicc's own time is real
    return c;
}

using Clock = std::chrono::steady_clock;

// Has to be evaluated before another system call can change errno; the callers build their text
// before they close the socket.
std::string Errno() { return std::strerror(errno); }

}  // namespace

uint16_t ViccProfilePort(const std::string& profile) {
    if (profile.rfind("vicc:", 0) != 0) return 0;
    const std::string digits = profile.substr(5);
    // Five digits at most keep stoul from throwing. A value such as 70000 passes here and is
    // turned into 0 by the range check below.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    const unsigned long port = std::stoul(digits);
    return port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

// The base class is built before options_, so its configuration comes from the parameter.
ViccCard::ViccCard(ViccOptions options) : ProcessorCard(ViccConfig(options.port)), options_(options) {
    setRemote(this);
}

ViccCard::~ViccCard() {
    // The timer callback shares this flag and can outlive the card. Once it is false, a late tick
    // returns without touching the destroyed object.
    if (alive_) *alive_ = false;
    closeAll();
}

void ViccCard::attach(CardSlot* slot) {
    slot_ = slot;
    // A new flag for each attachment, so a tick left from an earlier one still sees its own flag
    // as false.
    alive_ = std::make_shared<bool>(true);
    // Non-blocking, so that the accept loop in pollSlot ends when nobody is waiting. On failure
    // here or at bind, no timer is armed and the card stays absent.
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_ < 0) {
        slot_->note("vicc slot: no socket: " + Errno(), true);
        return;
    }
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(options_.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 1) != 0) {
        slot_->note("vicc slot: cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " + Errno(), true);
        ::close(listen_);
        listen_ = -1;
        return;
    }
    // With port 0 the system picks the port, so the real number is read back from the socket.
    socklen_t alen = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &alen);
    boundPort_ = ntohs(a.sin_port);
    slot_->note("vicc slot: waiting for vicc on 127.0.0.1:" + std::to_string(boundPort_), false);
    armPoll();
}

// The timer is cancelled while slot_ is still known, and slot_ is cleared last. A null slot_ also
// stops armPoll from starting another tick.
void ViccCard::detach() {
    if (alive_) *alive_ = false;
    alive_.reset();
    if (slot_ && timer_) slot_->cancel(timer_);
    timer_ = 0;
    closeAll();
    slot_ = nullptr;
}

void ViccCard::closeAll() {
    if (conn_ >= 0) ::close(conn_);
    if (listen_ >= 0) ::close(listen_);
    conn_ = listen_ = -1;
    rx_.clear();
    owed_ = 0;
    open_ = false;
    leaving_ = false;
}

// Each timer runs once and arms the next, so there is one pending tick at most.
void ViccCard::armPoll() {
    if (!slot_) return;
    std::shared_ptr<bool> alive = alive_;
    timer_ = slot_->schedule(options_.pollUs, [this, alive] {
        // Tested through the captured copy, before any member is used, since the card may be gone
        // by now.
        if (!*alive) return;
        // This timer has fired, so detach must not try to cancel its number any more.
        timer_ = 0;
        poll();
        armPoll();
    });
}

void ViccCard::poll() {
    pollSlot();
    // Runs after pollSlot, so a loss found in this same tick is reported at once, as is one found
    // earlier by a command.
    if (leaving_ && conn_ < 0) {
        leaving_ = false;
        slot_->presenceChanged();
    }
}

void ViccCard::pollSlot() {
    if (listen_ >= 0) {
        for (;;) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            if (conn_ >= 0 || peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
                slot_->note("vicc slot: a second connection refused (one vicc at a time)", true);
                ::close(fd);
                continue;
            }
            // Sends small messages right away instead of holding them back to be merged.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // conn_ is still -1, so present() reads false during this call. Setting conn_ first
            // would make two different cards look like one that never left.
            if (leaving_) {  // the last one left unannounced: tell it first
                leaving_ = false;
                slot_->presenceChanged();
            }
            conn_ = fd;
            rx_.clear();
            owed_ = 0;
            open_ = false;
            ++connections_;
            slot_->note("vicc connected from 127.0.0.1:" + std::to_string(ntohs(peer.sin_port)), false);
            slot_->presenceChanged();
        }
    }
    if (conn_ < 0) return;
    // Between commands vicc only sends answers it still owes, or closes. An
    // answer to the open command (the card asked for more time) waits in rx_.
    for (;;) {
        Bytes message;
        // With a command open nothing is taken, and its answer stays in rx_ for await. Otherwise
        // owed answers are skipped, and a complete message beyond those is one nobody asked for.
        const Take t = open_ ? Take::None : take(0, kMaxMessage, "answer", &message);
        if (t == Take::Refused) return;
        if (t == Take::Message) return drop("vicc sent a message nobody asked for");
        uint8_t buf[4096];
        const ssize_t n = ::recv(conn_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            rx_.insert(rx_.end(), buf, buf + n);
            continue;
        }
        if (n == 0) return drop(rx_.empty() ? "vicc closed the connection" : "vicc closed the connection in the middle of a message");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) drop("vicc connection failed: " + Errno());
        return;
    }
}

// Closes only the connection; the listener stays open for the next vicc. A second call does
// nothing, so callers need not check whether the connection is already lost.
void ViccCard::drop(const std::string& why) {
    if (conn_ < 0) return;
    ::close(conn_);
    conn_ = -1;
    rx_.clear();
    owed_ = 0;
    open_ = false;
    if (!slot_) return;
    slot_->note("vicc slot: " + why + "; the card leaves the slot", true);
    // The reader hears of it from the slot's own timer, after the call that
    // found it has returned, so that what the card was answering goes with
    // the card.
    leaving_ = true;
}

bool ViccCard::sendMessage(const Bytes& payload) {
    if (conn_ < 0) return false;
    if (payload.size() > kMaxMessage) {
        if (slot_) slot_->note("vicc slot: a command of " + std::to_string(payload.size()) + " bytes does not fit a message", true);
        // Nothing has been sent yet, so the connection remains usable.
        return false;
    }
    // Length first, high byte first: a payload of 300 bytes starts with 01 2C.
    Bytes frame{static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    size_t at = 0;
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(options_.answerLimitUs);
    while (at < frame.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would by
        // default end the process.
        const ssize_t n = ::send(conn_, frame.data() + at, frame.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            at += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < end) {
            pollfd p{conn_, POLLOUT, 0};
            ::poll(&p, 1, 10);
            continue;
        }
        // Also reached when the time limit runs out. Part of the frame may have gone out, and the
        // peer could no longer tell where the next message starts, so the connection is given up.
        drop(n < 0 ? "vicc connection failed: " + Errno() : "vicc connection failed");
        return false;
    }
    return true;
}

ViccCard::Take ViccCard::take(size_t minLength, size_t maxLength, const char* what, Bytes* message) {
    for (;;) {
        if (rx_.size() < 2) return Take::None;
        const size_t length = size_t{rx_[0]} << 8 | rx_[1];
        // Judged as soon as the prefix is there, without waiting for the payload: with a limit of
        // 258, the prefix 01 03 (259) is refused at once. Owed answers are exempt, because the
        // bounds belong to the present command.
        if (owed_ == 0 && (length < minLength || length > maxLength)) {
            drop("vicc announced an " + std::string(what) + " of " + std::to_string(length) + " bytes (" +
                 std::to_string(minLength) + " to " + std::to_string(maxLength) + " can be)");
            return Take::Refused;
        }
        if (rx_.size() < 2 + length) return Take::None;
        // With owed_ at 1 and 00 02 90 00 00 02 6A 82 in rx_, the first four bytes are discarded
        // and the message returned is 6A 82.
        if (owed_ > 0) {  // the late answer to a command the card gave up on
            --owed_;
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(2 + length));
            continue;
        }
        message->assign(rx_.begin() + 2, rx_.begin() + static_cast<long>(2 + length));
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(2 + length));
        return Take::Message;
    }
}

RemoteApplication::Wait ViccCard::receive(uint64_t limitUs, size_t minLength, size_t maxLength, const char* what,
                                          Bytes* message) {
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(limitUs);
    for (;;) {
        if (conn_ < 0) return Wait::Gone;
        // Comes before the time check, so an answer already in rx_ is delivered even when the
        // limit is zero.
        const Take t = take(minLength, maxLength, what, message);
        if (t == Take::Message) return Wait::Answered;
        if (t == Take::Refused) return Wait::Gone;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now());
        // A partial message stays in rx_, and a later call goes on from there.
        if (left.count() <= 0) return Wait::Busy;
        pollfd p{conn_, POLLIN, 0};
        timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        const int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;  // the limit is looked at again above
        uint8_t buf[4096];
        const ssize_t n = ::recv(conn_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            rx_.insert(rx_.end(), buf, buf + n);
        } else if (n == 0) {
            drop(rx_.empty() ? "vicc closed the connection before it answered"
                             : "vicc closed the connection in the middle of an " + std::string(what));
            return Wait::Gone;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            drop("vicc connection failed: " + Errno());
            return Wait::Gone;
        }
    }
}

void ViccCard::power(Power what) {
    if (conn_ < 0) return;
    if (open_) {  // a command given up on: its answer, when it comes, is skipped
        ++owed_;
        open_ = false;
    }
    // These codes get no answer, so nothing is awaited. A failed send has already dropped the
    // connection.
    sendMessage({what == Power::Off ? kPowerOff : what == Power::On ? kPowerOn : kReset});
}

// Leaves open_ alone, so power has to come first to turn an unanswered command into an owed one.
bool ViccCard::answerToReset(Bytes* atr) {
    if (!sendMessage({kGetAtr})) return false;
    const Wait w = receive(options_.answerLimitUs, 2, kMaxAtr, "ATR", atr);
    if (w == Wait::Busy) {
        // A late ATR would otherwise be taken for the answer to the next request.
        ++owed_;
        if (slot_) slot_->note("vicc slot: no ATR from vicc: the card is mute", true);
    }
    return w == Wait::Answered;
}

bool ViccCard::submit(const Bytes& command) {
    if (conn_ < 0) return false;
    if (open_) {
        ++owed_;
        open_ = false;
    }
    if (!sendMessage(command)) return false;
    // Set only after the whole command went out, so a failed send leaves nothing to wait for.
    open_ = true;
    const Apdu apdu = ParseApdu(command);
    // A command that does not parse gets the short limit.
    openMax_ = apdu.ok && apdu.extended ? kMaxMessage : kMaxShortAnswer;
    return true;
}

RemoteApplication::Wait ViccCard::await(uint64_t limitUs, Bytes* response) {
    if (!open_) return Wait::Gone;
    const Wait w = receive(limitUs, 2, openMax_, "answer", response);
    // Busy keeps the command open, so the caller can await the same answer again.
    if (w != Wait::Busy) open_ = false;
    return w;
}

}  // namespace vx::emu
