// The interpreter: conditionals over command lines, the evaluation of an
// argument vector, and the read loop over a character source.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "cmd/cmd_pvt.h"
#include "zot/mm.h"

// The C library emulation's conversion, when it is part of the program.
extern "C" ZOT_WEAK long ZOT_strtol(const char *s, char **endp, int base);

namespace {

bool isWord(const char *s, const char *word) { return strcmp(s, word) == 0; }

bool isExit(const char *s) { return isWord(s, "exit") || isWord(s, "quit"); }

// The value of "exit"/"quit": the second token in base 0, else 0.
long exitValue(int argc, char **argv) {
  // Base 0 lets the prefix choose the radix: "exit 0x10" gives 16, "exit 010" gives 8 and "exit
  // 10" gives 10.
  return argc < 2 ? 0 : ZOT_CmdImpl_StrToL(argv[1], nullptr, 0);
}

// Run the command that follows a conditional word on its line.
long callRest(int argc, char **argv, ZOT_Cmd_GetCharProc getCharProc, ZOT_Ref getCharData,
              ZOT_Cmd_PrintProc printProc, ZOT_Ref printData) {
  // The vector is shifted by one so that the command finds its own name in argv[0]: "if load x"
  // (argc 3) calls "load" with argc 2. argv[1] must exist, so callers test argc > 1 first.
  return ZOT_Cmd_Call(argv[1], argc - 1, argv + 1, getCharProc, getCharData, printProc,
                      printData, ZOT_Bool_false);
}

// ---- the read loop's buffers ----

constexpr int kMinTokens = 64;
constexpr size_t kMinText = 256;

// Accepts a half-built pair, which is how initBuffers cleans up when just one of its two
// allocations worked.
void freeBuffers(ReadEvalPrintBuffersRep *b) {
  if (b->repb_argv) ZOT_MM_Free(b->repb_argv);
  if (b->repb_buf) ZOT_MM_Free(b->repb_buf);
  b->repb_argv = nullptr;
  b->repb_buf = nullptr;
}

bool initBuffers(ReadEvalPrintBuffersRep *b) {
  b->repb_argc = 0;
  b->repb_argcmax = kMinTokens;
  // The extra slot is for the null after the last token, so repb_argcmax counts usable tokens
  // only.
  b->repb_argv = (char **)ZOT_MM_Alloc((kMinTokens + 1) * sizeof(char *), ZOT_Bool_false,
                                       ZOT_Bool_false);
  b->repb_buf = (char *)ZOT_MM_Alloc(kMinText + 1, ZOT_Bool_true, ZOT_Bool_false);
  b->repb_bp = b->repb_buf;
  // repb_blast is the growth limit: putChar enlarges the buffer once repb_bp reaches it.
  b->repb_blast = b->repb_buf ? b->repb_buf + kMinText : nullptr;
  if (b->repb_argv && b->repb_buf) {
    b->repb_argv[0] = nullptr;
    return true;
  }
  freeBuffers(b);
  return false;
}

// Move the text to a buffer twice the size and rebase every token of the
// line, the one being read included.
bool growText(ReadEvalPrintBuffersRep *b) {
  // The capacity is not stored but derived from the two pointers, and it doubles: 256, 512, 1024.
  // If the allocation fails nothing has been changed yet, so the old buffer can still be freed
  // normally.
  size_t size = b->repb_blast - b->repb_buf;
  size_t newSize = size * 2 < kMinText ? kMinText : size * 2;
  char *nb = (char *)ZOT_MM_Alloc(newSize + 1, ZOT_Bool_true, ZOT_Bool_false);
  if (!nb) return false;
  size_t used = b->repb_bp - b->repb_buf;
  memcpy(nb, b->repb_buf, used);
  // Tokens point into the old text, so each is carried over by its offset, and this must happen
  // before the old buffer is freed. A token at offset 10 becomes nb + 10.
  for (int i = 0; i < b->repb_argc; i++) b->repb_argv[i] = nb + (b->repb_argv[i] - b->repb_buf);
  ZOT_MM_Free(b->repb_buf);
  b->repb_buf = nb;
  b->repb_bp = nb + used;
  b->repb_blast = nb + newSize;
  return true;
}

bool growTokens(ReadEvalPrintBuffersRep *b) {
  int newMax = b->repb_argcmax * 2 < kMinTokens ? kMinTokens : b->repb_argcmax * 2;
  char **nv = (char **)ZOT_MM_Alloc((newMax + 1) * sizeof(char *), ZOT_Bool_false,
                                    ZOT_Bool_false);
  if (!nv) return false;
  // The count includes the terminating null at argv[argc]. The strings themselves stay where they
  // are; only the pointers to them move.
  memcpy(nv, b->repb_argv, (b->repb_argc + 1) * sizeof(char *));
  ZOT_MM_Free(b->repb_argv);
  b->repb_argv = nv;
  b->repb_argcmax = newMax;
  return true;
}

// The text may move here, so no pointer into it may be held across a call except those in
// repb_argv, which growText rebases.
bool putChar(ReadEvalPrintBuffersRep *b, char c) {
  if (b->repb_bp >= b->repb_blast && !growText(b)) return false;
  *b->repb_bp++ = c;
  return true;
}

// A new token begins at the next free byte; argv[argc] stays null.
bool startToken(ReadEvalPrintBuffersRep *b) {
  // The new token may start exactly at repb_blast. That is harmless, because the first putChar
  // then grows the text and rebases this token with the others.
  if (b->repb_argc >= b->repb_argcmax && !growTokens(b)) return false;
  b->repb_argv[b->repb_argc++] = b->repb_bp;
  b->repb_argv[b->repb_argc] = nullptr;
  return true;
}

// Characters travel as long, so that a negative error from the source stays distinct from every
// byte value.
bool isBlank(long c) { return c == ' ' || c == '\t'; }

// A line ends at a line end, at the end of input and at a read error.
bool isLineEnd(long c) { return c == '\n' || c == '\r' || c <= 0; }

}  // namespace

extern "C" {

// A weak symbol that nothing defines has a null address, which selects the host's strtol; that
// call is bracketed by the system critical section.
long ZOT_CmdImpl_StrToL(const char *s, char **endp, int base) {
  if (ZOT_strtol) return ZOT_strtol(s, endp, base);
  ZOT_ThCrSec_EnterSys();
  long v = strtol(s, endp, base);
  ZOT_ThCrSec_ExitSys();
  return v;
}

// cs_fnest is 0 while commands run; otherwise it counts the unclosed "if"s of the part being
// skipped. After a failed "if" it is 1, a nested "if" makes it 2 and that one's "fi" brings it
// back to 1, so the outer "else" is recognised. Skipped commands leave cs_res alone.
void ZOT_CmdImpl_CondStep(ZOT_CmdImpl_CondStateRep *cs, int argc, char **argv,
                          ZOT_Cmd_GetCharProc getCharProc, ZOT_Ref getCharData,
                          ZOT_Cmd_PrintProc printProc, ZOT_Ref printData, ZOT_Bool echo) {
  // Sampled before the line is interpreted, since the branches below change cs_fnest.
  bool executing = cs->cs_fnest == 0;
  if (echo) {
    if (!executing) printProc(printData, "# ");
    for (int i = 0; i < argc; i++) printProc(printData, "%s ", argv[i]);
    printProc(printData, "\n");
  }
  if (isWord(argv[0], "if")) {
    if (!executing) {
      cs->cs_fnest++;
    } else if (argc > 1) {
      cs->cs_res = callRest(argc, argv, getCharProc, getCharData, printProc, printData);
      // Only a negative result fails the condition; zero and positive results both take the
      // branch. A taken "if" is not counted.
      if (cs->cs_res < 0) cs->cs_fnest = 1;
    } else {
      cs->cs_res = 0;
    }
  } else if (isWord(argv[0], "else")) {
    if (executing) {
      // Reaching "else" while executing means the first branch ran, so everything up to the
      // matching "fi" is skipped.
      cs->cs_fnest = 1;
    } else if (cs->cs_fnest == 1) {
      // Only at depth 1 does the "else" belong to the "if" that failed; at greater depth it is
      // part of a skipped inner conditional.
      cs->cs_fnest = 0;
      if (argc > 1)
        cs->cs_res = callRest(argc, argv, getCharProc, getCharData, printProc, printData);
    }
  } else if (isWord(argv[0], "fi")) {
    // A "fi" met while executing has nothing to count down, so the depth never goes below 0.
    if (!executing) cs->cs_fnest--;
    if (cs->cs_fnest == 0 && argc > 1)
      cs->cs_res = callRest(argc, argv, getCharProc, getCharData, printProc, printData);
  } else if (executing) {
    cs->cs_res = ZOT_Cmd_Call(argv[0], argc, argv, getCharProc, getCharData, printProc,
                              printData, ZOT_Bool_false);
  }
}

ZOT_ERes ZOT_Cmd_EvalPrint(int argc, char **argv, ZOT_Cmd_GetCharProc getCharProc,
                           ZOT_Ref getCharData, ZOT_Cmd_PrintProc printProc,
                           ZOT_Ref printData, ZOT_Bool echo) {
  // No single command has more words than the whole vector, so argc + 1 slots hold any of them and
  // its null.
  char **tokens = (char **)ZOT_MM_Alloc((argc + 1) * sizeof(char *), ZOT_Bool_false,
                                        ZOT_Bool_false);
  if (!tokens) return -ENOMEM;
  ZOT_CmdImpl_CondStateRep cs = {0, 0};
  int i = 0;
  while (i < argc) {
    int n = 0;
    // The separator test sees the word before its backslash is removed, so "\;" reaches the
    // command as a plain ";" argument.
    for (; i < argc && !isWord(argv[i], ";"); i++)
      tokens[n++] = argv[i][0] == '\\' ? argv[i] + 1 : argv[i];
    if (i < argc) i++;  // the ";"
    tokens[n] = nullptr;
    // Empty commands, as in "a ; ; b", are dropped here; the code below needs tokens[0] to be a
    // string.
    if (n == 0) continue;
    // Leaving ends this loop, so it is handled here and not in CondStep. In a skipped branch the
    // word is echoed at most.
    if (isExit(tokens[0])) {
      bool executing = cs.cs_fnest == 0;
      if (echo) {
        if (!executing) printProc(printData, "> ");
        printProc(printData, "%s\n", tokens[0]);
      }
      if (executing) {
        cs.cs_res = exitValue(n, tokens);
        break;
      }
      continue;
    }
    ZOT_CmdImpl_CondStep(&cs, n, tokens, getCharProc, getCharData, printProc, printData,
                         echo);
  }
  ZOT_MM_Free(tokens);
  return cs.cs_res;
}

ZOT_ERes ZOT_Cmd_ReadEvalPrint(ZOT_Cmd_GetCharProc getCharProc, ZOT_Ref getCharData,
                               ZOT_Cmd_PrintProc printProc, ZOT_Ref printData,
                               ZOT_Bool echo, ZOT_Bool prompt) {
  ReadEvalPrintBuffersRep b;
  if (!initBuffers(&b)) return -ENOMEM;
  ZOT_CmdImpl_CondStateRep cs = {0, 0};
  for (;;) {
    if (prompt) printProc(printData, ": ");
    // The buffers are reset but not shrunk, so room gained for a long line serves later ones too.
    b.repb_argc = 0;
    b.repb_argv[0] = nullptr;
    b.repb_bp = b.repb_buf;
    long c = getCharProc(getCharData);
    bool ok = true;
    for (;;) {
      while (isBlank(c)) c = getCharProc(getCharData);
      // A comment starts only where a token could: "a #b" has one token, while "a#b" is a single
      // token with the # in it.
      if (c == '#') {
        while (!isLineEnd(c)) c = getCharProc(getCharData);
        break;
      }
      if (isLineEnd(c)) break;
      if (!startToken(&b)) {
        ok = false;
        break;
      }
      // A quote opens a string only at the start of a token: a"b keeps the quote as text, "" gives
      // an empty token, and "a"b gives the two tokens a and b.
      if (c == '"') {
        // Everything up to the closing quote, line ends included.
        for (c = getCharProc(getCharData); c > 0 && c != '"'; c = getCharProc(getCharData))
          if (!(ok = putChar(&b, (char)c))) break;
        // At end of input c is left as it is, so the outer loop sees the line end without reading
        // again.
        if (ok && c == '"') c = getCharProc(getCharData);
      } else {
        for (; !isBlank(c) && !isLineEnd(c); c = getCharProc(getCharData))
          if (!(ok = putChar(&b, (char)c))) break;
      }
      if (!ok || !(ok = putChar(&b, '\0'))) break;
    }
    if (!ok) {
      // No memory to hold the line: the loop cannot go on.
      freeBuffers(&b);
      return -ENOMEM;
    }
    int argc = b.repb_argc;
    char **argv = b.repb_argv;
    if (argc > 0) {
      if (isExit(argv[0])) {
        bool executing = cs.cs_fnest == 0;
        if (echo) {
          if (!executing) printProc(printData, "# ");
          printProc(printData, "%s\n", argv[0]);
        }
        if (executing) {
          cs.cs_res = exitValue(argc, argv);
          break;
        }
      } else {
        ZOT_CmdImpl_CondStep(&cs, argc, argv, getCharProc, getCharData, printProc,
                             printData, echo);
      }
    }
    // Tested after the command has run, so a last line without a newline is still executed.
    if (c <= 0) {
      if (echo) printProc(printData, "EOF\n");
      break;
    }
  }
  freeBuffers(&b);
  return cs.cs_res;
}

}  // extern "C"
