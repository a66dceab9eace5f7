#!/usr/bin/env python3
# A scripted language server for the engine's tests. It logs every message
# it receives as one JSON line to the file named first, and acts on the
# method of each request:
#   initialize            answers {"capabilities": {}}
#   shutdown              answers null (and with --no-exit ignores "exit")
#   test/null             answers null
#   test/echo             answers with the request's params
#   test/error            answers the error {"code": -32000, "message": "boom"}
#   test/hang             never answers
#   test/stringid         answers with the id written as a JSON string
#   test/raw              writes params["bytes"] to stdout as they stand
#   test/notify           sends params["method"] with params["params"], then
#                         answers null
#   test/ask              sends a request (id "s1") of params["method"] with
#                         params["params"] and answers with the client's reply
#   test/late             answers params["id"] (an earlier request) with 1
#   anything else         answers null
import json
import sys

log_path = sys.argv[1]
no_exit = "--no-exit" in sys.argv
out = sys.stdout.buffer
inp = sys.stdin.buffer


def read_frame():
    length = None
    while True:
        line = inp.readline()
        if not line:
            return None
        line = line.rstrip(b"\r\n")
        if not line:
            break
        if line.startswith(b"Content-Length:"):
            length = int(line.split(b":", 1)[1].strip())
    return inp.read(length)


def send(obj):
    body = json.dumps(obj).encode()
    out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    out.flush()


with open(log_path, "a") as log:
    while True:
        body = read_frame()
        if body is None:
            break
        log.write(body.decode() + "\n")
        log.flush()
        msg = json.loads(body)
        method = msg.get("method")
        if method is None:
            continue
        if "id" not in msg:
            if method == "exit" and not no_exit:
                sys.exit(0)
            continue
        rid = msg["id"]
        params = msg.get("params")
        if method == "initialize":
            send({"jsonrpc": "2.0", "id": rid, "result": {"capabilities": {}}})
        elif method in ("shutdown", "test/null"):
            send({"jsonrpc": "2.0", "id": rid, "result": None})
        elif method == "test/echo":
            send({"jsonrpc": "2.0", "id": rid, "result": params})
        elif method == "test/error":
            send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32000, "message": "boom"}})
        elif method == "test/stringid":
            send({"jsonrpc": "2.0", "id": str(rid), "result": 1})
        elif method == "test/raw":
            out.write(params["bytes"].encode())
            out.flush()
        elif method == "test/notify":
            send({"jsonrpc": "2.0", "method": params["method"], "params": params.get("params")})
            send({"jsonrpc": "2.0", "id": rid, "result": None})
        elif method == "test/ask":
            send({"jsonrpc": "2.0", "id": "s1", "method": params["method"], "params": params.get("params")})
            reply = json.loads(read_frame())
            send({"jsonrpc": "2.0", "id": rid, "result": reply})
        elif method == "test/late":
            send({"jsonrpc": "2.0", "id": params["id"], "result": 1})
            send({"jsonrpc": "2.0", "id": rid, "result": None})
        elif method != "test/hang":
            send({"jsonrpc": "2.0", "id": rid, "result": None})
