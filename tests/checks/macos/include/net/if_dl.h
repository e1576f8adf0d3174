// The link-level socket address as macOS's <net/if_dl.h> declares it, and
// AF_LINK from its <sys/socket.h>, which this machine's C library does not
// have (used by src/hosts/machine_id.cc; see Foundation/Foundation.h).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#ifndef AF_LINK
#define AF_LINK 18
#endif

struct sockaddr_dl {
  unsigned char sdl_len;
  unsigned char sdl_family;
  unsigned short sdl_index;
  unsigned char sdl_type;
  unsigned char sdl_nlen;  // name length, from sdl_data[0]
  unsigned char sdl_alen;  // link-level address length
  unsigned char sdl_slen;
  char sdl_data[12];  // name, then link-level address
};

#define LLADDR(s) ((caddr_t)((s)->sdl_data + (s)->sdl_nlen))
