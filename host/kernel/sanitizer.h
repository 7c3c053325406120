// Whether this build runs under AddressSanitizer (gcc and clang say so in
// different ways): the kernel then hands freed memory back to the heap at
// once, so that the sanitizer's own quarantine catches a use after a free.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VX_ASAN 1
#endif
#endif

#include <cstddef>
#include <cstdint>

#if defined(VX_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace vx::host::detail {

// Whether the header bytes the kernel keeps just before an object of its
// own may be read for the pointer object: one that no allocation of ours
// returned is refused by its value where it can be (low addresses, not
// 8-byte aligned) and, under AddressSanitizer, by the poisoned bytes that
// surround other objects.
inline bool mayReadHeaderOf(const void* object, const void* header, size_t headerBytes) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(object);
    if (a < 0x10000 || (a & 7) != 0) return false;
#if defined(VX_ASAN)
    if (__asan_region_is_poisoned(const_cast<void*>(header), headerBytes)) return false;
#else
    (void)header;
    (void)headerBytes;
#endif
    return true;
}

}  // namespace vx::host::detail
