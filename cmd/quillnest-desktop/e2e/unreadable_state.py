"""A workspace whose stored agent list cannot be read: the program runs as a
user without the power to read past file permissions (as root, through
setpriv as "nobody" with every capability dropped), once to make an agent,
then again with the agent list's file at mode 000. The workspace must stay
up failed: every workspace call, over HTTP and over the page's session,
answers with the cause naming the file, and so do the calls to the project
and the agent it did not start; "/healthz" says "degraded" naming it; the
problems list has it; and after the stop the file is as it was, the exit
status clean. Exits 77 (skipped) where the program cannot be run
without that power.

Usage: unreadable_state.py <quillnest-desktop>
"""
import asyncio
import glob
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import traceback
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import CallError, Client  # noqa: E402

ADMIN_PASSWORD = "unreadable-state-admin-pw"
STOP_LIMIT = 20.0
SKIPPED = 77
CAUSE_PREFIX = "workspace: cannot start: %s cannot be read ("
DENIED = "Permission denied"
NOT_SAVED_AT_STOP = "quillnest: not saved at stop: "


def unprivileged(folder):
    """The command prefix that runs the program without the power to read
    past permissions, after handing it `folder`; None when this machine
    cannot."""
    if os.geteuid() != 0:
        return []  # an ordinary user has no such power to begin with
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None
    nobody = pwd.getpwnam("nobody")
    # The folder only: the program's link in it is the build's own file.
    os.chown(folder, nobody.pw_uid, nobody.pw_gid)
    # The parent's death still ends the program: setpriv sets the signal
    # again after the change of user, which clears it.
    return [setpriv, "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid, "--clear-groups",
            "--inh-caps=-all", "--bounding-set=-all", "--pdeathsig=KILL"]


def health(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/healthz" % port, timeout=harness.CALL_LIMIT) as r:
        return r.status, json.loads(r.read())


async def make_agent(program, token, repo):
    """The actor ids of the project mounted and of the agent made in it."""
    client = await Client.open(program.port, token)
    try:
        project = (await client.call("workspace.mount", {"Path": repo, "Name": "unreadable"}))["ActorId"]
        agent = await client.call("workspace.create_agent",
                                  {"ProjectId": project, "AgentKind": "coder", "DisplayName": "Keep"})
        return project, agent["ActorId"]
    finally:
        await client.close()


async def session_answer(program, token, call_id, payload=None, target=""):
    """The error a call over the page's session answers; None on success."""
    client = await Client.open(program.port, token)
    try:
        await client.call(call_id, payload if payload is not None else {}, target=target)
        return None
    except CallError as e:
        return e.message
    finally:
        await client.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    folder = tempfile.mkdtemp(prefix="qn-unreadable-", dir=os.environ.get("QN_E2E_TMP"))
    program = harness.Program(os.path.abspath(sys.argv[1]), folder, ADMIN_PASSWORD)
    failures = []
    agents_file = None

    def check(ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures.append(what)

    try:
        prefix = unprivileged(folder)
        if prefix is None:
            print("skipped: no way to run the program without the power to read past permissions")
            harness.finish([], program, folder)
            return SKIPPED
        program.prefix = prefix
        os.makedirs(os.path.join(folder, "project"))
        repo = os.path.join(folder, "project")
        subprocess.run(["git", "-C", repo, "init", "-q"], check=True)
        if prefix:
            subprocess.run(["chown", "-R", "nobody:", repo], check=True)

        # A first run leaves an agent in the workspace's agent list.
        program.start()
        token = harness.sign_in(program.port, "admin", ADMIN_PASSWORD)
        project, agent = asyncio.run(make_agent(program, token, repo))
        check(program.stop() == 0, "the first run ends cleanly")
        found = glob.glob(os.path.join(folder, ".quillnest", ".actors", "workspace", "*", "ragents.json"))
        if len(found) != 1:
            raise RuntimeError("the workspace's agent list is not where it was looked for: %s" % found)
        agents_file = found[0]
        with open(agents_file, "rb") as f:
            stored = f.read()
        check(b'"Keep"' in stored, "the agent list holds the agent")
        mtime = os.stat(agents_file).st_mtime_ns
        os.chmod(agents_file, 0)

        program.start()
        token = harness.sign_in(program.port, "admin", ADMIN_PASSWORD)
        cause = CAUSE_PREFIX % agents_file

        status, body = health(program.port)
        print("      /healthz: %s" % json.dumps(body))
        failed = body.get("failed") or []
        check(status == 200 and body.get("status") == "degraded", "/healthz says degraded")
        check(len(failed) == 1 and failed[0].get("type") == "workspace" and failed[0].get("error", "").startswith(cause)
              and DENIED in failed[0].get("error", ""), "/healthz names the workspace and its unreadable file")

        for call_id, payload in (("workspace.list_agents", {}), ("workspace.list_project", {}),
                                 ("workspace.agent_list_state", {}), ("workspace.mount", {"Path": repo})):
            status, answer = harness.http_call(program.port, call_id, payload, token)
            error = answer.get("error", "") if isinstance(answer, dict) else str(answer)
            check(status != 404 and error.startswith(cause) and DENIED in error,
                  "%s answers the cause (%s %s)" % (call_id, status, error))
        error = asyncio.run(session_answer(program, token, "workspace.list_agents"))
        check(error is not None and error.startswith(cause), "over the session too (%s)" % error)

        # The project and the agent were the workspace's to start: a call to
        # either says why they are not there.
        for call_id, payload, target in (("project.list", {"Path": "."}, project), ("agent_status", None, agent)):
            status, answer = harness.http_call(program.port, call_id, payload, token, target=target)
            error = answer.get("error", "") if isinstance(answer, dict) else str(answer)
            check(status != 404 and error.startswith(cause) and DENIED in error,
                  "%s to the unstarted %s answers the cause (%s %s)" % (call_id, target, status, error))
            error = asyncio.run(session_answer(program, token, call_id, payload, target))
            check(error is not None and error.startswith(cause), "%s over the session too (%s)" % (call_id, error))

        status, answer = harness.http_call(program.port, "oracle.list_diagnostics", {}, token)
        items = answer.get("Items") or [] if isinstance(answer, dict) else []
        check(status == 200 and any(i.get("Source") == "workspace" and i.get("Severity") == "error"
                                    and i.get("Message", "").startswith(cause) for i in items),
              "the problems list has the workspace's cause")

        program.proc.send_signal(signal.SIGTERM)
        try:
            code = program.proc.wait(STOP_LIMIT)
            check(code == 0, "the failed run ends cleanly, with nothing lost (%s)" % code)
        except subprocess.TimeoutExpired:
            check(False, "the program ends within %.0f s of SIGTERM" % STOP_LIMIT)
        program.log.flush()
        unsaved = [line for line in program.tail(400).splitlines() if line.startswith(NOT_SAVED_AT_STOP)]
        check(not unsaved, "nothing is reported unsaved at stop (%s)" % unsaved)

        st = os.stat(agents_file)
        check(st.st_mode & 0o777 == 0 and st.st_mtime_ns == mtime, "the file was not touched")
        os.chmod(agents_file, 0o600)
        with open(agents_file, "rb") as f:
            check(f.read() == stored, "the file keeps its bytes")
    except Exception as e:  # the program's log says why
        traceback.print_exc()
        failures.append("%s: %s" % (type(e).__name__, e))
    finally:
        program.stop(signal.SIGKILL, limit=5.0)
        if agents_file is not None and os.path.exists(agents_file):
            os.chmod(agents_file, 0o600)
    return harness.finish(failures, program, folder, tail=80)


if __name__ == "__main__":
    sys.exit(main())
