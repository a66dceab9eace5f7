#!/usr/bin/env python3
"""An agent bound to a worktree develops an app with the developer calls, end
to end, through the running program.

Usage: agent_e2e.py PROGRAM

Starts PROGRAM (quillnest-desktop) in a temporary folder with the loopback
fake model provider, mounts a git project of the "dev-app" kind (its agents
get the developer tools), makes a worktree of it, with a link inside that
leads back to the main checkout, and an agent of the coder kind bound to
that worktree. In one turn the model calls, one after the other, each
asking the user and approved:

  dev_generate   the template into apps/road: the files land in the
                 worktree, not in the main checkout, and the reply says it
                 generated inside the worktree
  sdk_vendor     the SDK copied again into apps/road of the worktree, its
                 path given relative to the worktree
  dev_generate   into a folder reached through the link: refused by the
                 registry although the user approved it; nothing is
                 written in the main checkout
  dev_gate       the seven gates of apps/road, read from the worktree,
                 all passing
  register_project
                 apps/road built from the worktree, loaded and registered,
                 with the warning that it was read from the worktree

The agent never names its worktree or its project: the program supplies
who is calling, and the registry works where that caller may.

Exits 0 when every check held; prints what failed and the program's last
log lines otherwise.
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "cmd", "quillnest-desktop", "e2e"))

import harness  # noqa: E402
from harness import Client  # noqa: E402

FAKE_PROVIDER = os.path.join(ROOT, "pkg", "llmclient", "testing", "fake_provider.py")
ADMIN_PASSWORD = "devloop-agent-admin-pw"
PROVIDER = "fake"
MODEL = "fake-chat-1"
# An agent's turn offers tools; the title request beside it does not.
TURN = '"tools":'
TITLE = {"match": "as a chat title", "chat": {"text": "\u3010INTENT\u3011Build an app\u3010/INTENT\u3011"}}
DONE_TEXT = "The app is generated in my worktree."
# Each call waits for the user's answer; the whole turn is bounded.
TURN_LIMIT = 120.0


def turn_script(text, calls=()):
    return {"match": TURN, "chat": {"text": text, "tool_calls": list(calls)}}


def call(use_id, callable_id, arguments):
    return {"id": use_id, "name": callable_id.replace(".", "-"), "arguments": arguments}


class Road:
    def __init__(self, program, fake):
        self.program = program
        self.fake = fake
        self.failures = []

    def check(self, ok, what):
        print("  %s %s" % ("ok  " if ok else "FAIL", what))
        if not ok:
            self.failures.append(what)
        return ok

    async def session(self):
        return await Client.open(self.program.port, self.token)

    def git(self, *args):
        subprocess.run(["git", "-C", self.repo, "-c", "user.name=e2e", "-c", "user.email=e2e@localhost"] + list(args),
                       check=True, stdout=subprocess.DEVNULL)

    async def set_up(self):
        self.token = harness.sign_in(self.program.port, "admin", ADMIN_PASSWORD)
        client = await self.session()
        await client.call("aimanager.provider_configure", {
            "Name": PROVIDER, "Kind": "openai", "Endpoint": self.fake.url + "/v1", "AuthToken": "sk-devloop",
            "Models": [{"Name": MODEL}]})
        # The project: a README and the app's empty folder.
        self.repo = os.path.join(self.program.folder, "dev-project")
        os.makedirs(os.path.join(self.repo, "apps", "road"))
        with open(os.path.join(self.repo, "README.md"), "w") as f:
            f.write("# an app in the making\n")
        with open(os.path.join(self.repo, "apps", "road", ".keep"), "w") as f:
            f.write("")
        subprocess.run(["git", "-C", self.repo, "init", "-q"], check=True)
        self.git("add", ".")
        self.git("commit", "-qm", "first")
        ref = await client.call("workspace.mount", {"Path": self.repo, "Name": "dev", "AppKind": "dev-app"})
        self.project = ref["ActorId"]
        tree = await client.call("project.worktree_create", {"Name": "app-work", "BaseRef": ""}, target=self.project)
        self.tree = tree.get("Path", "")
        self.check(bool(self.tree) and os.path.isdir(os.path.join(self.tree, "apps", "road")),
                   "the worktree is checked out with the app's folder (%r)" % (tree,))
        # A link in the worktree that leads back to the main checkout, as
        # a command run there could leave (a worktree is made without any).
        os.symlink(self.repo, os.path.join(self.tree, "apps", "main"))
        made = await client.call("workspace.create_agent", {"ProjectId": self.project, "AgentKind": "coder",
                                                           "DisplayName": "Builder", "WorktreeID": tree["ID"]})
        self.agent = made["ActorId"]
        await client.call("workspace.load_agent", {"AgentId": made["Id"]})
        await client.close()
        self.watch = await self.session()
        self.events = harness.Events({kind: await self.watch.subscribe(
            "wendrel.events.subscribe_instance", {"actorId": self.agent, "kind": kind}) for kind in ("turn", "step")})
        watcher = await self.session()
        deadline = time.monotonic() + harness.CALL_LIMIT
        while time.monotonic() < deadline:
            stats = await watcher.call("wendrel.events.stats")
            subs = [s for s in stats.get("subscriptions") or []
                    if s.get("flavor") == "instance" and s.get("match", "").lower() == self.agent.lower()]
            if len(subs) >= 2:
                break
            await asyncio.sleep(0.1)
        await watcher.close()

    async def turn(self):
        self.fake.reset()
        escape = "apps/main/apps/escaped"
        for sc in (TITLE,
                   turn_script("Generating the template", [call("call_gen", "appmanager.dev_generate",
                                                                {"AppDir": "apps/road", "Template": True})]),
                   turn_script("Refreshing the SDK copy", [call("call_sdk", "appmanager.sdk_vendor",
                                                                {"AppDir": "apps/road"})]),
                   turn_script("And one beside the main checkout", [call("call_out", "appmanager.dev_generate",
                                                                         {"AppDir": escape, "Template": True})]),
                   turn_script("Checking the gates", [call("call_gate", "appmanager.dev_gate", {"AppDir": "apps/road"})]),
                   turn_script("Registering", [call("call_reg", "appmanager.register_project", {"AppDir": "apps/road"})]),
                   turn_script(DONE_TEXT)):
            self.fake.script(sc)
        client = await self.session()
        await client.call("chat_submit", {"Text": "generate the road app in apps/road"},
                          target=self.agent)
        got, asked = [], []
        deadline = time.monotonic() + TURN_LIMIT
        while True:
            events = await self.events.until(lambda n, v: True, max(0.01, deadline - time.monotonic()))
            got += events
            for n, v in events:
                if n == "step" and v["Kind"] == "step.interaction_requested":
                    asked.append(v["RequestId"])
                    await client.call("turn_answer", {"RequestId": v["RequestId"], "AnswersJson": '{"allowed":true}'},
                                      target=self.agent)
            if any(n == "turn" and v["Kind"] in ("turn.completed", "turn.failed", "turn.cancelled") for n, v in got):
                break
        await client.close()
        kinds = [v["Kind"] for n, v in got if n == "turn"]
        self.check(kinds[-1:] == ["turn.completed"], "the turn completes (%r)" % (kinds[-1:],))
        self.check(asked == ["call_gen", "call_sdk", "call_out", "call_gate", "call_reg"],
                   "every developer call asks the user first (%r)" % (asked,))
        return {v["Block"]["ToolUseId"]: v["Block"] for n, v in got if n == "step" and v["Kind"] == "block.appended"
                and v["Block"]["Type"] == "tool_result"}

    def reply(self, results, use_id):
        block = results.get(use_id) or {}
        try:
            return block.get("IsError", True), json.loads(block.get("Text", ""))
        except ValueError:
            return block.get("IsError", True), block.get("Text", "")

    def judge(self, results):
        failed, gen = self.reply(results, "call_gen")
        self.check(not failed and isinstance(gen, dict) and not gen.get("Error"), "dev_generate answers (%r)" % (gen,))
        warnings = gen.get("Warnings") or [] if isinstance(gen, dict) else []
        self.check(bool(warnings) and warnings[-1].startswith("generated inside worktree %s:" % self.tree),
                   "the generation says it worked in the agent's worktree (%r)" % (warnings[-1:],))
        in_tree = os.path.join(self.tree, "apps", "road")
        self.check(all(os.path.isfile(os.path.join(in_tree, f)) for f in ("app.appdef", "go.mod", "handlers.go")),
                   "the template's files are in the worktree")
        self.check(sorted(os.listdir(os.path.join(self.repo, "apps", "road"))) == [".keep"],
                   "the main checkout's app folder is untouched (%r)" % os.listdir(os.path.join(self.repo, "apps", "road")))

        _, sdk = self.reply(results, "call_sdk")
        self.check(isinstance(sdk, dict) and sdk.get("Vendored") is True and sdk.get("Path") == "apps/road/vendor-sdk"
                   and not sdk.get("Error"), "the SDK copy is made in the worktree, named relative to it (%r)" % (sdk,))
        self.check(os.path.isdir(os.path.join(in_tree, "vendor-sdk")), "the worktree's app folder holds the copy")

        _, out = self.reply(results, "call_out")
        error = out.get("Error", "") if isinstance(out, dict) else str(out)
        self.check("resolves outside the development root" in error,
                   "a folder through a link to the main checkout is refused (%r)" % error)
        self.check(not os.path.exists(os.path.join(self.repo, "apps", "escaped")),
                   "nothing was written in the main checkout")

        _, gate = self.reply(results, "call_gate")
        gates = [(g.get("Gate"), g.get("Passed")) for g in gate.get("Results") or []] if isinstance(gate, dict) else []
        self.check(len(gates) == 7 and all(p for _, p in gates) and gate.get("Passed") is True,
                   "the seven gates pass in the worktree (%r)" % (gate,))

        failed, reg = self.reply(results, "call_reg")
        status = reg.get("Status") or {} if isinstance(reg, dict) else {}
        self.check(not failed and status.get("Id") == "app.default" and status.get("State") == "running",
                   "the app is built from the worktree, registered and runs (%r)" % (reg,))
        warnings = reg.get("Warnings") or [] if isinstance(reg, dict) else []
        self.check(len(warnings) == 1 and warnings[0].startswith("registered from worktree %s: " % self.tree),
                   "the registration says it was read from the worktree (%r)" % (warnings,))


async def road(program, fake):
    r = Road(program, fake)
    await asyncio.wait_for(r.set_up(), 60.0)
    results = await r.turn()
    r.judge(results)
    r.events.stop()
    await r.watch.close()
    return r.failures


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    folder = tempfile.mkdtemp(prefix="qn-devloop-", dir=os.environ.get("QN_E2E_TMP"))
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
    return harness.finish(failures, program, folder)


if __name__ == "__main__":
    sys.exit(main())
