// pcsc-lite's driver-side headers, with C linkage (they declare none
// themselves). Only the IFD side of the handler includes this: its types
// and macros cannot share a translation unit with the driver's headers.
#pragma once

extern "C" {
#include <debuglog.h>
#include <ifdhandler.h>
#include <reader.h>
}
