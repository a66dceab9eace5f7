"""The program stops on SIGTERM after many agents were loaded: twenty coder
agents are created in one project and loaded, then SIGTERM must end the
program, with a clean exit status, well inside the limit below. This is a
hang check, not a speed target: the stop's own waits are 5 s each.

Usage: stop_after_load.py <quillnest-desktop>
"""
import asyncio
import os
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Client  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
FAKE_PROVIDER = os.path.join(ROOT, "pkg", "llmclient", "testing", "fake_provider.py")
ADMIN_PASSWORD = "stop-after-load-admin-pw"
AGENTS = 20
STOP_LIMIT = 20.0


async def load_agents(program, token, fake, repo):
    client = await Client.open(program.port, token)
    try:
        await client.call("aimanager.provider_configure", {
            "Name": "fake", "Kind": "openai", "Endpoint": fake.url + "/v1", "AuthToken": "sk-stop-after-load",
            "Models": [{"Name": "fake-chat-1"}]})
        project = (await client.call("workspace.mount", {"Path": repo, "Name": "stop"}))["ActorId"]
        ids = []
        for i in range(AGENTS):
            ref = await client.call("workspace.create_agent",
                                    {"ProjectId": project, "AgentKind": "coder", "DisplayName": "Agent %d" % i})
            ids.append(ref["ActorId"])
        loaded = []
        for agent in ids:
            ref = await client.call("workspace.load_agent", {"AgentId": agent})
            loaded.append(ref.get("ActorId"))
        return ids, loaded
    finally:
        await client.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    folder = tempfile.mkdtemp(prefix="qn-stop-", dir=os.environ.get("QN_E2E_TMP"))
    program = harness.Program(os.path.abspath(sys.argv[1]), folder, ADMIN_PASSWORD)
    fake = harness.FakeProvider(FAKE_PROVIDER)
    failures = []

    def check(ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures.append(what)

    try:
        program.start()
        token = harness.sign_in(program.port, "admin", ADMIN_PASSWORD)
        repo = os.path.join(folder, "project")
        os.makedirs(repo)
        subprocess.run(["git", "-C", repo, "init", "-q"], check=True)
        ids, loaded = asyncio.run(load_agents(program, token, fake, repo))
        check(loaded == ids, "the %d agents are created and loaded" % AGENTS)
        started = time.monotonic()
        program.proc.send_signal(signal.SIGTERM)
        try:
            code = program.proc.wait(STOP_LIMIT)
            took = time.monotonic() - started
            print("stopped in %.1f s" % took)
            check(code == 0, "the program ends with status 0 after SIGTERM (%s)" % code)
        except subprocess.TimeoutExpired:
            check(False, "the program ends within %.0f s of SIGTERM" % STOP_LIMIT)
    except Exception as e:  # the program's log says why
        traceback.print_exc()
        failures.append("%s: %s" % (type(e).__name__, e))
    finally:
        program.stop(signal.SIGKILL, limit=5.0)
        fake.stop()
    return harness.finish(failures, program, folder, tail=80)


if __name__ == "__main__":
    sys.exit(main())
