#!/usr/bin/env python3
"""A scripted accessibility helper for the client's tests.

Speaks the helper's protocol on standard input and output. Its answers
depend on the request: a listing gives two nodes numbered from e1 in each
process (a name filter of "slow" waits 2 s first); the element ids of the
other ops choose the answer: "slow" waits 20 s, "echo" answers with the
request line as its error, "none" answers without a node, "wrongid" with
another id, "garbage" with a line that is not JSON, "label" asks for a
fallback click on (100, 50)-(200, 70), "nobounds" for one without bounds,
"bad" fails.
"""
import json
import os
import sys
import time

counter = 0


def node(element_id, bounds=((0, 0), (0, 0))):
    return {
        "ID": element_id, "AutomationID": "", "Name": "Ok", "ClassName": "push button",
        "ControlType": "button",
        "Bounds": {"Min": {"X": bounds[0][0], "Y": bounds[0][1]}, "Max": {"X": bounds[1][0], "Y": bounds[1][1]}},
        "IsEnabled": True, "IsKeyboardFocusable": True, "HasKeyboardFocus": False, "Value": "",
        "HWND": os.getpid(), "Children": None,
    }


def answer(line):
    global counter
    req = json.loads(line)
    rid, op, el = req["id"], req["op"], req.get("element_id", "")
    if op == "list":
        if req.get("name_contains") == "slow":
            time.sleep(2)
        nodes = []
        for _ in range(2):
            counter += 1
            nodes.append(node("e%d" % counter))
        return json.dumps({"id": rid, "nodes": nodes})
    if el == "slow":
        time.sleep(20)
    if el == "echo":
        return json.dumps({"id": rid, "error": line})
    if el == "none":
        return json.dumps({"id": rid})
    if el == "wrongid":
        return json.dumps({"id": rid + 100})
    if el == "garbage":
        return "this is not json"
    if el == "label":
        return json.dumps({"id": rid, "fallback": True, "node": node(el, ((100, 50), (200, 70)))})
    if el == "nobounds":
        return json.dumps({"id": rid, "fallback": True, "node": node(el)})
    if el == "bad":
        return json.dumps({"id": rid, "error": "element not found: bad"})
    if op == "info":
        return json.dumps({"id": rid, "node": node(el)})
    return json.dumps({"id": rid})


for line in sys.stdin:
    sys.stdout.write(answer(line.rstrip("\n")) + "\n")
    sys.stdout.flush()
