#!/usr/bin/env python3
"""A pair of glasses pairs with the running program, end to end.

Usage: glass_pairing.py PROGRAM

Starts PROGRAM (quillnest-desktop) with a bootstrap key and drives it as a
pair of glasses would, through the gateway only:

  bootstrap   POST /api/glass_interact.bootstrap with the key gives a session
              id and a token for 300 s; a wrong key, a GET and a body that is
              not a request get their fixed statuses; an administrator's
              user name and password work too, with any key; two
              bootstraps give two ids
  session     a gateway session opened with the glasses token claims its
              session: generation 1, online; a second claim reconnects with
              the same generation; a claim of another id is refused
  state       the administrator's session reads the active session, online
              with generation 1 and the claim's device id; a newer pair's
              claim replaces it with generation 2
  checks      the glasses' session may not claim as someone else; a session
              opened with a false token gets no session at all
  expiry      the same token 301 s older (re-signed with the program's
              secret, which the test sets) opens no session, while the token
              re-signed unchanged still claims: the 300 s are checked by
              the real gateway, without waiting them out

Exits 0 when every step held; prints what failed and the program's last log
lines otherwise. Leaves no process and no folder behind.
"""
import asyncio
import base64
import hashlib
import hmac
import json
import os
import sys
import tempfile
import traceback
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import CallError, Client  # noqa: E402

ADMIN_PASSWORD = "glass-e2e-admin-password"
GLASS_KEY = "glass-e2e-bootstrap-key"
# The program signs its tokens with this: the test can then age a token.
JWT_SECRET = "glass-e2e-jwt-secret-of-32-bytes-or-more"
TOKEN_TTL = 300


def _b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def aged(token, seconds):
    """The token as it would have been issued `seconds` earlier: its issue
    and expiry times moved back, signed again with the program's secret."""
    head, body, _ = token.split(".")
    claims = json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))
    claims["iat"] -= seconds
    claims["exp"] -= seconds
    signed = head + "." + _b64(json.dumps(claims, separators=(",", ":")).encode())
    mac = hmac.new(JWT_SECRET.encode(), signed.encode(), hashlib.sha256).digest()
    return signed + "." + _b64(mac)


def raw_request(port, method, body):
    req = urllib.request.Request("http://127.0.0.1:%d/api/glass_interact.bootstrap" % port, data=body,
                                 method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=harness.CALL_LIMIT) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


async def glasses(program, admin_token, boot, check):
    glass = await Client.open(program.port, boot["Token"])
    admin = await Client.open(program.port, admin_token)
    try:
        sid = boot["SessionId"]
        first = await glass.call("glass_interact.session_claim", {"SessionId": sid, "DeviceId": "frame-1"})
        check(first.get("Generation") == 1 and first.get("Online") is True and not first.get("Reconnected"),
              "the first claim starts generation 1, online (%r)" % first)
        again = await glass.call("glass_interact.session_claim", {"SessionId": sid, "DeviceId": "frame-1"})
        check(again.get("Reconnected") is True and again.get("Generation") == 1,
              "a second claim reconnects with the same generation (%r)" % again)
        try:
            await glass.call("glass_interact.session_claim", {"SessionId": "gs_someoneelse00000", "DeviceId": "x"})
            check(False, "a claim of another session id is refused")
        except CallError as e:
            check("token subject does not match session id" in str(e), "a claim of another id is refused (%s)" % e)
        state = await admin.call("glass_interact.session_get_state", {})
        session = state.get("Session") or {}
        check(state.get("Active") is True and session.get("SessionId") == sid and session.get("Generation") == 1
              and session.get("Online") is True and session.get("DeviceId") == "frame-1",
              "the administrator reads the active session (%r)" % state)
        try:
            await admin.call("glass_interact.session_claim", {"SessionId": sid, "DeviceId": "x"})
            check(False, "the administrator's session may not claim for the glasses")
        except CallError as e:
            check("requires a glass-authenticated /ws session (role=glass)" in str(e),
                  "only a glasses session may claim (%s)" % e)
    finally:
        await glass.close()
        await admin.close()


async def newer_pair(program, admin_token, boot, check):
    glass = await Client.open(program.port, boot["Token"])
    admin = await Client.open(program.port, admin_token)
    try:
        claimed = await glass.call("glass_interact.session_claim", {"SessionId": boot["SessionId"], "DeviceId": "f2"})
        check(claimed.get("Generation") == 2 and claimed.get("Replaced") is True,
              "a newer pair's claim replaces the active session with generation 2 (%r)" % claimed)
        state = await admin.call("glass_interact.session_get_state", {})
        check((state.get("Session") or {}).get("SessionId") == boot["SessionId"], "the newer session is active")
    finally:
        await glass.close()
        await admin.close()


async def expiry(program, admin_token, check):
    status, boot = harness.http_call(program.port, "glass_interact.bootstrap", {"Key": GLASS_KEY, "DeviceId": "f3"})
    check(status == 200, "a third bootstrap (%s)" % status)
    head, body, _ = boot["Token"].split(".")
    claims = json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))
    check(claims["exp"] - claims["iat"] == TOKEN_TTL, "the token holds for %d s (%r)" % (TOKEN_TTL, claims))
    admin = await Client.open(program.port, admin_token)
    try:
        before = await admin.call("glass_interact.session_get_state", {})
        old = aged(boot["Token"], TOKEN_TTL + 1)
        try:
            client = await Client.open(program.port, old)
        except Exception as e:  # the gateway refuses the upgrade
            check(True, "a token past its 300 s opens no gateway session (%s)" % type(e).__name__)
        else:
            try:
                await client.call("glass_interact.session_claim", {"SessionId": boot["SessionId"], "DeviceId": "f3"},
                                  limit=5.0)
                check(False, "a token past its 300 s may not claim")
            except Exception as e:  # refused, or the socket closed
                # The gateway takes the session for an anonymous one.
                check("needs a signed-in caller" in str(e) or isinstance(e, ConnectionError),
                      "a token past its 300 s opens no signed-in session (%s)" % e)
            finally:
                await client.close()
        after = await admin.call("glass_interact.session_get_state", {})
        check(after == before, "the expired token changed nothing (%r)" % after.get("Session"))
        # The control: signed again unchanged, the token still works, so the
        # refusal above was the expiry and not the signature.
        fresh = await Client.open(program.port, aged(boot["Token"], 0))
        try:
            claimed = await fresh.call("glass_interact.session_claim", {"SessionId": boot["SessionId"], "DeviceId": "f3"})
            check(claimed.get("SessionId") == boot["SessionId"], "the same token within its 300 s claims (%r)" % claimed)
        finally:
            await fresh.close()
    finally:
        await admin.close()


async def false_token(program, check):
    try:
        client = await Client.open(program.port, "not.a.token")
    except Exception:  # the gateway may refuse the upgrade itself
        check(True, "a false token opens no session")
        return
    try:
        await client.call("glass_interact.session_claim", {"SessionId": "gs_x", "DeviceId": "x"}, limit=5.0)
        check(False, "a false token's session may not claim")
    except Exception as e:  # refused, or the socket closed
        check(True, "a false token's session may not claim (%s)" % type(e).__name__)
    finally:
        await client.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    folder = tempfile.mkdtemp(prefix="qn-glass-", dir=os.environ.get("QN_E2E_TMP"))
    program = harness.Program(os.path.abspath(sys.argv[1]), folder, ADMIN_PASSWORD)
    program.env["QUILLNEST_GLASS_KEY"] = GLASS_KEY
    program.env["QUILLNEST_JWT_SECRET"] = JWT_SECRET
    failures = []

    def check(ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures.append(what)

    try:
        program.start()
        admin_token = harness.sign_in(program.port, "admin", ADMIN_PASSWORD)
        status, boot = harness.http_call(program.port, "glass_interact.bootstrap", {"Key": GLASS_KEY})
        check(status == 200 and str(boot.get("SessionId", "")).startswith("gs_") and boot.get("Kind") == "glass"
              and boot.get("DeviceId") == "unknown" and boot.get("Token"),
              "the key gives a session id and a glasses token (%s %r)" % (status, boot))
        status, body = harness.http_call(program.port, "glass_interact.bootstrap", {"Key": "wrong"})
        check(status == 401 and body == {"error": "invalid bootstrap key"}, "a wrong key: 401 (%s %r)" % (status, body))
        status, headers, _ = raw_request(program.port, "GET", None)
        check(status == 405 and headers.get("Allow") == "POST", "a GET: 405 with Allow POST (%s)" % status)
        status, _, raw = raw_request(program.port, "POST", b"[1, 2")
        check(status == 400 and b"invalid request body" in raw, "a body that is no request: 400 (%s)" % status)
        status, by_admin = harness.http_call(program.port, "glass_interact.bootstrap",
                                             {"Key": "wrong", "Username": "admin", "Password": ADMIN_PASSWORD,
                                              "DeviceId": "f2"})
        check(status == 200 and by_admin.get("SessionId") not in ("", None, boot.get("SessionId")),
              "the administrator's sign-in bootstraps another session (%s %r)" % (status, by_admin))
        asyncio.run(glasses(program, admin_token, boot, check))
        asyncio.run(newer_pair(program, admin_token, by_admin, check))
        asyncio.run(false_token(program, check))
        asyncio.run(expiry(program, admin_token, check))
    except Exception as e:  # the program's log says why
        traceback.print_exc()
        failures.append("%s: %s" % (type(e).__name__, e))
    finally:
        program.stop()
    return harness.finish(failures, program, folder)


if __name__ == "__main__":
    sys.exit(main())
