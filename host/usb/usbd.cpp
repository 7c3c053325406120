// The two USBD routines that drivers use to build configuration requests.
#include "driver/platform/usb.h"
#include "host/kernel/host.h"

namespace {

constexpr ULONG kUsbdPoolTag = 0x44425355u;  // 'U' 'S' 'B' 'D'
constexpr ULONG kDefaultMaximumTransferSize = 4096;
constexpr UCHAR kMaxEndpointsPerInterface = 30;

// The end of the walk is taken from this length, so the caller's buffer must really hold that many
// bytes. A wTotalLength of 4 is raised to the size of the configuration descriptor itself.
ULONG TotalLength(PUSB_CONFIGURATION_DESCRIPTOR cd) {
    // wTotalLength below the descriptor's own size cannot hold anything more.
    ULONG total = cd->wTotalLength;
    return total < sizeof(USB_CONFIGURATION_DESCRIPTOR) ? (ULONG)sizeof(USB_CONFIGURATION_DESCRIPTOR) : total;
}

}  // namespace

// Each of the five numbers is a filter: -1 matches anything, and any other value must be equal.
// The result points into the caller's descriptor rather than to a copy. The descriptor at
// startPosition is tested too, so to find the next match a caller must start after the previous
// one.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor, PVOID startPosition, LONG interfaceNumber,
    LONG alternateSetting, LONG interfaceClass, LONG interfaceSubClass, LONG interfaceProtocol) {
    vx::host::irqlAllowedFor("USBD_ParseConfigurationDescriptorEx");
    if (!configurationDescriptor) return nullptr;
    PUCHAR base = reinterpret_cast<PUCHAR>(configurationDescriptor);
    PUCHAR end = base + TotalLength(configurationDescriptor);
    PUCHAR p = startPosition ? static_cast<PUCHAR>(startPosition) : base;
    if (p < base || p >= end) return nullptr;
    // Walk the descriptors one by one, never past wTotalLength; a descriptor
    // of length 0 (or one that runs past the end) ends the walk.
    while (p + sizeof(USB_COMMON_DESCRIPTOR) <= end) {
        auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
        if (common->bLength < sizeof(USB_COMMON_DESCRIPTOR) || p + common->bLength > end) return nullptr;
        // A short descriptor of interface type passes the walk's length check but lacks the fields
        // compared below, so it is stepped over and not read.
        if (common->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
            common->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* id = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(p);
            if ((interfaceNumber == -1 || id->bInterfaceNumber == interfaceNumber) &&
                (alternateSetting == -1 || id->bAlternateSetting == alternateSetting) &&
                (interfaceClass == -1 || id->bInterfaceClass == interfaceClass) &&
                (interfaceSubClass == -1 || id->bInterfaceSubClass == interfaceSubClass) &&
                (interfaceProtocol == -1 || id->bInterfaceProtocol == interfaceProtocol))
                return id;
        }
        p += common->bLength;
    }
    return nullptr;
}

// Works in two passes over a list that ends at the first null InterfaceDescriptor: the first
// checks and sizes, the second fills. The URB is pool memory handed to the caller.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList) {
    if (!vx::host::irqlAllowedFor("USBD_CreateConfigurationRequestEx")) return nullptr;
    if (!configurationDescriptor || !interfaceList) return nullptr;
    // The structure already declares one interface record, so counting starts at that record's
    // offset; starting from sizeof would count it twice.
    SIZE_T size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    ULONG count = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY e = interfaceList; e->InterfaceDescriptor; ++e) {
        if (e->InterfaceDescriptor->bNumEndpoints > kMaxEndpointsPerInterface) return nullptr;
        size += USBD_INTERFACE_INFORMATION_SIZE(e->InterfaceDescriptor->bNumEndpoints);
        ++count;
    }
    if (count == 0) return nullptr;
    // Interfaces without endpoints can add up to less than the declared structure, and the whole
    // structure must lie inside the allocation.
    if (size < sizeof(struct _URB_SELECT_CONFIGURATION)) size = sizeof(struct _URB_SELECT_CONFIGURATION);
    // The header keeps the length in a USHORT, so a larger size would be cut by the cast below.
    if (size > 0xFFFF) return nullptr;

    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdPoolTag));
    if (!urb) return nullptr;
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configurationDescriptor;

    PUCHAR p = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY e = interfaceList; e->InterfaceDescriptor; ++e) {
        PUSB_INTERFACE_DESCRIPTOR id = e->InterfaceDescriptor;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
        info->Length = static_cast<USHORT>(USBD_INTERFACE_INFORMATION_SIZE(id->bNumEndpoints));
        info->InterfaceNumber = id->bInterfaceNumber;
        info->AlternateSetting = id->bAlternateSetting;
        info->NumberOfPipes = id->bNumEndpoints;
        PUSBD_PIPE_INFORMATION pipes = info->Pipes;  // as many as the record's Length holds
        for (ULONG i = 0; i < id->bNumEndpoints; ++i) {
            pipes[i].MaximumTransferSize = kDefaultMaximumTransferSize;
            pipes[i].PipeFlags = 0;
        }
        // The caller finds its record through this pointer, which lies inside the URB and is dead
        // once the URB is freed.
        e->Interface = info;
        // This is the same step the first pass added, so the records lie back to back and end
        // within size.
        p += info->Length;
    }
    return urb;
}
