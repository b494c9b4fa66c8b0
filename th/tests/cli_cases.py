# Thread stacks from the command line: the "-stack" minimum, the default
# size for host library calls, and the guard page below each stack.
import signal

CASES = [
    dict(name="stack below the minimum", prog="kwzot_stack", args=["-stack", "8191"],
         out="stack (8191) < min (8192)\n", status=1),
    dict(name="stack at the minimum", prog="kwzot_stack", args=["-stack", "8192"],
         out="thread ran\njoined\n"),
    dict(name="default stack", prog="kwzot_stack", args=[], out="thread ran\njoined\n"),
    dict(name="host library calls fit the default stack", prog="kwzot_stack", args=["libc"],
         out="libc ok 1 63\njoined\n"),
    dict(name="an overflow faults on the guard page", prog="kwzot_stack",
         args=["overflow", "-stack", "8192"], out="", status=-signal.SIGSEGV),
]
