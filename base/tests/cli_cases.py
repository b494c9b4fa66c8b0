# Command-line cases of the runtime program: option splitting, refusals,
# phases, main programs, exit statuses and the at-exit list.
import signal
import subprocess

USAGE = "-stack usage: stack #bytes (48000)  {default stack bytes / thread}"

CASES = [
    dict(name="no main program", prog="kwzot_nomain", args=[], out="Oops! No main program.\n",
         status=255),
    dict(name="no main, noclock and noexec", prog="kwzot_nomain", args=["-noclock", "-noexec"],
         out="Oops! No main program.\n", status=255),
    dict(name="client arg then stack", prog="kwzot_args", args=["x", "-stack", "100000"],
         out="args: [x]\n"),
    dict(name="stack group swallows x", prog="kwzot_args", args=["-stack", "100000", "x"],
         contains=[": error 22: " + USAGE + "\n"], status=255),
    dict(name="stack without value", prog="kwzot_args", args=["-stack"],
         contains=[": error 22: " + USAGE + "\n"], status=255),
    dict(name="stack not numeric", prog="kwzot_args", args=["-stack", "12k"],
         contains=[": error 22: " + USAGE + "\n"], status=255),
    dict(name="stack overflows", prog="kwzot_args", args=["-stack", "99999999999999999999999"],
         contains=[": error 22: " + USAGE + "\n"], status=255),
    dict(name="noclock takes no argument", prog="kwzot_args", args=["-noclock", "x"],
         contains=[": error 22: -noclock usage: noclock   {no system clock -- WIZARDS ONLY}\n"],
         status=255),
    dict(name="noclock anywhere", prog="kwzot_args", args=["x", "-noclock"], out="args: [x]\n"),
    dict(name="unknown option goes to the client", prog="kwzot_args", args=["a", "-foo", "b"],
         out="args: [a] [-foo] [b]\n"),
    dict(name="order kept around runtime options", prog="kwzot_args",
         args=["a", "-noexec", "-noclock", "b", "-stack", "64000", "c"],
         contains=[": error 22: -noclock usage: noclock   {no system clock -- WIZARDS ONLY}"],
         status=255),
    dict(name="runtime options removed in place", prog="kwzot_args",
         args=["a", "-noexec", "-stack", "64000", "-x", "c"],
         out="args: [a] [-x] [c]\n"),
    dict(name="noexec without dash is a runtime group", prog="kwzot_args", args=["noexec"],
         out="args:\n"),
    dict(name="main returns 300", prog="kwzot_args", args=["ret", "300"], status=44),
    dict(name="main returns -1", prog="kwzot_args", args=["ret", "-1"], status=255),
    dict(name="main returns 0", prog="kwzot_args", args=["ret", "0"], status=0),
    dict(name="run phase failure", prog="kwzot_runfail", args=[],
         out="Run failure (12) for Dbg\n", status=1),
    dict(name="at-exit order", prog="kwzot_atexit", args=[], out="D\nC\nB\nB2\nA\n", status=9),
    dict(name="panic waits, SIGTERM ends it through the at-exit list", prog="kwzot_panic",
         args=["panic"], after="boom 7\n", signal=signal.SIGTERM,
         out="PANIC: boom 7\nat-exit ran\n", status=1),
    dict(name="panic with its place, SIGQUIT", prog="kwzot_panic", args=["panicat"],
         after="place\n", signal=signal.SIGQUIT, contains=["PANIC (", "panic_main.cpp line ",
                                                           "): at place\nat-exit ran\n"],
         status=1),
    dict(name="panic, SIGABRT takes its default", prog="kwzot_panic", args=["panic"],
         after="boom 7\n", signal=signal.SIGABRT, absent=["at-exit ran"], status=-6),
    dict(name="missing features", prog="kwzot_panic", args=["nyi"],
         out="NYI (file f.c line 12)\nNYI (file ? line 0)\nerrno 1\nat-exit ran\n"),
    dict(name="a message is cut at 511 characters", prog="kwzot_panic", args=["long"],
         out="m" * 511 + "at-exit ran\n"),
    dict(name="at-exit empty list", prog="kwzot_atexit", args=["empty"], out="", status=3),
]


def _exported(prog):
    return subprocess.run(["nm", "-D", "--defined-only", prog], capture_output=True,
                          text=True).stdout


CONSTANTS = """ZOT_Bool_false ZOT_Bool_true ZOT_ERes_okay ZOT_Msec_waitForever ZOT_Msec_dontWait
ZOT_defaultAlignMASK ZOT_sigset_t_readonlyEmpty ZOT_sigset_t_readonlyFull
ZOT_Th_Pri_readonlyStopped ZOT_Th_Pri_readonlyIdle ZOT_Th_Pri_readonlyUserBackground
ZOT_Th_Pri_readonlyUserNormal ZOT_Th_Pri_readonlyUserForeground ZOT_majorVersion
ZOT_minorVersion ZOT_Arch_v_name ZOT_Arch_v_SPARC ZOT_Arch_v_TAS ZOT_OS_v_name
ZOT_OS_v_SUNOS ZOT_OS_v_IOCTL ZOT_OS_v_POLL ZOT_OS_v_ENOSTR ZOT_OS_v_SELECT ZOT_OS_v_SIGPOLL
ZOT_OS_v_IOCTL_SETSIG ZOT_OS_v_SIGIO ZOT_OS_v_FCNTL_FASYNC ZOT_OS_v_FCNTL_F_SETOWN
ZOT_OS_v_SIGURG ZOT_OS_v_EWOULDBLOCK ZOT_OS_v_SYNC ZOT_OS_v_FSYNC ZOT_OS_v_FCHMOD
ZOT_OS_v_FCHOWN ZOT_OS_v_TRUNCATE ZOT_OS_v_FTRUNCATE ZOT_OS_v_SYMLINK ZOT_OS_v_READLINK
ZOT_OS_v_ELOOP ZOT_OS_v_SOCKET ZOT_OS_v_EINPROGRESS ZOT_OS_v_EALREADY ZOT_OS_v_EISCONN
ZOT_OS_v_SIGCHLD ZOT_OS_v_PAGESIZE ZOT_OS_v_GETPAGESIZE ZOT_OS_v_MPROTECT ZOT_OS_v_MMAP
ZOT_OS_v_SHMOPS ZOT_OS_v_SP_IN_HEAP ZOT_OS_v_ITIMER ZOT_OS_v_STRERROR
ZOT_OS_v_CSYMCVT_PREPEND__ ZOT_ShmBSD_v_IMPL ZOT_ShmSV_v_IMPL ZOT_IOSocket_v_IMPL
ZOT_IOStream_v_IMPL""".split()

OPERATIONS = """ZOT_Base_Msg ZOT_Base_Exit ZOT_Base_AtExit ZOT_Base_Panic ZOT_Base_sprintf
ZOT_BaseArgs_Tokenize ZOT_BaseArgs_Get ZOT_MM_Alloc ZOT_MM_Install ZOT_MM_installedProcs
ZOT_Any_IsInt ZOT_RoundUp ZOT_Msec_Between main""".split()


def _check_exports(out, tmp, progs):
    syms = {}
    for line in _exported(progs["kwzot"]).splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = parts[1]
    for name in CONSTANTS:
        if name not in syms:
            return f"{name} is not exported"
        if syms[name] not in "Rr":
            return f"{name} is not read-only data ({syms[name]})"
    for name in OPERATIONS:
        if name not in syms:
            return f"{name} is not exported"
    return None


CASES.append(dict(name="exported names", args=[], stdin="", check=_check_exports))
