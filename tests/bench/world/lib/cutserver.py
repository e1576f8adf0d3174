"""Serves the download site's files for ids whose body must break off.

nginx proxies /downloads/file/<id> here for every id with a "cut" switch. The
answer announces the whole length (and honours Range like nginx does) but the
connection is closed after N bytes of body; after the given number of cut
answers the file is served in full, so a resuming client can finish.

Usage: cutserver.py SITE_DIR PORT
State: SITE_DIR/switches.json (written by `site conf`), SITE_DIR/cut-count/<id>.
"""
import http.server
import json
import os
import re
import socket
import sys

SITE = sys.argv[1]
PORT = int(sys.argv[2])


def switches(fid):
    try:
        with open(os.path.join(SITE, "switches.json")) as f:
            return json.load(f).get("ids", {}).get(fid, {})
    except (OSError, ValueError):
        return {}


def bump(fid):
    d = os.path.join(SITE, "cut-count")
    os.makedirs(d, exist_ok=True)
    p = os.path.join(d, fid)
    try:
        n = int(open(p).read().strip() or 0)
    except (OSError, ValueError):
        n = 0
    with open(p, "w") as f:
        f.write(str(n + 1))
    return n + 1


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        with open(os.path.join(SITE, "cut-access.log"), "a") as f:
            f.write("%s %s\n" % (self.requestline, fmt % args))

    def answer(self, head):
        m = re.match(r"^/downloads/file/([^/?]+)", self.path)
        path = m and os.path.join(SITE, "files", m.group(1))
        if not path or not os.path.isfile(path):
            self.send_error(404)
            return
        fid = m.group(1)
        size = os.path.getsize(path)
        start, end, status = 0, size - 1, 200
        rng = self.headers.get("Range")
        rm = rng and re.match(r"^bytes=(\d+)-(\d*)$", rng.strip())
        if rm:
            start = int(rm.group(1))
            if rm.group(2):
                end = min(int(rm.group(2)), size - 1)
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        length = end - start + 1
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        if head:
            return
        sw = switches(fid)
        cut = sw.get("cut")
        times = sw.get("cut_times", 0)
        limit = length
        if cut is not None and (not times or bump(fid) <= times):
            limit = min(length, int(cut))
        with open(path, "rb") as f:
            f.seek(start)
            left = limit
            while left > 0:
                chunk = f.read(min(65536, left))
                if not chunk:
                    break
                self.wfile.write(chunk)
                left -= len(chunk)
        self.wfile.flush()
        if limit < length:
            # Break the connection mid-body, as a dropped network would.
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def do_GET(self):
        self.answer(False)

    def do_HEAD(self):
        self.answer(True)


http.server.ThreadingHTTPServer.allow_reuse_address = True
http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
