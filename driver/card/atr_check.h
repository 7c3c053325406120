// Acceptance of a parsed answer to reset: two structural rules in every mode,
// the EMV rules in EMV mode, and the values the reader needs later (T1Bwi,
// T1Cwi, CurrentDl; the protocol in EMV mode).
#pragma once

#include "driver/link/device_records.h"

#define ATR_MAX_LENGTH 33

// T0 points at the ATR byte after TS inside CardCapabilities.ATR.Buffer; the
// walk never reads past the CardCapabilities.ATR.Length bytes received (nor
// past 33). Warm is TRUE when the ATR answers a warm reset. TRUE: accepted.
BOOLEAN CheckAtr(const UCHAR* T0, BOOLEAN Warm, PSMARTCARD_EXTENSION SmartcardExtension);
