# The shared-object reader seen from outside: what constructors and
# destructors print, and what a debugger attached to the process lists.
import errno
import re
import shutil

CTOR = "sofx ctor: running\nsofx ctor: lock answered %d\n" % -errno.EDEADLK

CASES = [
    # The constructor's call back into the loader is refused, not stuck.
    {"name": "ctor_commit", "prog": "il_so_probe",
     "args": ["ctor", "{prog:sofx_ctor}", "load", "commit"],
     "out": CTOR + "load 0\ncommit 0\n"},
    # An abort unloads the object: its destructor runs.
    {"name": "ctor_abort", "prog": "il_so_probe",
     "args": ["ctor", "{prog:sofx_ctor}", "load", "abort"],
     "out": CTOR + "load 0\nsofx dtor: running\nabort 0\n"},
    # Every load maps a fresh copy, whose constructor runs.
    {"name": "ctor_each_copy", "prog": "il_so_probe",
     "args": ["ctor", "{prog:sofx_ctor}", "load", "commit", "load", "commit"],
     "out": CTOR + "load 0\ncommit 0\n" + CTOR + "load 0\ncommit 0\n"},
]

GDB_LINE = re.compile(r"^gdb: (0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(Yes|No)(?: \(\*\))?\s+(\S+)\s*$")


def check_gdb(out, tmp, progs):
    objs = {}
    for m in re.finditer(r"^obj (\S+) ([0-9a-f]+) ([0-9a-f]+)$", out, re.M):
        objs.setdefault(m.group(1), []).append((int(m.group(2), 16), int(m.group(3), 16)))
    if len(objs) < 3:
        return "expected the counter, dep_top and dep_base, got %r" % sorted(objs)
    if "ptrace: Operation not permitted" in out:
        print("  (gdb may not attach here: not checked)")
        return None
    seen = {}
    for line in out.splitlines():
        m = GDB_LINE.match(line)
        if m:
            seen[m.group(4)] = (int(m.group(1), 16), int(m.group(2), 16), m.group(3))
    for name, segs in objs.items():
        if name not in seen:
            return "gdb does not list %s" % name
        lo, hi, syms = seen[name]
        if syms != "Yes":
            return "gdb read no symbols of %s" % name
        if not any(s <= lo and hi <= e for s, e in segs):
            return "gdb's text of %s (%x-%x) lies outside its segments %r" % (name, lo, hi, segs)
    return None


if shutil.which("gdb"):
    CASES.append({"name": "gdb_lists_loads", "prog": "il_so_probe",
                  "args": ["gdb", shutil.which("gdb"), "{prog:sofx_counter}",
                           "{prog:sofx_dep_top}"],
                  "check": check_gdb, "timeout": 180})
