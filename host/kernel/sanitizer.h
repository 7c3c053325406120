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
