// USB request blocks, descriptors, pipe and interface information, and the
// two USBD routines that build configuration requests.
//
// Every URB kind fits the byte length that the bus expects in its header
// (72 for a transfer, 80 for a control request, 24 for a pipe request), also
// on a 64-bit host: the header is 16 bytes and the tail is padded to size.
#pragma once

#include "driver/platform/kernel.h"

#define URB_FUNCTION_SELECT_CONFIGURATION         0x0000
#define URB_FUNCTION_SELECT_INTERFACE             0x0001
#define URB_FUNCTION_ABORT_PIPE                   0x0002
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER   0x0009
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE   0x000B
#define URB_FUNCTION_VENDOR_DEVICE                0x0017
#define URB_FUNCTION_RESET_PIPE                   0x001E

#define USB_DEVICE_DESCRIPTOR_TYPE        0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE        0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE     0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE      0x05

#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN  1
// A separate bit from the direction, so an inbound transfer that may end early carries 1 | 2 = 3.
// Without it, a packet shorter than the buffer is reported as an error.
#define USBD_SHORT_TRANSFER_OK      2

// The 16-byte header, 8 for the pipe handle, 4 + 4 for flags and length, three 8-byte pointers and
// a 16-byte tail make 72.
#define URB_SIZE_TRANSFER 72
// Header 16, two ULONGs 8, three pointers 24, setup fields 8 and a 24-byte tail make 80.
#define URB_SIZE_CONTROL  80
#define URB_SIZE_PIPE     24

typedef LONG USBD_STATUS;
#define USBD_STATUS_SUCCESS            ((USBD_STATUS)0x00000000)
// Positive, so a sign test does not count it as an error. The outcome is known only after the bus
// has replaced it.
#define USBD_STATUS_PENDING            ((USBD_STATUS)0x40000000)
#define USBD_STATUS_STALL_PID          ((USBD_STATUS)(ULONG)0xC0000004)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)(ULONG)0xC0000005)
#define USBD_STATUS_CANCELED           ((USBD_STATUS)(ULONG)0xC0010000)
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)(ULONG)0x80000200)
#define USBD_STATUS_INVALID_PARAMETER  ((USBD_STATUS)(ULONG)0x80000300)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)(ULONG)0x80000600)
#define USBD_STATUS_BUFFER_TOO_SMALL   ((USBD_STATUS)(ULONG)0xC0003000)
#define USBD_STATUS_DEVICE_GONE        ((USBD_STATUS)(ULONG)0xC0007000)

typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;
typedef struct _MDL* PMDL;

// The numbers match the low two bits of bmAttributes in an endpoint descriptor: an attribute byte
// of 0x02 is a bulk pipe.
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3
} USBD_PIPE_TYPE;

#pragma pack(push, 1)
// These records are laid over the bytes a device sends, so the packing must stay at 1. Without it,
// alignment would round the endpoint descriptor up from 7 to 8 bytes and the configuration
// descriptor from 9 to 10.
typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Covers this descriptor and all that follow it in the configuration. One interface with two
    // endpoints gives 9 + 9 + 2 * 7 = 32, so a reader fetches the first 9 bytes, takes this length
    // and then asks for the whole.
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    // In units of 2 mA for USB 2.0 devices, so 50 means 100 mA.
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    // Does not count endpoint zero, which has no descriptor of its own.
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Bit 7 is the direction and the low four bits are the number: 0x81 is endpoint 1 towards the
    // host, 0x01 the same number away from it.
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

// The common start of the descriptors, used to step through a configuration by bLength. A walker
// must stop on a bLength below 2, or it would stand still or misread the next entry.
typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;
#pragma pack(pop)

static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "device descriptor is 18 bytes");
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "configuration descriptor is 9 bytes");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "interface descriptor is 9 bytes");
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "endpoint descriptor is 7 bytes");

typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    // Filled in by the bus when the configuration is selected. Transfer and pipe requests need it,
    // and it is stale once the device is configured anew.
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

typedef struct _USBD_INTERFACE_INFORMATION {
    // Use USBD_INTERFACE_INFORMATION_SIZE, not sizeof, which counts exactly one pipe. On a 64-bit
    // host the pipes start at byte 24 and take 24 bytes each, so two pipes give 72 and none gives
    // 24.
    USHORT Length;  // of this record, pipes included
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    // Declared with one element but holds NumberOfPipes of them, so the memory behind the record
    // must be sized for the real count.
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// Size of an interface information record with n pipes.
#define USBD_INTERFACE_INFORMATION_SIZE(n) \
    (offsetof(USBD_INTERFACE_INFORMATION, Pipes) + (n) * sizeof(USBD_PIPE_INFORMATION))

typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    // Points into the URB built by USBD_CreateConfigurationRequestEx, so copy the pipe handles out
    // before that URB is freed.
    PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    // Written by the bus on completion; it is separate from the status of the IRP that carried the
    // URB.
    USBD_STATUS Status;
    ULONG UsbdDeviceHandle;  // reserved for the bus
    ULONG UsbdFlags;         // reserved for the bus
};
static_assert(sizeof(_URB_HEADER) == 16, "URB header is 16 bytes");

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    // Holds the buffer size on submission and the number of bytes really moved on completion, so
    // set it again before the URB is reused.
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    ULONG_PTR Reserved[2];
};
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == URB_SIZE_TRANSFER, "transfer URB size");

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    ULONG Reserved;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    USHORT Reserved1;
    // Shares its place with the low byte of Value in the vendor request, and DescriptorType with
    // the high byte. String descriptor 2 thus forms the setup value 0x0302.
    UCHAR Index;
    UCHAR DescriptorType;
    // Matters only for string descriptors; use 0 for the others.
    USHORT LanguageId;
    USHORT Reserved2;
    ULONG_PTR Reserved3[3];
};
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == URB_SIZE_CONTROL, "descriptor URB size");

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
    ULONG_PTR Reserved2[3];
};
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == URB_SIZE_CONTROL, "vendor URB size");

struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
};
static_assert(sizeof(_URB_PIPE_REQUEST) == URB_SIZE_PIPE, "pipe URB size");

// Has no size check like its neighbours because its length varies. With one interface of two pipes
// it needs 32 + 72 = 104 bytes on a 64-bit host, more than the 80 of a plain URB, so a URB
// variable on the stack cannot be relied on to hold it.
struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // Step to the next record by adding Length to the address of the current one. Array indexing
    // would use the one-pipe size and miss it.
    USBD_INTERFACE_INFORMATION Interface;  // one record per interface, each of its own Length
};

// Each member begins with the same header, so Function and Length can be read through UrbHeader
// before the kind is known. Only the member that Function names may then be used.
typedef union _URB {
    struct _URB_HEADER UrbHeader;
    struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    struct _URB_PIPE_REQUEST UrbPipeRequest;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
} URB, *PURB;

// Finds the interface descriptor that matches; -1 for any field matches all.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor, PVOID startPosition, LONG interfaceNumber,
    LONG alternateSetting, LONG interfaceClass, LONG interfaceSubClass, LONG interfaceProtocol);

// Builds a select-configuration URB from pool for the interfaces listed (the
// list ends with an entry whose InterfaceDescriptor is NULL) and points each
// entry's Interface at its record inside the URB. NULL when it cannot be built.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList);
