// The interpreter's table of cases, shared by the host-side unit test and the
// test that runs inside the runtime.  No host containers: the same code runs
// in a runtime thread.
#ifndef ZOT_CMD_TESTS_CASES_H
#define ZOT_CMD_TESTS_CASES_H

#include <stddef.h>

#include "zot/cmd.h"

// How a case's input reaches the interpreter.
enum CmdTestMode {
  kLines,  // a character source feeding ZOT_Cmd_ReadEvalPrint
  kArgv,   // cut into tokens as the initial command is, then ZOT_Cmd_EvalPrint
};

struct CmdTestCase {
  const char *name;
  CmdTestMode mode;
  const char *input;
  ZOT_Bool echo;
  ZOT_Bool prompt;
  long endRes;  // what the source answers after the text: 0, or a read error
  long want;    // the loop's result
  const char *wantOut;
};

// The capturing printer's data.
struct CmdTestCapture {
  char buf[64 * 1024];
  size_t len;
};

// A character source over a string; after the text it answers endRes.
struct CmdTestStrSource {
  const char *p;
  long endRes;
};

long cmdtest_StrGetChar(ZOT_Ref data);
long cmdtest_CapturePrint(ZOT_Ref data, const char *fmt, ...);

// Registers the fake commands the table uses:
//   ok [args]  prints "[ok|arg|...]" and answers 0
//   fail       prints "[fail]" and answers -1
//   ret N      prints "[ret|N]" and answers N
//   take N     reads N further characters from the loop's source and
//              prints "[take:<chars>]"
void cmdtest_RegisterFakes(void);

// The table, with its generated rows built on first use.
const CmdTestCase *cmdtest_Cases(int *n);

// Runs a case against a string source and the capturing printer.
long cmdtest_RunWithString(const CmdTestCase *c, CmdTestCapture *cap);
// Runs a kArgv case (the source is unused) or a kLines case with the given
// character source.
long cmdtest_Run(const CmdTestCase *c, ZOT_Cmd_GetCharProc getChar, ZOT_Ref getCharData,
                 CmdTestCapture *cap);

#endif
