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
        try:
            r = subprocess.run([prog] + args, input=(stdin.encode() if stdin is not None else None),
                               stdin=(None if stdin is not None else subprocess.DEVNULL),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                               timeout=case.get("timeout", 60), cwd=tmp)
        except subprocess.TimeoutExpired:
            return "timed out"
        out = r.stdout.decode(errors="replace")
        want_status = case.get("status", 0)
        if r.returncode != want_status:
            return f"status {r.returncode}, wanted {want_status}; stdout {out!r}; stderr {r.stderr.decode(errors='replace')!r}"
        if "out" in case and out != expand(case["out"], tmp, progs):
            return f"stdout {out!r}, wanted {case['out']!r}"
        for t in case.get("contains", []):
            if expand(t, tmp, progs) not in out:
                return f"stdout {out!r} lacks {t!r}"
        for t in case.get("absent", []):
            if expand(t, tmp, progs) in out:
                return f"stdout {out!r} has {t!r}"
        if "check" in case:
            e = case["check"](out, tmp, progs)
            if e:
                return e
    return None


if __name__ == "__main__":
    sys.exit(main())
