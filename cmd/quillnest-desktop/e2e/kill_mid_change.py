"""Kills inside the project's long changes, then restarts: an archive import
of 1,200 files and a large file write are sent together and the program is
killed with SIGKILL at points through the import (fractions of how long one
takes here). After each restart the import's folder holds either nothing or
the whole archive, every file whole; no staged copy or temporary file of the
program is left in the project, the system's temporary folder or git's
status; and an import that did not land is taken when tried again.

Then an import of 1,200 files side by side is killed as soon as its first
entry has moved into the folder, so between two entries' moves: nobody was
told it landed, so after the restart the folder holds nothing of it, and it
lands when tried again.

Usage: kill_mid_change.py <quillnest-desktop>
"""
import asyncio
import base64
import ctypes
import io
import os
import random
import select
import signal
import struct
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import wire  # noqa: E402
from harness import CallError, Client  # noqa: E402

ADMIN_PASSWORD = "kill-mid-change-admin-pw"
FILES = 1200
FILE_BYTES = 4096
BIG_WRITE = 8 << 20
FRACTIONS = [0.3 + 0.05 * i for i in range(15)]
OWN_PREFIX = ".vadaduvaz-"
TRANSFER_PREFIX = ".vadaduvaz-transfer-"
IN_MOVED_TO = 0x80
MOVE_CUT_TRIES = 5
MOVE_WAIT = 120.0


def make_archive(layout="pkg/d%02d/f%04d.bin"):
    """The archive's base64 text and its files' contents by path; `layout`
    names file i from i % 20 and i."""
    rnd = random.Random(7)
    files = {}
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for i in range(FILES):
            name = layout % (i % 20, i)
            body = rnd.randbytes(FILE_BYTES)
            files[name] = body
            info = tarfile.TarInfo(name)
            info.size = len(body)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(body))
    return base64.b64encode(buf.getvalue()).decode(), files


def own_leftovers(top):
    """The program's staged or temporary names below `top`, outside .git."""
    found = []
    for root, dirs, names in os.walk(top):
        dirs[:] = [d for d in dirs if d != ".git"]
        for n in dirs + names:
            if n.startswith(OWN_PREFIX):
                found.append(os.path.relpath(os.path.join(root, n), top))
    return found


def landed(target, files):
    """Answers "none", "whole", or what is wrong with the import's folder."""
    present = {}
    for root, _, names in os.walk(target):
        for n in names:
            path = os.path.join(root, n)
            present[os.path.relpath(path, target)] = path
    if not present:
        return "none"
    if set(present) != set(files):
        return "partial: %d of %d files" % (len(present), len(files))
    for rel, path in present.items():
        with open(path, "rb") as f:
            if f.read() != files[rel]:
                return "cut: %s" % rel
    return "whole"


class Sent:
    """An invoke frame encoded ahead, so that what is timed is the program's
    work and not the encoding here."""

    def __init__(self, client, call_id, value, project):
        self.client = client
        self.frame = wire.Frame(wire.INVOKE, cor_id=client.next_cor(), call_id=call_id, target=project,
                                payload=wire.tbc_encode(value))
        self.frame.flags |= wire.ENC_BINARY
        self.data = wire.encode_frame(self.frame)
        self.answer = asyncio.get_running_loop().create_future()
        client.pending[self.frame.cor_id] = self.answer

    async def send(self):
        await self.client.ws.send(self.data)


async def timed_import(port, token, project, target, content):
    """How long the program takes to answer one import, once it is sent."""
    client = await Client.open(port, token)
    try:
        call = Sent(client, "project.archive_import", {"Path": target, "Content": content}, project)
        await call.send()
        began = time.monotonic()
        f = await asyncio.wait_for(call.answer, 120.0)
        if f.type == wire.ERROR:
            raise CallError("project.archive_import", f.error)
        return time.monotonic() - began
    finally:
        await client.close()


async def cut_import(program, token, project, target, content, after):
    """Sends a large write and the import, kills the program with SIGKILL
    `after` seconds later, and answers whether the import was answered by
    then."""
    client = await Client.open(program.port, token)
    write = Sent(client, "project.write", {"Path": "big.bin", "Content": "x" * BIG_WRITE}, project)
    call = Sent(client, "project.archive_import", {"Path": target, "Content": content}, project)
    await write.send()
    await call.send()
    await asyncio.sleep(after)
    answered = call.answer.done()
    os.kill(program.proc.pid, signal.SIGKILL)
    return answered


class FirstMoveKill:
    """Kills `pid` with SIGKILL as soon as a name that is not the program's
    own is moved into `folder` (the first entry of an import moving in),
    from a thread that waits on inotify for it."""

    def __init__(self, folder, pid):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, folder.encode(), IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify on %s" % folder)
        self.pid = pid
        self.moved = None
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        deadline = time.monotonic() + MOVE_WAIT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.5)
            if not ready:
                continue
            data = os.read(self.fd, 65536)
            at = 0
            while at + 16 <= len(data):
                _, _, _, size = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + size].rstrip(b"\0").decode()
                at += 16 + size
                if not name.startswith(OWN_PREFIX):
                    os.kill(self.pid, signal.SIGKILL)
                    self.moved = name
                    return

    def wait(self):
        self.thread.join()
        os.close(self.fd)
        return self.moved


async def send_import(port, token, project, target, content, kill):
    """Sends the import, then waits until `kill` has acted (or given up)."""
    client = await Client.open(port, token)
    call = Sent(client, "project.archive_import", {"Path": target, "Content": content}, project)
    await call.send()
    while kill.thread.is_alive():
        await asyncio.sleep(0.05)


def imported_names(target):
    """The names in `target` that are not the program's own."""
    return [n for n in os.listdir(target) if not n.startswith(OWN_PREFIX)]


async def mount(port, token, repo):
    client = await Client.open(port, token)
    try:
        return (await client.call("workspace.mount", {"Path": repo, "Name": "kills"}))["ActorId"]
    finally:
        await client.close()


async def import_once(port, token, project, target, content):
    client = await Client.open(port, token)
    try:
        return await client.call("project.archive_import", {"Path": target, "Content": content}, target=project,
                                 limit=120.0)
    finally:
        await client.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    folder = tempfile.mkdtemp(prefix="qn-kill-mid-change-", dir=os.environ.get("QN_E2E_TMP"))
    program = harness.Program(os.path.abspath(sys.argv[1]), folder, ADMIN_PASSWORD)
    tmp = os.path.join(folder, "tmp")
    os.makedirs(tmp)
    program.env["TMPDIR"] = tmp
    failures = []

    def check(ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures.append(what)

    try:
        repo = os.path.join(folder, "project")
        os.makedirs(repo)
        subprocess.run(["git", "-C", repo, "init", "-q"], check=True)
        content, files = make_archive()

        program.start()
        token = harness.sign_in(program.port, "admin", ADMIN_PASSWORD)
        project = asyncio.run(mount(program.port, token, repo))
        # How long one import takes here, uncut.
        os.makedirs(os.path.join(repo, "probe"))
        took = asyncio.run(timed_import(program.port, token, project, "probe", content))
        check(landed(os.path.join(repo, "probe"), files) == "whole", "an uncut import lands whole")
        print("      one import takes %.3f s" % took)

        for i, fraction in enumerate(FRACTIONS):
            target = "T%d" % i
            os.makedirs(os.path.join(repo, target))
            answered = asyncio.run(cut_import(program, token, project, target, content, took * fraction))
            program.stop(signal.SIGKILL)
            program.start()
            token = harness.sign_in(program.port, "admin", ADMIN_PASSWORD)
            state = landed(os.path.join(repo, target), files)
            what = "answered" if answered else "cut"
            check(state in ("none", "whole"), "kill at %.2f (%s): the import is whole or absent (%s)"
                  % (fraction, what, state))
            left = own_leftovers(repo)
            check(not left, "kill at %.2f: no staged copy or temporary file in the project (%s)" % (fraction, left[:5]))
            transfers = [n for n in os.listdir(tmp) if n.startswith(TRANSFER_PREFIX)]
            check(not transfers, "kill at %.2f: no staged copy in the temporary folder (%s)" % (fraction, transfers))
            status = subprocess.run(["git", "-C", repo, "status", "--porcelain", "--untracked-files=all"],
                                    stdout=subprocess.PIPE, check=True).stdout.decode()
            check(OWN_PREFIX not in status, "kill at %.2f: git status lists nothing of the program's" % fraction)
            if state == "none":
                try:
                    asyncio.run(import_once(program.port, token, project, target, content))
                    again = landed(os.path.join(repo, target), files)
                except CallError as e:
                    again = e.message
                check(again == "whole", "kill at %.2f: the same import tried again lands (%s)" % (fraction, again))

        # A kill between two entries' moves: the import's 1,200 files lie
        # side by side, each moved in by a rename of its own.
        flat, flat_files = make_archive("m%02d-%04d.bin")
        cut_between = False
        for i in range(MOVE_CUT_TRIES):
            target = "M%d" % i
            folder_path = os.path.join(repo, target)
            os.makedirs(folder_path)
            kill = FirstMoveKill(folder_path, program.proc.pid)
            try:
                asyncio.run(send_import(program.port, token, project, target, flat, kill))
            except Exception:
                pass  # the session ends with the program
            moved = kill.wait()
            program.stop(signal.SIGKILL)
            if moved is None:
                raise RuntimeError("no entry of the import moved into %s" % target)
            present = len(imported_names(folder_path))
            print("      try %d: killed after %s moved; %d of %d entries in place" % (i, moved, present, FILES))
            program.start()
            token = harness.sign_in(program.port, "admin", ADMIN_PASSWORD)
            if not 0 < present < FILES:
                continue  # the kill fell after the last move: try again
            cut_between = True
            state = landed(folder_path, flat_files)
            check(state == "none", "a kill between two entries' moves is taken back at the restart (%s)" % state)
            left = own_leftovers(repo)
            check(not left, "no staged copy is left after it (%s)" % left[:5])
            try:
                asyncio.run(import_once(program.port, token, project, target, flat))
                again = landed(folder_path, flat_files)
            except CallError as e:
                again = e.message
            check(again == "whole", "the import cut between two moves, tried again, lands (%s)" % again)
            break
        check(cut_between, "a kill fell between two entries' moves in %d tries" % MOVE_CUT_TRIES)
        check(program.stop() == 0, "the last run ends cleanly")
    except Exception as e:  # the program's log says why
        traceback.print_exc()
        failures.append("%s: %s" % (type(e).__name__, e))
    finally:
        program.stop(signal.SIGKILL, limit=5.0)
    return harness.finish(failures, program, folder)


if __name__ == "__main__":
    sys.exit(main())
