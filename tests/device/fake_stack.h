// A small stand-in for what lies around the driver in unit tests: a USB bus
// device (PDO) that serves the driver's URBs from a script of its own, and a
// smart card library that records the requests handed to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "driver/link/device_records.h"
#include "host/kernel/host.h"

namespace vx::test {

using Bytes = std::vector<uint8_t>;

// The default configuration: interface 0, alternate setting 0, two bulk
// endpoints (IN 0x81, OUT 0x02) of 8 bytes.
Bytes DefaultConfigDescriptor();
// A configuration descriptor of Total bytes (interface 0 / alt 0, two
// endpoints, padded with a vendor descriptor) whose wTotalLength says Total.
Bytes PaddedConfigDescriptor(uint16_t total);

struct InCompletion {
    NTSTATUS status = STATUS_SUCCESS;
    Bytes data;  // 8 bytes for a whole packet
};

class FakeBus {
public:
    FakeBus();
    ~FakeBus();

    PDEVICE_OBJECT pdo() const { return pdo_; }

    // Descriptors and configuration.
    Bytes deviceDescriptor = Bytes(18, 0x12);
    Bytes configDescriptor = DefaultConfigDescriptor();
    bool configReadReturnsNothing = false;
    NTSTATUS deviceDescriptorStatus = STATUS_SUCCESS;
    NTSTATUS selectStatus = STATUS_SUCCESS;
    int pipesOverride = -1;  // number of pipes reported, -1: from the descriptor
    NTSTATUS powerUpStatus = STATUS_SUCCESS;
    // The next abortsToFail pipe aborts fail with STATUS_UNSUCCESSFUL and end nothing.
    int abortsToFail = 0;
    // The next writesToFail writes on the output pipe end with writeFailStatus
    // and reach nothing (they are counted in failedWrites, not in written).
    int writesToFail = 0;
    NTSTATUS writeFailStatus = STATUS_CANCELLED;
    size_t failedWrites();

    // Packets: what the driver wrote, and what the reader answers.
    std::vector<Bytes> written();
    size_t writtenCount();
    // Queues an IN completion; it completes the read outstanding or waits for the next.
    void reply(const Bytes& packet);
    void replyFail(NTSTATUS status);
    // Runs in the thread that completes a read, once the bus has taken the
    // read off its list (an abort no longer sees it) and before it completes.
    void setBeforeReadCompletes(std::function<void()> hook);
    // Answers each packet written with Code as its first byte... by code.
    std::function<std::vector<Bytes>(const Bytes&)> autoAnswer;

    // What the bus saw.
    std::vector<uint32_t> configReadLengths();
    std::vector<ULONG> maxTransferSizes();
    std::vector<USBD_PIPE_HANDLE> abortedPipes();
    size_t pendingReads();
    size_t mostPendingReads();  // the most reads that were ever outstanding at once
    std::vector<UCHAR> pnpMinors();
    std::vector<std::pair<UCHAR, ULONG>> powerRequests();  // minor, state (type in high bit: 0x100 device)

    static USBD_PIPE_HANDLE PipeHandle(ULONG index) {
        return reinterpret_cast<USBD_PIPE_HANDLE>(static_cast<uintptr_t>(0x1000 + index));
    }

private:
    static NTSTATUS DispatchInternal(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp);
    static void CancelRead(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS HandleUrb(PIRP irp, PURB urb);
    void Pump();

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::mutex mu_;
    std::deque<InCompletion> replies_;
    std::deque<PIRP> reads_;
    size_t mostReads_ = 0;
    std::vector<Bytes> written_;
    size_t failedWrites_ = 0;
    std::vector<uint32_t> configReadLengths_;
    std::vector<ULONG> maxTransferSizes_;
    std::vector<USBD_PIPE_HANDLE> aborted_;
    std::vector<UCHAR> pnpMinors_;
    std::vector<std::pair<UCHAR, ULONG>> powerRequests_;
    std::function<void()> beforeReadCompletes_;
};

// The fake library: what the dispatch handed it.
struct FakeLibrary {
    static FakeLibrary& get();
    void reset();

    NTSTATUS initializeStatus = STATUS_SUCCESS;
    std::atomic<int> initializeCalls{0};
    std::atomic<int> exitCalls{0};
    std::atomic<int> createLinkCalls{0};
    std::mutex mu;
    std::vector<ULONG> controlCodes;  // codes handed to SmartcardDeviceControl
    // Runs in the dispatch for a code other than IS_PRESENT / IS_ABSENT before
    // the request is completed with STATUS_SUCCESS (e.g. to block).
    std::function<void(ULONG)> onRequest;
    // Runs in the dispatch for IS_PRESENT / IS_ABSENT before the request is
    // stored in OsData->NotificationIrp.
    std::function<void(ULONG)> onTracking;
};

// A transmit on a handle that the fake library holds inside the dispatch
// until release(): once the constructor returns it is in the library.
class TransmitHeldInLibrary {
public:
    explicit TransmitHeldInLibrary(host::Handle& handle) {
        KeInitializeEvent(&inLibrary_, NotificationEvent, FALSE);
        KeInitializeEvent(&release_, NotificationEvent, FALSE);
        FakeLibrary::get().onRequest = [this](ULONG code) {
            if (code != IOCTL_SMARTCARD_TRANSMIT) return;
            KeSetEvent(&inLibrary_, 0, FALSE);
            KeWaitForSingleObject(&release_, Executive, KernelMode, FALSE, nullptr);
        };
        busy_ = host::spawn("transmit", [&handle] { handle.deviceControlSync(IOCTL_SMARTCARD_TRANSMIT, {}, 0); });
        KeWaitForSingleObject(&inLibrary_, Executive, KernelMode, FALSE, nullptr);
    }
    ~TransmitHeldInLibrary() {
        release();
        FakeLibrary::get().onRequest = nullptr;
    }
    TransmitHeldInLibrary(const TransmitHeldInLibrary&) = delete;
    TransmitHeldInLibrary& operator=(const TransmitHeldInLibrary&) = delete;

    // Lets the transmit finish and waits until its thread has ended.
    void release() {
        KeSetEvent(&release_, 0, FALSE);
        if (busy_.joinable()) busy_.join();
    }

private:
    KEVENT inLibrary_, release_;
    host::Thread busy_;
};

// The driver loaded, one device added and (optionally) started.
class DriverFixture {
public:
    explicit DriverFixture(bool wdm110 = true);
    ~DriverFixture();

    NTSTATUS add();
    NTSTATUS start();
    // Plug: add and start; a card present and version 2.1.5 for the first use.
    void plug();
    void remove();
    void unload();

    DeviceExtension* ext() const;
    PREADER_EXTENSION reader() const { return ext()->SmartcardExtension.ReaderExtension; }
    PSMARTCARD_EXTENSION smartcard() const { return &ext()->SmartcardExtension; }
    PDEVICE_OBJECT fdo() const { return fdo_; }
    std::string parametersKey() const;

    host::Run run;
    FakeBus* bus = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    bool removed = false;
};

// A standard reader: card status byte 2 = Present, version answer as given.
std::function<std::vector<Bytes>(const Bytes&)> ReaderAnswers(uint8_t present, Bytes version = {0x02, 0x83, 0x05, 0x01, 0x02});

}  // namespace vx::test
