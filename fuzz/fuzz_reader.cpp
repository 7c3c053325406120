// A hostile reader: the whole stack in virtual time (I/O manager, smart card
// library, driver, USB bus) runs a fixed day of a reader's life - plug, card
// tracking, cold and warm reset, protocol selection, T=0 and T=1 transmits,
// memory-card and reader vendor requests, sleep and wake, unplug - while the
// input decides what becomes of every packet, completion and control answer
// the reader sends. The host kernel's checks stay on and fatal (double
// completion, IRP ownership, IRQL, the bus-side rules, hangs); after the
// unplug every request must have completed and nothing may be left.
#include <cstdio>
#include <cstdlib>
#include <atomic>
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

// Virtual time a request may take before the reader counts as silent: far
// above every time limit of the driver (the longest is a card's waiting time).
constexpr int64_t kSilentMs = 120000;

const char* const kCards[] = {"t1", "t0", "t1-crc", "emv", "t1-wtx", "t1-ifs", "memory", "t0-bytewise"};

Bytes Ulong(ULONG v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

Bytes Transmit(ULONG protocol, const Bytes& apdu) {
    Bytes b = Ulong(protocol);
    const Bytes length = Ulong(8);
    b.insert(b.end(), length.begin(), length.end());
    b.insert(b.end(), apdu.begin(), apdu.end());
    return b;
}

void Check(const vx::host::IoResult& r, ULONG outLength) {
    VX_FUZZ_CHECK(r.status != STATUS_PENDING, "a request returned still pending");
    VX_FUZZ_CHECK(r.information <= outLength || !NT_SUCCESS(r.status), "information %lu for %lu bytes",
                  (unsigned long)r.information, (unsigned long)outLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vx::fuzz::SharedInput input(data, size);
    const uint8_t config = input.byte();
    // VX_FUZZ_TRACE=1: each step and its status, to read a finding.
    static const bool trace = std::getenv("VX_FUZZ_TRACE") != nullptr;
    {
        vx::stack::Stack s;
        vx::fuzz::HostileReader device(&input, true);
        device.reader().insertCard(vx::emu::MakeCard(kCards[config & 7]));
        s.setRegistryDword("UseEMVMode", (config >> 3) & 1);
        VX_FUZZ_CHECK(s.load(DriverEntry) == STATUS_SUCCESS, "DriverEntry");
        PDEVICE_OBJECT pdo = nullptr;
        const NTSTATUS started = s.plug(&device, &pdo);
        if (trace) std::fprintf(stderr, "plug %08X\n", (unsigned)started);
        std::vector<vx::host::Request> pending;
        vx::host::Handle h;
        std::vector<vx::host::Thread> callers;  // joined after the unplug
        if (NT_SUCCESS(started) && NT_SUCCESS(s.open(pdo, &h))) {
            // The driver awaits a command's first reply packet without a time
            // limit (the reader always answers, or the standing read ends): a
            // reader that has gone silent holds the request until it is
            // unplugged. Such a request is left to the unplug, which must end it.
            bool silent = false;
            auto call = [&](ULONG code, const Bytes& in, ULONG out) {
                if (silent) return;
                if (trace) std::fprintf(stderr, "request %08lX\n", (unsigned long)code);
                // The request runs in a thread of its own: its dispatch may block.
                auto result = std::make_shared<vx::host::IoResult>();
                auto done = std::make_shared<std::atomic<bool>>(false);
                callers.push_back(vx::host::spawn("caller", [&h, code, in, out, result, done] {
                    *result = h.deviceControlSync(code, in, out);
                    done->store(true);
                }));
                for (int64_t waited = 0; !done->load() && waited < kSilentMs; waited += 5000) vx::host::advance(5000);
                if (!done->load()) {
                    if (trace) std::fprintf(stderr, "  no end after %lld ms: the reader is silent\n", (long long)kSilentMs);
                    silent = true;
                    return;
                }
                if (trace) std::fprintf(stderr, "  status %08X, %lu bytes\n", (unsigned)result->status, (unsigned long)result->information);
                Check(*result, out);
            };
            pending.push_back(h.deviceControl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0));
            call(IOCTL_SMARTCARD_GET_STATE, {}, 4);
            call(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
            call(IOCTL_SMARTCARD_POWER, Ulong(SCARD_WARM_RESET), 64);
            call(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong((config & 0x10) ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_T0), 4);
            const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00};
            call(IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, select), 300);
            call(IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0x10}), 300);
            call(IOCTL_MEM_SELECT, {0x00}, 1);
            call(IOCTL_MEM_GET_ATR, {}, 40);
            call(IOCTL_RDR_GET_INFO, {}, 64);
            call(IOCTL_RDR_NOP, {}, 0);
            // The library serves one request at a time: nothing more goes to a
            // device whose reader holds a request.
            if (!silent) pending.push_back(h.deviceControl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0));
            if ((config & 0x20) && !silent) {
                if (trace) std::fprintf(stderr, "sleep\n");
                (void)s.sleep(pdo);
                if (trace) std::fprintf(stderr, "wake\n");
                (void)s.wake(pdo);
                call(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
                call(IOCTL_SMARTCARD_TRANSMIT, Transmit(SCARD_PROTOCOL_T1, select), 300);
            }
            if (config & 0x40) pending.front().cancel();
            call(IOCTL_SMARTCARD_POWER, Ulong(SCARD_POWER_DOWN), 0);
            if (trace && silent) std::fprintf(stderr, "the rest is left to the unplug\n");
        }
        if (trace) std::fprintf(stderr, "unplug\n");
        // A silent reader's request is still in its dispatch; the handle is
        // closed by the unplug only once that request has ended.
        (void)s.unplug(pdo, &h);
        for (vx::host::Thread& t : callers) t.join();
        for (vx::host::Request& r : pending) {
            VX_FUZZ_CHECK(r.done(), "a request still open after the unplug");
            VX_FUZZ_CHECK(r.result().status != STATUS_PENDING, "a request ended pending");
        }
        s.unload();
        const std::string leaks = s.leakReport();
        VX_FUZZ_CHECK(leaks.empty(), "%s", leaks.c_str());
    }
    return 0;
}
