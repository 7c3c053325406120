// Basic kernel types with the widths of the 32-bit platform, status values,
// counted strings and the few inline helpers every layer needs.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void VOID;
typedef void* PVOID;
typedef uint8_t UCHAR;
typedef UCHAR* PUCHAR;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef uint16_t USHORT;
typedef USHORT* PUSHORT;
typedef int16_t SHORT;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONGLONG;
// Pointer-wide on the host, unlike ULONG, which stays 32 bits. Byte counts and values that may
// hold an address need this type, because a cast to ULONG drops the upper half on a 64-bit host.
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef ULONG_PTR* PULONG_PTR;
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef char16_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef ULONG ACCESS_MASK;
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef LONG KPRIORITY;
typedef CHAR KPROCESSOR_MODE;

#ifndef TRUE
#define TRUE ((BOOLEAN)1)
#endif
#ifndef FALSE
#define FALSE ((BOOLEAN)0)
#endif

typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;

// Tests only the sign, so STATUS_TIMEOUT (0x102) and STATUS_PENDING (0x103) pass, while the 0x8
// warning class fails together with the 0xC errors. Code that needs finished work must compare
// with STATUS_SUCCESS, as SendAndTakeReply does.
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)

// Status values. The literal is converted through ULONG so that error-class
// values keep their bit pattern in a signed 32-bit NTSTATUS.
#define NTSTATUS_FROM(v) ((NTSTATUS)(ULONG)(v))

#define STATUS_SUCCESS                    NTSTATUS_FROM(0x00000000u)
// Equal to STATUS_SUCCESS, so the two cannot both be case labels in one switch.
#define STATUS_WAIT_0                     NTSTATUS_FROM(0x00000000u)
#define STATUS_ALERTED                    NTSTATUS_FROM(0x00000101u)
// A positive value that NT_SUCCESS accepts. MissingReplyStatus therefore turns it into the failure
// STATUS_IO_TIMEOUT before it reaches a caller.
#define STATUS_TIMEOUT                    NTSTATUS_FROM(0x00000102u)
#define STATUS_PENDING                    NTSTATUS_FROM(0x00000103u)
#define STATUS_MORE_ENTRIES               NTSTATUS_FROM(0x00000105u)
#define STATUS_BUFFER_OVERFLOW            NTSTATUS_FROM(0x80000005u)
#define STATUS_NO_MORE_ENTRIES            NTSTATUS_FROM(0x8000001Au)
#define STATUS_UNSUCCESSFUL               NTSTATUS_FROM(0xC0000001u)
#define STATUS_NOT_IMPLEMENTED            NTSTATUS_FROM(0xC0000002u)
#define STATUS_INVALID_HANDLE             NTSTATUS_FROM(0xC0000008u)
#define STATUS_INVALID_PARAMETER          NTSTATUS_FROM(0xC000000Du)
#define STATUS_NO_SUCH_DEVICE             NTSTATUS_FROM(0xC000000Eu)
#define STATUS_INVALID_DEVICE_REQUEST     NTSTATUS_FROM(0xC0000010u)
#define STATUS_NO_MEDIA_IN_DEVICE         NTSTATUS_FROM(0xC0000013u)
#define STATUS_UNRECOGNIZED_MEDIA         NTSTATUS_FROM(0xC0000014u)
#define STATUS_ACCESS_DENIED              NTSTATUS_FROM(0xC0000022u)
#define STATUS_BUFFER_TOO_SMALL           NTSTATUS_FROM(0xC0000023u)
#define STATUS_OBJECT_NAME_INVALID        NTSTATUS_FROM(0xC0000033u)
#define STATUS_OBJECT_NAME_NOT_FOUND      NTSTATUS_FROM(0xC0000034u)
#define STATUS_OBJECT_NAME_COLLISION      NTSTATUS_FROM(0xC0000035u)
#define STATUS_OBJECT_PATH_NOT_FOUND      NTSTATUS_FROM(0xC000003Au)
#define STATUS_INSUFFICIENT_RESOURCES     NTSTATUS_FROM(0xC000009Au)
#define STATUS_IO_TIMEOUT                 NTSTATUS_FROM(0xC00000B5u)
#define STATUS_NOT_SUPPORTED              NTSTATUS_FROM(0xC00000BBu)
#define STATUS_INVALID_PARAMETER_1        NTSTATUS_FROM(0xC00000EFu)
#define STATUS_CANCELLED                  NTSTATUS_FROM(0xC0000120u)
#define STATUS_DELETE_PENDING             NTSTATUS_FROM(0xC0000056u)
#define STATUS_DEVICE_NOT_CONNECTED       NTSTATUS_FROM(0xC000009Du)
#define STATUS_DEVICE_BUSY                NTSTATUS_FROM(0x80000011u)
#define STATUS_DEVICE_PROTOCOL_ERROR      NTSTATUS_FROM(0xC0000186u)
#define STATUS_INVALID_DEVICE_STATE       NTSTATUS_FROM(0xC0000184u)
#define STATUS_DEVICE_DOES_NOT_EXIST      NTSTATUS_FROM(0xC00000C0u)
#define STATUS_NO_MEDIA                   NTSTATUS_FROM(0xC0000178u)
#define STATUS_DEVICE_POWER_FAILURE       NTSTATUS_FROM(0xC000016Eu)
#define STATUS_MORE_PROCESSING_REQUIRED   NTSTATUS_FROM(0xC0000016u)
#define STATUS_REVISION_MISMATCH          NTSTATUS_FROM(0xC0000059u)
#define STATUS_INTERNAL_ERROR             NTSTATUS_FROM(0xC00000E5u)

// Both views share the same eight bytes, with the low half first to match a little-endian machine.
// The sign lives in HighPart: a QuadPart of -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// Counted UTF-16 string; Length and MaximumLength are in bytes.
typedef struct _UNICODE_STRING {
    // Excludes any terminator, and the buffer need not have one, so readers must stop at Length
    // rather than look for a zero.
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// Links embedded in the record they chain. By platform convention the list is circular through a
// head entry, so an empty head points to itself and not to null.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID;
typedef const GUID* LPCGUID;

// Takes a literal or an array; with a pointer, sizeof would measure the pointer. For u"AB" it
// yields Length 4 and MaximumLength 6. The cast drops const, so the buffer must not be written
// through the result.
#define RTL_CONSTANT_STRING(s) \
    { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWSTR)(s) }

// Freestanding memory and string helpers (the platform's Rtl* routines).
// The zeroing is never left out by the compiler, even just before the memory
// is freed (a key or a PIN in it is gone): the barrier after it tells the
// compiler the bytes are still read.
inline void RtlZeroMemory(void* dst, SIZE_T n) {
    // A zero length returns before dst is used, so a null pointer with no bytes is accepted.
    if (n == 0) return;
    __builtin_memset(dst, 0, n);
    __asm__ __volatile__("" : : "r"(dst) : "memory");
}
// Copies upwards one byte at a time, so the ranges must not overlap with dst above src: copying
// three bytes of "abcd" one place up gives "aaaa". Use RtlMoveMemory where they may overlap.
inline void RtlCopyMemory(void* dst, const void* src, SIZE_T n) {
    UCHAR* d = static_cast<UCHAR*>(dst);
    const UCHAR* s = static_cast<const UCHAR*>(src);
    for (SIZE_T i = 0; i < n; ++i) d[i] = s[i];
}
inline void RtlMoveMemory(void* dst, const void* src, SIZE_T n) {
    UCHAR* d = static_cast<UCHAR*>(dst);
    const UCHAR* s = static_cast<const UCHAR*>(src);
    // The direction keeps overlapping source bytes intact until they are read: upwards when dst
    // lies below src, downwards otherwise.
    if (d < s) {
        for (SIZE_T i = 0; i < n; ++i) d[i] = s[i];
    } else {
        for (SIZE_T i = n; i > 0; --i) d[i - 1] = s[i - 1];
    }
}
inline void RtlFillMemory(void* dst, SIZE_T n, UCHAR v) {
    UCHAR* d = static_cast<UCHAR*>(dst);
    for (SIZE_T i = 0; i < n; ++i) d[i] = v;
}
// Returns the number of leading bytes that match, not an ordering as memcmp does. Equal buffers
// give n, and a difference in the first byte gives 0, so test the result against n.
inline SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T n) {
    const UCHAR* x = static_cast<const UCHAR*>(a);
    const UCHAR* y = static_cast<const UCHAR*>(b);
    SIZE_T i = 0;
    while (i < n && x[i] == y[i]) ++i;
    return i;
}
// Copies no characters: s points at src, which must stay alive and be zero-terminated. For u"AB"
// Length is 4 and MaximumLength 6; a null src gives a null buffer with both lengths 0.
inline void RtlInitUnicodeString(PUNICODE_STRING s, PCWSTR src) {
    USHORT n = 0;
    if (src) {
        while (src[n]) ++n;
    }
    s->Buffer = const_cast<PWSTR>(src);
    s->Length = (USHORT)(n * sizeof(WCHAR));
    s->MaximumLength = src ? (USHORT)(s->Length + sizeof(WCHAR)) : 0;
}
// Appends as much of src as fits; STATUS_BUFFER_TOO_SMALL when it does not fit whole.
inline NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING dst, PCUNICODE_STRING src) {
    // All or nothing: if src does not fit whole, dst is left unchanged. The sum is taken in 32
    // bits so two 16-bit lengths cannot wrap. With MaximumLength 10 and Length 6, four more bytes
    // fit and six are refused.
    if ((ULONG)dst->Length + src->Length > dst->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    RtlMoveMemory((UCHAR*)dst->Buffer + dst->Length, src->Buffer, src->Length);
    dst->Length = (USHORT)(dst->Length + src->Length);
    // The terminator is a courtesy, written only when a whole WCHAR is still free. An append that
    // fills the buffer exactly succeeds without one.
    if ((ULONG)dst->Length + sizeof(WCHAR) <= dst->MaximumLength)
        dst->Buffer[dst->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}
// A null src becomes an empty string, so the append succeeds and leaves Length as it was.
inline NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING dst, PCWSTR src) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, src);
    return RtlAppendUnicodeStringToString(dst, &s);
}
inline void RtlCopyUnicodeString(PUNICODE_STRING dst, PCUNICODE_STRING src) {
    if (!src) {
        // A null source empties dst but keeps its buffer and capacity for later use.
        dst->Length = 0;
        return;
    }
    // Cuts the text to the capacity with no status to tell the caller: a 12-byte source into an
    // 8-byte buffer leaves four characters and no terminator. Callers that must notice this
    // compare the lengths first.
    USHORT n = src->Length <= dst->MaximumLength ? src->Length : dst->MaximumLength;
    RtlCopyMemory(dst->Buffer, src->Buffer, n);
    dst->Length = n;
    if ((ULONG)n + sizeof(WCHAR) <= dst->MaximumLength) dst->Buffer[n / sizeof(WCHAR)] = 0;
}
