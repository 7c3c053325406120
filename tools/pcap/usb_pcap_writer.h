// Writes the bus's traffic as a pcapng file of Linux USB captures (usbmon
// records, link type LINKTYPE_USB_LINUX_MMAPPED), the form Wireshark and tshark
// read for USB.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "host/usb/usb_capture.h"

namespace vx::pcap {

class UsbPcapWriter {
public:
    UsbPcapWriter() = default;
    ~UsbPcapWriter();
    UsbPcapWriter(const UsbPcapWriter&) = delete;
    UsbPcapWriter& operator=(const UsbPcapWriter&) = delete;

    // Creates (truncates) the file and writes the section and interface
    // headers. epochUs is added to every record's time: the wall-clock time at
    // the run's time 0 in real-clock runs, 0 in virtual-time runs (a capture of
    // a virtual run starts at 1970-01-01 00:00:00).
    bool open(const std::string& path, uint64_t epochUs, std::string* error);
    // Appends one record. Safe to call from several threads.
    void write(const usb::UsbCaptureRecord& record);
    // Flushes and closes; false when a write failed on the way.
    bool close(std::string* error);

    // The record as the capture holds it: the 64-byte usbmon header followed by
    // the data. Exposed for tests.
    static std::vector<uint8_t> UsbmonPacket(const usb::UsbCaptureRecord& record, uint64_t timeUs);

    size_t recordsWritten() const { return records_; }

private:
    void block(uint32_t type, const std::vector<uint8_t>& body);

    std::mutex mu_;
    FILE* file_ = nullptr;
    uint64_t epochUs_ = 0;
    size_t records_ = 0;
    bool failed_ = false;
    std::string path_;
};

}  // namespace vx::pcap
