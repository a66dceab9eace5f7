#!/usr/bin/env python3
"""scripts/run-tests against a small checkout of its own: a test is left out
only while nothing it could read has changed, and only after it passed.

    run_tests.py RUN_TESTS_SCRIPT
"""
import os
import shutil
import subprocess
import sys
import tempfile

SCRIPT = os.path.abspath(sys.argv[1])

PROJECT = r"""
cmake_minimum_required(VERSION 3.20)
project(fixture NONE)
enable_testing()
# Every run of a test leaves a line. "reads" fails while data.txt says
# "bad", and then adds a test, as a program whose cases are read at test
# time may.
add_test(NAME reads COMMAND sh -c "echo reads >> \"$RUNS\"; if grep -q bad ${CMAKE_SOURCE_DIR}/data.txt; then cp ${CMAKE_SOURCE_DIR}/late.txt ${CMAKE_BINARY_DIR}/late-tests.cmake; exit 1; fi")
add_test(NAME counts COMMAND sh -c "echo counts >> \"$RUNS\"")
file(WRITE ${CMAKE_BINARY_DIR}/maybe-late.cmake "include(${CMAKE_BINARY_DIR}/late-tests.cmake OPTIONAL)\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/maybe-late.cmake)
"""
LATE = 'add_test(late sh -c "echo late >> \\"$RUNS\\"")\n'



class Checkout:
    def __init__(self, top, name, runs, cache):
        self.dir = os.path.join(top, name)
        self.env = dict(os.environ, RUNS=runs, QN_TEST_CACHE_DIR=cache)
        self.env.pop("QN_TEST_CACHE", None)
        self.runs = runs

    def sh(self, *cmd, env=None):
        return subprocess.run(cmd, cwd=self.dir, env=env or self.env, capture_output=True,
                              text=True)

    def run(self, expect_rc, expect_ran, **env):
        open(self.runs, "w").close()
        result = self.sh("scripts/run-tests", "build", "-j", "2", env=dict(self.env, **env))
        with open(self.runs) as f:
            ran = sorted(line.strip() for line in f)
        ok = (result.returncode == 0) == (expect_rc == 0) and ran == sorted(expect_ran)
        if not ok:
            sys.exit(f"expected rc {expect_rc} and runs {sorted(expect_ran)}, got rc "
                     f"{result.returncode} and runs {ran}\n{result.stdout}\n{result.stderr}")


def main():
    top = tempfile.mkdtemp(prefix="run-tests-")
    try:
        runs, cache = os.path.join(top, "runs"), os.path.join(top, "cache")
        a = Checkout(top, "a", runs, cache)
        os.makedirs(os.path.join(a.dir, "scripts"))
        shutil.copy(SCRIPT, os.path.join(a.dir, "scripts", "run-tests"))
        with open(os.path.join(a.dir, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        with open(os.path.join(a.dir, "data.txt"), "w") as f:
            f.write("good\n")
        with open(os.path.join(a.dir, "late.txt"), "w") as f:
            f.write(LATE)
        with open(os.path.join(a.dir, ".gitignore"), "w") as f:
            f.write("/build/\n")
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@t"]
        for cmd in (["git", "init", "-q"], ["git", "add", "."], [*git, "commit", "-qm", "fixture"]):
            a.sh(*cmd).check_returncode()
        a.sh("cmake", "-S", ".", "-B", "build").check_returncode()

        both = ["reads", "counts"]
        a.run(0, both)                      # nothing kept yet
        a.run(0, [])                        # the same tree again
        a.run(0, both, QN_TEST_CACHE="off")  # asked to run everything
        a.run(0, both, QN_EXTRA="1")        # another environment

        with open(os.path.join(a.dir, "notes.txt"), "w") as f:
            f.write("a new file that git sees\n")
        a.run(0, both)
        os.makedirs(os.path.join(a.dir, "build", "junk"), exist_ok=True)
        a.run(0, [])                        # ignored files are no input
        with open(os.path.join(a.dir, "notes.txt"), "w") as f:
            f.write("the same file, other words\n")
        a.run(0, both)

        with open(os.path.join(a.dir, "data.txt"), "w") as f:
            f.write("bad\n")
        a.run(1, both)                      # a changed file: all run, one fails
        late = os.path.join(a.dir, "build", "late-tests.cmake")
        os.remove(late)
        # Only the failure runs, and it adds a test the list did not have:
        # then every test runs, the new one too.
        a.run(1, ["reads", "reads", "counts", "late"])
        os.remove(late)
        os.remove(os.path.join(a.dir, "notes.txt"))
        with open(os.path.join(a.dir, "data.txt"), "w") as f:
            f.write("good\n")
        a.run(0, [])                        # back to a tree that passed

        # A clone elsewhere of the same commit reuses the results.
        b = Checkout(top, "b", runs, cache)
        subprocess.run(["git", "clone", "-q", a.dir, b.dir], check=True)
        b.sh("cmake", "-S", ".", "-B", "build").check_returncode()
        b.run(0, [])
        print("ok")
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
