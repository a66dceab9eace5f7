"""A second copy of the program on a data folder that a first one runs on:
the first runs headless on one port; a second, from a folder and on a port
of its own but with the same data folder, must end at once with a failure
and a sentence naming the first copy's process and gateway address, having
changed nothing in the data folder (the first is held still meanwhile, so
that any change is the second's). The first then still serves; once it has
stopped, a start on the folder runs again.

Usage: second_copy.py <quillnest-desktop>
"""
import os
import signal
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ADMIN_PASSWORD = "second-copy-admin-pw"
REFUSAL_LIMIT = 30.0
REFUSAL = "quillnest: another copy of the program (process %d, gateway 127.0.0.1:%d) is running on the data folder %s"


def snapshot(folder):
    """Every entry below `folder`: its kind, size and modification time."""
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            out[os.path.relpath(path, folder)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return out


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    tmp = os.environ.get("QN_E2E_TMP")
    folder = tempfile.mkdtemp(prefix="qn-second-copy-", dir=tmp)
    first = harness.Program(binary, folder, ADMIN_PASSWORD)
    other = tempfile.mkdtemp(prefix="qn-second-copy-b-", dir=tmp)
    second = harness.Program(binary, other, ADMIN_PASSWORD)
    # The data folder sits beside the program unless the settings say
    # otherwise: the second copy's settings name the first's.
    data_dir = os.path.join(folder, ".quillnest")
    with open(os.path.join(other, "quillnest.yaml"), "a") as f:
        f.write('data_dir: "%s"\n' % data_dir)
    failures = []

    def check(ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures.append(what)

    try:
        first.start()
        before = snapshot(data_dir)
        # Held still, the first copy writes nothing; its lock stays held.
        os.kill(first.proc.pid, signal.SIGSTOP)
        try:
            run = subprocess.run([second.exe, "--headless"], cwd=other, env=second.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, timeout=REFUSAL_LIMIT, preexec_fn=harness._die_with_parent)
            output = run.stdout.decode("utf-8", "replace")
            after = snapshot(data_dir)
        finally:
            os.kill(first.proc.pid, signal.SIGCONT)
        print("      second copy: %s" % output.strip().replace("\n", "\n      "))
        check(run.returncode != 0, "the second copy refuses to start (%s)" % run.returncode)
        check(REFUSAL % (first.proc.pid, first.port, data_dir) in output,
              "its sentence names the running copy's process and address")
        changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
        check(not changed, "the data folder is as it was (%s)" % changed[:10])
        token = harness.sign_in(first.port, "admin", ADMIN_PASSWORD)
        status, _ = harness.http_call(first.port, "workspace.list_agents", {}, token)
        check(status == 200, "the first copy still serves (%s)" % status)
        check(first.stop() == 0, "the first copy ends cleanly")

        # Once the first has gone, the folder is free again.
        second.start()
        check(second.stop() == 0, "a start after the first's stop runs on the folder")
    except Exception as e:  # the program's log says why
        traceback.print_exc()
        failures.append("%s: %s" % (type(e).__name__, e))
    finally:
        for p in (first, second):
            if p.proc is not None:
                try:
                    os.kill(p.proc.pid, signal.SIGCONT)
                except OSError:
                    pass
            p.stop(signal.SIGKILL, limit=5.0)
    status = harness.finish(failures, second, other)
    return harness.finish(failures, first, folder) or status


if __name__ == "__main__":
    sys.exit(main())
