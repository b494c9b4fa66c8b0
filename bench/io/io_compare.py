#!/usr/bin/env python3
"""Runs the I/O benchmarks and their host baselines and prints the figures.
Targets: pipe throughput at least 0.8 of the process pair's; ping-pong
latency below the host threads'."""
import subprocess
import sys


def figure(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return int(out.split()[1])


def best(cmd, runs=3, low=False):
    vals = [figure(cmd) for _ in range(runs)]
    return min(vals) if low else max(vals)


def main():
    rt, host = sys.argv[1], sys.argv[2]
    rt_pipe, host_pipe = best([rt, "pipe"]), best([host, "pipe"])
    rt_pp, host_pp = best([rt, "pingpong"], low=True), best([host, "pingpong"], low=True)
    print(f"pipe 1 GiB: runtime threads {rt_pipe} MiB/s, process pair {host_pipe} MiB/s, "
          f"ratio {rt_pipe / host_pipe:.2f} (target >= 0.8)")
    print(f"ping-pong: runtime threads {rt_pp} ns, host threads {host_pp} ns, "
          f"ratio {rt_pp / host_pp:.2f} (target < 1)")


if __name__ == "__main__":
    main()
