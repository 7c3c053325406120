/*
 * Supplies the two steps CompletePortPnp takes for a capabilities query: the record is checked
 * first, then filled in place.
 */
#include "host/usb/port_pnp.h"

namespace vx::usb {

bool CapabilitiesRecordValid(const DEVICE_CAPABILITIES* caps) {
    return caps && caps->Size >= sizeof(DEVICE_CAPABILITIES) && caps->Version == 1;
}

// Writes through caps without testing it, so CapabilitiesRecordValid must have accepted the record
// first.
void FillPortCapabilities(DEVICE_CAPABILITIES* caps, ULONG port) {
    caps->DeviceD1 = 0;
    caps->DeviceD2 = 0;
    caps->LockSupported = 0;
    caps->EjectSupported = 0;
    caps->Removable = 1;
    caps->DockDevice = 0;
    caps->UniqueID = 0;
    caps->SilentInstall = 0;
    caps->RawDeviceOK = 0;
    caps->SurpriseRemovalOK = 0;
    caps->WakeFromD0 = 0;
    caps->WakeFromD1 = 0;
    caps->WakeFromD2 = 0;
    caps->WakeFromD3 = 0;
    caps->Address = port;
    caps->UINumber = port;
    caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // PowerSystemMaximum is the array's length, not a state, so the loop stops before it;
    // hibernate and shutdown get D3 too.
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
    caps->D1Latency = 0;
    caps->D2Latency = 0;
    caps->D3Latency = 0;
}

}  // namespace vx::usb
