#!/usr/bin/env python3
"""Runs programs as processes and compares what they print and their exit
status with a table of cases.

A table is a Python file that defines CASES, a list of dicts:
  name      the case's name
  prog      which --prog to run (default "kwzot")
  args      list of arguments; "{tmp}" is a fresh directory, "{prog:NAME}"
            the path of another program
  stdin     text fed to standard input (default: nothing, closed)
  env       variables to add (a value of None removes the variable)
  out       the exact standard output expected
  contains  list of texts that must all appear in standard output
  absent    list of texts that must not appear
  status    the exit status expected (default 0)
  timeout   seconds (default 60)
  setup     optional function(tmp) run before the case
  signal    a signal number sent once standard output contains the text
            "after" (for programs that wait, such as after a panic)
  check     optional function(stdout, tmp, progs) returning an error text or
            None; progs maps program names to paths
"""
import argparse
import os
import runpy
import subprocess
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--prog", action="append", default=[])
    ap.add_argument("--table", required=True)
    ap.add_argument("only", nargs="*")
    a = ap.parse_args()
    progs = dict(p.split("=", 1) for p in a.prog)
    table = runpy.run_path(a.table)
    cases = table["CASES"]
    passed = failed = 0
    for case in cases:
        if a.only and case["name"] not in a.only:
            continue
        err = run_case(case, progs)
        if err:
            failed += 1
            print(f"[  FAILED  ] {case['name']}: {err}")
        else:
            passed += 1
            print(f"[       OK ] {case['name']}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


def expand(s, tmp, progs):
    s = s.replace("{tmp}", tmp)
    for k, v in progs.items():
        s = s.replace("{prog:%s}" % k, v)
    return s


def run_case(case, progs):
    with tempfile.TemporaryDirectory() as tmp:
        if "setup" in case:
            case["setup"](tmp)
        prog = progs[case.get("prog", "kwzot")]
        args = [expand(x, tmp, progs) for x in case.get("args", [])]
        env = dict(os.environ)
        for k, v in case.get("env", {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = expand(v, tmp, progs)
        stdin = case.get("stdin")
        if "signal" in case:
            return run_signalled(case, prog, args, env, tmp, progs)
        try:
            r = subprocess.run([prog] + args, input=(stdin.encode() if stdin is not None else None),
                               stdin=(None if stdin is not None else subprocess.DEVNULL),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                               timeout=case.get("timeout", 60), cwd=tmp)
        except subprocess.TimeoutExpired:
            return "timed out"
        return compare(case, r.returncode, r.stdout, r.stderr, tmp, progs)


def run_signalled(case, prog, args, env, tmp, progs):
    """Starts the program, waits for the text "after", sends the signal."""
    import select
    import time
    p = subprocess.Popen([prog] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env, cwd=tmp)
    got = b""
    deadline = time.monotonic() + case.get("timeout", 60)
    while case["after"].encode() not in got:
        left = deadline - time.monotonic()
        if left <= 0:
            p.kill()
            return f"never printed {case['after']!r}; stdout {got!r}"
        r, _, _ = select.select([p.stdout], [], [], left)
        if r:
            chunk = os.read(p.stdout.fileno(), 4096)
            if not chunk:
                break
            got += chunk
    p.send_signal(case["signal"])
    try:
        rest, err = p.communicate(timeout=case.get("timeout", 60))
    except subprocess.TimeoutExpired:
        p.kill()
        return "did not end after the signal"
    return compare(case, p.returncode, got + rest, err, tmp, progs)


def compare(case, status, stdout, stderr, tmp, progs):
    out = stdout.decode(errors="replace")
    want_status = case.get("status", 0)
    if status != want_status:
        return (f"status {status}, wanted {want_status}; stdout {out!r}; "
                f"stderr {stderr.decode(errors='replace')!r}")
    if "out" in case and out != expand(case["out"], tmp, progs):
        return f"stdout {out!r}, wanted {case['out']!r}"
    for t in case.get("contains", []):
        if expand(t, tmp, progs) not in out:
            return f"stdout {out!r} lacks {t!r}"
    for t in case.get("absent", []):
        if expand(t, tmp, progs) in out:
            return f"stdout {out!r} has {t!r}"
    if "check" in case:
        return case["check"](out, tmp, progs)
    return None


if __name__ == "__main__":
    sys.exit(main())
