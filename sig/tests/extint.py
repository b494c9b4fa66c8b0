#!/usr/bin/env python3
"""SIGINT, SIGTERM and SIGTSTP sent from outside do not end or stop a
kwzot process: they are reported as external interrupts."""
import os
import signal
import subprocess
import sys
import time


def main():
    prog = sys.argv[1]
    p = subprocess.Popen([prog, "extint", "-noexec"], stdout=subprocess.PIPE,
                         stdin=subprocess.DEVNULL)
    try:
        line = p.stdout.readline().decode()
        if line != "ready\n":
            print("no ready line:", repr(line))
            return 1
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGTSTP):
            os.kill(p.pid, sig)
            time.sleep(0.2)
        out, _ = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        print("timed out")
        return 1
    out = out.decode()
    print(out, end="")
    if p.returncode != 0 or "still running\n" not in out:
        print("status", p.returncode)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
