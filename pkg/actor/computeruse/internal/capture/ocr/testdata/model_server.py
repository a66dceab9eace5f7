#!/usr/bin/env python3
"""A static file server on loopback for the model download tests.

Usage: model_server.py ROOT LOG

Serves the files under ROOT on 127.0.0.1 at a free port, prints
"port <n>" on its standard output once it listens, and appends the path of
every request to LOG (one line each, flushed at once).
"""
import functools
import http.server
import sys

root, log_path = sys.argv[1], sys.argv[2]
log = open(log_path, "a", encoding="utf-8")


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        log.write(self.path + "\n")
        log.flush()
        super().do_GET()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
