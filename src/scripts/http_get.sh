#!/bin/bash
# An HTTP GET to a product from inside the server, for servers that refuse
# SSH forwarding: curl when there is one, else bash's /dev/tcp. Prints the
# raw answer, head included; nothing when nothing answered.
PORT=__PORT__
REQ=__PATH__
T=__TIMEOUT__

if command -v curl >/dev/null 2>&1; then
  curl -s --noproxy '*' -m "$T" -i "http://127.0.0.1:$PORT$REQ" 2>/dev/null
else
  # In a subshell: a refused connection ends only it.
  (
    exec 3<>"/dev/tcp/127.0.0.1/$PORT" &&
      printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$REQ" >&3 &&
      timeout "$T" cat <&3
  ) 2>/dev/null
fi
