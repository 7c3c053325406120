// Callers: device-control requests with any code, any input bytes and any
// buffer lengths, sent through the I/O manager to the driver and the smart
// card library, with the reader's firmware model and a card behind them.
// Requests may pend (card tracking) and are then cancelled or ended by the
// unplug. The host kernel's checks stay on and fatal; every request must end
// with no more information than its buffer holds, and nothing may be left.
#include <memory>
#include <vector>

#include "driver/device/driver_entry.h"
#include "driver/platform/smartcard.h"
#include "driver/vendor/vendor_codes.h"
#include "emu/cards/card.h"
#include "fuzz/hostile_reader.h"
#include "tools/stack/stack.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char* const kCards[] = {"t1", "t0", "memory", "emv"};

const ULONG kCodes[] = {
    IOCTL_SMARTCARD_POWER, IOCTL_SMARTCARD_GET_ATTRIBUTE, IOCTL_SMARTCARD_SET_ATTRIBUTE,
    IOCTL_SMARTCARD_CONFISCATE, IOCTL_SMARTCARD_TRANSMIT, IOCTL_SMARTCARD_EJECT, IOCTL_SMARTCARD_SWALLOW,
    IOCTL_SMARTCARD_IS_PRESENT, IOCTL_SMARTCARD_IS_ABSENT, IOCTL_SMARTCARD_SET_PROTOCOL,
    IOCTL_SMARTCARD_GET_STATE, IOCTL_SMARTCARD_GET_LAST_ERROR, IOCTL_SMARTCARD_GET_PERF_CNTR,
    IOCTL_MEM_QUERY, IOCTL_MEM_SELECT, IOCTL_MEM_GET_ATR, IOCTL_MEM_READ, IOCTL_MEM_WRITE, IOCTL_MEM_OP_1E,
    IOCTL_MEM_READ_EX, IOCTL_MEM_OP_1C, IOCTL_MEM_POWER_OFF, IOCTL_MEM_OP_20, IOCTL_MEM_GET_LAST_STATUS,
    IOCTL_RDR_REQUEST_10, IOCTL_RDR_SEND_BLOCK, IOCTL_RDR_REQUEST_16, IOCTL_RDR_ENTER_MAINTENANCE,
    IOCTL_RDR_GET_INFO, IOCTL_RDR_NOP, IOCTL_RDR_REQUEST_50, IOCTL_RDR_REQUEST_60, IOCTL_RDR_REQUEST_50_B,
};
constexpr uint32_t kCodeCount = sizeof kCodes / sizeof kCodes[0];

const ULONG kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 16, 32, 33, 36, 40, 64, 259, 260, 268, 300, 65510, 65511};
constexpr uint32_t kLengthCount = sizeof kLengths / sizeof kLengths[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vx::fuzz::SharedInput input(data, size);
    const uint8_t config = input.byte();
    {
        vx::stack::Stack s;
        vx::fuzz::HostileReader device(&input, false);
        device.reader().insertCard(vx::emu::MakeCard(kCards[config & 3]));
        s.setRegistryDword("UseEMVMode", (config >> 2) & 1);
        VX_FUZZ_CHECK(s.load(DriverEntry) == STATUS_SUCCESS, "DriverEntry");
        PDEVICE_OBJECT pdo = nullptr;
        VX_FUZZ_CHECK(NT_SUCCESS(s.plug(&device, &pdo)), "an honest reader does not start");
        vx::host::Handle h;
        VX_FUZZ_CHECK(NT_SUCCESS(s.open(pdo, &h)), "open");
        std::vector<vx::host::Request> open;
        for (int i = 0; i < 12 && !input.empty(); ++i) {
            const uint8_t how = input.byte();
            ULONG code = (how & 0x80) ? input.below(0xFFFFFFFFu) : kCodes[input.below(kCodeCount)];
            if ((how & 0x60) == 0x60) code ^= input.byte();  // a neighbour of a known code
            const Bytes in = (how & 0x10) ? input.bytes(input.below(kLengths[input.below(kLengthCount)] + 1))
                                          : input.bytes(input.below(16));
            const ULONG out = (how & 0x08) ? kLengths[input.below(kLengthCount)] : input.below(512);
            vx::host::Request r = h.deviceControl(code, in, out, (how & 0x07) == 0x07);
            if (!r.wait(5000)) {
                if (how & 0x04) r.cancel();
                open.push_back(r);
                continue;
            }
            const vx::host::IoResult res = r.result();
            VX_FUZZ_CHECK(res.information <= out || !NT_SUCCESS(res.status),
                          "code %08lX: information %lu for %lu bytes", (unsigned long)code,
                          (unsigned long)res.information, (unsigned long)out);
        }
        (void)s.unplug(pdo, &h);
        for (vx::host::Request& r : open) VX_FUZZ_CHECK(r.done(), "a request still open after the unplug");
        s.unload();
        const std::string leaks = s.leakReport();
        VX_FUZZ_CHECK(leaks.empty(), "%s", leaks.c_str());
    }
    return 0;
}
