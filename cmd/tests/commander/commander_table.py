# Transcripts of the commander: each case feeds a script to kwzot's standard
# input and compares standard output and the exit status.  Echo is off, so
# the prompts ": " run into the output of the commands they precede.
#
# Expected texts given to match() may hold {ADDR} (any hexadecimal address),
# {N} (any decimal number) and {MSG} (the rest of a line) besides {tmp} and
# {prog:NAME}.
import os
import re
import subprocess

# The shared object of fixtures/cmdfx.c, and the directory of the a.out
# fixtures when the build makes them.
FX = os.environ["CMDTEST_FX"]
AOUT = os.environ.get("CMDTEST_AOUT_DIR")
LOOP = "ZOT cmd loop \n"
LOAD = ": "  # "load" prints nothing when it succeeds
PLACEHOLDERS = {"{ADDR}": "0x[0-9a-f]+", "{N}": "[0-9]+", "{MSG}": "[^\n]*"}

HELP_ALL = """\
@ [-v|-q] [infile [outfile]] -- execute command file
db [print addr [cnt]] | [set addr val ...] -- examine/modify memory 
files -- enumerate loaded files 
whatis name -- print definitions of name 
call proc [arg ...] -- call procedure
load [[-offset bytes] filename] ... -- load object files
lib [-verbose] [-add|-delete|libname] ... -- add/delete for automatic library search
help [cmdname] -- print help message
if cmd -- conditional testing success of cmd
else [cmd] -- part of conditional
fi -- part of conditional
exit -- leave (poss nested) zot commander
quit -- leave (poss nested) zot commander
"""


def expand(s, tmp, progs):
    s = s.replace("{tmp}", tmp)
    for k, v in progs.items():
        s = s.replace("{prog:%s}" % k, v)
    return s


def match(expected):
    """A check that compares the whole output with placeholders."""
    def check(out, tmp, progs):
        pat = re.escape(expand(expected, tmp, progs))
        for k, v in PLACEHOLDERS.items():
            pat = pat.replace(re.escape(k), v)
        if re.fullmatch(pat, out, re.S):
            return None
        return f"stdout {out!r} does not match {expected!r}"
    return check


def session(*commands):
    return "".join(c + "\n" for c in commands)


def writer(**files):
    """A setup that writes files into the case's directory."""
    def setup(tmp):
        for name, text in files.items():
            with open(os.path.join(tmp, name), "w") as f:
                f.write(text)
    return setup


def proc(name, *lines):
    """The output of one call of a procedure of the fixture."""
    return ": Proc %s ... at {ADDR}:\n" % name + "".join(l + "\n" for l in lines)


def check_files(out, tmp, progs):
    body = out[len(LOOP + LOAD + ": "):]  # after the prompts of "load" and "files"
    if ">>><<<\n" not in body:
        return "no separator in %r" % out
    fwd, back = body.split(">>><<<\n")
    nums = lambda s: [int(n) for n in re.findall(r"^File (\d+): ", s, re.M)]
    f, b = nums(fwd), nums(back)
    if not f or f != sorted(f) or b != f[::-1]:
        return "files forwards %r, backwards %r" % (f, b)
    if ("File %d: %s\n" % (f[-1], FX)) not in fwd or not fwd.startswith("File 1: "):
        return "the program first and the object last expected in %r" % fwd
    if "  seg -4 (text): flags 0x25 addr 0x" not in fwd:
        return "no text segment in %r" % fwd
    return None


def check_whatis_32(out, tmp, progs):
    seqs = [int(n) for n in re.findall(r"^  file 0x[0-9a-f]+ \((\d+):", out, re.M)]
    if len(seqs) != 32 or out.count("\n  value ") != 32:
        return "%d definitions shown, wanted 32: %r" % (len(seqs), out)
    if seqs != sorted(seqs) or len(set(seqs)) != 32:
        return "not one per file in load order: %r" % seqs
    return None


def check_appended(out, tmp, progs):
    with open(os.path.join(tmp, "out")) as f:
        text = f.read()
    want = "old\nhelp fi \nfi -- part of conditional\nEOF\nfi -- part of conditional\n"
    return None if text == want else "out holds %r, wanted %r" % (text, want)


CASES = [
    # ---- the main loop
    {"name": "exit_value", "args": ["-noexec"], "stdin": "exit 5\n",
     "out": LOOP + ": Bye (5)!\n", "status": 5},
    {"name": "eof_after_unknown_command", "args": ["-noexec"], "stdin": "nosuch\n",
     "out": LOOP + ": nosuch: command not found\n: Bye (-3)!\n", "status": 253},
    {"name": "unknown_args_listed", "args": ["foo", "bar", "-noexec"], "stdin": "quit\n",
     "out": "ZOT cmd loop \nUnknown args: foo bar \n: Bye (0)!\n"},
    {"name": "help", "args": ["-noexec"], "stdin": "help\n",
     "out": LOOP + ": " + HELP_ALL + ": Bye (0)!\n"},
    {"name": "help_of_names", "args": ["-noexec"], "stdin": "help if nosuch call\n",
     "out": LOOP + ": if cmd -- conditional testing success of cmd\nnosuch: ?\n"
            "call proc [arg ...] -- call procedure\n: Bye (0)!\n"},

    # ---- the initial command: echoed, before the loop
    {"name": "initial_command_option", "args": ["-noexec", "-initial_command", "help fi"],
     "out": "help fi \nfi -- part of conditional\n" + LOOP + ": Bye (0)!\n"},
    {"name": "initial_command_environment", "args": ["-noexec"],
     "env": {"ZOT_INITIAL_COMMAND": "help else"},
     "out": "help else \nelse [cmd] -- part of conditional\n" + LOOP + ": Bye (0)!\n"},
    {"name": "initial_command_option_wins", "args": ["-noexec", "-initial_command", "help fi"],
     "env": {"ZOT_INITIAL_COMMAND": "help else"},
     "out": "help fi \nfi -- part of conditional\n" + LOOP + ": Bye (0)!\n"},
    {"name": "initial_command_unclosed_quote", "args": ["-noexec", "-initial_command", '"help'],
     "out": 'Syntax error in initial command "help\n', "status": 234},
    {"name": "initial_command_fails", "args": ["-noexec", "-initial_command", "help fi ; nosuch"],
     "stdin": "exit\n",
     "out": "help fi \nfi -- part of conditional\nnosuch \nnosuch: command not found\n"
            "Some initial commands failed -3\n", "status": 253},
    {"name": "initial_command_without_value", "args": ["-noexec", "-initial_command"],
     "out": "-initial_command usage: initial_command command  {initial zot command to run}\n",
     "status": 234},
    # A client main program takes over after the initial command.
    {"name": "client_main", "prog": "cmd_client_main",
     "args": ["a", "b", "-initial_command", "help fi", "-noexec"], "stdin": "exit 9\n",
     "out": "help fi \nfi -- part of conditional\nclient main: a b\n", "status": 253},

    # ---- calls into a shared object built by the test build
    {"name": "call_argument_words", "args": ["-noexec"],
     "stdin": session("load " + FX, "call cmdfx_add 2 0x10", "call cmdfx_ident !cmdfx_word",
                      "call cmdfx_ident !*cmdfx_word", "call cmdfx_ident *A",
                      'call cmdfx_ident "12  "', "call cmdfx_ident 12x",
                      "call cmdfx_varsum 8 1 2 3 4 5 6 7 8", "call _cmdfx_add 1 2"),
     "check": match(LOOP + LOAD + proc("cmdfx_add", "result: 0x12")
                    + proc("cmdfx_ident", "result: {ADDR}")
                    + proc("cmdfx_ident", "result: 0x1234")
                    + proc("cmdfx_ident", "result: 0x41")
                    + proc("cmdfx_ident", "result: 0xc")
                    + proc("cmdfx_ident", "Bad arg: 12x")
                    + proc("cmdfx_varsum", "result: 0x24")
                    + proc("_cmdfx_add", "result: 0x3")
                    + ": Bye (0)!\n")},
    # 14 words arrive in their places; 15 call nothing; 6 call once.
    {"name": "call_argument_counts", "args": ["-noexec"],
     "stdin": session("load " + FX, "call cmdfx_args14 1 2 3 4 5 6 7 8 9 10 11 12 13 14",
                      "call cmdfx_count 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15",
                      "call cmdfx_count 1 2 3 4 5 6", "call cmdfx_count", "call"),
     "check": match(LOOP + LOAD + proc("cmdfx_args14", "result: 0x123456789abcde")
                    + ": Error: too many args\n"
                    + proc("cmdfx_count", "result: 0x1") + proc("cmdfx_count", "result: 0x2")
                    + ": : Bye (-22)!\n"),
     "status": 234},
    {"name": "call_unknown_procedure", "args": ["-noexec"], "stdin": "call nosuch 1\n",
     "out": LOOP + ": Proc nosuch ... not found\n: Bye (-22)!\n", "status": 234},
    # The host C library's symbols are reachable; a text argument passes its
    # address.
    {"name": "call_host_library", "args": ["-noexec"], "stdin": "call strlen hello\n",
     "check": match(LOOP + proc("strlen", "result: 0x5") + ": Bye (0)!\n")},
    {"name": "whatis", "args": ["-noexec"],
     "stdin": session("load " + FX, "whatis cmdfx_add", "whatis cmdfx_nosuch"),
     "check": match(LOOP + LOAD + ": cmdfx_add ...\n  value {ADDR}  type 0x221 size 0\n"
                    "  segment {ADDR} (-4:text) at {ADDR}\n  file {ADDR} ({N}:" + FX + ")\n"
                    ": cmdfx_nosuch ... undefined\n: Bye (0)!\n")},

    # Each load maps a fresh copy: 33 definitions, of which the first 32
    # are shown.
    {"name": "whatis_shows_32", "args": ["-noexec"],
     "stdin": session("load" + (" " + FX) * 33, "whatis cmdfx_add"), "check": check_whatis_32},

    # ---- memory faults: reported, the command fails, the loop goes on
    {"name": "fault_in_procedure", "args": ["-noexec"],
     "stdin": session("load " + FX, "call cmdfx_null"),
     "check": match(LOOP + LOAD + proc("cmdfx_null", "", "(Memory fault)") + ": Bye (-14)!\n"),
     "status": 242},
    {"name": "faults_one_after_another", "args": ["-noexec"],
     "stdin": session("load " + FX, "db print 0", "call cmdfx_null", "call cmdfx_ident *0",
                      "call cmdfx_add 3 4"),
     "check": match(LOOP + LOAD + ": \n(Memory fault)\n"
                    + proc("cmdfx_null", "", "(Memory fault)")
                    + proc("cmdfx_ident", "", "(Memory fault)")
                    + proc("cmdfx_add", "result: 0x7") + ": Bye (0)!\n")},

    # ---- words of memory
    {"name": "db_print_and_set", "args": ["-noexec"],
     "stdin": session("load " + FX, "db print !cmdfx_table 3", "db set !cmdfx_table 7 8 9",
                      "db print !cmdfx_table 3", "db set !cmdfx_table 5 12x",
                      "db print !cmdfx_table 2"),
     "check": match(LOOP + LOAD
                    + ": {ADDR}: 0x1 (1)\n{ADDR}: 0xfffffffffffffffe (-2)\n{ADDR}: 0x3 (3)\n"
                    + ": : {ADDR}: 0x7 (7)\n{ADDR}: 0x8 (8)\n{ADDR}: 0x9 (9)\n"
                    + ": 12x: data error (-22)\n"
                    + ": {ADDR}: 0x5 (5)\n{ADDR}: 0x8 (8)\n: Bye (0)!\n")},
    {"name": "db_errors", "args": ["-noexec"],
     "stdin": session("db", "db frob", "db print", "db set 0x1000", "db print cmdfx_nosuch",
                      "db print main 2x"),
     "out": LOOP + ": : frob ?\n: address?\n: address, data ... ?\n"
            ": cmdfx_nosuch: address err (-22)\n: count error (-22)\n: Bye (-22)!\n",
     "status": 234},

    # ---- loads and files
    {"name": "files_forwards_and_backwards", "args": ["-noexec"],
     "stdin": session("load " + FX, "files"), "check": check_files},
    # The second file fails: neither is loaded, and the lock is free again.
    {"name": "load_group_fails_whole", "args": ["-noexec"],
     "setup": writer(junk="not an object file: a line of text longer than a header\n"),
     "stdin": session("load " + FX + " junk", "whatis cmdfx_add", "load " + FX,
                      "call cmdfx_add 1 1"),
     "check": match(LOOP + ": Cannot load junk ({N}): {MSG}\n\n"
                    + ": cmdfx_add ... undefined\n" + LOAD + proc("cmdfx_add", "result: 0x2")
                    + ": Bye (0)!\n")},
    {"name": "load_flags", "args": ["-noexec"],
     "stdin": session("load -offset", "lib -x", "lib -delete nosuch.a"),
     "out": LOOP + ": Missing offset\n\n: Bad flag -x\n\n: : Bye (0)!\n"},

    # ---- command files: nested loops
    {"name": "command_file_echo", "args": ["-noexec"],
     "setup": writer(cmds="help fi\n# a comment\nexit 4\nhelp if\n"),
     "stdin": session("@ cmds", "@ -q cmds", "@ -v cmds"),
     "out": LOOP + ": help fi \nfi -- part of conditional\nexit\n"
            ": fi -- part of conditional\n"
            ": help fi \nfi -- part of conditional\nexit\n: Bye (4)!\n",
     "status": 4},
    # Without a file the nested loop reads standard input, "-v" echoing.
    {"name": "command_loop_on_stdin", "args": ["-noexec"],
     "stdin": session("@ -v", "help fi", "exit 2", "help else"),
     "out": LOOP + ": : help fi \nfi -- part of conditional\n: exit\n"
            ": else [cmd] -- part of conditional\n: Bye (0)!\n"},
    {"name": "command_file_output_appended", "args": ["-noexec"],
     "setup": writer(cmds="help fi\n", out="old\n"),
     "stdin": session("@ cmds out", "@ -q cmds out"),
     "out": LOOP + ": : : Bye (0)!\n", "check": check_appended},
    {"name": "command_file_errors", "args": ["-noexec"],
     "stdin": session("@ -x", "@ a b c", "@ nofile"),
     "out": LOOP + ": bad flag -x\n: : : Bye (-2)!\n", "status": 254},
]


# ---- a.out objects and a ranlib library (SPARC code)
if AOUT:
    LIB = AOUT + "/libcmdfx.a"
    USER = AOUT + "/lib_user.o"
    UNDEF = ": Cannot load %s (3): Undefined: lib_member_twice\n\n" % USER
    CASES += [
        # The member that defines the object's one reference comes from the
        # library; the SPARC text cannot run here and faults.
        {"name": "lib_member_loaded", "args": ["-noexec"],
         "stdin": session("lib " + LIB, "lib " + LIB, "load " + USER, "whatis lib_member_twice",
                          "call lib_user 1"),
         "check": match(LOOP + ": : " + LOAD + ": lib_member_twice ...\n"
                        "  value {ADDR}  type 0x221 size 0\n  module {MSG}\n"
                        "  segment {ADDR} (-4:text) at {ADDR}\n  file {ADDR} ({N}:" + LIB + ")\n"
                        + proc("lib_user", "", "(Memory fault)") + ": Bye (-14)!\n"),
         "status": 242},
        {"name": "lib_delete_and_clear", "args": ["-noexec"],
         "stdin": session("load " + USER, "lib " + LIB, "lib -delete " + LIB, "load " + USER,
                          "lib " + LIB, "lib -clear", "load " + USER),
         "out": LOOP + UNDEF + ": : " + UNDEF + ": : " + UNDEF + ": Bye (-3)!\n",
         "status": 253},
    ]


# ---- the README's example session, as written there
def readme_case():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "README.md")
    with open(path) as f:
        text = f.read()
    section = text.split("\n## Example session\n", 1)[1].split("\n## ", 1)[0]
    blocks, block = [], None
    for line in section.split("\n"):
        if line.startswith("    "):
            if block is None:
                block = []
                blocks.append(block)
            block.append(line[4:])
        elif line.strip():
            block = None
    build, run = blocks[0], blocks[1]
    assert run[0] == "$ scripts/run", run[0]
    script = "\n".join(l[2:] if l.startswith("$ ") else l for l in build) + "\n"
    stdin, out = "", ""
    for line in run[1:]:
        if line.startswith(": "):
            out += ": "
            stdin += line[2:] + "\n"
        else:
            out += line + "\n"

    def setup(tmp):
        subprocess.run(["bash", "-e", "-c", script], cwd=tmp, check=True)

    def mask(s):
        return re.sub(r"0x[0-9a-f]{8,}", "{ADDR}", s)

    def check(got, tmp, progs):
        return None if mask(got) == mask(out) else "stdout %r, the README shows %r" % (got, out)

    return {"name": "readme_example_session", "setup": setup, "stdin": stdin, "check": check}


CASES.append(readme_case())
