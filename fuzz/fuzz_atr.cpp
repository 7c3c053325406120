// Any bytes as an answer to reset: the library's parser, the capability update
// built on it, and the driver's acceptance check in both modes after a cold
// and a warm reset. Besides memory errors, the parser's own accounting is
// checked: a complete ATR says how many bytes it occupies, its prefixes are
// incomplete, and what it reports agrees with itself.
#include <cstring>
#include <memory>

#include "driver/card/atr_check.h"
#include "driver/platform/smartcard.h"
#include "fuzz/fuzz_common.h"
#include "host/kernel/host.h"
#include "host/smclib/atr.h"

namespace {

void CheckParser(const uint8_t* data, size_t size) {
    const smclib::AtrInfo atr = smclib::ParseAtr(data, size);
    if (atr.complete()) {
        VX_FUZZ_CHECK(atr.length >= 2 && atr.length <= size && atr.length <= smclib::kMaxAtrLength,
                      "length %zu of %zu bytes", atr.length, size);
        VX_FUZZ_CHECK(atr.extraBytes == size - atr.length, "extra %zu, length %zu of %zu", atr.extraBytes,
                      atr.length, size);
        VX_FUZZ_CHECK(atr.historical.size() == atr.historicalCount, "historical %zu of %zu",
                      atr.historical.size(), atr.historicalCount);
        VX_FUZZ_CHECK(!atr.protocols.empty(), "no protocol");
        const smclib::AtrInfo exact = smclib::ParseAtr(data, atr.length);
        VX_FUZZ_CHECK(exact.complete() && exact.length == atr.length && exact.extraBytes == 0,
                      "the ATR's own bytes parse differently");
        for (size_t k = 0; k < atr.length; ++k) {
            const smclib::AtrInfo part = smclib::ParseAtr(data, k);
            VX_FUZZ_CHECK(!part.complete(), "prefix of %zu bytes of a %zu-byte ATR is complete", k, atr.length);
        }
    } else if (atr.state == smclib::AtrInfo::State::Incomplete) {
        VX_FUZZ_CHECK(atr.missing >= 1, "incomplete with nothing missing");
        VX_FUZZ_CHECK(size < smclib::kMaxAtrLength + 1 || atr.length > size, "incomplete with %zu bytes", size);
    } else {
        VX_FUZZ_CHECK(!atr.reason.empty(), "malformed without a reason");
    }
}

ULONG* Rates() {
    static ULONG rates[3] = {9600, 19200, 38400};
    return rates;
}

void CheckLibraryAndDriver(const uint8_t* data, size_t size) {
    if (size < 1) return;
    // The first byte chooses the mode and the stated length; the rest is the ATR.
    const uint8_t mode = data[0];
    ++data;
    --size;
    READER_EXTENSION reader;
    std::memset(&reader, 0, sizeof reader);
    SMARTCARD_EXTENSION ext;
    std::memset(&ext, 0, sizeof ext);
    ext.ReaderExtension = &reader;
    ext.ReaderCapabilities.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    ext.ReaderCapabilities.CLKFrequency.Default = (mode & 0x40) ? 0 : 3571;
    ext.ReaderCapabilities.CLKFrequency.Max = 3571;
    ext.ReaderCapabilities.DataRate.Default = 9600;
    ext.ReaderCapabilities.DataRate.Max = 38400;
    ext.ReaderCapabilities.MaxIFSD = 254;
    ext.ReaderCapabilities.DataRatesSupported.List = Rates();
    ext.ReaderCapabilities.DataRatesSupported.Entries = 3;
    const size_t copied = size < MAXIMUM_ATR_LENGTH ? size : MAXIMUM_ATR_LENGTH;
    std::memcpy(ext.CardCapabilities.ATR.Buffer, data, copied);
    // The stated length may exceed what the buffer holds: both sides bound it.
    ext.CardCapabilities.ATR.Length = (mode & 0x80) ? (UCHAR)(mode & 0x3F) : (UCHAR)copied;
    ext.CardCapabilities.PtsData.Type = PTS_TYPE_OPTIMAL;
    (void)SmartcardUpdateCardCapabilities(&ext);
    for (int pass = 0; pass < 4; ++pass) {
        reader.EmvMode = pass & 1;
        reader.CurrentDl = 0;
        const BOOLEAN accepted = CheckAtr(ext.CardCapabilities.ATR.Buffer + 1, (BOOLEAN)(pass >> 1), &ext);
        if (accepted) {
            // TA1's low nibble in specific mode, as the card wrote it (0 is a reserved index).
            VX_FUZZ_CHECK(reader.CurrentDl <= 15, "CurrentDl %u", reader.CurrentDl);
            if (reader.EmvMode) {
                const ULONG p = ext.CardCapabilities.Protocol.Selected;
                VX_FUZZ_CHECK(p == SCARD_PROTOCOL_T0 || p == SCARD_PROTOCOL_T1, "EMV protocol %lu",
                              (unsigned long)p);
            }
        }
    }
}

std::unique_ptr<vx::host::HostRun> g_run;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vx::host::RunOptions options;
    options.checkAtEnd = false;
    g_run = std::make_unique<vx::host::HostRun>(options);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckParser(data, size);
    CheckLibraryAndDriver(data, size);
    return 0;
}
