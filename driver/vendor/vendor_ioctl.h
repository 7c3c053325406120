// The vendor control codes: memory cards, reader information and maintenance.
#pragma once

#include "driver/link/device_records.h"

NTSTATUS VendorIoctl(PSMARTCARD_EXTENSION SmartcardExtension);  // RDF_IOCTL_VENDOR
