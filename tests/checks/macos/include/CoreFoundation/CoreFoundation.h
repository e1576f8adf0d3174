// The CoreFoundation declarations that src/desktop/mac_system.mm uses, and
// no more (see Foundation/Foundation.h).
#pragma once

// Declares opaque reference types and C-linkage functions for turning a file-system path into a
// URL object and back.
typedef unsigned char UInt8;
typedef unsigned char Boolean;
typedef long CFIndex;
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFURL* CFURLRef;
typedef struct __CFError* CFErrorRef;

#ifdef __cplusplus
extern "C" {
#endif

extern const CFAllocatorRef kCFAllocatorDefault;

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8* buffer,
                                                 CFIndex bufLen, Boolean isDirectory);
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer,
                                         CFIndex maxBufLen);
// CFURLCreateFromFileSystemRepresentation follows the Create rule: the caller owns the URL it
// returns and must release it once here.
void CFRelease(CFTypeRef cf);

#ifdef __cplusplus
}
#endif
