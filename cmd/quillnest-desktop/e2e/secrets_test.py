"""The program's secrets stay in the program: started with all three in its
environment, it keeps them for itself (the administrator signs in with the
password, tokens are signed with the key) and no child sees them, neither
in the environment it gets nor in the program's own starting environment,
which /proc shows any process of the same user; nor does it get the
allocator setting the program starts itself again with. The child is a
command run through project.shell_exec, as an agent runs one.

Usage: secrets_test.py <quillnest-desktop>
"""
import asyncio
import base64
import hashlib
import hmac
import os
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Client  # noqa: E402

ADMIN_PASSWORD = "secrets-test-admin-password"
SECRETS = {
    "QUILLNEST_ADMIN_PASSWORD": ADMIN_PASSWORD,
    "QUILLNEST_JWT_SECRET": "secrets-test-jwt-key-0123456789abcdefghij",
    "QUILLNEST_PEER_SECRET": "secrets-test-peer-secret",
}
# What the command prints: its own environment, then the program's
# starting one (the shell's parent is the program).
COMMAND = "env; echo ---; tr '\\0' '\\n' < /proc/$PPID/environ"


def signed_with(token, key):
    head, body, signature = token.split(".")
    mac = hmac.new(key.encode(), (head + "." + body).encode(), hashlib.sha256).digest()
    return base64.urlsafe_b64encode(mac).rstrip(b"=").decode() == signature


async def run_command(program, token, folder):
    client = await Client.open(program.port, token)
    try:
        project = (await client.call("workspace.mount", {"Path": folder, "Name": "secrets"}))["ActorId"]
        sub = await client.subscribe("project.shell_exec", {"Command": COMMAND}, target=project)
        chunks = []
        try:
            while True:
                chunks.append(await sub.next())
        except EOFError:
            pass
        exits = [c for c in chunks if c.get("Kind") == "exit"]
        return exits[-1] if exits else {}
    finally:
        await client.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    folder = tempfile.mkdtemp(prefix="qn-secrets-", dir=os.environ.get("QN_E2E_TMP"))
    program = harness.Program(os.path.abspath(sys.argv[1]), folder, ADMIN_PASSWORD)
    program.env.update(SECRETS)
    program.env.pop("GLIBC_TUNABLES", None)
    failures = []

    def check(ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures.append(what)

    try:
        program.start()
        with open("/proc/%d/environ" % program.proc.pid, "rb") as f:
            start_env = f.read().decode("utf-8", "replace")
        check(all(v not in start_env for v in SECRETS.values()),
              "the program's starting environment holds none of its secrets")
        token = harness.sign_in(program.port, "admin", ADMIN_PASSWORD)
        check(bool(token), "the administrator signs in with the password taken from the environment")
        check(signed_with(token, SECRETS["QUILLNEST_JWT_SECRET"]), "tokens are signed with the key taken from it")
        work = os.path.join(folder, "work")
        os.makedirs(work)
        exit_chunk = asyncio.run(run_command(program, token, work))
        out = exit_chunk.get("Stdout", "")
        check(exit_chunk.get("ExitCode", 0) == 0 and "PATH=" in out and "---" in out,
              "the command ran and printed both environments (%r)" % exit_chunk.get("Stderr", ""))
        check(all(v not in out for v in SECRETS.values()), "the command sees none of the secrets")
        check(all(("\n%s=" % k) not in ("\n" + out.split("---")[0]) for k in SECRETS),
              "the command's environment names none of them")
        # The program starts itself again with an allocator setting of its
        # own; its children get the environment it was given.
        check("\nGLIBC_TUNABLES=" not in ("\n" + out.split("---")[0]),
              "the command's environment has none of the program's allocator settings")
    except Exception as e:  # the program's log says why
        traceback.print_exc()
        failures.append("%s: %s" % (type(e).__name__, e))
    finally:
        program.stop()
    return harness.finish(failures, program, folder)


if __name__ == "__main__":
    sys.exit(main())
