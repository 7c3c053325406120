/*
 * Emulates a USB smart card reader. Packets enter through outTransfer: data packets pile up in
 * payload_, and a control packet runs one command on them. The handlers call the card, add up the
 * time the exchange would take on the wire and queue the answer in out_, which pump() empties as
 * packets fall due, driven by one port timer. Card events share that queue, but answers are
 * dropped when a new command arrives or the card leaves. Slot changes are posted under requestMu_
 * and applied from port callbacks or at connect. Card exchanges need a successful reset first,
 * most memory commands a select.
 */
#include "emu/reader/reader.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "emu/cards/memory_card.h"

namespace vx::emu {

namespace {

constexpr size_t kMaxPayload = 512;  // the largest command payload is 260 bytes

// Builds a complete eight-byte control packet; the last two bytes stay zero because no reader
// message here uses more than four parameters.
Bytes Control(uint8_t code, uint8_t b2 = 0, uint8_t b3 = 0, uint8_t b4 = 0, uint8_t b5 = 0) {
    return {kPktControl, code, b2, b3, b4, b5, 0, 0};
}

// Reads bytes 3 to 6 with the high byte first, so 00 00 01 20 gives 0x120, which is 288. The
// caller must pass a full packet, which outTransfer ensures by refusing other sizes.
uint32_t Operand(const Bytes& cmd) {
    return (uint32_t{cmd[3]} << 24) | (uint32_t{cmd[4]} << 16) | (uint32_t{cmd[5]} << 8) | cmd[6];
}

}  // namespace

std::string FormatTrace(const TraceRecord& r) {
    // The longest possible head is 31 characters: 17 digits of milliseconds, the point, three
    // digits, " ms ", a five-character direction and a space. It therefore fits with its
    // terminator.
    char head[48];
    const char* dir = "";
    switch (r.kind) {
        case TraceRecord::Kind::HostPacket: dir = "host>"; break;
        case TraceRecord::Kind::ReaderPacket: dir = "<rdr "; break;
        case TraceRecord::Kind::Control: dir = "ctrl "; break;
        case TraceRecord::Kind::Card: dir = "card "; break;
        case TraceRecord::Kind::Error: dir = "ERR  "; break;
    }
    // Splits microseconds into milliseconds and a three-digit rest: 1234567 prints as 1234.567 ms.
    std::snprintf(head, sizeof head, "%10llu.%03llu ms %s ", static_cast<unsigned long long>(r.timeUs / 1000),
                  static_cast<unsigned long long>(r.timeUs % 1000), dir);
    return head + r.text;
}

// The slot as a card that comes and goes sees it.
class Reader::Slot : public CardSlot {
public:
    explicit Slot(Reader* reader) : r_(reader) {}
    uint64_t nowUs() override { return r_->nowUs(); }
    uint64_t schedule(uint64_t delayUs, std::function<void()> fn) override {
        // Without a port nothing can be timed, and the returned 0 stands for "no timer"; cancel()
        // ignores that id.
        return r_->port_ ? r_->port_->schedule(delayUs, std::move(fn)) : 0;
    }
    void cancel(uint64_t id) override {
        if (r_->port_ && id) r_->port_->cancel(id);
    }
    void presenceChanged() override { r_->cardPresenceChanged(); }
    void note(const std::string& text, bool error) override {
        r_->note(error ? TraceRecord::Kind::Error : TraceRecord::Kind::Card, text);
    }

private:
    Reader* r_;
};

// Two copies of the options are kept: options_ can be changed by vendor requests, while
// startOptions_ is what kReqResetReader goes back to.
Reader::Reader(ReaderOptions options) : options_(options), startOptions_(options), slot_(std::make_unique<Slot>(this)) {}

Reader::~Reader() {
    // The card is detached and destroyed in the body, while slot_, to which it holds a pointer,
    // still exists. Left to member destruction, the order would depend on the declarations in the
    // class.
    detachCard();
    card_.reset();
}

void Reader::attachCard() {
    // Needs both a card and a port and does nothing when already attached, so doInsert and connect
    // may call it without checking first.
    if (!card_ || cardAttached_ || !port_) return;
    cardAttached_ = true;
    card_->attach(slot_.get());
}

void Reader::detachCard() {
    if (!card_ || !cardAttached_) return;
    // The flag goes down before the call, so a detachCard() that comes back out of the card's own
    // detach() returns at once.
    cardAttached_ = false;
    card_->detach();
}

void Reader::cardPresenceChanged() {
    if (!card_) return;
    const bool in = card_->present();
    // A card may report presence without a change; comparing with cardWasIn_ lets through one
    // event per real change.
    if (in == cardWasIn_) return;
    cardWasIn_ = in;
    if (in) {
        note(TraceRecord::Kind::Card, "card arrived: " + card_->profile());
        if (!suspended_ && port_) event(Control(kRspCardEvent, 1));
        return;
    }
    note(TraceRecord::Kind::Card, "card left: " + card_->profile());
    // The card object stays in card_ and may come back, but its session does not: power, protocol,
    // rates, memory selection and ATR are cleared, so the host must reset or select again.
    deactivateCard();
    memSelected_ = false;
    atrBytes_.clear();
    atrWi_ = ParseAtr(atrBytes_).wi;
    // The drop comes before the event. enqueue() puts a packet behind those queued, so a slow
    // answer still waiting would otherwise hold back the news that the card left.
    dropAnswers();
    if (!suspended_ && port_) event(Control(kRspCardEvent, 0));
}

// With no port there is no clock, so time stands still at the moment stored by disconnect().
uint64_t Reader::nowUs() { return port_ ? port_->nowUs() : epochUs_; }

void Reader::note(TraceRecord::Kind kind, std::string text, Bytes bytes) {
    // Errors are counted before the check for a trace sink, so stats_.badInput is right even when
    // nobody listens.
    if (kind == TraceRecord::Kind::Error) ++stats_.badInput;
    if (!trace_) return;
    TraceRecord r;
    r.timeUs = nowUs();
    r.kind = kind;
    r.bytes = std::move(bytes);
    r.text = std::move(text);
    trace_(r);
}

bool Reader::cardPowered() const { return cardIn() && card_->powered(); }

// ---------------------------------------------------------------- slot ----

void Reader::insertCard(std::unique_ptr<Card> card) {
    // The unique_ptr is wrapped in a shared_ptr because scheduleSlot captures the request in a
    // std::function, which must be copyable. Time 0 means "as soon as possible".
    post(SlotRequest{true, 0, std::make_shared<std::unique_ptr<Card>>(std::move(card))});
}

void Reader::removeCard() { post(SlotRequest{false, 0, nullptr}); }

void Reader::insertCardAt(uint64_t timeUs, std::unique_ptr<Card> card) {
    // A requested time of 0 becomes 1, since 0 in a SlotRequest is the mark for an untimed change.
    post(SlotRequest{true, timeUs ? timeUs : 1, std::make_shared<std::unique_ptr<Card>>(std::move(card))});
}

void Reader::removeCardAt(uint64_t timeUs) { post(SlotRequest{false, timeUs ? timeUs : 1, nullptr}); }

void Reader::post(SlotRequest request) {
    // The lock covers the test of port_ and the push together, so a request cannot fall between
    // the two lists while connect() or disconnect() switches the port.
    std::lock_guard<std::mutex> lock(requestMu_);
    if (!port_) {
        beforeConnect_.push_back(std::move(request));
        return;
    }
    requests_.push_back(std::move(request));
    // One callback serves a whole batch: requests posted before it runs find drainArmed_ set and
    // just join the list.
    if (!drainArmed_) {
        drainArmed_ = true;
        port_->schedule(0, [this] { drainRequests(); });
    }
}

void Reader::drainRequests() {
    std::vector<SlotRequest> work;
    {
        // The list is taken and drainArmed_ cleared under one lock, so a later post arms a new
        // callback. The work itself runs unlocked, because applying a change calls into the card
        // and the port, and those may lead back to post().
        std::lock_guard<std::mutex> lock(requestMu_);
        work.swap(requests_);
        drainArmed_ = false;
    }
    for (SlotRequest& r : work) scheduleSlot(std::move(r));
}

void Reader::scheduleSlot(SlotRequest r) {
    const uint64_t now = nowUs();
    auto apply = [this](const SlotRequest& q) {
        // The card is moved out of its shared holder, so a request can be applied once; a second
        // run would find an empty pointer.
        if (q.insert) doInsert(std::move(*q.card));
        else doRemove();
    };
    // An untimed request has atUs 0 and so falls here, as does a time that has already passed.
    if (r.atUs <= now || !port_) {
        apply(r);
        return;
    }
    port_->schedule(r.atUs - now, [apply, r] { apply(r); });
}

void Reader::doInsert(std::unique_ptr<Card> card) {
    if (!card) {
        note(TraceRecord::Kind::Error, "insert without a card");
        return;
    }
    // Swapping makes the host see two events, a removal and then an arrival, if both cards count
    // as present.
    if (card_) doRemove();  // a swap: the old card leaves first
    card_ = std::move(card);
    // The clock is set before the card is attached, so it already knows its speed when it first
    // gets the slot.
    card_->setClockHz(options_.cardClockHz);
    note(TraceRecord::Kind::Card, "card inserted: " + card_->profile());
    attachCard();
    // Presence is asked of the card rather than assumed, as a card in the slot may count as absent
    // for now. Its arrival event then comes later through cardPresenceChanged().
    cardWasIn_ = card_->present();
    if (cardWasIn_ && !suspended_ && port_) event(Control(kRspCardEvent, 1));
}

void Reader::doRemove() {
    if (!card_) return;
    note(TraceRecord::Kind::Card, "card removed: " + card_->profile());
    // Remembered before it is cleared below: a card that had already reported itself gone has had
    // its event, and the host must not get a second one.
    const bool wasIn = cardWasIn_;
    deactivateCard();
    detachCard();
    card_.reset();
    cardWasIn_ = false;
    memSelected_ = false;
    atrBytes_.clear();
    atrWi_ = ParseAtr(atrBytes_).wi;
    dropAnswers();
    if (wasIn && !suspended_ && port_) event(Control(kRspCardEvent, 0));
}

// Ends the session and returns to the initial link: rate indexes 1 and 1, no extra guard time,
// T=0. memSelected_ and the stored ATR are left alone, so a caller that needs them gone clears
// them itself. Works with an empty slot too.
void Reader::deactivateCard() {
    if (card_) card_->deactivate();
    cardActive_ = false;
    fl_ = 1;
    dl_ = 1;
    guard_ = 0;
    protocol_ = 0;
    wtx_ = 0;
}

// ------------------------------------------------------------ delivery ----

void Reader::event(Bytes packet) {
    ++stats_.cardEvents;
    // Marked as not an answer, so dropAnswers() leaves it queued. The time 0 means it is ready
    // now, and enqueue() adds the frame.
    Outgoing o{0, std::move(packet), false, false};
    enqueue(std::move(o), nowUs());
}

Bytes Reader::packetBuffer() { return port_ ? port_->packetBuffer() : Bytes(); }

// The answer's count packets, each filled by fill(i, packet) into a buffer
// of the port's, in the order given; the first at the ready time (host time)
// plus a frame.
template <class Fill>
void Reader::answerWith(size_t count, uint64_t cardTimeUs, bool removeAfterFirst, Fill&& fill) {
    const uint64_t now = nowUs();
    // The command was taken in at the end of its frame on the output pipe.
    const uint64_t ready = std::max(now, hostFrameEndUs_) + (options_.cardTiming ? cardTimeUs : 0);
    // Queue the whole answer before anything goes out, so that a card that
    // leaves in the middle of it takes the rest with it.
    const bool wasPumping = pumping_;
    // While pumping_ is set, enqueue() just queues. The old value is restored below, so a call
    // made from inside pump() leaves the sending to that outer loop.
    pumping_ = true;
    // For a one-packet answer the removal is queued ahead of the packet. When it comes due,
    // doRemove() drops the packet as well, and the host gets the removal event instead of the
    // answer.
    if (removeAfterFirst && count <= 1) {
        enqueue(Outgoing{ready, {}, true, true}, now);
        removeAfterFirst = false;
    }
    for (size_t i = 0; i < count; ++i) {
        Bytes packet = packetBuffer();
        fill(i, packet);
        enqueue(Outgoing{ready, std::move(packet), true, false}, now);
        // With a frame of 1000 us and ready at 5000, the first packet goes at 6000, the removal at
        // 6500 and the second packet would go at 7000. The removal at 6500 drops that second
        // packet and those after it.
        if (i == 0 && removeAfterFirst) enqueue(Outgoing{ready, {}, true, true}, now);
    }
    pumping_ = wasPumping;
    if (!pumping_) pump();
}

void Reader::answerData(const uint8_t* payload, size_t size, uint64_t cardTimeUs, bool removeAfterFirst) {
    // ceil(size / 6) packets, all full but the last; one of count 0 for none.
    const size_t count = size ? (size + kDataPerPacket - 1) / kDataPerPacket : 1;
    // The packets are filled before this returns, so the payload may be a local or a buffer reused
    // by the next command. Twenty bytes make (20 + 5) / 6 = 4 packets, the last with two bytes;
    // the unused tail stays zero.
    answerWith(count, cardTimeUs, removeAfterFirst, [&](size_t i, Bytes& p) {
        const size_t pos = i * kDataPerPacket;
        const size_t n = std::min(kDataPerPacket, size - pos);
        p.assign(kPacketSize, 0);
        p[0] = kPktData;
        p[1] = static_cast<uint8_t>(n);
        std::copy(payload + pos, payload + pos + n, p.begin() + 2);
    });
}

void Reader::answerControl(uint64_t cardTimeUs, uint8_t code, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5) {
    answerWith(1, cardTimeUs, false,
               [&](size_t, Bytes& p) { p.assign({kPktControl, code, b2, b3, b4, b5, 0, 0}); });
}

void Reader::enqueue(Outgoing o, uint64_t now) {
    // Each packet to the host takes a frame, after the one before it.
    if (!o.removeCard) {
        // Example with a frame of 1000 us and the last packet at 6000: a packet ready at 5200
        // would go at 6200, but is moved to 7000. One ready at 6500 goes at 7500.
        uint64_t at = std::max(o.atUs, now) + options_.frameUs;
        // lastDeliveryUs_ may stem from an earlier connection; delivered_ is cleared by connect(),
        // so the old time is then ignored.
        uint64_t last = delivered_ ? lastDeliveryUs_ : 0;
        // The packets queued go out a frame apart in their order, so the
        // latest of them is the last one queued (a card's removal between
        // them has a time of its own).
        for (auto q = out_.rbegin(); q != out_.rend(); ++q)
            if (!q->removeCard) {
                last = std::max(last, q->atUs);
                break;
            }
        if ((delivered_ || !out_.empty()) && at < last + options_.frameUs) at = last + options_.frameUs;
        o.atUs = at;
    } else {
        // Half-way to the next frame, after what is queued.
        uint64_t at = std::max(o.atUs, now);
        // Half a frame behind the last entry puts the removal clearly between two packets, so it
        // is plain which of them still reach the host.
        if (!out_.empty()) at = std::max(at, out_.back().atUs + options_.frameUs / 2);
        o.atUs = at;
    }
    out_.push_back(std::move(o));
    if (!pumping_) pump();
}

void Reader::pump() {
    if (!port_) return;
    // Sending a packet or removing the card can queue more. With the flag set those calls do not
    // start a second loop, and this one picks up the new entries.
    pumping_ = true;
    const uint64_t now = nowUs();
    while (!out_.empty() && out_.front().atUs <= now) {
        // The entry leaves the queue before it is acted on, because doRemove() erases entries from
        // out_ and would otherwise work on the one in use.
        Outgoing o = std::move(out_.front());
        out_.pop_front();
        if (o.removeCard) {
            note(TraceRecord::Kind::Card, "the card pulls itself out of the slot");
            doRemove();
            continue;
        }
        ++stats_.packetsOut;
        // The planned time is kept, not the present one, so a pump that runs late does not push
        // the following packets further back.
        lastDeliveryUs_ = o.atUs;
        delivered_ = true;
        if (trace_) note(TraceRecord::Kind::ReaderPacket, DescribePacket(o.packet, false), o.packet);
        port_->sendIn(kInEndpoint, usb::InCompletion{usb::kStatusSuccess, std::move(o.packet)});
    }
    pumping_ = false;
    armTimer();
}

void Reader::armTimer() {
    // At most one timer runs, set for the front of the queue. It is replaced here each time, as
    // the front may have changed or the queue may have been emptied.
    if (timerArmed_) {
        port_->cancel(timer_);
        timerArmed_ = false;
    }
    if (out_.empty() || !port_) return;
    const uint64_t now = nowUs();
    const uint64_t at = out_.front().atUs;
    timerArmed_ = true;
    timer_ = port_->schedule(at > now ? at - now : 0, [this] {
        timerArmed_ = false;
        pump();
    });
}

void Reader::dropAnswers() {
    // Takes out packets and pending removals that belong to an answer. Card events stay, since the
    // host must learn of them whatever command it sends next.
    out_.erase(std::remove_if(out_.begin(), out_.end(), [](const Outgoing& o) { return o.answer; }), out_.end());
}

// A failure travels as a data packet holding one byte. The host can tell it from a T=0 answer,
// which has at least the two status bytes, and from a T=1 block, which has at least four.
void Reader::failure(uint8_t code, uint64_t cardTimeUs) { answerData(&code, 1, cardTimeUs); }

// -------------------------------------------------------------- timing ----

uint64_t Reader::etuNs() const {
    // An index without a table value falls back to the initial rate of 372 clocks per etu, which
    // also keeps the divisor above zero.
    const uint64_t fi = FiByIndex(fl_) ? FiByIndex(fl_) : 372;
    const uint64_t di = DiByIndex(dl_) ? DiByIndex(dl_) : 1;
    // Nanoseconds keep the precision that whole microseconds would lose at high rates. At 4 MHz
    // with Fi 372 and Di 1 this gives 372000000000 / 4000000 = 93000 ns.
    return fi * 1000000000ull / (di * options_.cardClockHz);
}

uint64_t Reader::charUs(size_t count, bool t1) const {
    // A character takes 12 etu, or 11 in T=1, plus the extra guard time. The value 255 is a
    // special case that adds nothing rather than 255 etu. Five T=0 characters of 93000 ns per etu
    // take 5 * 12 * 93 = 5580 us.
    const uint64_t etus = (t1 ? 11 : 12) + (guard_ == 255 ? 0 : guard_);
    return count * etus * etuNs() / 1000;
}

// Characters in opposite directions are at least 16 etu apart from leading
// edge to leading edge (T=0, PPS); T=1 blocks the block guard time of 22 etu.
uint64_t Reader::turnUs(bool t1) const {
    const uint64_t charEtu = (t1 ? 11 : 12) + (guard_ == 255 ? 0 : guard_);
    const uint64_t least = t1 ? 22 : 16;
    // Returns just the part not already covered by the character time: 4 etu for T=0 and 11 for
    // T=1 without extra guard time. A guard of 4 or more leaves nothing to add for T=0.
    return least > charEtu ? (least - charEtu) * etuNs() / 1000 : 0;
}

// At 4 MHz, 400 cycles are 100 us; fractions are cut off.
uint64_t Reader::cyclesUs(uint64_t cycles) const { return cycles * 1000000ull / options_.cardClockHz; }

// ------------------------------------------------------------- the USB ----

usb::Bytes Reader::deviceDescriptor() {
    // The version bytes go in as they are, without conversion to decimal digits: major 1 and minor
    // 5 give 0x0105. Like the ids below, the value is sent low byte first.
    const uint16_t bcd = static_cast<uint16_t>((options_.versionMajor << 8) | options_.versionMinor);
    return {18, 0x01, 0x10, 0x01, 0xFF, 0x00, 0x00, 8,
            static_cast<uint8_t>(options_.vendorId), static_cast<uint8_t>(options_.vendorId >> 8),
            static_cast<uint8_t>(options_.productId), static_cast<uint8_t>(options_.productId >> 8),
            static_cast<uint8_t>(bcd), static_cast<uint8_t>(bcd >> 8), 0, 0, 0, 1};
}

usb::Bytes Reader::configurationDescriptor() {
    // The 32 in the first line is the total length, 9 + 9 + 7 + 7, and has to change along with
    // any descriptor added or removed. The same goes for the endpoint count in the second line.
    return {
        9, 0x02, 32, 0, 1, 1, 0, 0x80, 50,          // configuration 1, bus powered, 100 mA
        9, 0x04, 0, 0, 2, 0xFF, 0x00, 0x00, 0,      // interface 0, alternate 0, two endpoints, vendor class
        7, 0x05, kInEndpoint, 0x03, 8, 0, 1,        // pipe 0: interrupt in, 8 bytes, every frame
        7, 0x05, kOutEndpoint, 0x02, 8, 0, 0,       // pipe 1: bulk out, 8 bytes
    };
}

void Reader::connect(usb::DevicePort* port) {
    std::vector<SlotRequest> early;
    {
        // Setting the port and taking the early requests happen under one lock: a post() before it
        // lands in the list taken here, one after it goes through the new port.
        std::lock_guard<std::mutex> lock(requestMu_);
        port_ = port;
        early.swap(beforeConnect_);
    }
    // Link state starts afresh, so neither a queued packet nor a half-sent payload from before
    // reaches the new host.
    suspended_ = false;
    delivered_ = false;
    hostFrameEndUs_ = 0;
    out_.clear();
    timerArmed_ = false;
    payload_.clear();
    payloadBroken_ = false;
    for (SlotRequest& r : early) {
        // The new port's clock decides what is already due. Due changes are applied in the order
        // posted and straight to card_, so of several insertions the last one remains.
        if (r.atUs == 0 || r.atUs <= nowUs()) {
            // Already in the slot when the reader is plugged in: no event.
            if (r.insert) {
                detachCard();
                card_ = std::move(*r.card);
                if (card_) card_->setClockHz(options_.cardClockHz);
            } else if (card_) {
                card_->deactivate();
                detachCard();
                card_.reset();
            }
        } else {
            scheduleSlot(std::move(r));
        }
    }
    // Attaching waits until the early changes are done, so a card that was replaced among them
    // never sees the slot. Presence is read after that and serves as the baseline for later
    // events.
    attachCard();
    cardWasIn_ = card_ && card_->present();
}

void Reader::disconnect() {
    // The timer is cancelled while the port is still known; its callback would otherwise run
    // pump() after the queue has been cleared.
    if (timerArmed_ && port_) port_->cancel(timer_);
    timerArmed_ = false;
    out_.clear();
    // Unplugged, the reader loses power: the card stays in the slot, cold.
    deactivateCard();
    // The card is detached before port_ is cleared, because Slot passes a card's cancel() on to
    // the port and ignores it once there is none.
    detachCard();
    memSelected_ = false;
    maintenance_ = false;
    payload_.clear();
    payloadBroken_ = false;
    // Must come before port_ is cleared: after that, nowUs() returns epochUs_ itself and the time
    // would be lost.
    epochUs_ = nowUs();
    std::lock_guard<std::mutex> lock(requestMu_);
    port_ = nullptr;
    // Slot changes not yet handed over wait for the next connect; timed ones
    // already scheduled end with the port's timers.
    for (SlotRequest& r : requests_) beforeConnect_.push_back(std::move(r));
    requests_.clear();
    // The armed callback belonged to the old port. If the flag stayed set, posts after the next
    // connect would wait for a callback that never comes.
    drainArmed_ = false;
}

void Reader::pipeAborted(uint8_t endpoint) {
    if (endpoint == kOutEndpoint && !payload_.empty()) {
        note(TraceRecord::Kind::Card, "output pipe aborted: partial payload dropped");
        // The bytes already collected must go, or they would become the head of the next command's
        // payload.
        payload_.clear();
        payloadBroken_ = false;
    }
}

void Reader::powerChanged(bool on) {
    if (!on) {
        note(TraceRecord::Kind::Card, "reader suspended: card contacts deactivated");
        suspended_ = true;
        deactivateCard();
        // Suspending discards card events as well as answers. armTimer() then finds the queue
        // empty and just cancels the timer.
        out_.clear();
        armTimer();
        payload_.clear();
        payloadBroken_ = false;
    } else {
        suspended_ = false;
        // Resuming sends no event and does not power the card; the host has to ask for the status
        // and reset the card again.
        note(TraceRecord::Kind::Card, "reader resumed");
    }
}

usb::Status Reader::outTransfer(uint8_t endpoint, const usb::Bytes& data) {
    ++stats_.packetsIn;
    // The packet occupies the cable for a frame after the one before it.
    hostFrameEndUs_ = std::max(nowUs(), hostFrameEndUs_) + options_.frameUs;
    if (trace_) note(TraceRecord::Kind::HostPacket, DescribePacket(data, true), data);
    if (endpoint != kOutEndpoint) {
        note(TraceRecord::Kind::Error, "write on an endpoint the reader does not have");
        return usb::kStatusUnsuccessful;
    }
    if (data.size() != kPacketSize) {
        note(TraceRecord::Kind::Error, "packet of " + std::to_string(data.size()) + " bytes refused");
        return usb::kStatusUnsuccessful;
    }
    suspended_ = false;  // traffic on the bus: the host resumed us
    if (data[0] == kPktData) {
        // The count is checked against the six data bytes before it is used, as the insert below
        // would otherwise read past the packet.
        if (data[1] > kDataPerPacket || payload_.size() + data[1] > kMaxPayload) {
            note(TraceRecord::Kind::Error, "data packet with count " + std::to_string(data[1]) + ": payload refused");
            // The transfer still succeeds. The flag makes the command that follows refuse its
            // payload, so the host gets the error as a proper answer.
            payloadBroken_ = true;
        } else {
            payload_.insert(payload_.end(), data.begin() + 2, data.begin() + 2 + data[1]);
        }
        return usb::kStatusSuccess;
    }
    if (data[0] != kPktControl) {
        note(TraceRecord::Kind::Error, "packet of unknown kind: payload refused");
        payloadBroken_ = true;
        return usb::kStatusSuccess;
    }
    ++stats_.commands;
    // A new command: whatever is left of the previous answer is no longer
    // awaited by anyone.
    const size_t before = out_.size();
    // Runs before the command, so that what goes now is the old answer and not the new one. Events
    // stay in the queue.
    dropAnswers();
    if (out_.size() != before) note(TraceRecord::Kind::Card, "rest of the previous answer dropped for a new command");
    runCommand(data);
    // Cleared after the handler, which reads payload_ in place. Commands that take no payload
    // discard it too, so leftovers never reach the next one.
    payload_.clear();
    payloadBroken_ = false;
    return usb::kStatusSuccess;
}

// ------------------------------------------------------------ commands ----

void Reader::runCommand(const Bytes& cmd) {
    switch (cmd[1]) {
        case kCmdColdReset: cmdReset(false); break;
        case kCmdWarmReset: cmdReset(true); break;
        case kCmdPowerOff: cmdPowerOff(); break;
        // Takes effect at once in the timing functions and stays until the next reset or
        // power-off. Like kCmdPowerOff, this command gets no answer.
        case kCmdSetGuardTime: guard_ = cmd[2]; break;
        case kCmdGetCardStatus: {
            uint8_t state = 0, kind = 0;
            if (cardIn()) {
                // The state is 0 for an empty slot, 1 for a card without power and 3 for a powered
                // one; the kind is 2 for a memory card and 1 for others.
                state = card_->powered() ? 3 : 1;
                kind = card_->asMemoryCard() ? 2 : 1;
            }
            answerControl(0, kRspCardStatus, state, kind);
            break;
        }
        case kCmdGetVersion:
            answerControl(0, kRspVersion, options_.versionBuild, options_.versionMinor, options_.versionMajor);
            break;
        case kCmdGetReaderInfo: {
            // The clock goes out in kHz, high byte first: 4 MHz is 4000, sent as 0F A0. The
            // maintenance flag adds 0x10 to the feature bits.
            const uint16_t khz = static_cast<uint16_t>(options_.cardClockHz / 1000);
            const uint16_t features = static_cast<uint16_t>(0x000F | (maintenance_ ? 0x0010 : 0));
            answerControl(0, kRspReaderInfo, static_cast<uint8_t>(khz >> 8), static_cast<uint8_t>(khz),
                          static_cast<uint8_t>(features >> 8), static_cast<uint8_t>(features));
            break;
        }
        case kCmdPpsExchange: cmdPps(cmd); break;
        case kCmdT0Exchange: cmdT0(cmd); break;
        case kCmdT1Exchange: cmdT1(cmd); break;
        case kCmdMemSelect:
        case kCmdMemWrite:
        case kCmdMemRead:
        case kCmdMemGetAtr:
        case kCmdMemVerifyPin:
        case kCmdMemReadEx:
        case kCmdMemChangePin:
        case kCmdMemQuery:
        case kCmdMemEndSession: cmdMemory(cmd); break;
        default:
            note(TraceRecord::Kind::Error, "unknown command");
            // The refused code is echoed, so the host can tell which command the error belongs to.
            answerControl(0, kRspCommandError, cmd[1], kErrUnknownCommand);
            break;
    }
}

void Reader::cmdPowerOff() {
    if (cardIn() && card_->powered()) note(TraceRecord::Kind::Card, "card powered off");
    deactivateCard();
}

void Reader::cmdReset(bool warm) {
    if (!cardIn()) {
        answerControl(0, kRspCardEvent, 0);
        return;
    }
    // Decided before anything else, as it also chooses whether the card is switched off first,
    // what start-up time is charged and which word the trace shows.
    if (warm && !card_->powered()) warm = false;  // nothing to pulse: the contacts are activated
    // The ATR comes at the initial rates.
    if (!warm) card_->deactivate();
    // Cleared before the card is asked: a reset that fails leaves the reader inactive, and later
    // exchanges are refused with kFailNotPowered. It also ends a memory card selection.
    cardActive_ = false;
    memSelected_ = false;
    fl_ = 1;
    dl_ = 1;
    guard_ = 0;
    protocol_ = 0;
    wtx_ = 0;
    uint64_t t = warm ? 0 : cyclesUs(400);
    const CardAnswer& a = card_->reset(warm);
    // At 4 MHz this is 10000 us for the 40000 cycles plus 9600 * 93 = 892800 us, together 902800
    // us.
    const uint64_t initialWait = cyclesUs(40000) + 9600 * etuNs() / 1000;
    // silent() is tested before front() is touched, since front() is undefined on an empty list. A
    // card that answers too late is treated like one that does not answer.
    if (a.silent() || a.chunks.front().delayUs > initialWait) {
        card_->deactivate();
        note(TraceRecord::Kind::Card, "no answer to reset");
        failure(kFailMute, t + initialWait);
        return;
    }
    Bytes atr = a.allBytes();
    t += a.chunks.front().delayUs;
    const AtrInfo info = ParseAtr(atr);
    // 33 bytes is the longest answer to reset, counting its first character. A negative
    // parityErrorAt means that no character was damaged.
    if (!info.complete || info.length > 33 || a.parityErrorAt >= 0) {
        card_->deactivate();
        note(TraceRecord::Kind::Card, "answer to reset not usable");
        t += charUs(atr.size(), false);
        failure(info.length > 33 ? kFailTooLong : kFailProtocol, t);
        return;
    }
    // Bytes the card sent beyond the length its ATR declares are cut off, and no time is charged
    // for them. The time is computed before the new rates are set, as the ATR itself comes at the
    // initial ones.
    atr.resize(info.length);
    t += charUs(atr.size(), false);
    cardActive_ = true;
    atrBytes_ = atr;
    atrWi_ = ParseAtr(atrBytes_).wi;
    protocol_ = info.specificMode ? info.specificProtocol : info.firstProtocol;
    // A card in specific mode uses its TA1 rates at once; in negotiable mode the initial rates
    // stay until cmdPps() agrees on others. TA1 0x95 splits into index 9 (Fi 512) and 5 (Di 16),
    // which at 4 MHz is 8000 ns per etu.
    if (info.specificMode && info.hasTa1 && FiByIndex(info.ta1 >> 4) && DiByIndex(info.ta1 & 0x0F)) {
        fl_ = info.ta1 >> 4;
        dl_ = info.ta1 & 0x0F;
    }
    guard_ = info.extraGuard;
    bwi_ = info.bwi;
    cwi_ = info.cwi;
    note(TraceRecord::Kind::Card, std::string(warm ? "warm" : "cold") + " reset, ATR of " + std::to_string(atr.size()) + " bytes");
    answerData(atr, t);
}

void Reader::cmdPps(const Bytes& cmd) {
    if (!cardIn()) return answerControl(0, kRspCardEvent, 0);
    if (!cardActive_ || !card_->powered()) return failure(kFailNotPowered, 0);
    const Bytes& r = payload_;
    // The size is checked before the bytes are read. The XOR over the whole request must be zero,
    // as in FF 10 95 7A, and bit 0x10 must be set exactly when there is a fourth byte. Requests
    // with one of the three top bits set are refused.
    if (payloadBroken_ || (cmd[2] != 3 && cmd[2] != 4) || r.size() != cmd[2] || r[0] != 0xFF ||
        T1Lrc(r.data(), r.size()) != 0 || ((r[1] & 0x10) != 0) != (r.size() == 4) || (r[1] & 0xE0 & ~0x10)) {
        note(TraceRecord::Kind::Error, "malformed PPS request");
        return failure(kFailBadCommand, 0);
    }
    // A wrong rate announced by the host is counted and traced, but the exchange goes on at the
    // card's rate. The same holds for T=0 and T=1 commands.
    if (cmd[3] != dl_) {
        ++stats_.rateMismatches;
        note(TraceRecord::Kind::Error, "PPS announced at Dl " + std::to_string(cmd[3]) + ", card at Dl " + std::to_string(dl_));
    }
    uint64_t t = charUs(r.size(), false);
    const CardAnswer& a = card_->pps(r);
    if (a.silent()) {
        note(TraceRecord::Kind::Card, "no PPS answer");
        return failure(kFailMute, t + 9600 * etuNs() / 1000);
    }
    const Bytes resp = a.allBytes();
    // Request and response are both timed at the old rate; the agreed one is set below and applies
    // from the next exchange.
    t += std::max(a.chunks.front().delayUs, turnUs(false)) + charUs(resp.size(), false);
    // The upper limit keeps the response within a single data packet.
    if (resp.size() < 3 || resp.size() > kDataPerPacket || resp[0] != 0xFF || T1Lrc(resp.data(), resp.size()) != 0) {
        note(TraceRecord::Kind::Card, "PPS answer broken");
        return failure(kFailProtocol, t);
    }
    protocol_ = resp[1] & 0x0F;
    // Without a rate byte in the response, or with indexes missing from the tables, the link falls
    // back to the initial rate, even if a faster one was in use before.
    if ((resp[1] & 0x10) && resp.size() >= 4 && FiByIndex(resp[2] >> 4) && DiByIndex(resp[2] & 0x0F)) {
        fl_ = resp[2] >> 4;
        dl_ = resp[2] & 0x0F;
    } else {
        fl_ = 1;
        dl_ = 1;
    }
    answerData(resp, t);
}

namespace {

// Walks a card's answer character by character, keeping the time.
class WireReader {
public:
    // turnUs: the least gap before the card's first character after the
    // host's last one.
    WireReader(const CardAnswer& a, uint64_t limitUs, uint64_t charUs, uint64_t turnUs)
        : a_(a), limit_(limitUs), char_(charUs), turn_(turnUs) {}
    // False when the card stays silent past the limit (time then advanced by it).
    bool next(uint8_t& b, uint64_t& t) {
        while (chunk_ < a_.chunks.size()) {
            const WireChunk& c = a_.chunks[chunk_];
            // A chunk's delay is charged once, when its first character is asked for; started_
            // remembers that. A chunk without bytes just adds its delay, and the loop moves on.
            if (pos_ == 0 && !started_) {
                if (c.delayUs > limit_) {
                    t += limit_;
                    // Skips to the end, so that further calls report silence too and do not pick
                    // up the late characters.
                    chunk_ = a_.chunks.size();
                    return false;
                }
                // The turnaround gap applies to the first chunk alone; later ones follow the
                // card's own characters, so no change of direction lies between.
                t += chunk_ == 0 ? std::max(c.delayUs, turn_) : c.delayUs;
                started_ = true;
            }
            if (pos_ < c.bytes.size()) {
                b = c.bytes[pos_++];
                t += char_;
                // The index runs across chunks. A parityErrorAt below zero never matches, as
                // counting starts at 0.
                if (index_++ == a_.parityErrorAt) parity_ = true;
                return true;
            }
            ++chunk_;
            pos_ = 0;
            started_ = false;
        }
        // The card has nothing more to say, so the host waits out one full limit before giving up.
        t += limit_;
        return false;
    }
    // n characters appended to out, as n calls of next() would; false when
    // the card stays silent before the last (out then holds what came).
    bool take(size_t n, Bytes& out, uint64_t& t) {
        while (n) {
            // Characters of the chunk under way come a character time apart.
            if (chunk_ < a_.chunks.size() && (pos_ > 0 || started_)) {
                const Bytes& bytes = a_.chunks[chunk_].bytes;
                const size_t k = std::min(n, bytes.size() - pos_);
                if (k) {
                    out.insert(out.end(), bytes.begin() + static_cast<long>(pos_),
                               bytes.begin() + static_cast<long>(pos_ + k));
                    t += char_ * k;
                    // The same test as in next(), for a run: with index_ 3 and k 4 it covers
                    // characters 3 to 6.
                    if (a_.parityErrorAt >= index_ && a_.parityErrorAt < index_ + static_cast<int>(k)) parity_ = true;
                    index_ += static_cast<int>(k);
                    pos_ += k;
                    n -= k;
                    continue;
                }
            }
            uint8_t b;
            if (!next(b, t)) return false;
            out.push_back(b);
            --n;
        }
        return true;
    }
    void setLimit(uint64_t limitUs) { limit_ = limitUs; }
    bool parity() const { return parity_; }
    size_t count() const { return static_cast<size_t>(index_); }

private:
    // A reference, not a copy: the reader must be gone before the card is called again and
    // replaces its answer.
    const CardAnswer& a_;
    uint64_t limit_, char_, turn_;
    size_t chunk_ = 0, pos_ = 0;
    bool started_ = false;
    int index_ = 0;
    bool parity_ = false;
};

}  // namespace

void Reader::cmdT0(const Bytes& cmd) {
    if (!cardIn()) return answerControl(0, kRspCardEvent, 0);
    if (!cardActive_ || !card_->powered()) return failure(kFailNotPowered, 0);
    // The working buffers are members, so their memory is kept from one command to the next.
    Bytes& tpdu = t0Tpdu_;
    tpdu.assign(payload_.begin(), payload_.end());
    // This field is merely checked. The length really expected is worked out below from the fifth
    // byte of the TPDU.
    const bool leOk = cmd[5] == 0 || (cmd[5] == 1 && cmd[4] == 0xFF);
    // 260 bytes are the five of the header and 255 of data. The packet has one byte for the size,
    // so just its low part is compared: 260 is announced as 4. With data present, the fifth byte
    // must equal its length.
    if (payloadBroken_ || tpdu.size() < 4 || tpdu.size() > 260 || (tpdu.size() & 0xFF) != cmd[2] || !leOk ||
        (tpdu.size() > 5 && tpdu[4] != tpdu.size() - 5)) {
        note(TraceRecord::Kind::Error, "malformed T=0 command");
        return failure(kFailBadCommand, 0);
    }
    // A four-byte command gets a fifth byte of zero, as T=0 sends a full header. It must happen
    // before the data pointer is taken below, since growing the vector can move its memory.
    if (tpdu.size() == 4) tpdu.push_back(0x00);
    if (cmd[3] != dl_) {
        ++stats_.rateMismatches;
        note(TraceRecord::Kind::Error, "T=0 command announced at Dl " + std::to_string(cmd[3]) + ", card at Dl " + std::to_string(dl_));
    }
    const uint64_t fi = FiByIndex(fl_) ? FiByIndex(fl_) : 372;
    // The longest wait for a character, 960 * WI * Fi clocks. With WI 10, Fi 372 and 4 MHz that is
    // 3571200 clocks or 892800 us.
    const uint64_t wwt = 960ull * (atrWi_ ? atrWi_ : 10) * fi * 1000000ull / options_.cardClockHz;
    const uint8_t ins = tpdu[1];
    Bytes& header = t0Header_;
    header.assign(tpdu.begin(), tpdu.begin() + 5);
    const uint8_t* const data = tpdu.data() + 5;
    const size_t dataSize = tpdu.size() - 5;
    // A bare header expects data from the card, and a length byte of 0 then means 256. A command
    // that carries data expects none back, just the status.
    const size_t want = tpdu.size() == 5 ? (tpdu[4] ? tpdu[4] : 256) : 0;

    uint64_t t = charUs(5, false);
    // The card's answer is its own until the next call into it.
    std::optional<WireReader> wire(std::in_place, card_->t0Header(header), wwt, charUs(1, false), turnUs(false));
    size_t sent = 0;
    Bytes& received = t0Received_;
    received.clear();
    received.reserve(want + 2);
    uint8_t sw1 = 0, sw2 = 0;
    for (;;) {
        uint8_t b;
        if (!wire->next(b, t)) return failure(kFailMute, t);
        if (wire->parity()) return failure(kFailParity, t);
        // Must be tested before the status bytes, whose range 60 to 6F includes it. The next
        // character gets a fresh waiting time.
        if (b == 0x60) continue;  // NULL: the card needs more time
        if ((b & 0xF0) == 0x60 || (b & 0xF0) == 0x90) {
            sw1 = b;
            if (!wire->next(sw2, t)) return failure(kFailMute, t);
            break;
        }
        if (b != ins && b != static_cast<uint8_t>(ins ^ 0xFF)) {
            note(TraceRecord::Kind::Card, "bad procedure byte");
            return failure(kFailProtocol, t);
        }
        // The instruction byte asks for everything that is left, its complement for a single byte.
        // For INS B0 these are B0 and 4F.
        const bool all = b == ins;
        if (dataSize) {
            // The card asks for more although everything has been sent; without this check a
            // single-byte request would read past the data.
            if (sent >= dataSize) return failure(kFailProtocol, t);
            const size_t n = all ? dataSize - sent : 1;
            Bytes& part = t0Part_;
            part.assign(data + sent, data + sent + n);
            sent += n;
            t += turnUs(false) + charUs(n, false);
            // The old reader refers to the card's previous answer, which t0Data() may replace, so
            // it is destroyed before the call.
            wire.reset();
            wire.emplace(card_->t0Data(part), wwt, charUs(1, false), turnUs(false));
        } else {
            const size_t n = all ? want - received.size() : 1;
            // Stops a card that keeps offering single bytes after the expected length has been
            // reached.
            if (received.size() + n > want) return failure(kFailProtocol, t);
            if (!wire->take(n, received, t)) return failure(kFailMute, t);
            if (wire->parity()) return failure(kFailParity, t);
        }
    }
    received.push_back(sw1);
    received.push_back(sw2);
    // A card can ask to be pulled during this command. The request is taken here and turned into a
    // timed removal within the answer.
    answerData(received, t, card_->takeRemovalRequest());
}

void Reader::cmdT1(const Bytes& cmd) {
    if (!cardIn()) return answerControl(0, kRspCardEvent, 0);
    if (!cardActive_ || !card_->powered()) return failure(kFailNotPowered, 0);
    const Bytes& blk = payload_;
    const size_t edc = cmd[3];
    // The minimum size is tested before the length byte blk[2] is read. A block is three bytes of
    // prologue, the data and the check bytes: 254 bytes of data with two check bytes make 259,
    // announced by its low byte 3. The length value FF is not allowed.
    if (payloadBroken_ || (edc != 1 && edc != 2) || blk.size() < 3 + edc || (blk.size() & 0xFF) != cmd[2] ||
        blk.size() != 3 + size_t{blk[2]} + edc || blk[2] == 0xFF) {
        note(TraceRecord::Kind::Error, "malformed T=1 command");
        return failure(kFailBadCommand, 0);
    }
    if (cmd[5] != dl_) {
        ++stats_.rateMismatches;
        note(TraceRecord::Kind::Error, "T=1 command announced at Dl " + std::to_string(cmd[5]) + ", card at Dl " + std::to_string(dl_));
    }
    // The waiting times come with each command and replace those taken from the ATR.
    wtx_ = cmd[4];
    cwi_ = cmd[6] & 0x0F;
    bwi_ = cmd[7] & 0x0F;
    // The wait for the first character. With an index of 4 at 4 MHz and 93000 ns per etu: 1023 us
    // for 11 etu plus 16 * 960 * 372 clocks, 1428480 us, together 1429503 us. An extension of 2
    // doubles it, and 0 counts as 1.
    const uint64_t bwt = (11 * etuNs() / 1000 + (1ull << bwi_) * 960ull * 372ull * 1000000ull / options_.cardClockHz) *
                         std::max<uint64_t>(1, wtx_);
    const uint64_t cwt = (11 + (1ull << cwi_)) * etuNs() / 1000;

    uint64_t t = charUs(blk.size(), true);
    WireReader wire(card_->t1Block(blk), bwt, charUs(1, true), turnUs(true));
    Bytes& got = t1Got_;
    got.clear();
    got.reserve(3 + 254 + 2);  // the longest block
    // The first character within the block waiting time, every other within
    // the character waiting time of the one before; the prologue, then the
    // rest of the block as its length says.
    uint8_t first;
    bool whole = wire.next(first, t);
    if (whole) {
        got.push_back(first);
        wire.setLimit(cwt);
        // The second call needs got[2], the length byte, which exists just when the first one
        // succeeded; the order of the && matters.
        whole = wire.take(2, got, t) && wire.take(size_t{got[2]} + edc, got, t);
    }
    if (!whole) {
        note(TraceRecord::Kind::Card, got.empty() ? "card silent past BWT" : "card silent past CWT");
        // The last byte tells the two timeouts apart: 0 if the block never began, 1 if it broke
        // off.
        return answerControl(t, kRspT1Timeout, got.empty() ? 0 : 1);
    }
    const bool damaged = !EdcValid(got, edc == 2) || got[2] == 0xFF;
    // With checkT1Epilogue off, a block with wrong check bytes is passed on for the host to judge.
    // Parity errors and the length FF are refused in either case.
    if (wire.parity() || got[2] == 0xFF || (damaged && options_.checkT1Epilogue)) {
        note(TraceRecord::Kind::Card, wire.parity() ? "parity error in the card's block" : "damaged block from the card");
        return answerControl(t, kRspT1BlockError);
    }
    answerData(got, t, card_->takeRemovalRequest());
}

void Reader::cmdMemory(const Bytes& cmd) {
    const uint8_t code = cmd[1];
    // Null both for an empty slot and for a card that is no memory card; the checks below tell the
    // two apart.
    MemoryCard* mem = cardIn() ? card_->asMemoryCard() : nullptr;
    auto result = [this](uint8_t r, uint64_t t = 0) { answerControl(t, kRspMemResult, r); };

    // Answered before the checks, so the host can ask about an empty slot or a card not yet
    // selected without getting an error.
    if (code == kCmdMemQuery) {
        uint8_t flags = 0;
        if (cardIn()) flags |= 0x01;
        if (mem) {
            flags |= 0x02;
            if (mem->verified()) flags |= 0x08;
            if (mem->triesLeft() == 0) flags |= 0x10;
        }
        if (memSelected_) flags |= 0x04;
        return answerControl(0, kRspMemQuery, flags);
    }
    if (code == kCmdMemSelect) {
        uint8_t r = kMemOk;
        if (!cardIn()) r = kMemNoCard;
        else if (!mem || cmd[2] > 0x01) r = kMemWrongCard;
        if (r == kMemOk) {
            // A selection ends a processor card session, and cmdReset() in turn clears
            // memSelected_, so the two ways of using a card do not overlap.
            deactivateCard();
            mem->powerUp();
            memSelected_ = true;
            note(TraceRecord::Kind::Card, "memory card selected");
        }
        return answerControl(r == kMemOk ? cyclesUs(4000) : 0, kRspMemSelected, r);
    }
    // The order decides which error is reported: an empty slot first, then the wrong type of card,
    // then a missing selection.
    if (!cardIn()) return result(kMemNoCard);
    if (!mem) return result(kMemWrongCard);
    if (!memSelected_) return result(kMemNotSelected);
    mem->powerUp();  // a synchronous card is powered on demand
    const uint8_t zone = cmd[2];
    switch (code) {
        case kCmdMemGetAtr: {
            const Bytes& atr = MemoryCard::SyncAtr();
            return answerData(atr, cyclesUs(4000));
        }
        case kCmdMemRead:
        case kCmdMemReadEx: {
            // The count has one byte, so 0 stands for 256.
            const size_t n = cmd[7] ? cmd[7] : 256;
            Bytes& out = memOut_;
            // A read with protection bits exists for zone 0 alone; other zones are refused without
            // asking the card.
            const uint8_t r = code == kCmdMemRead ? mem->read(zone, Operand(cmd), n, out)
                                                  : (zone == 0 ? mem->readWithProtection(Operand(cmd), n, out) : static_cast<uint8_t>(kMemBadZone));
            if (r != kMemOk) return result(r);
            return answerData(out, n * MemoryCard::kReadUsPerByte, card_->takeRemovalRequest());
        }
        case kCmdMemWrite: {
            if (payloadBroken_) return result(kMemBadParameter);
            const uint8_t r = mem->write(zone, Operand(cmd), payload_);
            // A refused write costs no card time, a successful one is charged per byte. The PIN
            // commands below are charged the same whether they succeed or not.
            return result(r, r == kMemOk ? payload_.size() * MemoryCard::kWriteUsPerByte : 0);
        }
        case kCmdMemVerifyPin: return result(mem->verify(Operand(cmd)), cyclesUs(8000));
        case kCmdMemChangePin: return result(mem->changePin(Operand(cmd)), 3 * MemoryCard::kWriteUsPerByte);
        case kCmdMemEndSession:
            mem->endSession();
            return result(kMemOk);
        default: return result(kMemBadParameter);
    }
}

// ---------------------------------------------------- vendor requests ----

void Reader::controlTransfer(const usb::ControlSetup& setup, const usb::Bytes& dataOut, usb::ControlDone done) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "request %02X type %02X value %04X index %04X, %zu data bytes", setup.request,
                  setup.requestType, setup.value, setup.index, dataOut.size());
    note(TraceRecord::Kind::Control, buf);
    // The request takes effect right away and just its completion waits a frame. A request that
    // changes frameUs is therefore completed with the new value.
    const bool ok = vendorRequest(setup, dataOut);
    if (!ok) note(TraceRecord::Kind::Error, "vendor request refused (stall)");
    const usb::Status status = ok ? usb::kStatusSuccess : usb::kStatusUnsuccessful;
    // Without a frame time the callback runs inside this call, before controlTransfer() returns.
    if (options_.frameUs == 0 || !port_) {
        done(status, {});
        return;
    }
    port_->schedule(options_.frameUs, [done = std::move(done), status] { done(status, {}); });
}

bool Reader::vendorRequest(const usb::ControlSetup& s, const usb::Bytes& data) {
    // 0x40 is a vendor request to the device with data going out. Returning false here or below
    // becomes a stall.
    if (s.requestType != 0x40 || data.size() != s.length) return false;
    switch (s.request) {
        case kReqEnterMaintenance:
            if (!data.empty()) return false;
            maintenance_ = true;
            return true;
        case kReqEraseImage:
            if (!maintenance_ || !data.empty()) return false;
            image_.assign(kImageSize, 0xFF);
            // An erased image cannot be installed; at least one block has to be written after the
            // erase.
            imageWritten_ = false;
            return true;
        case kReqWriteBlock:
            // The index is checked before the subtraction, which would otherwise wrap around to a
            // huge value. A block may end exactly at the end of the image.
            if (!maintenance_ || data.empty() || s.index > kImageSize || data.size() > kImageSize - s.index) return false;
            // A write without an earlier erase starts from a blank image of full size, so the
            // install step can rely on that size.
            if (image_.size() != kImageSize) image_.assign(kImageSize, 0xFF);
            std::copy(data.begin(), data.end(), image_.begin() + s.index);
            imageWritten_ = true;
            return true;
        case kReqInstallImage: {
            if (!maintenance_ || !data.empty() || !imageWritten_) return false;
            const Bytes& m = image_;
            // The header takes 16 bytes: the mark in 0 to 3, the version in 4 to 6, the length in
            // 8 to 11 and the sum in 12 and 13, low byte first. The body follows it.
            if (m[0] != 'V' || m[1] != 'X' || m[2] != 'F' || m[3] != 'W') return false;
            const size_t length = m[8] | (size_t{m[9]} << 8) | (size_t{m[10]} << 16) | (size_t{m[11]} << 24);
            // Keeps the loop below inside the image, whatever length the header claims.
            if (length > kImageSize - 16) return false;
            uint16_t sum = 0;
            // The sum is kept to 16 bits and wraps. A body of 01 02 FF adds up to 258, stored as
            // 02 01.
            for (size_t i = 0; i < length; ++i) sum = static_cast<uint16_t>(sum + m[16 + i]);
            if (sum != (m[12] | (m[13] << 8))) return false;
            // Installing changes nothing but these three numbers, which kCmdGetVersion reports;
            // major and minor also appear in the device descriptor.
            options_.versionMajor = m[4];
            options_.versionMinor = m[5];
            options_.versionBuild = m[6];
            note(TraceRecord::Kind::Card, "firmware image installed");
            return true;
        }
        case kReqSetParameter:
            if (!data.empty()) return false;
            if (s.value == kParamCardClockKHz) {
                // The lower limit also keeps the clock from becoming zero, by which the timing
                // functions divide. The card has to be told of the new value too, or the two would
                // count time differently.
                if (s.index < 1000 || s.index > 20000) return false;
                options_.cardClockHz = uint32_t{s.index} * 1000;
                if (card_) card_->setClockHz(options_.cardClockHz);
                return true;
            }
            if (s.value == kParamFrameUs) {
                // Zero is allowed: packets then need no spacing, and vendor requests complete at
                // once.
                if (s.index > 10000) return false;
                options_.frameUs = s.index;
                return true;
            }
            return false;
        case kReqResetReader: {
            if (!data.empty()) return false;
            deactivateCard();
            memSelected_ = false;
            const uint8_t major = options_.versionMajor, minor = options_.versionMinor, build = options_.versionBuild;
            // Undoes the clock and frame settings made through kReqSetParameter, which is why the
            // card gets its clock anew below.
            options_ = startOptions_;
            options_.versionMajor = major;  // an installed image survives the reset
            options_.versionMinor = minor;
            options_.versionBuild = build;
            if (card_) card_->setClockHz(options_.cardClockHz);
            maintenance_ = false;
            return true;
        }
        default: return false;
    }
}

}  // namespace vx::emu
