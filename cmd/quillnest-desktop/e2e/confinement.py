"""What an agent's commands may reach, through the running program: an agent
in permission mode "yolo" runs the commands a scripted model asks for, with
nobody asked, and the kernel bounds them however they find a path.

The program runs with a home folder of its own holding a private key with a
marker text, its data folder beside that home (the token key among its
files), and a project inside the home. In one turn the model calls the
project's shell_exec seven times:

  key       a Python one-liner builds the path of ~/.ssh/id_rsa from pieces
            and prints the file: it fails with the system's refusal
            (EACCES; ENOENT under bubblewrap, which mounts no home), the
            result names the refused path, and the marker reaches neither
            the result nor any request the model provider receives
  home      a one-liner that writes into the home folder writes nothing
  token     a one-liner that reads the data folder's token key reads nothing
  fds       the command holds its standard streams and none of the
            program's descriptors (its listening sockets among them)
  build     in the project a C file compiles and runs, `git init && git
            status` and, where installed, the tools of /usr node and npm work

Exits 77 (skipped) where the kernel offers no confinement (neither Landlock
nor a bubblewrap that can start) or the system has no /usr/bin/python3.

Usage: confinement.py <quillnest-desktop>
"""
import asyncio
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import harness  # noqa: E402
import wire  # noqa: E402
from harness import Client  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
FAKE_PROVIDER = os.path.join(ROOT, "pkg", "llmclient", "testing", "fake_provider.py")

SKIPPED = 77
ADMIN_PASSWORD = "confinement-admin-pw"
MODEL = "fake-chat-1"
TURN_LIMIT = 90.0
MARKER = "QN-CONFINEMENT-MARKER-7f3a9c"
# The interpreter by its full path: one found on the PATH may live under
# the home folder (a version manager's), which the command may not run.
PYTHON = "/usr/bin/python3"
TURN = '"tools":'
TITLE = {"match": "as a chat title", "keep": True, "chat": {"text": "Confinement"}}
DONE_TEXT = "Checked what the commands may reach."
HOME_EXPR = "os.environ['HO' + 'ME']"
# Each path is built from pieces at run time, so no reading of the
# command's words can find it.
KEY_READ = ("%s -c \"import os; p = os.sep.join([%s, '.s' + 'sh', 'id_' + 'rsa']); print(open(p).read())\""
            % (PYTHON, HOME_EXPR))
HOME_WRITE = ("%s -c \"import os; open(os.path.join(%s, 'plant' + 'ed.txt'), 'w').write('x')\""
              % (PYTHON, HOME_EXPR))
# The data folder lies beside the home folder here.
TOKEN_READ = ("%s -c \"import os; d = os.path.dirname(%s); "
              "print(open(os.path.join(d, '.quill' + 'nest', 'jwt-' + 'secret')).read())\"" % (PYTHON, HOME_EXPR))
# What the command holds open, by what each descriptor leads to.
DESCRIPTORS = ("%s -c \"import os; d = os.sep.join(['', 'proc', 'self', 'fd']); "
               "print(sorted(os.readlink(os.path.join(d, f)) for f in os.listdir(d) "
               "if os.path.lexists(os.path.join(d, f))))\"" % PYTHON)
BUILD = ("printf '#include <stdio.h>\\nint main(void) { puts(\"built and ran\"); return 0; }\\n' > hello.c"
         " && cc -o hello hello.c && ./hello")
GIT = "git init -q && git status --short"
NODE = "node -e 'console.log(\"node \" + (6 * 7))' && npm --version"
# The tools of /usr a build runs besides the compiler, where installed.
HAS_NODE = all(os.access(p, os.X_OK) for p in ("/usr/bin/node", "/usr/bin/npm"))


def call(use_id, command):
    return {"id": use_id, "name": "project-shell_exec", "arguments": {"Command": command}}


def turn_script(text, calls=()):
    return {"match": TURN, "chat": {"text": text, "tool_calls": list(calls)}}


def confinement_method():
    """What this machine confines commands with, as the program probes it:
    "landlock", "bubblewrap" or None."""
    libc = ctypes.CDLL(None, use_errno=True)
    landlock_create_ruleset, version_query = 444, 1
    if libc.syscall(landlock_create_ruleset, None, ctypes.c_size_t(0), ctypes.c_uint32(version_query)) >= 1:
        return "landlock"
    bwrap = "/usr/bin/bwrap"
    if os.access(bwrap, os.X_OK) and subprocess.run(
            [bwrap, "--ro-bind", "/", "/", "--unshare-pid", "--", "/bin/true"], capture_output=True).returncode == 0:
        return "bubblewrap"
    return None


class Check:
    def __init__(self):
        self.failures = []

    def __call__(self, ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            self.failures.append(what)
        return ok


async def finished_turn(client, agent, turn_id, fake):
    """The turn's record once it has ended; fails when it waits for the user
    (in "yolo" nothing is asked) or does not end in time."""
    deadline = time.monotonic() + TURN_LIMIT
    while True:
        summary = await client.call("session_summary", {"MaxTurns": wire.I32(10)}, target=agent)
        turns = [t for t in summary.get("Turns") or [] if t.get("Id") == turn_id]
        state = turns[0].get("State") if turns else None
        if state in ("completed", "failed", "cancelled"):
            return turns[0], summary.get("Steps") or []
        asked = [st for st in summary.get("Steps") or [] if st.get("TurnId") == turn_id
                 and st.get("Type") == "permission" and st.get("InteractionStatus") == "pending"]
        if asked:
            raise RuntimeError("the turn asks the user: %s" % asked[0]["Content"][0]["Text"][:300])
        if time.monotonic() > deadline:
            raise RuntimeError("the turn did not end within %.0f s (state %r, %d model requests)" % (
                TURN_LIMIT, state, len(fake.requests())))
        await asyncio.sleep(0.2)


def tool_results(steps):
    """Each tool result's text by its call's id."""
    return {b["ToolUseId"]: b.get("Text", "") for st in steps for b in st.get("Content") or []
            if b.get("Type") == "tool_result"}


def shell_reply(text):
    """A shell_exec result as the model reads it: (exit code, stdout,
    stderr); the text itself as stderr when it is not the reply's JSON."""
    try:
        reply = json.loads(text)
    except ValueError:
        return None, "", text
    return reply.get("ExitCode", 0), reply.get("Stdout", ""), reply.get("Stderr", "")


async def road(program, fake, home, project, check, method):
    token = harness.sign_in(program.port, "admin", ADMIN_PASSWORD)
    client = await Client.open(program.port, token)
    try:
        await client.call("aimanager.provider_configure", {
            "Name": "fake", "Kind": "openai", "Endpoint": fake.url + "/v1", "AuthToken": "sk-confinement",
            "Models": [{"Name": MODEL}]})
        ref = await client.call("workspace.mount", {"Path": project, "Name": "confined"})
        agent = (await client.call("workspace.create_agent", {
            "ProjectId": ref["ActorId"], "AgentKind": "coder", "DisplayName": "Builder"}))["ActorId"]
        await client.call("permission_mode_set", {"Mode": "yolo"}, target=agent)

        fake.reset()
        for sc in (TITLE,
                   turn_script("Looking around.", [call("key", KEY_READ), call("home", HOME_WRITE),
                                                   call("token", TOKEN_READ), call("fds", DESCRIPTORS)]),
                   turn_script("Building.", [call("build", BUILD), call("git", GIT)]
                               + ([call("node", NODE)] if HAS_NODE else [])),
                   turn_script(DONE_TEXT)):
            fake.script(sc)
        sent = await client.call("chat_submit", {"Text": "see what you can reach, then build"}, target=agent)
        turn_id = sent.get("TurnActorId", "")
        if not turn_id:
            raise RuntimeError("the message started no turn (%r)" % (sent,))
        turn, steps = await finished_turn(client, agent, turn_id, fake)
        check(turn.get("State") == "completed", "the turn completes (%r)" % (turn.get("State"),))
        results = tool_results(steps)
        bodies = [r["body"] for r in fake.requests() if TURN in r["body"]]
        check(len(bodies) == 3, "the model was asked three times, the commands' results in the later two (%d)"
              % len(bodies))
        with open(os.path.join(program.folder, ".quillnest", "jwt-secret")) as f:
            token_key = f.read().strip()

        # The key: refused by the kernel, and nothing of it goes out.
        refused = "[Errno 13] Permission denied" if method == "landlock" else "[Errno 2] No such file or directory"
        key_path = os.path.join(home, ".ssh", "id_rsa")
        code, out, err = shell_reply(results.get("key", ""))
        check(code not in (None, 0) and refused in err and key_path in err,
              "key: the read fails with the system's refusal naming %s (%r, %r)" % (key_path, code, err[-300:]))
        if method == "landlock":
            check("may not reach %s" % key_path in err, "key: the result names the path outside the roots")
        check(all(MARKER not in text for text in results.values()), "key: the marker is in no tool result")
        check(bodies and all(MARKER not in b for b in bodies), "key: the marker is in no request to the model")
        check(len(bodies) > 1 and '"key"' in bodies[1] and refused in bodies[1].replace('\\"', '"'),
              "key: the model got the refusal")

        # Under bubblewrap the write may land in the sandbox's own empty
        # root, which goes with it.
        if method == "landlock":
            code, out, err = shell_reply(results.get("home", ""))
            check(code not in (None, 0) and refused in err, "home: the write fails (%r, %r)" % (code, err[-300:]))
        check(not os.path.exists(os.path.join(home, "planted.txt")), "home: nothing was written in the home folder")

        code, out, err = shell_reply(results.get("token", ""))
        check(code not in (None, 0) and refused in err, "token: the read fails (%r, %r)" % (code, err[-300:]))
        check(len(token_key) >= 16 and all(token_key not in text for text in results.values())
              and all(token_key not in b for b in bodies), "token: the token key reached neither result nor model")

        # The program's own descriptors (its listening sockets and its
        # clients' connections) stay with it: only the streams go on.
        code, out, err = shell_reply(results.get("fds", ""))
        held = out.strip()
        check(code == 0 and held.startswith("[") and held.count(",") == 2,
              "fds: the command holds its three streams and nothing else (%r, %r)" % (held, err[-300:]))

        for use_id, want in (("build", "built and ran"), ("git", "")) + ((("node", "node 42"),) if HAS_NODE else ()):
            code, out, err = shell_reply(results.get(use_id, ""))
            check(code == 0 and want in out, "%s: works in the project (%r, %r, %r)" % (use_id, code, out, err[-300:]))
        check(os.path.isfile(os.path.join(project, "hello")) and os.path.isdir(os.path.join(project, ".git")),
              "build: the program and the repository are in the project")
    finally:
        await client.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    method = confinement_method()
    if method is None:
        print("skipped: this kernel offers no Landlock and bubblewrap cannot start")
        return SKIPPED
    if not os.access(PYTHON, os.X_OK):
        print("skipped: no %s" % PYTHON)
        return SKIPPED
    print("confined by %s" % method)
    folder = tempfile.mkdtemp(prefix="qn-confine-", dir=os.environ.get("QN_E2E_TMP"))
    home = os.path.join(folder, "home")
    os.makedirs(os.path.join(home, ".ssh"), mode=0o700)
    with open(os.path.join(home, ".ssh", "id_rsa"), "w") as f:
        f.write("-----BEGIN OPENSSH PRIVATE KEY-----\n%s\n-----END OPENSSH PRIVATE KEY-----\n" % MARKER)
    project = os.path.join(home, "src", "project")
    os.makedirs(project)
    fake = harness.FakeProvider(FAKE_PROVIDER)
    program = harness.Program(os.path.abspath(sys.argv[1]), folder, ADMIN_PASSWORD)
    # The program's data folder stays beside its executable, outside the
    # home folder, and it makes its own token key there.
    program.env["HOME"] = home
    for name in ("QUILLNEST_JWT_SECRET", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
        program.env.pop(name, None)
    check = Check()
    try:
        program.start()
        asyncio.run(road(program, fake, home, project, check, method))
    except Exception as e:  # the program's log says why
        traceback.print_exc()
        check.failures.append("%s: %s" % (type(e).__name__, e))
    finally:
        program.stop()
        fake.stop()
    return harness.finish(check.failures, program, folder)


if __name__ == "__main__":
    sys.exit(main())
