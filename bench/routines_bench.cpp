// The driver's pure routines on the exchange path: the acceptance check of an
// answer to reset, the judgement of a received T=1 block, and cutting a
// payload into packets and gathering it again.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "driver/card/atr_check.h"
#include "driver/card/t1_block_checks.h"
#include "driver/link/pipe_transfer.h"

namespace {

// DoNotOptimize is given const values only: with GCC the read-write form of
// this library version can leave a changed value in the variable.
using Bytes = std::vector<UCHAR>;

// An EMV T=1 answer (TB1 00, TC1 FF, TD1 81, TD2 31, TA3 FE, TB3 45), and the
// longest walk: 33 bytes where every TD announces another.
const Bytes kEmvT1 = {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45};
Bytes Chain33() {
    Bytes b = {0x3B, 0x80, 0x80, 0x80};
    while (b.size() < 33) b.push_back(0x80);
    return b;
}

void CheckAtrBench(benchmark::State& state, const Bytes& atr, bool emv) {
    static SMARTCARD_EXTENSION ext;
    static READER_EXTENSION reader;
    std::memset(&ext, 0, sizeof ext);
    std::memset(&reader, 0, sizeof reader);
    ext.ReaderExtension = &reader;
    reader.EmvMode = emv ? 1 : 0;
    std::memcpy(ext.CardCapabilities.ATR.Buffer, atr.data(), atr.size());
    ext.CardCapabilities.ATR.Length = static_cast<UCHAR>(atr.size());
    for (auto _ : state) {
        const BOOLEAN accepted = CheckAtr(ext.CardCapabilities.ATR.Buffer + 1, FALSE, &ext);
        benchmark::DoNotOptimize(accepted);
    }
}
BENCHMARK_CAPTURE(CheckAtrBench, emv_t1, kEmvT1, true);
BENCHMARK_CAPTURE(CheckAtrBench, chain_33_bytes, Chain33(), false);

// An I-block from the card with 254 bytes of information, in sequence.
void CheckT1BlockBench(benchmark::State& state) {
    Bytes block = {0x00, 0x00, 254};
    for (int i = 0; i < 254; ++i) block.push_back(static_cast<UCHAR>(i));
    UCHAR lrc = 0;
    for (UCHAR c : block) lrc ^= c;
    block.push_back(lrc);
    T1BlockInfo sent{};
    DecodePcb(0x00, &sent);
    for (auto _ : state) {
        T1BlockInfo last{};  // ResetT1State keeps SFunction
        ResetT1State(&last);
        UCHAR code = 0;
        const ULONG verdict = CheckT1Block(&sent, &last, block.data(), static_cast<ULONG>(block.size()), FALSE, FALSE,
                                     FALSE, &code);
        benchmark::DoNotOptimize(verdict);
        if (verdict != T1_VERDICT_ACCEPT) {
            state.SkipWithError("the block was not accepted");
            break;
        }
    }
}
BENCHMARK(CheckT1BlockBench);

// 258 bytes cut into data packets and gathered again, as an answer to
// READ BINARY 256 travels.
void PacketsBench(benchmark::State& state) {
    UCHAR payload[258], gathered[258];
    for (int i = 0; i < 258; ++i) payload[i] = static_cast<UCHAR>(i * 7);
    for (auto _ : state) {
        ULONG length = 0;
        for (ULONG at = 0; at < sizeof payload; at += 6) {
            ReaderPacket p;
            InitDataPacket(&p, payload + at, sizeof payload - at);
            AppendPacketPayload(&p, gathered, sizeof gathered, &length);
        }
        benchmark::ClobberMemory();
        if (length != sizeof payload || std::memcmp(payload, gathered, sizeof payload) != 0) {
            state.SkipWithError("payload changed on the way");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 258);
}
BENCHMARK(PacketsBench);

}  // namespace
