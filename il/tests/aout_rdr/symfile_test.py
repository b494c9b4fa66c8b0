#!/usr/bin/env python3
"""The debugger symbols file "/tmp/ILsymtab.pid<pid>": made at start-up as a
new read-only file, written at commit, removed at exit; never opened through
a link or into a file that is not a stale one of this user.

  symfile_test.py PROBE

Runs itself again in a private mount namespace with a fresh tmpfs on /tmp
(unshare -m, or unshare -rm without privileges), so that what it plants
there touches nothing outside.  Exits 77 (skipped) when neither is allowed.
Each case forks the probe, plants something at the name its pid gives
before the probe starts, and then looks at /tmp after the probe ended.
"""

import os
import shutil
import subprocess
import sys

SKIP = 77


def run_probe(probe, plant):
    """Runs the probe with plant(name) done before it starts; returns its
    exit status and output lines."""
    go_r, go_w = os.pipe()
    out_r, out_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(go_w)
            os.close(out_r)
            os.dup2(out_w, 1)
            os.dup2(out_w, 2)
            os.read(go_r, 1)
            os.execv(probe, [probe])
        finally:
            os._exit(127)
    os.close(go_r)
    os.close(out_w)
    name = f"/tmp/ILsymtab.pid{pid}"
    plant(name)
    os.write(go_w, b"x")
    os.close(go_w)
    with os.fdopen(out_r) as f:
        out = f.read()
    _, status = os.waitpid(pid, 0)
    return name, os.waitstatus_to_exitcode(status), out.splitlines()


def reported(lines):
    """(name, descriptor) from the probe's first line."""
    for ln in lines:
        if ln.startswith("symtab "):
            _, name, fd = ln.split()
            return name, int(fd)
    return None, None


def line_of(lines, head):
    return next((ln for ln in lines if ln.startswith(head)), None)


VICTIM = "/tmp/victim"
PRECIOUS = "precious\n"


def fresh_victim():
    with open(VICTIM, "w") as f:
        f.write(PRECIOUS)


def victim_intact():
    with open(VICTIM) as f:
        return f.read() == PRECIOUS


def nothing(name):
    pass


def symlink_to_victim(name):
    fresh_victim()
    os.symlink(VICTIM, name)


def dangling_symlink(name):
    os.symlink("/tmp/made-through-link", name)


def stale_own_file(name):
    with open(name, "w") as f:
        f.write("left by an earlier process\n")


def hard_link_to_victim(name):
    fresh_victim()
    os.link(VICTIM, name)


def directory(name):
    os.mkdir(name)


def others_file(name):
    with open(name, "w") as f:
        f.write(PRECIOUS)
    os.chown(name, 65534, 65534)


def check(cases, probe):
    failures = 0
    for title, plant, want_file, after in cases:
        for p in ("/tmp/victim", "/tmp/made-through-link"):
            if os.path.lexists(p):
                os.unlink(p)
        try:
            name, status, lines = run_probe(probe, plant)
        except PermissionError as e:
            print(f"[ SKIPPED  ] {title}: {e}")
            continue
        rname, fd = reported(lines)
        problems = []
        if status != 0:
            problems.append(f"status {status}")
        if rname != name:
            problems.append(f"name {rname!r}, wanted {name!r}")
        if line_of(lines, "commit ") != "commit 0":
            problems.append("the commit failed")
        if want_file:
            if fd is None or fd < 0:
                problems.append(f"no symbols file (descriptor {fd})")
            # Made new, read-only; the commit wrote its "F:" line.
            if line_of(lines, "before ") != "before mode 444 size 0":
                problems.append(f"before the commit: {line_of(lines, 'before ')!r}")
            a = line_of(lines, "after ")
            if not a or not a.startswith("after mode 444 size ") or a.endswith(" size 0"):
                problems.append(f"after the commit: {a!r}")
            if os.path.lexists(name):
                problems.append("not removed at exit")
        elif fd != -1:
            problems.append(f"descriptor {fd}: the runtime should have run without the file")
        problems += after(name)
        if os.path.lexists(name) and not os.path.islink(name) and os.path.isdir(name):
            os.rmdir(name)
        elif os.path.lexists(name):
            os.unlink(name)
        if problems:
            failures += 1
            print(f"[  FAILED  ] {title}: {'; '.join(problems)}")
            print("  probe said: " + " | ".join(lines))
        else:
            print(f"[       OK ] {title}")
    return failures


def kept_under_tmp(paths):
    """The top folders under /tmp that hold any of the paths (a build tree
    may live there), which must stay visible under the private /tmp."""
    tops = set()
    for p in paths:
        p = os.path.realpath(p)
        if p.startswith("/tmp/"):
            tops.add("/tmp/" + p[len("/tmp/"):].split("/")[0])
    return sorted(tops)


def inside(probe):
    keep = kept_under_tmp([probe, __file__])
    # Hold the folders open, so that they can be bound back over the tmpfs.
    held = [(top, os.open(top, os.O_PATH | os.O_DIRECTORY)) for top in keep]
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        print(f"SKIP: cannot mount a tmpfs on /tmp in the namespace: {r.stderr.strip()}")
        return SKIP
    for top, fd in held:
        os.mkdir(top)
        # Not canonicalized: the held folder, not what its name means now.
        r = subprocess.run(["mount", "--no-canonicalize", "--bind",
                            f"/proc/{os.getpid()}/fd/{fd}", top], capture_output=True, text=True)
        os.close(fd)
        if r.returncode != 0:
            print(f"SKIP: cannot keep {top} under the private /tmp: {r.stderr.strip()}")
            return SKIP

    def victim_kept(name):
        return [] if victim_intact() else ["the victim was written"]

    def link_kept(name):
        return [] if os.path.islink(name) else ["the planted link is gone"]

    def not_created(name):
        return ["a file was made through the link"] if os.path.lexists(
            "/tmp/made-through-link") else []

    def still_dir(name):
        return [] if os.path.isdir(name) else ["the directory is gone"]

    def others_kept(name):
        try:
            st = os.lstat(name)
        except FileNotFoundError:
            return ["another user's file was removed"]
        with open(name) as f:
            same = f.read() == PRECIOUS
        return [] if st.st_uid == 65534 and same else ["another user's file was changed"]

    cases = [
        ("a new file, removed at exit", nothing, True, lambda n: []),
        ("a link to another file is not followed", symlink_to_victim, False,
         lambda n: victim_kept(n) + link_kept(n)),
        ("a dangling link makes no file", dangling_symlink, False,
         lambda n: not_created(n) + link_kept(n)),
        ("a stale file of this user is replaced", stale_own_file, True, lambda n: []),
        ("a hard link of this user's: only the name goes", hard_link_to_victim, True,
         victim_kept),
        ("a directory is left alone", directory, False, still_dir),
    ]
    # Another user's file needs chown, which a user namespace mapping only
    # this user does not allow.
    probe_path = "/tmp/.chown-probe"
    open(probe_path, "w").close()
    try:
        os.chown(probe_path, 65534, 65534)
        cases.append(("another user's file is left alone", others_file, False, others_kept))
    except OSError as e:
        print(f"[ SKIPPED  ] another user's file is left alone: chown not allowed here ({e})")
    os.unlink(probe_path)
    failures = check(cases, probe)
    print(f"{len(cases) - failures} passed, {failures} failed")
    return 1 if failures else 0


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--inside":
        return inside(sys.argv[2])
    probe = os.path.abspath(sys.argv[1])
    unshare = shutil.which("unshare")
    if not unshare:
        print("SKIP: unshare is not installed; the planted-link cases need a private /tmp")
        return SKIP
    me = [sys.executable, os.path.abspath(__file__), "--inside", probe]
    why = []
    for opts in (["-m"], ["-r", "-m"]):
        r = subprocess.run([unshare] + opts + ["true"], capture_output=True, text=True)
        if r.returncode == 0:
            return subprocess.run([unshare] + opts + me).returncode
        why.append(f"unshare {' '.join(opts)}: {r.stderr.strip()}")
    print("SKIP: a private mount namespace is not permitted here (" + "; ".join(why) + ")")
    return SKIP


if __name__ == "__main__":
    sys.exit(main())
