// The two USBD routines for the unit tests' fake bus: a plain walk over the
// configuration descriptor and a select-configuration URB from pool.
#include "driver/platform/usb.h"

namespace {
constexpr ULONG kFakeUsbdTag = 0x64627355u;  // "UsbD"
}

// Returns the first interface at or after start that fits, where -1 accepts any value. The end
// comes from wTotalLength, so the buffer must really hold that many bytes.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR config, PVOID start,
                                                              LONG number, LONG alternate, LONG cls, LONG subclass,
                                                              LONG protocol) {
    auto* base = reinterpret_cast<UCHAR*>(config);
    auto* p = static_cast<UCHAR*>(start);
    UCHAR* end = base + config->wTotalLength;
    // A length below 2 would stall the walk and one past the end would leave the buffer, so either
    // stops it with nullptr. In a 32-byte configuration with its interface at offset 9, the first
    // step of 9 lands on it.
    while (p + 2 <= end && p[0] >= 2 && p + p[0] <= end) {
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(p);
            if ((number == -1 || i->bInterfaceNumber == number) && (alternate == -1 || i->bAlternateSetting == alternate) &&
                (cls == -1 || i->bInterfaceClass == cls) && (subclass == -1 || i->bInterfaceSubClass == subclass) &&
                (protocol == -1 || i->bInterfaceProtocol == protocol))
                return i;
        }
        p += p[0];
    }
    return nullptr;
}

// Only the first list entry is used. The caller owns the returned pool block; nullptr means no
// descriptor or no memory.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR config, PUSBD_INTERFACE_LIST_ENTRY list) {
    if (list == nullptr || list[0].InterfaceDescriptor == nullptr) return nullptr;
    ULONG pipes = list[0].InterfaceDescriptor->bNumEndpoints;
    // Room for at least one pipe entry is kept, so an interface without endpoints still gets a
    // full structure while NumberOfPipes stays 0.
    SIZE_T size = offsetof(_URB_SELECT_CONFIGURATION, Interface) + USBD_INTERFACE_INFORMATION_SIZE(pipes ? pipes : 1);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kFakeUsbdTag));
    if (urb == nullptr) return nullptr;
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Length = (USHORT)size;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = config;
    PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectConfiguration.Interface;
    info->Length = (USHORT)USBD_INTERFACE_INFORMATION_SIZE(pipes ? pipes : 1);
    info->InterfaceNumber = list[0].InterfaceDescriptor->bInterfaceNumber;
    info->AlternateSetting = list[0].InterfaceDescriptor->bAlternateSetting;
    info->NumberOfPipes = pipes;
    // A preset that the caller may change before submitting the URB.
    for (ULONG i = 0; i < pipes; ++i) info->Pipes[i].MaximumTransferSize = 4096;
    // Points into the URB itself, so it is valid only until the URB is freed.
    list[0].Interface = info;
    return urb;
}
