# Process-level cases of the I/O layer, run with io_probe (see its header).
import fcntl
import os
import resource
import signal
import subprocess
import time

STAT_FMT = "%f %i %d %h %u %g %s %X %Y %Z"


def make_stat_tree(tmp):
    with open(os.path.join(tmp, "plain"), "w") as f:
        f.write("some text\n")
    os.mkdir(os.path.join(tmp, "dir"))
    os.symlink("plain", os.path.join(tmp, "link"))
    os.mkfifo(os.path.join(tmp, "fifo"))
    # A sparse file of 5 GiB: its size does not fit 32 bits.
    with open(os.path.join(tmp, "sparse"), "wb") as f:
        f.truncate(5 << 30)


STAT_NAMES = ["plain", "dir", "link", "fifo", "sparse", "/dev/null", "/"]


def stat_paths(tmp):
    return [n if n.startswith("/") else os.path.join(tmp, n) for n in STAT_NAMES]


def check_stat(out, tmp, progs):
    want = []
    for p in stat_paths(tmp):
        r = subprocess.run(["stat", "-L", "-c", STAT_FMT, p], capture_output=True, text=True)
        want.append(r.stdout.strip())
    got = out.strip().split("\n")
    # stat -c %f prints the mode in hex without leading zeros, as the probe.
    if got != want:
        return f"got {got}, stat says {want}"
    return None


def check_fstat(out, tmp, progs):
    r = subprocess.run(["stat", "-c", STAT_FMT, os.path.join(tmp, "sparse")],
                       capture_output=True, text=True)
    if out.strip() != r.stdout.strip():
        return f"got {out.strip()!r}, stat says {r.stdout.strip()!r}"
    if int(out.split()[6]) != 5 << 30:
        return "size cut"
    return None


def make_big_dir(tmp):
    d = os.path.join(tmp, "big")
    os.mkdir(d)
    for i in range(10000):
        open(os.path.join(d, "entry%05d" % i), "w").close()


def check_enum(out, tmp, progs):
    r = subprocess.run(["ls", "-f", "-a", os.path.join(tmp, "big")], capture_output=True,
                       text=True)
    want = r.stdout.split("\n")
    got = out.split("\n")
    if got != want:
        return f"{len(got)} names, ls -f -a gives {len(want)}; first difference at " + str(
            next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), None))
    return None


def run_limited(progs, nofile, *args, timeout=60):
    return subprocess.run(["prlimit", f"--nofile={nofile}", progs["io_probe"], *args],
                          capture_output=True, text=True, timeout=timeout)


def check_limits(r, head):
    """The provider refuses exactly when its open-file maximum is reached,
    and the numbers it hands out go round the table."""
    lines = r.stdout.split("\n")
    if r.returncode != 0 or len(lines) < 4 or lines[0] != head:
        return f"status {r.returncode} output {r.stdout!r}, wanted first {head!r}"
    gfd_lim, max_open = int(head.split()[1]), int(head.split()[3])
    held = int(lines[1].split()[1])
    want = f"opened {max_open - held} then -23"
    if lines[2] != want:
        return f"{lines[2]!r}, wanted {want!r} ({held} held at the start)"
    # numbers FIRST..LAST, after wrapping W
    rng, wrap = lines[3].split(", after wrapping ")
    first, last = (int(x) for x in rng.split()[1].split(".."))
    if last != gfd_lim - 1 or int(wrap) != first:
        return f"{lines[3]!r}: wanted the last number {gfd_lim - 1} and a wrap back to {first}"
    return None


def check_limits_64(out, tmp, progs):
    return check_limits(run_limited(progs, "64:64", "limits"),
                        "gfdLim 72 openFileMax 56 hdLim 64")


def check_limits_capped(out, tmp, progs):
    # The hard limit is raised beyond what the table can number: the soft
    # limit stops at 2267, the global numbers at 2000.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard <= 2267:
        return None  # nothing to cap on this host
    hard_text = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
    return check_limits(run_limited(progs, f"1024:{hard_text}", "limits"),
                        "gfdLim 2000 openFileMax 1984 hdLim 2267")


def check_limit_too_small(out, tmp, progs):
    p = subprocess.Popen(["prlimit", "--nofile=31:31", progs["io_probe"], "cwd"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.time() + 30
    text = ""
    os.set_blocking(p.stdout.fileno(), False)
    while time.time() < deadline and "\n" not in text:
        try:
            chunk = p.stdout.read()
        except (BlockingIOError, TypeError):
            chunk = None
        if chunk:
            text += chunk
        time.sleep(0.05)
    if p.poll() is not None:
        return f"ended with {p.returncode} instead of waiting: {text!r}"
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        return "SIGTERM did not end it"
    if "PANIC (ZOT_IOGblUFSImpl line 1344)" not in text or p.returncode != 1:
        return f"status {p.returncode} output {text!r}"
    return None


def run_std(progs, stdin, data=None, preexec=None):
    p = subprocess.Popen([progs["io_probe"], "std"], stdin=stdin, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, preexec_fn=preexec)
    out, _ = p.communicate(input=data, timeout=60)
    return p.returncode, out.decode()


def check_std_pty(out, tmp, progs):
    master, slave = os.openpty()
    try:
        p = subprocess.Popen([progs["io_probe"], "std"], stdin=slave, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        time.sleep(0.3)
        os.write(master, b"abc\n\x04")
        o, _ = p.communicate(timeout=60)
        o = o.decode()
        if p.returncode != 0 or "std 0 chr" not in o or "stdin 4 bytes, then 0" not in o:
            return f"status {p.returncode} output {o!r}"
        # The layer put the terminal into non-blocking mode; exit gave it
        # back blocking.
        if fcntl.fcntl(slave, fcntl.F_GETFL) & os.O_NONBLOCK:
            return "terminal left non-blocking"
    finally:
        os.close(master)
        os.close(slave)
    return None


def check_std_devnull(out, tmp, progs):
    rc, o = run_std(progs, subprocess.DEVNULL)
    if rc != 0 or "std 0 chr" not in o or "stdin 0 bytes, then 0" not in o:
        return f"status {rc} output {o!r}"
    return None


def check_std_pipe(out, tmp, progs):
    rc, o = run_std(progs, subprocess.PIPE, data=b"x" * 100000)
    if rc != 0 or "std 0 fifo" not in o or "stdin 100000 bytes, then 0" not in o:
        return f"status {rc} output {o!r}"
    return None


def check_std_closed(out, tmp, progs):
    # With standard input closed, /dev/null takes its place, so no
    # descriptor the runtime opens becomes standard input.
    rc, o = run_std(progs, subprocess.DEVNULL, preexec=lambda: os.close(0))
    if rc != 0 or "std 0 chr" not in o or "host 0 /dev/null" not in o:
        return f"status {rc} output {o!r}"
    return None


def check_deep(out, tmp, progs):
    want = os.path.join(os.path.realpath(tmp), *(["a_directory_name_of_thirty_two_b"] * 12))
    if out.strip() != want:
        return f"got {out.strip()!r}, wanted {want!r}"
    return None


CASES = [
    {"name": "stat_matches_the_host", "prog": "io_probe", "setup": make_stat_tree,
     "args": ["stat"] + ["{tmp}/" + n if not n.startswith("/") else n for n in STAT_NAMES],
     "check": check_stat},
    {"name": "fstat_of_a_sparse_5_gib_file", "prog": "io_probe", "setup": make_stat_tree,
     "args": ["fstat", "{tmp}/sparse"], "check": check_fstat},
    {"name": "enumerate_10000_entries", "prog": "io_probe", "setup": make_big_dir,
     "args": ["enum", "{tmp}/big"], "check": check_enum},
    {"name": "limits_under_nofile_64", "prog": "io_probe", "args": ["cwd"],
     "check": check_limits_64},
    {"name": "limits_capped_to_the_table", "prog": "io_probe", "args": ["cwd"],
     "check": check_limits_capped},
    {"name": "a_limit_below_32_stops_start_up", "prog": "io_probe", "args": ["cwd"],
     "check": check_limit_too_small},
    {"name": "stdin_a_pty_is_blocking_again_after_exit", "prog": "io_probe", "args": ["cwd"],
     "check": check_std_pty},
    {"name": "stdin_dev_null", "prog": "io_probe", "args": ["cwd"], "check": check_std_devnull},
    {"name": "stdin_a_pipe", "prog": "io_probe", "args": ["cwd"], "check": check_std_pipe},
    {"name": "stdin_closed", "prog": "io_probe", "args": ["cwd"], "check": check_std_closed},
    {"name": "a_start_directory_longer_than_255_bytes", "prog": "io_probe",
     "args": ["deepcwd"], "check": check_deep},
]
