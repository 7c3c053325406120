/*
 * Writes USB transfers to a pcapng capture file in the Linux usbmon packet layout. Opening a
 * capture writes the section header and one interface description, and each record then becomes an
 * enhanced packet block for that interface. Blocks are assembled in memory and pass through one
 * routine that frames them and notes failed writes. A mutex guards the file and its state across
 * open, write and close. A failed packet write is not reported at once; it surfaces when the
 * capture is closed.
 */
#include "tools/pcap/usb_pcap_writer.h"

#include <cerrno>
#include <cstring>

namespace vx::pcap {

namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kLinkTypeUsbLinuxMmapped = 220;
constexpr uint32_t kUsbmonHeader = 64;
constexpr uint32_t kSnapLength = 0x40000;

constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptShbUserApplication = 4;
constexpr uint16_t kOptIfName = 2;
constexpr uint16_t kOptIfTsResolution = 9;

// The Put helpers emit the low byte first on any host. The byte order magic goes out the same way,
// which tells a reader that the whole section is little-endian.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Pads by the vector's own size, so the vector must start on a four-byte boundary of the file.
// Block bodies do, as eight bytes of type and length precede them.
void Pad4(std::vector<uint8_t>& b) {
    while (b.size() % 4) b.push_back(0);
}
// The length field holds the unpadded size: "usbmon1" is stored with length 7 and one zero byte
// after it. The end marker passes a null value with length 0, which copies nothing.
void Option(std::vector<uint8_t>& b, uint16_t code, const void* value, uint16_t length) {
    Put16(b, code);
    Put16(b, length);
    const uint8_t* p = static_cast<const uint8_t*>(value);
    b.insert(b.end(), p, p + length);
    Pad4(b);
}

}  // namespace

// The result is dropped here, so a caller that needs to know whether the capture is complete must
// call close itself first.
UsbPcapWriter::~UsbPcapWriter() {
    std::string ignored;
    close(&ignored);
}

// Adds 12 bytes for the type and the two copies of the total length; a 32-byte body gives 44. The
// body must already be padded to four bytes. Callers hold the mutex.
void UsbPcapWriter::block(uint32_t type, const std::vector<uint8_t>& body) {
    const uint32_t total = static_cast<uint32_t>(body.size() + 12);
    std::vector<uint8_t> b;
    b.reserve(total);
    Put32(b, type);
    Put32(b, total);
    b.insert(b.end(), body.begin(), body.end());
    Put32(b, total);
    if (std::fwrite(b.data(), 1, b.size(), file_) != b.size()) failed_ = true;
}

bool UsbPcapWriter::open(const std::string& path, uint64_t epochUs, std::string* error) {
    std::lock_guard<std::mutex> g(mu_);
    if (file_) {
        *error = "a capture is already open";
        return false;
    }
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        *error = "cannot write '" + path + "': " + std::strerror(errno);
        return false;
    }
    path_ = path;
    epochUs_ = epochUs;
    failed_ = false;
    records_ = 0;

    std::vector<uint8_t> shb;
    Put32(shb, kByteOrderMagic);
    Put16(shb, 1);
    Put16(shb, 0);
    Put64(shb, ~uint64_t{0});  // section length not given
    static const char kApp[] = "vortanex";
    Option(shb, kOptShbUserApplication, kApp, sizeof kApp - 1);
    Option(shb, kOptEnd, nullptr, 0);
    block(kSectionHeader, shb);

    std::vector<uint8_t> idb;
    Put16(idb, kLinkTypeUsbLinuxMmapped);
    Put16(idb, 0);
    Put32(idb, kSnapLength);
    static const char kName[] = "usbmon1";
    Option(idb, kOptIfName, kName, sizeof kName - 1);
    const uint8_t microseconds = 6;
    Option(idb, kOptIfTsResolution, &microseconds, 1);
    Option(idb, kOptEnd, nullptr, 0);
    block(kInterfaceDescription, idb);
    return !failed_;
}

// The fields up to the interval, start frame, flags and descriptor count add up to exactly the 64
// header bytes of this link type, so none can be added, dropped or resized. The data follows
// directly.
std::vector<uint8_t> UsbPcapWriter::UsbmonPacket(const usb::UsbCaptureRecord& r, uint64_t timeUs) {
    std::vector<uint8_t> p;
    p.reserve(kUsbmonHeader + r.data.size());
    Put64(p, r.id);
    p.push_back(static_cast<uint8_t>(r.event));
    p.push_back(static_cast<uint8_t>(r.transfer));
    p.push_back(r.endpoint);
    p.push_back(r.device);
    Put16(p, r.bus);
    p.push_back(r.setupPresent ? 0 : '-');
    // '<' : no data because the data travels the other way (an IN submission,
    // an OUT completion); 0: data follows.
    p.push_back(r.data.empty() ? (r.event == usb::UsbCaptureRecord::Event::Submit ? '<' : '>') : 0);
    // Seconds and microseconds are separate fields: 1500000 us becomes 1 and 500000.
    Put64(p, timeUs / 1000000);
    Put32(p, static_cast<uint32_t>(timeUs % 1000000));
    Put32(p, static_cast<uint32_t>(r.status));
    Put32(p, r.length);
    Put32(p, static_cast<uint32_t>(r.data.size()));
    p.insert(p.end(), r.setup, r.setup + 8);
    Put32(p, r.transfer == usb::UsbCaptureRecord::Transfer::Interrupt ? 1 : 0);  // interval
    Put32(p, 0);                                                                 // start frame
    Put32(p, 0);                                                                 // transfer flags
    Put32(p, 0);                                                                 // iso descriptors
    p.insert(p.end(), r.data.begin(), r.data.end());
    return p;
}

void UsbPcapWriter::write(const usb::UsbCaptureRecord& record) {
    std::lock_guard<std::mutex> g(mu_);
    if (!file_) return;
    // Record times count from the start of the capture's clock, and the epoch given to open turns
    // them into absolute time.
    const uint64_t t = epochUs_ + record.timeUs;
    const std::vector<uint8_t> packet = UsbmonPacket(record, t);
    std::vector<uint8_t> epb;
    Put32(epb, 0);  // interface 0
    Put32(epb, static_cast<uint32_t>(t >> 32));
    Put32(epb, static_cast<uint32_t>(t));
    // Captured and original length are equal because packets are not cut. Both are taken before
    // the padding, which must not be counted.
    Put32(epb, static_cast<uint32_t>(packet.size()));
    Put32(epb, static_cast<uint32_t>(packet.size()));
    epb.insert(epb.end(), packet.begin(), packet.end());
    Pad4(epb);
    block(kEnhancedPacket, epb);
    ++records_;
}

bool UsbPcapWriter::close(std::string* error) {
    std::lock_guard<std::mutex> g(mu_);
    if (!file_) return true;
    // Buffered data may reach the disk only here, so a failed fclose counts as a failed write.
    if (std::fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
    if (failed_) *error = "writing the capture '" + path_ + "' failed";
    return !failed_;
}

}  // namespace vx::pcap
