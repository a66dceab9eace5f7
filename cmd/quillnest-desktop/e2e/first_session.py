#!/usr/bin/env python3
"""A user's first session, end to end, through the running program.

Usage: first_session.py PROGRAM

Starts PROGRAM (quillnest-desktop) in a temporary folder on a free loopback
port, with the loopback fake model provider on another, and drives it only
through the gateway, as the page does: HTTP sign-in, then WebSocket sessions
speaking binary wire frames with TBC payloads through this folder's own
codecs (wire.py). Each step is checked by what the client receives:

  sign-in     the start says where to sign in; the administrator signs in
              with the first-start password; a session opens with the
              token; one with a false token may not call; an anonymous one
              authenticates with an auth frame
  provider    a chat-completions provider pointing at the fake, with one
              model; the automatic pool "system" holds its unit, and the
              key never comes back in clear
  project     a git folder of two files is mounted; it is in the
              workspace's list, its file list shows both files; a second
              mount of it and a mount of a missing folder are refused
  model       one streamed answer through the pool, of text deltas and a
              tool call, from the fake provider, which got the message
  frames      a ping, a gzip-compressed request, and a stream the client
              unsubscribes from, which ends with the cancellation error
  bad input   a chat message to an unknown agent, an unknown call, and a
              second session calling at the same time: clear errors, and
              the program keeps answering
  restart     stopped (SIGTERM) and started on the same folder: the
              project is mounted, the provider is still there, its key still hidden; saved again
              with the hidden key, it still calls with the real one
  crash       killed (SIGKILL) in the middle of a streamed answer, whose
              client learns that its session is gone, and started again:
              nothing earlier is lost and the program answers
  password    a wrong password is refused

Exits 0 when every step held; prints what failed and the program's last log
lines otherwise. Leaves no process and no folder behind.
"""
import asyncio
import gzip
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import harness  # noqa: E402
import wire  # noqa: E402
from harness import CallError, Client  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
FAKE_PROVIDER = os.path.join(ROOT, "pkg", "llmclient", "testing", "fake_provider.py")

ADMIN_PASSWORD = "first-session-admin-pw"
PROVIDER = "fake"
MODEL = "fake-chat-1"
API_KEY = "sk-first-session-secret-key"
IDLE_THREADS = 60
UNKNOWN_AGENT = "0123456789abcdef0123456789abcdef"


class Road:
    def __init__(self, program, fake):
        self.program = program
        self.fake = fake
        self.token = None
        self.project = ""
        self.failures = []

    def check(self, ok, what):
        print("  %s %s" % ("ok  " if ok else "FAIL", what))
        if not ok:
            self.failures.append(what)
        return ok

    def no_key_in_clear(self, client, step):
        self.check(not any(API_KEY.encode() in raw for raw in client.raw),
                   "%s: the provider's key never came back in clear" % step)

    async def session(self):
        return await Client.open(self.program.port, self.token)

    # --- 1. Sign in -----------------------------------------------------------------

    async def sign_in(self):
        print("sign-in")
        line = "sign in as admin at http://127.0.0.1:%d/" % self.program.port
        # The line follows the gateway's readiness, on a task of its own.
        for _ in range(50):
            if line in self.program.tail(200):
                break
            await asyncio.sleep(0.1)
        self.check(line in self.program.tail(200), "the start says where and how to sign in")
        self.token = harness.sign_in(self.program.port, "admin", ADMIN_PASSWORD)
        self.check(bool(self.token), "the administrator signs in and gets a token")

        client = await self.session()
        me = await client.call("user.auth_me")
        self.check(isinstance(me, dict) and me.get("Username") == "admin",
                   "the session opened with the token is the administrator's (%r)" % (me,))
        await client.close()

        # A session opened with a token that does not hold is anonymous: it
        # may not call, and an auth frame with another such token fails.
        bogus = await Client.open(self.program.port, "not-a-token")
        try:
            await bogus.call("aimanager.provider_list")
            self.check(False, "a session with a false token may not call")
        except CallError as e:
            self.check(e.message.endswith("aimanager.provider_list needs a signed-in caller"),
                       "a session with a false token may not call (%s)" % e.message)
        refused = await bogus.authenticate("still-not-a-token")
        self.check(refused.type == wire.ERROR and refused.error.startswith("auth failed: invalid token"),
                   "an auth frame with a false token is refused (%r)" % refused.error)
        await bogus.close()

        # An anonymous session presents the token in an auth frame whose
        # payload is a TBC record.
        anon = await Client.open(self.program.port, "")
        ok = await anon.authenticate(self.token)
        manifest = ok.value() if ok.type == wire.AUTH_OK else None
        self.check(isinstance(manifest, dict) and isinstance(manifest.get("Manifest"), str)
                   and manifest["Manifest"].startswith("{"),
                   "an auth frame is answered with auth_ok and the manifest (%r)" % (ok,))
        me = await anon.call("user.auth_me")
        self.check(isinstance(me, dict) and me.get("Username") == "admin",
                   "after the auth frame the session is the administrator's")
        await anon.close()

    # --- 2. Add a provider ----------------------------------------------------------

    async def add_provider(self):
        print("provider")
        client = await self.session()
        await client.call("aimanager.provider_configure", {
            "Name": PROVIDER, "Kind": "openai", "Endpoint": self.fake.url + "/v1", "AuthToken": API_KEY,
            "Models": [{"Name": MODEL}]})
        await self.provider_is_there(client, "provider")
        await client.close()

    async def provider_is_there(self, client, step):
        providers = (await client.call("aimanager.provider_list"))["Items"]
        mine = [p for p in providers if p["Name"] == PROVIDER]
        self.check(len(mine) == 1 and mine[0]["Kind"] == "openai" and mine[0]["HasAuthToken"]
                   and [m["Name"] for m in mine[0]["Models"]] == [MODEL],
                   "%s: the provider is listed with its one model" % step)
        pools = (await client.call("aimanager.aggregator_list"))["Items"]
        self.check([p["Id"] for p in pools] == ["system"], "%s: the automatic pool \"system\" is there" % step)
        system = await client.call("aimanager.aggregator_get", {"Id": "system"})
        units = [(u["ProviderName"], u["Model"]) for u in system.get("Units") or []]
        self.check(units == [(PROVIDER, MODEL)], "%s: the pool holds the provider's unit (%r)" % (step, units))
        self.no_key_in_clear(client, step)

    # --- 3. Mount a project --------------------------------------------------------

    async def mount_project(self):
        print("project")
        repo = os.path.join(self.program.folder, "first-project")
        os.makedirs(repo)
        for name, text in (("a.txt", "hello world\n"), ("notes.md", "# notes\n")):
            with open(os.path.join(repo, name), "w") as f:
                f.write(text)
        git = ["git", "-C", repo, "-c", "user.name=e2e", "-c", "user.email=e2e@localhost"]
        subprocess.run(git[:3] + ["init", "-q"], check=True)
        subprocess.run(git + ["add", "."], check=True)
        subprocess.run(git + ["commit", "-qm", "first"], check=True)
        client = await self.session()
        ref = await client.call("workspace.mount", {"Path": repo, "Name": "first"})
        self.check(ref.get("Name") == "first" and ref.get("Path") == repo and ref.get("Root") is True
                   and len(ref.get("ActorId", "")) == 32, "the mount answers the project's record (%r)" % (ref,))
        self.project = ref.get("ActorId", "")
        listed = (await client.call("workspace.list_project"))["Items"]
        self.check([p["Name"] for p in listed if p.get("Path") == repo] == ["first"],
                   "the project is in the workspace's list")
        files = await client.call("project.list", {"Path": "."}, target=self.project)
        text = files if isinstance(files, str) else repr(files)
        self.check("a.txt" in text and "notes.md" in text, "the project's file list shows both files (%s)" % text)
        try:
            await client.call("workspace.mount", {"Path": repo, "Name": "again"})
            self.check(False, "a second mount of the same folder is refused")
        except CallError as e:
            self.check("already mounted" in e.message, "a second mount of the same folder is refused (%s)" % e.message)
        missing = os.path.join(self.program.folder, "no-such-folder")
        try:
            await client.call("workspace.mount", {"Path": missing, "Name": "ghost"})
            self.check(False, "a mount of a folder that does not exist is refused")
        except CallError as e:
            self.check(e.message.endswith('workspace.mount: path "%s" is not a directory' % missing),
                       "a mount of a folder that does not exist is refused (%s)" % e.message)
        listed = (await client.call("workspace.list_project"))["Items"]
        self.check(sorted(p["Name"] for p in listed if not p.get("System")) == ["first"],
                   "the refused mounts left the list as it was")
        await client.close()

    # --- 4. Create an agent ---------------------------------------------------------

    async def create_agent(self):
        print("agent")
        client = await self.session()
        ref = await client.call("workspace.create_agent",
                                {"ProjectId": self.project, "AgentKind": "coder", "DisplayName": "Helper"})
        self.agent = ref.get("ActorId", "")
        self.check(len(self.agent) == 32 and ref.get("DisplayName") == "Helper" and ref.get("AgentKind") == "coder",
                   "the new agent's record comes back (%r)" % (ref,))
        listed = (await client.call("workspace.list_agents"))
        items = listed.get("Items") or listed.get("Agents") or []
        self.check([a.get("DisplayName") for a in items if a.get("ActorId") == self.agent] == ["Helper"],
                   "the agent is in the workspace's agent list (%r)" % (listed,))
        await client.close()

    # --- A model answer through the pool ---------------------------------------------

    async def model_answer(self, step="model"):
        """The automatic pool streams the fake provider's answer (text deltas
        and a tool call) to the client; the provider got the message and the
        key."""
        print(step)
        self.fake.reset()
        self.fake.script({"chat": {"text": "I will read it", "tool_calls": [
            {"id": "call_r", "name": "read", "arguments": {"path": "a.txt"}}]}})
        client = await self.session()
        sub = await client.subscribe("aiaggregator.dispatch", {
            "SessionID": "first-session-model", "Messages": [
                {"Role": "user", "Content": [{"Type": "text", "Text": "what is in a.txt?"}]}]})
        events = []
        try:
            while True:
                events.append(await sub.next())
        except EOFError:
            pass
        kinds = [e["Kind"] for e in events]
        text = "".join(e["Text"] for e in events if e["Kind"] == "text_delta")
        calls = [(e["ToolUseId"], e["ToolName"], e["Input"]) for e in events if e["Kind"] == "tool_use_complete"]
        self.check(kinds[:1] == ["resolved_unit"] and events[0]["ResolvedUnit"]["provider"] == PROVIDER,
                   "%s: the pool names the unit it chose first (%r)" % (step, kinds[:1]))
        self.check(text == "I will read it" and kinds.count("text_delta") == 4,
                   "%s: the text arrives as its deltas (%r)" % (step, text))
        self.check(calls == [("call_r", "read", '{"path":"a.txt"}')],
                   "%s: the tool call arrives whole (%r)" % (step, calls))
        self.check(kinds[-2:] == ["stop", "usage"] and events[-1]["Usage"] is not None,
                   "%s: the answer ends with its stop and its usage (%r)" % (step, kinds[-2:]))
        sent = [r for r in self.fake.requests() if r["path"].endswith("/chat/completions")]
        body = sent[-1]["body"] if sent else ""
        self.check(len(sent) == 1 and "what is in a.txt?" in body and '"model":"%s"' % MODEL in body,
                   "%s: the provider got the message for its model" % step)
        self.check(any(("Bearer " + API_KEY) == v for k, v in sent[-1]["headers"] if k.lower() == "authorization")
                   if sent else False, "%s: the provider got the key" % step)
        await client.close()

    # --- The frames themselves ----------------------------------------------------------

    async def frames(self):
        """A ping is answered, a gzip-compressed request is read, and an
        unsubscribed stream ends with the cancellation error."""
        print("frames")
        client = await self.session()
        client.send(wire.Frame(wire.PING))
        for _ in range(100):
            if any(f.type == wire.PONG for f in client.stray):
                break
            await asyncio.sleep(0.05)
        self.check(any(f.type == wire.PONG for f in client.stray), "a ping is answered with a pong")
        pool = await client.call_frame(wire.Frame(
            wire.INVOKE, call_id="aimanager.aggregator_get",
            payload=gzip.compress(wire.tbc_encode({"Id": "system"})), flags=wire.ENC_BINARY | wire.COMPRESSED))
        self.check(pool.type == wire.REPLY and pool.value()["Id"] == "system",
                   "a gzip-compressed request is read (%r)" % (pool,))

        # A slow answer, cut off by the client after its first event.
        self.fake.script({"chat": {"text": "one two three four five six"}, "split": [120], "delay_ms": 200})
        sub = await client.subscribe("aiaggregator.dispatch", {
            "SessionID": "first-session-cancel", "Messages": [
                {"Role": "user", "Content": [{"Type": "text", "Text": "count slowly"}]}]})
        first = await sub.next()
        sub.cancel()
        ended = None
        try:
            while True:
                await sub.next()
        except CallError as e:
            ended = e.message
        except EOFError:
            ended = "end"
        self.check(first["Kind"] == "resolved_unit" and ended == "invoke: call cancelled",
                   "an unsubscribed stream ends with the cancellation error (%r)" % ended)
        await client.close()

    # --- Bad input ------------------------------------------------------------------

    async def bad_input(self):
        print("bad input")
        client = await self.session()
        try:
            await client.call("chat_submit", {"Message": "hello"}, target=UNKNOWN_AGENT)
            self.check(False, "a chat message to an unknown agent is refused")
        except CallError as e:
            self.check(e.message == "service not found",
                       "a chat message to an unknown agent is refused (%s)" % e.message)
        try:
            await client.call("nosuch.call", {})
            self.check(False, "an unknown call is refused")
        except CallError as e:
            self.check(e.message == "nosuch.call: call not found", "an unknown call is refused (%s)" % e.message)

        # A second session calls at the same time as the first.
        other = await self.session()
        answers = await asyncio.gather(*(c.call("aimanager.provider_list") for c in (client, other) * 20),
                                       return_exceptions=True)
        good = [a for a in answers if isinstance(a, dict) and [p["Name"] for p in a["Items"]] == [PROVIDER]]
        self.check(len(good) == len(answers), "two sessions calling at once are both answered (%d of %d)" % (
            len(good), len(answers)))
        await other.close()
        me = await client.call("user.auth_me")
        self.check(me.get("Username") == "admin", "the program keeps answering")
        threads = self.program.threads()
        self.check(threads < IDLE_THREADS, "an idle program with a session open runs %d threads (under %d)" % (
            threads, IDLE_THREADS))
        await client.close()

    # --- Restarts -------------------------------------------------------------------

    def wrong_password(self):
        # Last: a failed sign-in makes the next ones from this address wait.
        print("wrong password")
        status, body = harness.http_call(self.program.port, "user.auth_login",
                                         {"Username": "admin", "Password": "not-the-password"})
        self.check(status == 401 and "invalid username or password" in str(body),
                   "a wrong password is refused (%s %s)" % (status, body))

    async def restart(self, sig, step):
        print(step)
        if sig == signal.SIGKILL:
            # Killed in the middle of a streamed answer: the client learns
            # that its session is gone instead of waiting.
            self.fake.script({"chat": {"text": "a slow answer cut off by the crash"}, "split": [100],
                              "delay_ms": 300})
            client = await self.session()
            sub = await client.subscribe("aiaggregator.dispatch", {
                "SessionID": "first-session-crash", "Messages": [
                    {"Role": "user", "Content": [{"Type": "text", "Text": "answer slowly"}]}]})
            first = await sub.next()
            self.program.stop(sig)
            cut = None
            try:
                while True:
                    await sub.next()
            except (ConnectionError, EOFError, CallError) as e:
                cut = e
            self.check(first["Kind"] == "resolved_unit" and isinstance(cut, ConnectionError),
                       "%s: a stream cut by the crash ends with its session (%r)" % (step, cut))
            await client.close()
        code = self.program.stop(sig)
        if sig == signal.SIGTERM:
            self.check(code == 0, "%s: the program stopped cleanly (%s)" % (step, code))
        self.program.start()
        self.token = harness.sign_in(self.program.port, "admin", ADMIN_PASSWORD)
        client = await self.session()
        await self.provider_is_there(client, step)
        listed = (await client.call("workspace.list_project"))["Items"]
        mine = [p for p in listed if p["Name"] == "first"]
        self.check(len(mine) == 1, "%s: the project is still mounted (%r)" % (step, [p["Name"] for p in listed]))
        if mine:
            files = await client.call("project.list", {"Path": "."}, target=mine[0]["ActorId"])
            self.check("a.txt" in str(files) and "notes.md" in str(files),
                       "%s: the project's files are listed (%s)" % (step, files))
        if sig == signal.SIGTERM:
            # Saved again as the page saves an edit, with the key as it was
            # shown (hidden): the stored key stays.
            await client.call("aimanager.provider_configure", {
                "Name": PROVIDER, "Kind": "openai", "Endpoint": self.fake.url + "/v1", "AuthToken": "********",
                "Models": [{"Name": MODEL}]})
        await client.close()
        await self.model_answer(step + " model")


async def road(program, fake):
    r = Road(program, fake)
    await r.sign_in()
    await r.add_provider()
    await r.mount_project()
    await r.create_agent()
    await r.model_answer()
    await r.frames()
    await r.bad_input()
    await r.restart(signal.SIGTERM, "restart")
    await r.restart(signal.SIGKILL, "crash")
    r.wrong_password()
    return r.failures


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    folder = tempfile.mkdtemp(prefix="qn-e2e-", dir=os.environ.get("QN_E2E_TMP"))
    fake = harness.FakeProvider(FAKE_PROVIDER)
    program = harness.Program(os.path.abspath(sys.argv[1]), folder, ADMIN_PASSWORD)
    failures = []
    try:
        program.start()
        failures = asyncio.run(asyncio.wait_for(road(program, fake), 50))
    except Exception as e:  # the program's log says why
        traceback.print_exc()
        failures = ["%s: %s" % (type(e).__name__, e)]
    finally:
        program.stop()
        fake.stop()
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        if program.starts:
            print("--- program log (last lines) ---\n" + program.tail())
    shutil.rmtree(folder, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
