// A reader record set up as after first use, and a way to call the vendor
// reader function with a request and a reply buffer as the library would.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/vendor/vendor_codes.h"
#include "driver/vendor/vendor_ioctl.h"
#include "tests/vendor/fake_link.h"

inline constexpr ULONG_PTR kCountNotWritten = 0xDEADBEEF;
inline constexpr UCHAR kGuard = 0xA5;

// Little-endian ULONG into a request buffer.
inline void PutLe(std::vector<UCHAR>& b, size_t at, ULONG v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (UCHAR)(v >> (8 * i));
}

class VendorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&dev_, 0, sizeof(dev_));
        std::memset(&reader_, 0, sizeof(reader_));
        ext_ = &dev_.SmartcardExtension;
        ext_->ReaderExtension = &reader_;
        reader_.DeviceExtension = &dev_;
        reader_.ReplyTimeout = REPLY_TIMEOUT_DEFAULT_MS;
        reader_.ReaderInitialized = TRUE;
        ext_->ReaderCapabilities.CurrentState = SCARD_PRESENT;
        fake_.Extension = ext_;
        g_FakeLink = &fake_;
    }
    void TearDown() override { g_FakeLink = nullptr; }

    // Calls VendorIoctl with the given request bytes and a reply buffer of
    // ReplySize bytes (no buffer at all when ReplySize < 0). Guard bytes
    // behind the reply buffer show any store past its end.
    // Call() hands the request's bytes over with a length of 0 (a buffer that is there but empty).
    bool emptyRequestBuffer = false;
    NTSTATUS Call(ULONG code, const std::vector<UCHAR>& request, int replySize, bool noRequestBuffer = false) {
        request_ = request;
        reply_.assign(replySize < 0 ? kGuardBytes : (size_t)replySize + kGuardBytes, kGuard);
        information_ = kCountNotWritten;
        ext_->MajorIoControlCode = code;
        ext_->IoRequest.RequestBuffer = noRequestBuffer ? nullptr : request_.data();
        ext_->IoRequest.RequestBufferLength = noRequestBuffer || emptyRequestBuffer ? 0 : (ULONG)request_.size();
        ext_->IoRequest.ReplyBuffer = replySize < 0 ? nullptr : reply_.data();
        ext_->IoRequest.ReplyBufferLength = replySize < 0 ? 0 : (ULONG)replySize;
        ext_->IoRequest.Information = &information_;
        replySize_ = replySize;
        return VendorIoctl(ext_);
    }

    // The library's one system buffer serving as request and reply.
    NTSTATUS CallShared(ULONG code, const std::vector<UCHAR>& bytes, ULONG replySize) {
        request_ = bytes;
        if (request_.size() < replySize) request_.resize(replySize);
        information_ = kCountNotWritten;
        ext_->MajorIoControlCode = code;
        ext_->IoRequest.RequestBuffer = request_.data();
        ext_->IoRequest.RequestBufferLength = (ULONG)bytes.size();
        ext_->IoRequest.ReplyBuffer = request_.data();
        ext_->IoRequest.ReplyBufferLength = replySize;
        ext_->IoRequest.Information = &information_;
        return VendorIoctl(ext_);
    }

    bool GuardIntact() const {
        size_t from = replySize_ < 0 ? 0 : (size_t)replySize_;
        for (size_t i = from; i < reply_.size(); ++i)
            if (reply_[i] != kGuard) return false;
        return true;
    }

    std::vector<UCHAR> Reply(size_t n) const { return std::vector<UCHAR>(reply_.begin(), reply_.begin() + n); }
    std::vector<std::vector<UCHAR>> WrittenBytes() const {
        std::vector<std::vector<UCHAR>> out;
        for (const ReaderPacket& p : fake_.Written) out.push_back(PacketBytes(p));
        return out;
    }
    // Between the rows of a table: the standing read down, nothing recorded.
    void ResetLink() {
        reader_.StatusReadPending = FALSE;
        reader_.RestartStatusRead = FALSE;
        reader_.ReplyCaptured = FALSE;
        fake_.Written.clear();
        fake_.DirectReadLimits.clear();
        fake_.ListenerWaitLimits.clear();
        fake_.StatusReadStarts = 0;
        fake_.TrackingCompletions.clear();
        fake_.Replies.clear();
        fake_.WriteResults.clear();
    }
    void Select() {
        reader_.MemoryCardSelected = TRUE;
    }
    // The standing read outstanding, as between commands while tracking runs.
    void StandingReadUp() { reader_.StatusReadPending = TRUE; }

    static constexpr size_t kGuardBytes = 16;
    DeviceExtension dev_;
    READER_EXTENSION reader_;
    PSMARTCARD_EXTENSION ext_ = nullptr;
    FakeLink fake_;
    std::vector<UCHAR> request_;
    std::vector<UCHAR> reply_;
    int replySize_ = 0;
    ULONG_PTR information_ = kCountNotWritten;
};
