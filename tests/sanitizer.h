// Whether this binary is built with AddressSanitizer (gcc and clang spell the
// test differently). Its shadow memory takes terabytes of address space and its
// quarantine keeps freed memory resident, so address-space caps and resident
// memory bounds hold only for the ordinary build.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TOVAK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVAK_UNDER_ASAN 1
#endif
#endif
#ifndef TOVAK_UNDER_ASAN
#define TOVAK_UNDER_ASAN 0
#endif
