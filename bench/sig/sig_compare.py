#!/usr/bin/env python3
"""Runs the clock benchmarks and prints the figures: the cost of a tick
that preempts a thread, the time slicing of two spinners on the real clock,
and the CPU time of an idle kwzot over 3 s against sleep 3."""
import resource
import subprocess
import sys


def figures(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return {k: int(v) for k, v in (line.split() for line in out.splitlines() if line)}


def child_cpu_ms(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) * 1000


def main():
    prog = sys.argv[1]
    t = min((figures([prog, "ticks", "-noclock", "-noexec"]) for _ in range(3)),
            key=lambda f: f["tick_preempt_ns"])
    print(f"tick that preempts a thread: {t['tick_preempt_ns']} ns "
          f"(tick with nothing else to run {t['tick_alone_ns']} ns, "
          f"voluntary switch {t['yield_switch_ns']} ns)")
    s = figures([prog, "spin", "-noexec"])
    share = t["tick_preempt_ns"] * s["switches_per_s"] / 1e9
    print(f"two spinners on the real clock: {s['switches_per_s']} switches/s (about 20 expected), "
          f"{share * 100:.4f}% of the processor spent on preemption")
    idle = child_cpu_ms([prog, "idle", "-noexec"])
    sleep = child_cpu_ms(["sleep", "3"])
    print(f"idle for 3 s: kwzot {idle:.1f} ms CPU, sleep {sleep:.1f} ms CPU")


if __name__ == "__main__":
    main()
