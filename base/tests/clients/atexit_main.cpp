// At-exit order: entries run newest first, an entry registered while the
// list runs runs next, and an entry that calls exit again lets the rest run.
#include <stdlib.h>
#include <string.h>

#include "zot/base.h"

static void say(ZOT_Ref what) { ZOT_Base_Msg("%s\n", (const char *)what); }
static void registersAnother(ZOT_Ref) {
  ZOT_Base_Msg("B\n");
  ZOT_Base_AtExit(say, (ZOT_Ref) "B2");
}
static void exitsAgain(ZOT_Ref) {
  ZOT_Base_Msg("C\n");
  ZOT_Base_Exit(9);
}

static int atexitMain(int nArgs, char **args) {
  if (nArgs == 1 && strcmp(args[0], "empty") == 0) return 3;
  ZOT_Base_AtExit(say, (ZOT_Ref) "A");
  ZOT_Base_AtExit(registersAnother, nullptr);
  ZOT_Base_AtExit(exitsAgain, nullptr);
  ZOT_Base_AtExit(say, (ZOT_Ref) "D");
  return 5;
}

extern "C" ZOT_Base_MainProc ZOT_main = atexitMain;
