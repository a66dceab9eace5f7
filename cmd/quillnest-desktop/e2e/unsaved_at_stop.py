"""A stop while the data folder refuses writes: the program runs with an
agent in a project, then its data folder turns read-only (a read-only bind
mount of it over itself as root, else its folders without write
permission); a change then fails its call, and SIGTERM must end the program
saying what it could not save, with an exit status that is not 0. Exits 77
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
        undo = refuse_writes(os.path.join(folder, ".quillnest"))
        if undo is None:
            print("skipped: the data folder cannot be made to refuse writes here")
            program.stop(signal.SIGKILL, limit=5.0)
            harness.finish([], program, folder)
            return SKIPPED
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
