"""A stop while the data folder refuses writes: the program runs with an
agent in a project and a model pool, then its data folder turns read-only
(a read-only bind mount of it over itself as root, else its folders without
write permission). The AI manager's pool change and configuration import
then fail their calls with the store's cause, the page's live agent list
state says the folder refuses writes though no agent changed, an agent's
change fails its call, and SIGTERM must end the program saying what each
service could not save and why, with an exit status that is not 0. Exits 77
(skipped) where the folder cannot be made to refuse writes.

Usage: unsaved_at_stop.py <quillnest-desktop>
"""
import asyncio
import os
import signal
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import CallError, Client  # noqa: E402

ADMIN_PASSWORD = "unsaved-at-stop-admin-pw"
STOP_LIMIT = 20.0
SKIPPED = 77
NOT_SAVED_AT_STOP = "quillnest: not saved at stop: "
CHANGE_NOT_SAVED = "the change could not be saved: "
READ_ONLY = "Read-only file system"
# Services whose final save the stop makes whatever was changed.
SAVED_AT_STOP = ("aimanager", "user", "scheduler", "oracle", "workbench", "appmanager")


def refuse_writes(data):
    """Makes `data` refuse writes; the function that undoes it, or None when
    this machine cannot."""
    if os.geteuid() == 0:
        # Root writes through any permission: only a read-only mount stops it.
        bind = subprocess.run(["mount", "--bind", data, data], capture_output=True)
        if bind.returncode != 0:
            return None
        ro = subprocess.run(["mount", "-o", "remount,bind,ro", data, data], capture_output=True)
        if ro.returncode != 0:
            subprocess.run(["umount", "-l", data])
            return None
        return lambda: subprocess.run(["umount", "-l", data])
    folders = [data] + [os.path.join(d, n) for d, names, _ in os.walk(data) for n in names]
    for f in folders:
        os.chmod(f, 0o555)

    def restore():
        for f in folders:
            os.chmod(f, 0o755)
    return restore


async def make_agent(program, token, repo):
    client = await Client.open(program.port, token)
    try:
        project = (await client.call("workspace.mount", {"Path": repo, "Name": "unsaved"}))["ActorId"]
        ref = await client.call("workspace.create_agent",
                                {"ProjectId": project, "AgentKind": "coder", "DisplayName": "Helper"})
        return ref["ActorId"]
    finally:
        await client.close()


async def configure_pool(program, token):
    client = await Client.open(program.port, token)
    try:
        await client.call("aimanager.provider_configure", {
            "Name": "local", "Kind": "openai", "Endpoint": "http://127.0.0.1:9/v1", "Models": [{"Name": "m1"}]})
        await client.call("aimanager.aggregator_configure", {
            "ID": "pool", "Name": "Pool", "Units": [{"ProviderName": "local", "Model": "m1"}]})
    finally:
        await client.close()


async def watch_list_state(program, token):
    """A session that follows the workspace's agent list state as the page
    does, once the event bus holds its subscription."""
    watch = await Client.open(program.port, token)
    sub = await watch.subscribe("wendrel.events.subscribe_service",
                                {"serviceName": "workspace", "kind": "agent_list_state"})
    client = await Client.open(program.port, token)
    try:
        for _ in range(200):
            stats = await client.call("wendrel.events.stats")
            if any(s.get("flavor") == "service" and s.get("match") == "workspace"
                   and s.get("kind") == "agent_list_state" for s in stats.get("subscriptions") or []):
                return watch, sub
            await asyncio.sleep(0.05)
        raise RuntimeError("the list state subscription never reached the event bus")
    finally:
        await client.close()


def refusal_of(event):
    state = (event or {}).get("State") or {}
    return state.get("DataFolderRefusal") or ""


async def refused_ai_changes(program, token, sub):
    """The errors of a pool change and an import, and the refusal the list
    state then published."""
    client = await Client.open(program.port, token)
    errors = []
    try:
        for call_id, value in (("aimanager.aggregator_configure",
                                {"ID": "pool", "Name": "Renamed", "Units": [{"ProviderName": "local", "Model": "m1"}]}),
                               ("aimanager.config_import", {"Data": "{}"})):
            try:
                await client.call(call_id, value)
                errors.append((call_id, None))
            except CallError as e:
                errors.append((call_id, e.message))
    finally:
        await client.close()
    try:
        seen = await sub.until(lambda v: refusal_of(v) != "", limit=10.0)
        published = refusal_of(seen[-1])
    except (asyncio.TimeoutError, EOFError):
        published = ""
    return errors, published


async def change_mode(program, token, agent):
    """The error of a permission mode change; None when it answered success."""
    client = await Client.open(program.port, token)
    try:
        await client.call("permission_mode_set", {"Mode": "auto"}, target=agent)
        return None
    except CallError as e:
        return e.message
    finally:
        await client.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    folder = tempfile.mkdtemp(prefix="qn-unsaved-", dir=os.environ.get("QN_E2E_TMP"))
    program = harness.Program(os.path.abspath(sys.argv[1]), folder, ADMIN_PASSWORD)
    failures = []
    undo = None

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
        agent = asyncio.run(make_agent(program, token, repo))
        asyncio.run(configure_pool(program, token))
        undo = refuse_writes(os.path.join(folder, ".quillnest"))
        if undo is None:
            print("skipped: the data folder cannot be made to refuse writes here")
            program.stop(signal.SIGKILL, limit=5.0)
            harness.finish([], program, folder)
            return SKIPPED

        async def ai_changes():
            watch, sub = await watch_list_state(program, token)
            try:
                return await refused_ai_changes(program, token, sub)
            finally:
                await watch.close()
        errors, published = asyncio.run(ai_changes())
        for call_id, message in errors:
            check(message is not None and CHANGE_NOT_SAVED in message and READ_ONLY in message,
                  "%s fails with the store's cause (%s)" % (call_id, message))
        check(READ_ONLY in published, "the list state says the data folder refuses writes (%r)" % published)
        error = asyncio.run(change_mode(program, token, agent))
        check(error is not None and CHANGE_NOT_SAVED in error,
              "a mode change the data folder refuses fails its call (%s)" % error)
        program.proc.send_signal(signal.SIGTERM)
        try:
            code = program.proc.wait(STOP_LIMIT)
            check(code not in (0, None), "the program ends with a status that is not 0 (%s)" % code)
        except subprocess.TimeoutExpired:
            check(False, "the program ends within %.0f s of SIGTERM" % STOP_LIMIT)
        program.log.flush()
        lines = [line for line in program.tail(400).splitlines() if line.startswith(NOT_SAVED_AT_STOP)]
        for line in lines:
            print("      " + line)
        check(any(("agent %s" % agent) in line for line in lines), "the agent is reported not saved at stop")
        check(any("workspace" in line for line in lines), "the workspace is reported not saved at stop")
        for service in SAVED_AT_STOP:
            named = [line for line in lines if line.startswith(NOT_SAVED_AT_STOP + service + ": ")]
            check(len(named) == 1 and READ_ONLY in named[0], "%s is reported not saved at stop, with why" % service)
    except Exception as e:  # the program's log says why
        traceback.print_exc()
        failures.append("%s: %s" % (type(e).__name__, e))
    finally:
        program.stop(signal.SIGKILL, limit=5.0)
        if undo is not None:
            undo()
    return harness.finish(failures, program, folder, tail=80)


if __name__ == "__main__":
    sys.exit(main())
