"""Services whose stored document cannot be read, through the running
program: a first run leaves an account and a web search account (the cookie
bridge keeps its pairing state from its first start); then each document in
turn is replaced by bytes that do not parse. With the accounts unreadable,
sign-in answers the cause naming the file (an empty account table would give
anyone a fresh administrator); with the web search accounts or the cookie
bridge's state unreadable, sign-in works and that service's calls, a change
included, answer the cause. Each time "/healthz" says "degraded" naming the
file, the stop is clean with nothing reported unsaved, and the file keeps
its bytes.

Usage: unreadable_services.py <quillnest-desktop>
"""
import glob
import json
import os
import signal
import subprocess
import sys
import tempfile
import traceback
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ADMIN_PASSWORD = "unreadable-services-admin-pw"
STOP_LIMIT = 20.0
GARBAGE = b"{not json"
CAUSE = "%s: cannot start: %s cannot be read ("
NOT_SAVED_AT_STOP = "quillnest: not saved at stop: "


def health(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/healthz" % port, timeout=harness.CALL_LIMIT) as r:
        return r.status, json.loads(r.read())


def error_of(answer):
    return answer.get("error", "") if isinstance(answer, dict) else str(answer)


def document(folder, prefix):
    found = glob.glob(os.path.join(folder, ".quillnest", ".actors", prefix, "*.json"))
    if len(found) != 1:
        raise RuntimeError("the %s document is not where it was looked for: %s" % (prefix, found))
    return found[0]


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    folder = tempfile.mkdtemp(prefix="qn-unreadable-services-", dir=os.environ.get("QN_E2E_TMP"))
    program = harness.Program(os.path.abspath(sys.argv[1]), folder, ADMIN_PASSWORD)
    failures = []

    def check(ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures.append(what)

    def failed_run(owner, path, calls):
        """Starts the program with `path` unreadable, makes `calls` (each
        (call id, payload, token or None)) and checks each answers the
        cause, then the health, the stop and the file."""
        with open(path, "rb") as f:
            kept = f.read()
        with open(path, "wb") as f:
            f.write(GARBAGE)
        program.start()
        cause = CAUSE % (owner, path)
        status, body = health(program.port)
        print("      /healthz: %s" % json.dumps(body))
        named = [f for f in body.get("failed") or [] if f.get("error", "").startswith(cause)]
        check(status == 200 and body.get("status") == "degraded" and len(named) == 1,
              "%s: /healthz says degraded naming the file" % owner)
        for call_id, payload, token in calls(program):
            status, answer = harness.http_call(program.port, call_id, payload, token)
            check(status != 200 and cause in error_of(answer),
                  "%s: %s answers the cause (%s %s)" % (owner, call_id, status, error_of(answer)))
        program.proc.send_signal(signal.SIGTERM)
        try:
            check(program.proc.wait(STOP_LIMIT) == 0, "%s: the failed run ends cleanly" % owner)
        except subprocess.TimeoutExpired:
            check(False, "%s: the program ends within %.0f s of SIGTERM" % (owner, STOP_LIMIT))
        program.log.flush()
        unsaved = [line for line in program.tail(400).splitlines() if line.startswith(NOT_SAVED_AT_STOP)]
        check(not unsaved, "%s: nothing is reported unsaved at stop (%s)" % (owner, unsaved))
        with open(path, "rb") as f:
            check(f.read() == GARBAGE, "%s: the file keeps its bytes" % owner)
        beside = [n for n in os.listdir(os.path.dirname(path))
                  if n != os.path.basename(path) and n.startswith(os.path.basename(path))]
        check(not beside, "%s: nothing was put beside the file (%s)" % (owner, beside))
        with open(path, "wb") as f:
            f.write(kept)

    try:
        # A first run leaves something in both documents.
        program.start()
        token = harness.sign_in(program.port, "admin", ADMIN_PASSWORD)
        status, answer = harness.http_call(program.port, "user.create",
                                           {"Username": "keep", "Password": "keep-password-1"}, token)
        check(status == 200, "an account is made (%s %s)" % (status, answer))
        status, answer = harness.http_call(program.port, "websearch.account_create",
                                           {"Name": "Keep", "Provider": "zhipu"}, token)
        check(status == 200, "a web search account is made (%s %s)" % (status, answer))
        status, answer = harness.http_call(program.port, "cookiebridge.pairing_info", {}, token)
        paired = answer.get("PairingToken", "") if isinstance(answer, dict) else ""
        check(status == 200 and len(paired) == 64, "the cookie bridge has its pairing token (%s)" % status)
        check(program.stop() == 0, "the first run ends cleanly")
        users = document(folder, "user")
        searches = document(folder, "websearch")
        bridge = document(folder, "cookiebridge")

        failed_run("user", users, lambda p: [
            ("user.auth_login", {"Username": "admin", "Password": ADMIN_PASSWORD}, None),
            ("user.auth_login", {"Username": "keep", "Password": "keep-password-1"}, None),
        ])

        def search_calls(p):
            signed_in = harness.sign_in(p.port, "admin", ADMIN_PASSWORD)
            return [("websearch.account_list", {}, signed_in),
                    ("websearch.account_create", {"Name": "Other", "Provider": "zhipu"}, signed_in)]
        failed_run("websearch", searches, search_calls)

        def bridge_calls(p):
            signed_in = harness.sign_in(p.port, "admin", ADMIN_PASSWORD)
            return [("cookiebridge.pairing_info", {}, signed_in),
                    ("cookiebridge.regen_token", {}, signed_in)]
        failed_run("cookiebridge", bridge, bridge_calls)

        # Repaired, both documents read again as they were.
        program.start()
        token = harness.sign_in(program.port, "keep", "keep-password-1")
        check(bool(token), "the kept account signs in once its document is back")
        admin = harness.sign_in(program.port, "admin", ADMIN_PASSWORD)
        status, answer = harness.http_call(program.port, "websearch.account_list", {}, admin)
        names = [a.get("Name") for a in (answer.get("Items") or [])] if isinstance(answer, dict) else []
        check(status == 200 and names == ["Keep"], "the web search account is back (%s %s)" % (status, answer))
        status, answer = harness.http_call(program.port, "cookiebridge.pairing_info", {}, admin)
        back = answer.get("PairingToken", "") if isinstance(answer, dict) else ""
        check(status == 200 and back == paired, "the cookie bridge's pairing token is back (%s)" % status)
        check(program.stop() == 0, "the last run ends cleanly")
    except Exception as e:  # the program's log says why
        traceback.print_exc()
        failures.append("%s: %s" % (type(e).__name__, e))
    finally:
        program.stop(signal.SIGKILL, limit=5.0)
    return harness.finish(failures, program, folder, tail=80)


if __name__ == "__main__":
    sys.exit(main())
