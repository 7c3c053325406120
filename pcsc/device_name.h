// DEVICENAME of a reader.conf.d entry: which reader a channel is.
//
//   emu:card=PROFILE[,emv=1][,timing=default|zero][,control=PATH]
//   usb:VVVV/PPPP[:libudev:0:/dev/bus/usb/BBB/DDD]
//
// "emu:" is the emulated reader in this process; PROFILE is a card profile
// name (vortanex --list-cards; parameters after a ':' belong to the profile)
// or "none" for an empty slot. "usb:" is a real reader on the USB bus, opened
// through libusb: the form pcscd's hotplug passes (the device at that bus and
// address), or the ids alone (the first device with them). In reader.conf.d the value stands in double
// quotes (pcscd's parser takes commas only there, and passes the quotes on). Each form of DEVICENAME is one prefix and one
// parse function in device_name.cpp, so that another form (a real reader on
// the USB bus, say) is one more entry in its table.
#pragma once

#include <cstdint>
#include <string>

namespace vx::pcsc {

enum class ReaderKind { Emulated, Usb };

struct EmulatedReaderSpec {
    std::string card;            // profile name; "" for none
    bool emv = false;            // UseEMVMode = 1 for this reader
    bool zeroTiming = false;     // timing=zero: no frame time, no card wire time
    std::string controlPath;     // control socket, "" for none
};

struct UsbReaderSpec {
    std::string deviceName;  // as pcscd gave it: usb:VVVV/PPPP[:libudev:0:PATH]
    uint16_t vendorId = 0, productId = 0;
    bool byAddress = false;  // the path named the device
    uint8_t bus = 0, address = 0;
};

struct ReaderSpec {
    ReaderKind kind = ReaderKind::Emulated;
    EmulatedReaderSpec emu;
    UsbReaderSpec usb;
};

// Longest control socket path (the room in sockaddr_un, less its terminator).
constexpr size_t kMaxControlPath = 107;

// Parses DEVICENAME. false with *error (one line, naming the key or the value
// at fault) when it is not a form this handler knows.
bool ParseDeviceName(const std::string& text, ReaderSpec* spec, std::string* error);

// The DEVICENAME a channel opened without one (IFDHCreateChannel) gets.
constexpr const char* kDefaultDeviceName = "emu:card=t1";

}  // namespace vx::pcsc
