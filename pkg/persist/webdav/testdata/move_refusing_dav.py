#!/usr/bin/env python3
"""A minimal WebDAV server that refuses or fails MOVE, for the store's tests.

Keeps files in memory and answers PUT, GET, DELETE and MKCOL like a real
server. MOVE is answered with the status last PUT to /.move-status (405 by
default). GET /.log returns the method and path of every request so far, one
per line. Usage: move_refusing_dav.py PORT
"""
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

files = {}
dirs = {"/"}
log = []
move_status = [405]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def path_of(self):
        return unquote(self.path)

    def parent_ok(self, path):
        parent = path.rstrip("/").rsplit("/", 1)[0] or "/"
        return parent in dirs

    def do_PUT(self):
        data = self.body()
        path = self.path_of()
        if path == "/.move-status":
            move_status[0] = int(data)
            return self.answer(204)
        log.append("PUT " + path)
        if not self.parent_ok(path):
            return self.answer(409)
        existed = path in files
        files[path] = data
        self.answer(204 if existed else 201)

    def do_GET(self):
        path = self.path_of()
        if path == "/.log":
            return self.answer(200, "".join(l + "\n" for l in log).encode())
        log.append("GET " + path)
        if path not in files:
            return self.answer(404)
        self.answer(200, files[path])

    def do_DELETE(self):
        self.body()
        path = self.path_of()
        log.append("DELETE " + path)
        if path in files:
            del files[path]
            return self.answer(204)
        if path.rstrip("/") in dirs and path.rstrip("/") != "":
            dirs.discard(path.rstrip("/"))
            return self.answer(204)
        self.answer(404)

    def do_MKCOL(self):
        self.body()
        path = self.path_of().rstrip("/")
        log.append("MKCOL " + path)
        if path in dirs:
            return self.answer(405)
        if not self.parent_ok(path):
            return self.answer(409)
        dirs.add(path)
        self.answer(201)

    def do_MOVE(self):
        self.body()
        log.append("MOVE " + self.path_of())
        self.answer(move_status[0])


ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
