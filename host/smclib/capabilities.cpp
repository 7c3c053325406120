// Card capabilities from the answer to reset.
#include "host/smclib/atr.h"
#include "host/smclib/smclib_private.h"

using namespace smclib;

namespace {

// Clock used when the reader announces none.
constexpr ULONG kFallbackClockKHz = 3571;

// TRUE when f (kHz) x D / F lies within 1 % of a rate in the reader's list.
bool RateSupported(const READER_CAPABILITIES& rc, ULONG fKHz, uint32_t fi, uint32_t di) {
    if (!fi || !di || !rc.DataRatesSupported.List) return false;
    // rate = f * 1000 * D / F; compare |f*1000*D - listed*F| * 100 <= listed * F.
    const uint64_t scaled = (uint64_t)fKHz * 1000u * di;
    for (UCHAR i = 0; i < rc.DataRatesSupported.Entries; ++i) {
        const uint64_t listed = rc.DataRatesSupported.List[i];
        if (!listed) continue;
        const uint64_t target = listed * fi;
        const uint64_t diff = scaled > target ? scaled - target : target - scaled;
        if (diff * 100u <= target) return true;
    }
    return false;
}

}  // namespace

NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION ext) {
    if (!ext) return STATUS_INVALID_PARAMETER;
    SCARD_CARD_CAPABILITIES& cc = ext->CardCapabilities;
    ULONG length = cc.ATR.Length;
    if (length > MAXIMUM_ATR_LENGTH) length = MAXIMUM_ATR_LENGTH;
    AtrInfo atr = ParseAtr(cc.ATR.Buffer, length);
    if (!atr.complete()) return STATUS_UNRECOGNIZED_MEDIA;

    ULONG f = ext->ReaderCapabilities.CLKFrequency.Default;
    if (!f) f = kFallbackClockKHz;

    cc.InversConvention = atr.inverseConvention ? TRUE : FALSE;
    cc.HistoricalChars.Length = (UCHAR)atr.historical.size();
    for (size_t i = 0; i < atr.historical.size() && i < sizeof cc.HistoricalChars.Buffer; ++i)
        cc.HistoricalChars.Buffer[i] = atr.historical[i];
    for (UCHAR i = 0; i < 16; ++i) {
        cc.ClockRateConversion[i] = FiFromIndex(i);
        cc.BitRateAdjustment[i] = DiFromIndex(i);
    }
    cc.Fl = atr.fl;
    cc.Dl = atr.dl;
    cc.N = atr.n;

    ULONG supported = 0;
    if (atr.offers(0)) supported |= SCARD_PROTOCOL_T0;
    if (atr.offers(1)) supported |= SCARD_PROTOCOL_T1;
    cc.Protocol.Supported = supported;

    if (atr.specific) {
        cc.Protocol.Selected = atr.specificProtocol == 0   ? SCARD_PROTOCOL_T0
                               : atr.specificProtocol == 1 ? SCARD_PROTOCOL_T1
                                                           : SCARD_PROTOCOL_UNDEFINED;
        WriteCardState(ext, SCARD_SPECIFIC);
    } else {
        WriteCardState(ext, SCARD_NEGOTIABLE);
    }

    // Transmission parameters: the card's own only when the reader can run them.
    PTS_DATA& pts = cc.PtsData;
    if (pts.Type != PTS_TYPE_DEFAULT && atr.ta1Present && atr.ta1 != 0x11 &&
        RateSupported(ext->ReaderCapabilities, f, atr.fi, atr.di)) {
        pts.Fl = atr.fl;
        pts.Dl = atr.dl;
    } else {
        pts.Type = PTS_TYPE_DEFAULT;
        pts.Fl = 1;
        pts.Dl = 1;
    }
    const uint64_t fi = FiFromIndex(pts.Fl);
    const uint64_t di = DiFromIndex(pts.Dl);
    pts.CLKFrequency = f;
    pts.DataRate = (ULONG)((uint64_t)f * 1000u * di / fi);

    // Times in microseconds; one etu is Fi / (Di x f).
    const uint64_t etuDen = di * f;  // etu = fi * 1000 / etuDen us
    cc.etu = (ULONG)(fi * 1000u / etuDen);
    cc.GT = (ULONG)((12u + (atr.n == 255 ? 0u : atr.n)) * fi * 1000u / etuDen);

    const uint64_t waitFi = atr.fi ? atr.fi : 372;  // Fi of TA1 (a reserved value counts as 372)
    cc.T0.WI = atr.wi;
    cc.T0.WT = (ULONG)((uint64_t)atr.wi * 960u * waitFi * 1000u / f);

    cc.T1.IFSC = atr.ifsc;
    cc.T1.CWI = atr.cwi;
    cc.T1.BWI = atr.bwi;
    cc.T1.EDC = atr.crc ? T1_CRC_CHECK : 0;
    // BWT = 11 etu + 2^BWI x 960 x 372 / f; CWT = (11 + 2^CWI) etu; rounded down at the end.
    const uint64_t bwiCycles = (1ull << atr.bwi) * 960u * 372u;
    cc.T1.BWT = (ULONG)((11u * fi * 1000u + bwiCycles * 1000u * di) / etuDen);
    cc.T1.CWT = (ULONG)((11u + (1ull << atr.cwi)) * fi * 1000u / etuDen);
    cc.T1.BGT = (ULONG)(22u * fi * 1000u / etuDen);

    T1ResetForNewCard(ext);
    return STATUS_SUCCESS;
}
