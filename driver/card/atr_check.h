// Acceptance of a parsed answer to reset: two structural rules in every mode,
// the EMV rules in EMV mode, and the values the reader needs later (T1Bwi,
// T1Cwi, CurrentDl; the protocol in EMV mode).
#pragma once

#include "driver/link/device_records.h"

#define ATR_MAX_LENGTH 33

// Which rule refused an answer to reset; ATR_ACCEPTED when none did. The
// names follow the interface byte that broke the rule.
typedef enum _ATR_VERDICT {
    ATR_ACCEPTED = 0,
    ATR_REFUSED_NOTHING_RECEIVED,  // not even T0 arrived
    ATR_REFUSED_NO_TB1,            // EMV, cold reset: TB1 absent
    ATR_REFUSED_TB1,               // EMV, cold reset: TB1 not 00
    ATR_REFUSED_TD1_PROTOCOL,      // TD1 names protocol 2 or higher
    ATR_REFUSED_TD1_NO_TD2,        // TD1 names T=1 and announces no TD2
    ATR_REFUSED_TA2,               // EMV: TA2 bit 0x10 set, or TA1 outside 11..13
    ATR_REFUSED_TB2,               // EMV: TB2 present
    ATR_REFUSED_TC2,               // EMV: TC2 not 0A
    ATR_REFUSED_TD2_AFTER_T1,      // EMV: after T=1, TD2 without TB3 or naming another protocol
    ATR_REFUSED_TD2_AFTER_T0,      // EMV: after T=0, TD2 naming neither T=14 nor T=1
    ATR_REFUSED_TA3,               // EMV: TA3 FF or below 10
    ATR_REFUSED_TB3_BWI,           // EMV: BWI above 4
    ATR_REFUSED_TB3_CWI,           // EMV: CWI above 5
    ATR_REFUSED_TB3_CWI_N,         // EMV: 2^CWI not above N + 1
    ATR_REFUSED_TC3,               // EMV: TC3 not 00
    ATR_REFUSED_NO_TB3             // EMV: T=1 without an acceptable TB3
} ATR_VERDICT;

// T0 points at the ATR byte after TS inside CardCapabilities.ATR.Buffer; the
// walk never reads past the CardCapabilities.ATR.Length bytes received (nor
// past 33). Warm is TRUE when the ATR answers a warm reset. TRUE: accepted.
BOOLEAN CheckAtr(const UCHAR* T0, BOOLEAN Warm, PSMARTCARD_EXTENSION SmartcardExtension);
// The same check, telling which rule refused the answer. Stores the same values.
ATR_VERDICT JudgeAtr(const UCHAR* T0, BOOLEAN Warm, PSMARTCARD_EXTENSION SmartcardExtension);
