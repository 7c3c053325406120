// The card's side of T=1, written for the library's tests: it receives the
// blocks the library builds, answers them as a card would, and can be told to
// misbehave (damaged or missing answers, waiting-time extensions, IFS and
// ABORT requests of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/smclib/t1_edc.h"
#include "tests/smclib/test_util.h"

namespace smclib_test {

class T1Card {
public:
    enum class Fault { None, DamageEdc, Silence, WrongLen, WrongSequence };

    bool crc = false;
    uint8_t ifsc = 32;   // what the card receives at most (the host's IFSC)
    uint8_t ifsd = 32;   // what the card may send at most
    // Commands seen and the answer to each.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> applet = [](const std::vector<uint8_t>&) {
        return std::vector<uint8_t>{0x90, 0x00};
    };
    std::vector<std::vector<uint8_t>> commands;
    // Faults by the number of the answer (0 = the first the card gives).
    std::map<int, Fault> faults;
    int answers = 0;
    // Requests the card makes once a whole command has arrived, before answering.
    uint8_t wtxBeforeAnswer = 0;
    uint8_t ifsRequestBeforeAnswer = 0;
    bool abortAfterFirstBlock = false;
    bool answersResynch = true;

    std::vector<uint8_t> Answer(const std::vector<uint8_t>& block) {
        std::vector<uint8_t> reply = Process(block);
        auto f = faults.find(answers++);
        if (f != faults.end() && !reply.empty()) {
            switch (f->second) {
                case Fault::DamageEdc: reply.back() ^= 0x01; break;
                case Fault::Silence: reply.clear(); break;
                case Fault::WrongLen: reply[2] ^= 0x01; break;
                case Fault::WrongSequence: reply[1] ^= 0x40; reply = Seal(std::vector<uint8_t>(reply.begin(), reply.end() - Edc())); break;
                case Fault::None: break;
            }
        }
        return reply;
    }

    size_t Edc() const { return crc ? 2 : 1; }

    std::vector<uint8_t> Seal(std::vector<uint8_t> b) const {
        b.resize(b.size() + Edc());
        smclib::T1AppendEdc(b.data(), b.size() - Edc(), crc);
        return b;
    }

private:
    enum class After { Nothing, Ack, Answer };
    uint8_t ns_ = 0;       // N(S) of the card's next I-block
    uint8_t nr_ = 0;       // N(S) expected of the host's next I-block
    std::vector<uint8_t> command_;
    std::vector<uint8_t> response_;  // answer being sent
    size_t responseSent_ = 0;        // bytes of response_ acknowledged
    size_t chunk_ = 0;               // bytes in the I-block in flight
    bool chaining_ = false;          // the card is sending a chained answer
    std::vector<uint8_t> last_;      // the card's last block
    After after_ = After::Nothing;   // what follows the response to the card's S request
    bool wtxDone_ = false, ifsDone_ = false, abortDone_ = false;

    std::vector<uint8_t> Block(uint8_t pcb, const std::vector<uint8_t>& inf) {
        std::vector<uint8_t> b = {0x00, pcb, (uint8_t)inf.size()};
        b.insert(b.end(), inf.begin(), inf.end());
        last_ = Seal(b);
        return last_;
    }

    std::vector<uint8_t> R(uint8_t code) { return Block((uint8_t)(0x80 | (nr_ << 4) | code), {}); }

    std::vector<uint8_t> SendChunk() {
        size_t left = response_.size() - responseSent_;
        chunk_ = left > ifsd ? ifsd : left;
        chaining_ = chunk_ < left;
        std::vector<uint8_t> inf(response_.begin() + responseSent_, response_.begin() + responseSent_ + chunk_);
        return Block((uint8_t)((ns_ << 6) | (chaining_ ? 0x20 : 0)), inf);
    }

    // The card's own S requests come once per card, before the ack or answer they hold up.
    std::vector<uint8_t> Continue(After what) {
        if (ifsRequestBeforeAnswer && !ifsDone_) {
            ifsDone_ = true;
            after_ = what;
            return Block(0xC1, {ifsRequestBeforeAnswer});
        }
        if (what == After::Answer && wtxBeforeAnswer && !wtxDone_) {
            wtxDone_ = true;
            after_ = what;
            return Block(0xC3, {wtxBeforeAnswer});
        }
        after_ = After::Nothing;
        if (what == After::Ack) return R(0);
        commands.push_back(command_);
        response_ = applet(command_);
        command_.clear();
        responseSent_ = 0;
        ns_ ^= 0;  // the first I-block of the answer carries the current N(S)
        return SendChunk();
    }

    std::vector<uint8_t> Process(const std::vector<uint8_t>& b) {
        if (b.size() < 3 + Edc() || b.size() != 3 + b[2] + Edc() || !smclib::T1EdcValid(b.data(), b.size(), crc))
            return R(1);
        uint8_t pcb = b[1];
        std::vector<uint8_t> inf(b.begin() + 3, b.end() - Edc());
        if ((pcb & 0x80) == 0) {  // I-block
            uint8_t ns = (pcb >> 6) & 1;
            if (ns != nr_ || chaining_ || inf.size() > ifsc) return R(2);
            if (!response_.empty()) {  // the host's I-block acknowledges the card's last one
                ns_ ^= 1;
                response_.clear();
            }
            nr_ ^= 1;
            command_.insert(command_.end(), inf.begin(), inf.end());
            if (abortAfterFirstBlock && !abortDone_) {
                abortDone_ = true;
                return Block(0xC2, {});
            }
            return Continue((pcb & 0x20) ? After::Ack : After::Answer);
        }
        if ((pcb & 0xC0) == 0x80) {  // R-block
            uint8_t nr = (pcb >> 4) & 1;
            if (chaining_ && nr != ns_) {  // next part of the answer
                ns_ ^= 1;
                responseSent_ += chunk_;
                return SendChunk();
            }
            return last_;  // anything else: the host missed the card's last block
        }
        switch (pcb) {  // S-blocks
            case 0xC1:  // IFS request
                if (inf.size() != 1) return R(2);
                ifsd = inf[0];
                return Block(0xE1, inf);
            case 0xC0:  // RESYNCH request
                if (!answersResynch) return {};
                ns_ = nr_ = 0;
                chaining_ = false;
                command_.clear();
                response_.clear();
                return Block(0xE0, {});
            case 0xE1:  // IFS response
                if (inf.size() == 1) ifsc = inf[0];
                return Continue(after_);
            case 0xE3:  // WTX response
                wtxGranted.push_back(inf.empty() ? 0 : inf[0]);
                return Continue(after_);
            case 0xE2:  // ABORT response
                command_.clear();
                return R(0);
            default: return R(2);
        }
    }

public:
    std::vector<uint8_t> wtxGranted;
};

}  // namespace smclib_test
