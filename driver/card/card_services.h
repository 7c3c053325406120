// Reader functions for processor cards, installed in the library's slots.
#pragma once

#include "driver/link/device_records.h"

NTSTATUS CardPower(PSMARTCARD_EXTENSION SmartcardExtension);    // RDF_CARD_POWER
NTSTATUS SetProtocol(PSMARTCARD_EXTENSION SmartcardExtension);  // RDF_SET_PROTOCOL
NTSTATUS Transmit(PSMARTCARD_EXTENSION SmartcardExtension);     // RDF_TRANSMIT
NTSTATUS TransmitT1(PSMARTCARD_EXTENSION SmartcardExtension);
