#include "driver/card/atr_check.h"

#include "driver/card/t1_block_checks.h"

// Number of ATR bytes, counted from T0, that actually arrived: the walk of the
// interface bytes stops before the first byte at or past this position.
static ULONG ReceivedFromT0(const UCHAR* T0, PSMARTCARD_EXTENSION SmartcardExtension) {
    const UCHAR* start = SmartcardExtension->CardCapabilities.ATR.Buffer;
    ULONG length = SmartcardExtension->CardCapabilities.ATR.Length;
    if (length > ATR_MAX_LENGTH) length = ATR_MAX_LENGTH;
    if (T0 < start || T0 >= start + length) return 0;
    return length - (ULONG)(T0 - start);
}

ATR_VERDICT JudgeAtr(const UCHAR* T0, BOOLEAN Warm, PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    const BOOLEAN emv = reader->EmvMode != 0;

    ResetT1State(&reader->LastReceivedBlock);

    const ULONG available = ReceivedFromT0(T0, SmartcardExtension);
    if (available == 0) return ATR_REFUSED_NOTHING_RECEIVED;  // not even T0 arrived

    const UCHAR t0 = T0[0];
    const UCHAR ta1 = ((t0 & 0x10) && available > 1) ? T0[1] : 0x11;

    if (emv && !Warm && !(t0 & 0x20)) return ATR_REFUSED_NO_TB1;  // EMV asks for TB1 at a cold reset

    ULONG n = 0;            // TC1, the extra guard time
    ULONG protocol1 = 0;    // protocol named by TD1
    BOOLEAN ta2Accepted = FALSE;
    BOOLEAN tb3Accepted = FALSE;

    ULONG pos = 1;  // position of the next byte, T0 being position 0
    UCHAR indicator = t0;
    for (ULONG group = 1;; ++group) {
        for (ULONG bit = 0x10; bit <= 0x80; bit <<= 1) {
            if (!(indicator & bit)) {
                if (bit == 0x80) goto walked;  // a group without TD ends the walk
                continue;
            }
            // Never read a byte that did not arrive; a TD at position 32 or
            // later also ends the walk.
            if (pos >= available || (bit == 0x80 && pos >= 32)) goto walked;
            const UCHAR value = T0[pos++];

            if (group == 1) {
                if (bit == 0x20) {  // TB1
                    if (emv && !Warm && value != 0x00) return ATR_REFUSED_TB1;
                } else if (bit == 0x40) {  // TC1
                    n = value;
                } else if (bit == 0x80) {  // TD1
                    protocol1 = value & 0x0F;
                    if (protocol1 >= 2) return ATR_REFUSED_TD1_PROTOCOL;
                    if (protocol1 == 1 && !(value & 0x80)) return ATR_REFUSED_TD1_NO_TD2;
                }
            } else if (group == 2) {
                if (bit == 0x10) {  // TA2
                    if (emv && ((value & 0x10) || ta1 < 0x11 || ta1 > 0x13)) return ATR_REFUSED_TA2;
                    ta2Accepted = TRUE;
                } else if (bit == 0x20) {  // TB2
                    if (emv) return ATR_REFUSED_TB2;
                } else if (bit == 0x40) {  // TC2
                    if (emv && value != 0x0A) return ATR_REFUSED_TC2;
                } else {  // TD2
                    const ULONG named = value & 0x0F;
                    if (emv && protocol1 == 1 && (!(value & 0x20) || named != 1)) return ATR_REFUSED_TD2_AFTER_T1;
                    if (emv && protocol1 == 0 && named != 0x0E && named != 0x01) return ATR_REFUSED_TD2_AFTER_T0;
                }
            } else if (group == 3) {
                if (bit == 0x10) {  // TA3
                    if (emv && (value == 0xFF || value < 0x10)) return ATR_REFUSED_TA3;
                } else if (bit == 0x20) {  // TB3
                    UCHAR bwi = value >> 4;
                    UCHAR cwi = value & 0x0F;
                    if (bwi > 4) {
                        if (emv) return ATR_REFUSED_TB3_BWI;
                        bwi = 4;
                    }
                    reader->T1Bwi = bwi;
                    if (cwi > 5) {
                        if (emv) return ATR_REFUSED_TB3_CWI;
                        cwi = 5;
                    }
                    if (emv && n != 255 && (1u << cwi) <= n + 1) return ATR_REFUSED_TB3_CWI_N;
                    reader->T1Cwi = cwi;
                    tb3Accepted = TRUE;
                } else if (bit == 0x40) {  // TC3
                    if (emv && value != 0x00) return ATR_REFUSED_TC3;
                }
            }
            if (bit == 0x80) indicator = value;  // TD opens the next group
        }
    }
walked:
    if (emv && protocol1 == 1 && !tb3Accepted) return ATR_REFUSED_NO_TB3;
    if (emv) {
        SmartcardExtension->CardCapabilities.Protocol.Selected =
            protocol1 == 1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
    }
    reader->CurrentDl = ta2Accepted ? (UCHAR)(ta1 & 0x0F) : (UCHAR)1;
    return ATR_ACCEPTED;
}

BOOLEAN CheckAtr(const UCHAR* T0, BOOLEAN Warm, PSMARTCARD_EXTENSION SmartcardExtension) {
    return JudgeAtr(T0, Warm, SmartcardExtension) == ATR_ACCEPTED ? TRUE : FALSE;
}
