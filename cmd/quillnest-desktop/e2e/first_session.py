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
  agent       an agent of the coder kind is created in the project and
              listed; a session of its own follows its "turn" and "step"
              events
  model       one streamed answer through the pool, of text deltas and a
              tool call, from the fake provider, which got the message
  frames      a ping, a gzip-compressed request, and a stream the client
              unsubscribes from, which ends with the cancellation error
  approve     with the coder kind saved without its automatic approval of
              writes, a message makes the model read a.txt and write it
              reversed to b.txt: the text and the read stream, the write
              asks for permission, an answer for a request that is not
              pending is refused, the approval runs it; b.txt holds the
              text and the turn's usage is in the agent's state
  deny        a second write is denied: b.txt stays, the model gets the
              denial, the turn completes
  bad input   a chat message to an unknown agent, an unknown call, and a
              second session calling at the same time: clear errors, and
              the program keeps answering
  restart     stopped (SIGTERM) and started on the same folder: the
              project is mounted, the provider is still there, its key
              still hidden; saved again with the hidden key, it still calls
              with the real one; the agent is listed, its session read right
              after its load holds every turn, its turns and steps are as
              they were, and a new message goes on with the same
              conversation, which the model gets whole
  crash       killed (SIGKILL) in the middle of the agent's streamed
              answer, whose watcher learns that its session is gone, and
              started again: the session read right after the load shows
              the cut turn paused for recovery, nothing earlier is lost,
              and a new message waits for the turn, which the user resumes
  together    two sessions send the agent a message at the same moment:
              both are taken and answered, nothing earlier is lost
  password    a wrong password is refused

Exits 0 when every step held; prints what failed and the program's last log
lines otherwise. Leaves no process and no folder behind.
"""
import asyncio
import gzip
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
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
# Each step has a time limit of its own rather than the road one total: on a
# loaded machine every step is slower and the sum grows with the load, while
# a step that hangs still fails, under its own name, within its limit. The
# limits stay above a call's (harness.CALL_LIMIT), so that a call that gets
# no answer fails as that call; a restart also stops and starts the program.
STEP_LIMIT = 30.0
RESTART_LIMIT = 60.0
# What a whole road takes on an idle machine; a slower road is reported,
# not failed.
ROAD_TARGET = 60.0
UNKNOWN_AGENT = "0123456789abcdef0123456789abcdef"
# Prices per million tokens, so that a turn's usage has a cost.
MODELS = [{"Name": MODEL, "CostInput": 2.0, "CostOutput": 8.0}]
A_TEXT = "hello world\n"
REVERSED = A_TEXT.rstrip("\n")[::-1] + "\n"
FIRST_MESSAGE = "read a.txt, then write its text reversed to b.txt"
SECOND_MESSAGE = "now write 'not this' to b.txt"
THIRD_MESSAGE = "what did you change so far?"
# The fake provider tells an agent's turn (it offers tools) from the title
# the agent asks for beside it.
TURN = '"tools":'
TITLE = {"match": "as a chat title", "chat": {"text": "\u3010INTENT\u3011Reverse a.txt\u3010/INTENT\u3011"}}
WRITE_DENIED = "permission denied: "
APPROVED_TEXT = "b.txt holds the text reversed."
DENIED_TEXT = "Understood, b.txt stays as it was."


def turn_script(text, calls=(), **extra):
    """The fake provider's answer to one request of an agent's turn."""
    return dict({"match": TURN, "chat": {"text": text, "tool_calls": list(calls)}}, **extra)


def tool_results(events, use_id):
    return [v["Block"] for n, v in events if n == "step" and v["Kind"] == "block.appended"
            and v["Block"]["Type"] == "tool_result" and v["Block"]["ToolUseId"] == use_id]


def step_view(steps):
    """What a step list shows a reader: ids, kinds and texts."""
    return [(st["Id"], st["Type"], st["Role"], [(b["Type"], b["Text"], b["ToolUseId"], b["IsError"])
                                                for b in st.get("Content") or []]) for st in steps]


class Road:
    def __init__(self, program, fake):
        self.program = program
        self.fake = fake
        self.token = None
        self.project = ""
        self.agent = ""
        self.watch = None
        self.events = None
        self.failures = []

    def check(self, ok, what):
        print("  %s %s" % ("ok  " if ok else "FAIL", what))
        if not ok:
            self.failures.append(what)
        return ok

    async def poll(self, done, limit=harness.CALL_LIMIT, every=0.1):
        """Waits until `done()` (a function or a coroutine function) holds,
        at most `limit` seconds; whether it held."""
        deadline = time.monotonic() + limit
        while True:
            held = done()
            if asyncio.iscoroutine(held):
                held = await held
            if held or time.monotonic() > deadline:
                return bool(held)
            await asyncio.sleep(every)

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
        self.check(await self.poll(lambda: line in self.program.tail(200)), "the start says where and how to sign in")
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
            "Models": MODELS})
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
        repo = self.repo = os.path.join(self.program.folder, "first-project")
        os.makedirs(repo)
        for name, text in (("a.txt", A_TEXT), ("notes.md", "# notes\n")):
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
        await self.watch_agent()

    async def watch_agent(self):
        """A session of its own that follows the agent's "turn" and "step"
        events, from the moment the event bus holds both subscriptions: a
        subscribe frame has no answer of its own, and an event published
        before the bus has the subscription never reaches it (on a loaded
        machine the next step's turn can start first)."""
        self.watch = await self.session()
        kinds = ("turn", "step")
        self.events = harness.Events({kind: await self.watch.subscribe(
            "wendrel.events.subscribe_instance", {"actorId": self.agent, "kind": kind}) for kind in kinds})
        client = await self.session()

        async def held():
            stats = await client.call("wendrel.events.stats")
            return all(any(s.get("flavor") == "instance" and s.get("match", "").lower() == self.agent.lower()
                           and s.get("kind") == kind for s in stats.get("subscriptions") or []) for kind in kinds)

        self.check(await self.poll(held), "the agent's events are followed")
        await client.close()

    async def unwatch(self):
        self.events.stop()
        await self.watch.close()

    async def turn_of(self, sent):
        """The turn a message started. One that comes while the last turn's
        run is still ending (a loaded machine is slow to end it) waits for
        that run, and its own turn starts as the run ends: its id then comes
        with that turn's start."""
        turn_id = sent.get("TurnActorId", "")
        if turn_id:
            return turn_id
        started = await self.events.until(lambda n, v: n == "turn" and v["Kind"] == "turn.started")
        return started[-1][1]["TurnId"]

    async def summary(self, client):
        return await client.call("session_summary", {"MaxTurns": wire.I32(100)}, target=self.agent)

    # --- 5. and 6. A write approved, a write denied -----------------------------------

    async def ask_every_write(self):
        """Saves the coder kind without its automatic approval of writes and
        edits, as a user who wants to approve each one."""
        client = await self.session()
        kind = await client.call("workspace.get_agent_kind_config", {"Kind": "coder"})
        req = {k: v for k, v in kind.items() if k != "RemovedBundleIDs"}
        req["AutoAllowTools"] = [t for t in kind["AutoAllowTools"] if t not in ("project.write", "project.edit")]
        await client.call("workspace.save_agent_kind_config", req)
        kept = (await client.call("workspace.get_agent_kind_config", {"Kind": "coder"}))["AutoAllowTools"]
        self.check("project.write" not in kept and "project.edit" not in kept and "project.git_commit" in kept,
                   "the coder kind is saved without its automatic approval of writes (%r)" % (kept,))
        await client.close()

    async def approve(self):
        print("approve")
        await self.ask_every_write()
        client = await self.session()
        b_txt = os.path.join(self.repo, "b.txt")
        self.fake.reset()
        for sc in (TITLE,
                   turn_script("I will read a.txt", [{"id": "call_read", "name": "project-read",
                                                      "arguments": {"path": "a.txt"}}]),
                   turn_script("Now I write it reversed", [{"id": "call_write", "name": "project-write",
                                                            "arguments": {"path": "b.txt", "content": REVERSED}}]),
                   turn_script(APPROVED_TEXT)):
            self.fake.script(sc)
        sent = await client.call("chat_submit", {"Text": FIRST_MESSAGE}, target=self.agent)
        turn_id = await self.turn_of(sent)
        asked = await self.events.until(lambda n, v: n == "step" and v["Kind"] == "step.interaction_requested")
        deltas = "".join(v["Delta"] for n, v in asked if n == "step" and v["Kind"] == "block.delta")
        self.check(deltas == "I will read a.txtNow I write it reversed",
                   "approve: the model's text streams as deltas (%r)" % deltas)
        read = tool_results(asked, "call_read")
        self.check(len(read) == 1 and "hello world" in read[0]["Text"] and not read[0]["IsError"],
                   "approve: the read's result streams (%r)" % (read,))
        perm = asked[-1][1]
        calls = perm["Task"].get("toolCalls") or []
        self.check(perm["InteractionType"] == "permission" and perm["RequestId"] == "call_write"
                   and perm["TurnId"] == turn_id and perm["StepId"] == turn_id + "-permission-call_write"
                   and [c.get("callableId") for c in calls] == ["project.write"],
                   "approve: the write asks for permission (%r)" % (perm,))
        self.check(not os.path.exists(b_txt), "approve: nothing is written before the answer")
        sent = [json.loads(r["body"]) for r in self.fake.requests() if TURN in r["body"]]
        offered = sorted(t["function"]["name"] for t in sent[0]["tools"]) if sent else []
        self.check(all(t in offered for t in ("project-read", "project-write", "fork_explore", "fork_general")),
                   "approve: the turn offers the coder's tools (%r)" % (offered,))

        # An answer for a request that is not pending is refused and leaves
        # the real one waiting.
        try:
            await client.call("turn_answer", {"RequestId": "not-pending", "AnswersJson": '{"allowed":true}'},
                              target=self.agent)
            self.check(False, "an answer for a request that is not pending is refused")
        except CallError as e:
            self.check(e.message.endswith('agent: turn not waiting for answer (requestId="not-pending")'),
                       "an answer for a request that is not pending is refused (%s)" % e.message)
        await client.call("turn_answer", {"RequestId": "call_write", "AnswersJson": '{"allowed":true}'},
                          target=self.agent)
        after = await self.until_done(turn_id, APPROVED_TEXT)
        wrote = tool_results(after, "call_write")
        self.check(len(wrote) == 1 and not wrote[0]["IsError"], "approve: the write's result streams (%r)" % (wrote,))
        changes = [c["Path"] for n, v in after if n == "step" and v["Kind"] == "step.file_changes"
                   for c in v["FileChanges"]]
        self.check(changes == ["b.txt"], "approve: the step shows the change to b.txt (%r)" % (changes,))
        with open(b_txt) if os.path.exists(b_txt) else open(os.devnull) as f:
            got = f.read()
        self.check(got == REVERSED, "approve: b.txt holds the reversed text (%r)" % got)
        summary = await self.summary(client)
        turn = [t for t in summary["Turns"] if t["Id"] == turn_id]
        usage = (turn[0].get("Usage") or {}) if turn else {}
        # The three requests' usage; the cost is priced by the rates of the
        # usage-statistics service, which the program does not run yet, so
        # it is there at zero.
        self.check(bool(turn) and turn[0]["State"] == "completed" and usage.get("InputTokens") == 30
                   and usage.get("OutputTokens") == 15 and usage.get("CostTotal") == 0,
                   "approve: the turn's usage and cost are in the agent's state (%r)" % (usage,))
        try:
            await client.call("turn_answer", {"RequestId": "call_write", "AnswersJson": '{"allowed":true}'},
                              target=self.agent)
            self.check(False, "an answer after the turn is refused")
        except CallError as e:
            self.check(e.message.endswith("agent: no active turn to answer"),
                       "an answer after the turn is refused (%s)" % e.message)
        await client.close()

    async def until_done(self, turn_id, last_text):
        """The events up to the turn's end and the model's last text, which
        come on two streams in either order; on the step stream, the last
        text follows every event of the turn's calls."""
        got = []

        def done():
            ended = any(n == "turn" and v["TurnId"] == turn_id and v["Kind"] in (
                "turn.completed", "turn.failed", "turn.cancelled") for n, v in got)
            text = "".join(v["Delta"] for n, v in got if n == "step" and v["Kind"] == "block.delta")
            return ended and text.endswith(last_text)

        while not done():
            got += await self.events.until(lambda n, v: True)
        kinds = [v["Kind"] for n, v in got if n == "turn" and v["TurnId"] == turn_id]
        self.check(kinds[-1:] == ["turn.completed"], "the turn %s completes (%r)" % (turn_id, kinds[-1:]))
        return got

    async def deny(self):
        print("deny")
        client = await self.session()
        b_txt = os.path.join(self.repo, "b.txt")
        self.fake.reset()
        for sc in (TITLE,
                   turn_script("Writing it", [{"id": "call_deny", "name": "project-write",
                                               "arguments": {"path": "b.txt", "content": "not this\n"}}]),
                   turn_script(DENIED_TEXT)):
            self.fake.script(sc)
        sent = await client.call("chat_submit", {"Text": SECOND_MESSAGE}, target=self.agent)
        turn_id = await self.turn_of(sent)
        asked = await self.events.until(lambda n, v: n == "step" and v["Kind"] == "step.interaction_requested")
        self.check(asked[-1][1]["RequestId"] == "call_deny", "deny: the write asks for permission")
        await client.call("turn_answer", {"RequestId": "call_deny", "AnswersJson": '{"allowed":false}'},
                          target=self.agent)
        after = await self.until_done(turn_id, DENIED_TEXT)
        denied = tool_results(after, "call_deny")
        self.check(len(denied) == 1 and denied[0]["IsError"] and denied[0]["Text"] == WRITE_DENIED,
                   "deny: the write's result is the denial (%r)" % (denied,))
        with open(b_txt) as f:
            self.check(f.read() == REVERSED, "deny: b.txt is unchanged")
        sent = [r for r in self.fake.requests() if TURN in r["body"]]
        last = json.loads(sent[-1]["body"])["messages"] if sent else []
        self.check(any(m.get("role") == "tool" and m.get("tool_call_id") == "call_deny"
                       and WRITE_DENIED in json.dumps(m.get("content"), ensure_ascii=False) for m in last),
                   "deny: the model got the denial (%r)" % (last[-1:],))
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
        self.check(await self.poll(lambda: any(f.type == wire.PONG for f in client.stray), every=0.05),
                   "a ping is answered with a pong")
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

    async def history(self):
        """The agent's turns (id, state, pause reason, changed files) and its
        steps as a reader sees them."""
        client = await self.session()
        summary = await self.summary(client)
        await client.close()
        turns = [(t["Id"], t["State"], t["PauseReason"], sorted(c["Path"] for c in t.get("FileChanges") or []))
                 for t in summary["Turns"]]
        return turns, step_view(summary["Steps"])

    async def restart(self, sig, step):
        print(step)
        turns, steps = await self.history()
        crashed = ""
        if sig == signal.SIGKILL:
            # Killed in the middle of the agent's streamed answer: the
            # client learns that its session is gone instead of waiting.
            self.fake.reset()
            for sc in (TITLE, turn_script("a slow answer cut off by the crash", split=[60], delay_ms=300)):
                self.fake.script(sc)
            client = await self.session()
            crashed = await self.turn_of(await client.call("chat_submit", {"Text": "answer slowly"}, target=self.agent))
            await self.events.until(lambda n, v: n == "step" and v["Kind"] == "block.delta" and v["TurnId"] == crashed)
            self.program.stop(sig)
            cut = None
            try:
                await self.events.until(lambda n, v: False)
            except (ConnectionError, EOFError, CallError) as e:
                cut = e
            self.check(isinstance(cut, ConnectionError),
                       "%s: a stream cut by the crash ends with its session (%r)" % (step, cut))
            await client.close()
        await self.unwatch()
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
        agents = (await client.call("workspace.list_agents")).get("Items") or []
        self.check([a.get("DisplayName") for a in agents if a.get("ActorId") == self.agent] == ["Helper"],
                   "%s: the agent is listed (%r)" % (step, agents))
        # Opened, as the page opens it when the user picks it.
        loaded = await client.call("workspace.load_agent", {"AgentId": self.agent})
        self.check(loaded.get("ActorId") == self.agent, "%s: the agent loads (%r)" % (step, loaded))
        # Read at once, as the page reads it when it opens the conversation:
        # the session is there whole, not empty while the agent's start-up
        # still restores it.
        got = await client.call("session_get", None, target=self.agent)
        at_once = [(t.get("Id"), t.get("State"), t.get("PauseReason")) for t in got.get("Turns") or []]
        self.check(at_once[:len(turns)] == [t[:3] for t in turns],
                   "%s: the session read right after the load holds every turn (%r)" % (step, at_once))
        if crashed:
            self.check([t[1:] for t in at_once if t[0] == crashed] == [("paused", "recovery")],
                       "%s: the session read right after the load shows the cut turn paused (%r)" % (step, at_once))
        if sig == signal.SIGKILL:
            # The agent's own status and the workspace's list agree once it
            # has loaded: the cut turn waits for the user, nothing runs.
            status = await client.call("agent_status", None, target=self.agent)
            self.check((status.get("State"), status.get("PauseKind")) == ("paused", "recovery"),
                       "%s: the agent reports its cut turn paused for recovery (%r)" % (step, status))
            listed = await self.listed_status(client)
            self.check(listed == "paused", "%s: the workspace lists the agent paused (%r)" % (step, listed))
        if sig == signal.SIGTERM:
            # Saved again as the page saves an edit, with the key as it was
            # shown (hidden): the stored key stays.
            await client.call("aimanager.provider_configure", {
                "Name": PROVIDER, "Kind": "openai", "Endpoint": self.fake.url + "/v1", "AuthToken": "********",
                "Models": MODELS})
        await client.close()

        now_turns, now_steps = await self.history()
        self.check(now_turns[:len(turns)] == turns and now_steps[:len(steps)] == steps,
                   "%s: the agent's turns and steps are as they were (%r)" % (step, now_turns))
        if crashed:
            self.check([t[1:3] for t in now_turns if t[0] == crashed] == [("paused", "recovery")],
                       "%s: the interrupted turn is paused for recovery (%r)" % (step, now_turns[len(turns):]))
        await self.model_answer(step + " model")
        await self.watch_agent()
        await self.go_on(step, crashed)

    async def listed_status(self, client):
        """The agent's status in the workspace's list, once the push the
        agent makes at the end of its start-up has come in (until then the
        list shows the stored status)."""
        status = None

        async def paused():
            nonlocal status
            items = (await client.call("workspace.list_agents")).get("Items") or []
            status = next((a.get("Status") for a in items if a.get("ActorId") == self.agent), None)
            return status == "paused"

        await self.poll(paused)
        return status

    async def go_on(self, step, paused=""):
        """A new message continues the conversation: the model gets the
        earlier turns with it. With a turn `paused` for recovery, the
        message waits for it, and the user resumes it."""
        self.fake.reset()
        for sc in (TITLE, turn_script("I wrote b.txt once; the second write was refused.")):
            self.fake.script(sc)
        client = await self.session()
        sent = await client.call("chat_submit", {"Text": THIRD_MESSAGE}, target=self.agent)
        if paused:
            self.check(sent.get("TurnActorId", "") == "" and sent.get("MessageId"),
                       "%s: the message waits for the paused turn (%r)" % (step, sent))
            turn_id = paused
            await client.call("turn_resume", None, target=self.agent)
        else:
            turn_id = await self.turn_of(sent)
        await self.events.until(lambda n, v: n == "turn" and v["TurnId"] == turn_id and v["Kind"] in (
            "turn.completed", "turn.failed", "turn.cancelled"))
        turns, _ = await self.history()
        self.check([t[1] for t in turns if t[0] == turn_id] == ["completed"],
                   "%s: a new message's turn completes (%r)" % (step, turns[-2:]))
        sent = [r for r in self.fake.requests() if TURN in r["body"]]
        body = sent[-1]["body"] if sent else ""
        self.check(all(text in body for text in (json.dumps(FIRST_MESSAGE), json.dumps(SECOND_MESSAGE), WRITE_DENIED,
                                                 json.dumps(THIRD_MESSAGE))),
                   "%s: the provider got the earlier turns with the new message" % step)
        await client.close()


    async def together(self):
        """Two sessions send the agent a message at the same moment: both
        are taken, the model gets both, and nothing earlier is lost."""
        print("together")
        turns, steps = await self.history()
        self.fake.reset()
        for sc in (TITLE, TITLE, turn_script("First answer."), turn_script("Second answer."),
                   turn_script("Third answer.")):
            self.fake.script(sc)
        one, two = await self.session(), await self.session()
        texts = ["the first of two at once", "the second of two at once"]
        sent = await asyncio.gather(*(c.call("chat_submit", {"Text": t}, target=self.agent)
                                      for c, t in zip((one, two), texts)), return_exceptions=True)
        self.check(all(isinstance(r, dict) and r.get("MessageId") for r in sent),
                   "together: both messages are taken (%r)" % (sent,))
        # Done when the model got both messages in one request and every
        # turn they made has completed: the second may have waited for the
        # first one's turn, and gone to the model in a turn of its own. The
        # requests are read before the history, so that a turn whose request
        # is seen is in the history read after it (read the other way round,
        # the second turn could send its request between the two reads).
        now_turns, now_steps, said = [], [], []

        async def answered():
            nonlocal now_turns, now_steps, said
            bodies = [r["body"] for r in self.fake.requests() if TURN in r["body"]]
            now_turns, now_steps = await self.history()
            # A message that reached the running turn is kept in it as an
            # injected step, in the assistant's role but the sender's words.
            said = [b[1] for st in now_steps[len(steps):] if st[2] == "user" or st[1] == "user_inject" for b in st[3]]
            return bool(bodies) and all(json.dumps(t) in bodies[-1] for t in texts) and all(
                t in said for t in texts) and all(t[1] == "completed" for t in now_turns[len(turns):])

        await self.poll(answered)
        self.check(all(t in said for t in texts), "together: both messages are in the history (%r)" % (said,))
        self.check(now_turns[:len(turns)] == turns and now_steps[:len(steps)] == steps,
                   "together: nothing earlier is lost")
        self.check(all(t[1] == "completed" for t in now_turns[len(turns):]),
                   "together: every turn they made completed (%r)" % (now_turns[len(turns):],))
        bodies = [r["body"] for r in self.fake.requests() if TURN in r["body"]]
        self.check(bool(bodies) and all(json.dumps(t) in bodies[-1] for t in texts),
                   "together: the model gets both messages (%d requests)" % len(bodies))
        await one.close()
        await two.close()


async def road(program, fake):
    r = Road(program, fake)
    steps = [("sign-in", r.sign_in, STEP_LIMIT),
             ("provider", r.add_provider, STEP_LIMIT),
             ("project", r.mount_project, STEP_LIMIT),
             ("agent", r.create_agent, STEP_LIMIT),
             ("model", r.model_answer, STEP_LIMIT),
             ("frames", r.frames, STEP_LIMIT),
             ("approve", r.approve, STEP_LIMIT),
             ("deny", r.deny, STEP_LIMIT),
             ("bad input", r.bad_input, STEP_LIMIT),
             ("restart", lambda: r.restart(signal.SIGTERM, "restart"), RESTART_LIMIT),
             ("crash", lambda: r.restart(signal.SIGKILL, "crash"), RESTART_LIMIT),
             ("together", r.together, STEP_LIMIT)]
    road_began = time.monotonic()
    for name, run, limit in steps:
        began = time.monotonic()
        task = asyncio.ensure_future(run())
        done, _ = await asyncio.wait({task}, timeout=limit)
        if not done:
            task.cancel()
            # The later steps build on this one.
            r.failures.append("%s: the step did not end within %.0f s" % (name, limit))
            return r.failures
        if task.exception() is not None:  # a call without an answer, say
            traceback.print_exception(task.exception())
            r.failures.append("%s: %s: %s" % (name, type(task.exception()).__name__, task.exception()))
            return r.failures
        print("  (%s took %.1f s)" % (name, time.monotonic() - began))
    r.wrong_password()
    took = time.monotonic() - road_began
    print("the road took %.1f s%s" % (took, "" if took <= ROAD_TARGET else
                                      " (over the %.0f s of an idle machine: a loaded one?)" % ROAD_TARGET))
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
        failures = asyncio.run(road(program, fake))
    except Exception as e:  # the program's log says why
        traceback.print_exc()
        failures = ["%s: %s" % (type(e).__name__, e)]
    finally:
        program.stop()
        fake.stop()
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        if program.starts:
            print("--- program log (last lines) ---\n" + program.tail(int(os.environ.get("QN_E2E_TAIL", "60"))))
    shutil.rmtree(folder, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
