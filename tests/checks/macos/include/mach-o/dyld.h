// The one dyld call that src/desktop/mac_system.mm makes (see
// Foundation/Foundation.h).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 when the path fits into `buf`; otherwise -1 and *bufsize is the size
// needed.
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

#ifdef __cplusplus
}
#endif
