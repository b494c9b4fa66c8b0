// The interpreter's table: conditionals, exit, quoting, comments, line ends,
// buffer growth and ";" separation, each with the exact output expected from
// the fake commands and the interpreter's own echo and prompt.
#include "cmd/tests/cases.h"

#include <stdarg.h>
#include <string.h>

#include "zot/base.h"

namespace {

// Appends the command's name and arguments as "[name|a|b]" (arguments that
// contain blanks or line ends stay visible that way).
void printInvocation(int argc, char **argv, ZOT_Cmd_PrintProc pp, ZOT_Ref pd) {
  pp(pd, "[%s", argv[0]);
  for (int i = 1; i < argc; i++) pp(pd, "|%s", argv[i]);
  pp(pd, "]\n");
}

// Reads an optional minus sign and then decimal digits, stopping at the first other character
// without an error: "-3" gives -3, "12x" gives 12, and text without digits gives 0.
long parseLong(const char *s) {
  bool neg = *s == '-';
  if (neg) s++;
  long v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  return neg ? -v : v;
}

// The -100 differs from each result the table wants, so a vector without its closing null shows up
// as a wrong result when ok is the last command, and as a failed condition after "if".
long okCmd(int argc, char **argv, ZOT_Cmd_GetCharProc, ZOT_Ref, ZOT_Cmd_PrintProc pp,
           ZOT_Ref pd, ZOT_Ref) {
  printInvocation(argc, argv, pp, pd);
  return argv[argc] == nullptr ? 0 : -100;  // the vector must end with null
}

// The negative answer is what sends an "if" to its else part; the rows that begin with "if fail"
// depend on it.
long failCmd(int argc, char **argv, ZOT_Cmd_GetCharProc, ZOT_Ref, ZOT_Cmd_PrintProc pp,
             ZOT_Ref pd, ZOT_Ref) {
  printInvocation(argc, argv, pp, pd);
  return -1;
}

long retCmd(int argc, char **argv, ZOT_Cmd_GetCharProc, ZOT_Ref, ZOT_Cmd_PrintProc pp,
            ZOT_Ref pd, ZOT_Ref) {
  printInvocation(argc, argv, pp, pd);
  return argc > 1 ? parseLong(argv[1]) : 0;
}

// Reads from the same source as the interpreter loop, so the characters taken here are never seen
// as commands. With "take 3\nabcok\n" reading starts just after the first line end, takes "abc"
// and leaves "ok\n" as the next line. An end of input or a read error (c <= 0) ends the reading
// early, and the answer is still 0.
long takeCmd(int argc, char **argv, ZOT_Cmd_GetCharProc gc, ZOT_Ref gd,
             ZOT_Cmd_PrintProc pp, ZOT_Ref pd, ZOT_Ref) {
  long n = argc > 1 ? parseLong(argv[1]) : 0;
  pp(pd, "[take:");
  for (long i = 0; i < n; i++) {
    long c = gc(gd);
    if (c <= 0) break;
    pp(pd, "%c", (int)c);
  }
  pp(pd, "]\n");
  return 0;
}

// ---- generated rows: long lines that make the read loop's buffers grow ----

struct Text {
  // A fixed array owned by the caller. Input and expected output are built side by side through
  // two of these, so both must receive the same characters in the same order.
  char *buf;
  size_t cap;
  // Characters stored so far, without the closing null.
  size_t len;
  // Keeps one byte back for the null, so buf is a valid string after each call. Text that does not
  // fit is dropped silently, so the arrays below must be large enough for their rows.
  void add(const char *s) {
    while (*s && len + 1 < cap) buf[len++] = *s++;
    buf[len] = 0;
  }
  void addChar(char c) {
    char s[2] = {c, 0};
    add(s);
  }
  void addNum(int n) {
    char d[16];
    ZOT_Base_sprintf(d, "%d", n);
    add(d);
  }
};

// Static because the table rows keep pointers to these arrays. The largest input, wideIn, needs 2
// + 200 * 10 + 7 = 2009 characters and a null.
char manyIn[4096], manyOut[4096];
char longIn[4096], longOut[4096];
char quotedIn[4096], quotedOut[4096];
char wideIn[8192], wideOut[8192];

// 100 short tokens: more than 64 tokens and more than 256 bytes on one line.
void buildMany() {
  Text in{manyIn, sizeof manyIn, 0}, out{manyOut, sizeof manyOut, 0};
  in.add("ok");
  out.add("[ok");
  for (int i = 0; i < 100; i++) {
    in.add(" t");
    in.addNum(i);
    out.add("|t");
    out.addNum(i);
  }
  // The short second line checks that a line read after the growth starts afresh, with no tokens
  // left over from the first.
  in.add("\nok z\n");
  out.add("]\n[ok|z]\n");
}

// One token of 700 characters: the text buffer moves while it is read.
void buildLong() {
  Text in{longIn, sizeof longIn, 0}, out{longOut, sizeof longOut, 0};
  // "ok" and "a" are already stored when the long token forces the buffer to move, so the expected
  // output also checks that earlier tokens survive the move.
  in.add("ok a ");
  out.add("[ok|a|");
  for (int i = 0; i < 700; i++) {
    in.addChar((char)('a' + i % 26));
    out.addChar((char)('a' + i % 26));
  }
  in.add(" end\nok z\n");
  out.add("|end]\n[ok|z]\n");
}

// A quoted token of 400 characters with blanks and line ends in it.
void buildQuoted() {
  Text in{quotedIn, sizeof quotedIn, 0}, out{quotedOut, sizeof quotedOut, 0};
  in.add("ok \"");
  out.add("[ok|");
  for (int i = 0; i < 400; i++) {
    // The line end is tested first, so it wins where both conditions hold, as at i = 279. The last
    // character, i = 399, is a line end directly before the closing quote.
    char c = i % 40 == 39 ? '\n' : i % 7 == 6 ? ' ' : (char)('A' + i % 26);
    in.addChar(c);
    out.addChar(c);
  }
  in.add("\" x\n");
  out.add("|x]\n");
}

// 200 tokens of 9 characters: both buffers grow several times.
void buildWide() {
  Text in{wideIn, sizeof wideIn, 0}, out{wideOut, sizeof wideOut, 0};
  in.add("ok");
  out.add("[ok");
  for (int i = 0; i < 200; i++) {
    char w[16];
    // Three separate digits keep each token at 9 characters: i = 57 gives "w057abcde". The unit
    // test for failing allocations picks this row by name and expects at least six allocations
    // from it, so a shorter line could break that test.
    ZOT_Base_sprintf(w, "w%d%d%dabcde", i / 100, i / 10 % 10, i % 10);
    in.add(" ");
    in.add(w);
    out.add("|");
    out.add(w);
  }
  in.add("\nret 5\n");
  out.add("]\n[ret|5]\n");
}

// The E forms turn the echo on; all four leave the prompt off and let the source end with 0. Rows
// that need a prompt or a read error are written out in full.
#define L(name, in, res, out) {name, kLines, in, 0, 0, 0, res, out}
#define LE(name, in, res, out) {name, kLines, in, 1, 0, 0, res, out}
#define A(name, in, res, out) {name, kArgv, in, 0, 0, 0, res, out}
#define AE(name, in, res, out) {name, kArgv, in, 1, 0, 0, res, out}

// Not const, because the growth rows are filled in later. An echoed command has a blank after each
// token, hence "ret 7 \n", and skipped lines are echoed behind "# ". The result -3 is -ESRCH, for
// an unknown command. In the first row "if fail" skips the whole inner if, including its else, so
// only the outer else leads to "ok d".
CmdTestCase cases[] = {
    // Conditionals.
    L("nested_if_in_skipped_part",
      "if fail\nif ok\nok a\nelse\nok b\nfi\nok c\nelse\nok d\nfi\nret 7\n", 7,
      "[fail]\n[ok|d]\n[ret|7]\n"),
    LE("nested_if_echo",
       "if fail\nif ok\nok a\nelse\nok b\nfi\nok c\nelse\nok d\nfi\nret 7\n", 7,
       "if fail \n[fail]\n# if ok \n# ok a \n# else \n# ok b \n# fi \n# ok c \n# else \n"
       "ok d \n[ok|d]\nfi \nret 7 \n[ret|7]\nEOF\n"),
    L("commands_after_else_and_fi", "if fail\nok a\nelse ok b\nok c\nfi ok d\n", 0,
      "[fail]\n[ok|b]\n[ok|c]\n[ok|d]\n"),
    L("true_if_skips_else_part", "if ok x\nok a\nelse ok b\nok c\nfi ok d\n", 0,
      "[ok|x]\n[ok|a]\n[ok|d]\n"),
    L("fi_while_executing_runs_its_command", "fi ret 4\n", 4, "[ret|4]\n"),
    L("bare_if_sets_zero", "ret 5\nif\nfi\n", 0, "[ret|5]\n"),
    L("if_of_unknown_command_skips", "if nosuch\nok a\nfi\n", -3,
      "nosuch: command not found\n"),
    L("failing_command_result_kept", "ok\nfail x\n", -1, "[ok]\n[fail|x]\n"),

    // exit and quit.
    L("exit_in_skipped_part", "if fail\nexit 5\nfi\nret 2\n", 2, "[fail]\n[ret|2]\n"),
    LE("exit_in_skipped_part_echo", "if fail\nexit 5\nfi\nret 2\n", 2,
       "if fail \n[fail]\n# exit\n# fi \nret 2 \n[ret|2]\nEOF\n"),
    L("exit_hex", "exit 0x10\nok\n", 16, ""),
    L("exit_value_stops_loop", "ret 1\nexit 3\nret 9\n", 3, "[ret|1]\n"),
    L("exit_alone_gives_zero", "ret 4\nexit\n", 0, "[ret|4]\n"),
    LE("quit_echo", "quit 2\nok\n", 2, "quit\n"),

    // Tokens: quotes, blanks, comments, line ends.
    L("quoted_token_across_line_ends", "ok \"a b\nc\" d\n", 0, "[ok|a b\nc|d]\n"),
    L("adjacent_quoted_tokens", "\"ok\" \"a\"\"b\" \"\"\n", 0, "[ok|a|b|]\n"),
    L("unclosed_quote_at_end", "ok \"a b", 0, "[ok|a b]\n"),
    L("tabs_and_blanks", "  ok\ta \t b\t\n", 0, "[ok|a|b]\n"),
    L("last_line_without_newline", "ok a\nret 9", 9, "[ok|a]\n[ret|9]\n"),
    L("comment_and_empty_lines_keep_result", "ret 4\n\n \t \n# ret 5\n   #ret 6\n", 4,
      "[ret|4]\n"),
    L("comment_only_at_token_start", "ok a#b #c d\n", 0, "[ok|a#b]\n"),
    L("carriage_return_ends_line", "ok a\rok b\r\nret 1", 1, "[ok|a]\n[ok|b]\n[ret|1]\n"),
    L("unknown_last_command", "ok\nnosuch x\n", -3, "[ok]\nnosuch: command not found\n"),
    L("semicolon_is_ordinary_in_a_line", "ok a ; b \\; c\n", 0, "[ok|a|;|b|\\;|c]\n"),
    L("command_reads_from_loop_source", "take 3\nabcok\n", 0, "[take:abc]\n[ok]\n"),
    {"prompt_before_every_line", kLines, "ok\n\nret 3\n", 0, 1, 0, 3,
     ": [ok]\n: : [ret|3]\n: "},
    {"read_error_ends_loop", kLines, "ok a\nret 6", 1, 0, -5, 6,
     "ok a \n[ok|a]\nret 6 \n[ret|6]\nEOF\n"},
    {"read_error_inside_quote", kLines, "ok \"ab", 0, 0, -5, 0, "[ok|ab]\n"},

    // Growth (inputs filled in by cmdtest_Cases).
    L("growth_past_64_tokens", nullptr, 0, nullptr),
    L("growth_inside_one_token", nullptr, 0, nullptr),
    L("growth_inside_quoted_token", nullptr, 0, nullptr),
    L("growth_many_times", nullptr, 5, nullptr),

    // Argument vectors.
    A("argv_semicolon_separates", "ok a ; ret 3", 3, "[ok|a]\n[ret|3]\n"),
    A("argv_backslash_semicolon", "ok \\; b \\\\c", 0, "[ok|;|b|\\c]\n"),
    A("argv_if_lines", "if fail ; ok x ; fi ; ok y", 0, "[fail]\n[ok|y]\n"),
    A("argv_else_command", "if fail ; else ok b ; fi", 0, "[fail]\n[ok|b]\n"),
    A("argv_exit_hex", "ret 1 ; exit 0x10 ; ok", 16, "[ret|1]\n"),
    AE("argv_skipped_exit_echo", "if fail ; exit 4 ; fi ; ret 2", 2,
       "if fail \n[fail]\n> exit\n# fi \nret 2 \n[ret|2]\n"),
    A("argv_empty_commands", "; ; ret 2 ;", 2, "[ret|2]\n"),
    A("argv_unknown_command", "ok ; nosuch", -3, "[ok]\nnosuch: command not found\n"),
};

}  // namespace

// The pointer stays on the closing null, so further calls keep answering endRes. The cast keeps
// bytes above 127 positive; a plain char 0xff could become -1 and pass for a read error.
long cmdtest_StrGetChar(ZOT_Ref data) {
  CmdTestStrSource *s = (CmdTestStrSource *)data;
  if (!*s->p) return s->endRes;
  return (unsigned char)*s->p++;
}

// Appends at cap->len, so the pieces of one run join into one text. The caller must set len to 0
// before a new run, as cmdtest_Run does.
long cmdtest_CapturePrint(ZOT_Ref data, const char *fmt, ...) {
  CmdTestCapture *cap = (CmdTestCapture *)data;
  va_list ap;
  va_start(ap, fmt);
  int n = ZOT_BaseImpl_vsnprintf(cap->buf + cap->len, sizeof cap->buf - cap->len, fmt, ap);
  va_end(ap);
  cap->len += n;
  return n;
}

// May be called repeatedly, since registering a known name replaces its entry in place; this also
// restores a fake that a test has changed. New entries go to the head of the list, so the unit
// test's expected walk "take,ret,fail,ok," depends on the order here.
void cmdtest_RegisterFakes(void) {
  ZOT_Cmd_Register("ok", okCmd, nullptr, "ok -- succeed");
  ZOT_Cmd_Register("fail", failCmd, nullptr, "fail -- fail");
  ZOT_Cmd_Register("ret", retCmd, nullptr, "ret N -- answer N");
  ZOT_Cmd_Register("take", takeCmd, nullptr, "take N -- read N characters");
}

const CmdTestCase *cmdtest_Cases(int *n) {
  static bool built;
  if (!built) {
    built = true;
    buildMany();
    buildLong();
    buildQuoted();
    buildWide();
    // The names must match the table exactly: a growth row that is not found here keeps its null
    // input and output.
    for (CmdTestCase &c : cases) {
      if (strcmp(c.name, "growth_past_64_tokens") == 0) c.input = manyIn, c.wantOut = manyOut;
      if (strcmp(c.name, "growth_inside_one_token") == 0) c.input = longIn, c.wantOut = longOut;
      if (strcmp(c.name, "growth_inside_quoted_token") == 0)
        c.input = quotedIn, c.wantOut = quotedOut;
      if (strcmp(c.name, "growth_many_times") == 0) c.input = wideIn, c.wantOut = wideOut;
    }
  }
  *n = (int)(sizeof cases / sizeof cases[0]);
  return cases;
}

// Results from -1000 downwards mean that the text could not be prepared: -1000 when it is too long
// for the buffer, -1000 + n when the tokenizer answers a negative n.
long cmdtest_Run(const CmdTestCase *c, ZOT_Cmd_GetCharProc getChar, ZOT_Ref getCharData,
                 CmdTestCapture *cap) {
  cap->len = 0;
  cap->buf[0] = 0;
  if (c->mode == kLines)
    return ZOT_Cmd_ReadEvalPrint(getChar, getCharData, cmdtest_CapturePrint, cap, c->echo,
                                 c->prompt);
  // As the initial command is: a buffer of five times the text plus 32.
  alignas(char *) static char tokBuf[4096];
  // "ok a ; ret 3" has 12 characters and needs 92 bytes; the buffer admits texts of up to 812
  // characters.
  size_t need = strlen(c->input) * 5 + 32;
  if (need > sizeof tokBuf) return -1000;
  ZOT_ERes n = ZOT_BaseArgs_Tokenize(c->input, tokBuf, (int)need);
  if (n < 0) return -1000 + n;
  // The buffer begins with the vector of n token pointers, hence its alignment. The source's data
  // is null and cmdtest_StrGetChar reads through it, so a kArgv row must not use a command that
  // reads characters, such as take with a positive count.
  return ZOT_Cmd_EvalPrint((int)n, (char **)tokBuf, cmdtest_StrGetChar, nullptr,
                           cmdtest_CapturePrint, cap, c->echo);
}

// Each call starts a new source at the beginning of the input, so the same row can be run many
// times.
long cmdtest_RunWithString(const CmdTestCase *c, CmdTestCapture *cap) {
  CmdTestStrSource src = {c->input, c->endRes};
  return cmdtest_Run(c, cmdtest_StrGetChar, &src, cap);
}
