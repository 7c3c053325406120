// The records a reader function works on, with buffers of the sizes set up at
// device creation, over the scripted link and library.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/card/card_fakes.h"

namespace cardtest {

// Holds the two extension records, linked to each other, and the memory they point into. The
// buffers belong to the fixture's vectors, so the pointers in ext hold only until those vectors
// are assigned again.
class CardFixture : public ::testing::Test {
protected:
    static constexpr ULONG kBuffer = 288;
    static constexpr UCHAR kGuard = 0xEE;  // fills the bytes after each buffer

    // Rebuilds all the state, so a table test can call it again at the top of each row.
    void SetUp() override {
        ResetFakes();
        std::memset(&ext, 0, sizeof ext);
        std::memset(&reader, 0, sizeof reader);
        ext.ReaderExtension = &reader;
        reader.ReplyTimeout = 1900;
        ext.ReaderCapabilities.CurrentState = SCARD_PRESENT;
        SizeBuffers(kBuffer, kBuffer);
        // The 0xCC fill and the 0xDEAD count below let a test prove that a failing call wrote
        // nothing back to the caller.
        callerReply.assign(64, 0xCC);
        ext.IoRequest.ReplyBuffer = callerReply.data();
        ext.IoRequest.ReplyBufferLength = 64;
        ext.IoRequest.Information = &information;
        information = 0xDEAD;
    }

    void TearDown() override {
        // A read without a time limit that found nothing scripted would hang.
        EXPECT_FALSE(TheWire().readWithoutAnswerFailed);
    }

    // BufferSize leaves out the 16 guard bytes, so an overrun of up to 16 bytes lands in memory
    // the fixture owns and can be detected.
    void SizeBuffers(ULONG requestSize, ULONG replySize) {
        requestBuf.assign(requestSize + 16, kGuard);
        replyBuf.assign(replySize + 16, kGuard);
        ext.SmartcardRequest.Buffer = requestBuf.data();
        ext.SmartcardRequest.BufferSize = requestSize;
        ext.SmartcardReply.Buffer = replyBuf.data();
        ext.SmartcardReply.BufferSize = replySize;
    }

    bool ReplyGuardIntact() const {
        for (size_t i = ext.SmartcardReply.BufferSize; i < replyBuf.size(); ++i)
            if (replyBuf[i] != kGuard) return false;
        return true;
    }

    Wire& wire() { return TheWire(); }
    Library& lib() { return TheLibrary(); }
    // Appends to what is still queued, so a test can script one step at a time.
    void Script(std::vector<Answer> answers) {
        for (auto& a : answers) wire().answers.push_back(a);
    }
    ULONG State() const { return ext.ReaderCapabilities.CurrentState; }

    SMARTCARD_EXTENSION ext;
    READER_EXTENSION reader;
    std::vector<UCHAR> requestBuf, replyBuf, callerReply;
    ULONG_PTR information;
};

inline Bytes Cmd(UCHAR code, Bytes params = {}) {
    Bytes b(8, 0);
    b[0] = PKT_CONTROL;
    b[1] = code;
    for (size_t i = 0; i < params.size() && i < 6; ++i) b[2 + i] = params[i];
    return b;
}
// The count byte takes the full payload size although only six bytes are copied, so payloads
// should stay within six.
inline Bytes DataPkt(Bytes payload) {
    Bytes b(8, 0);
    b[0] = PKT_DATA;
    b[1] = (UCHAR)payload.size();
    for (size_t i = 0; i < payload.size() && i < 6; ++i) b[2 + i] = payload[i];
    return b;
}

}  // namespace cardtest
