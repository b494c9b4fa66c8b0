// A client main program that shows the arguments it was given; "ret N"
// makes it return N.
#include <stdlib.h>
#include <string.h>

#include "zot/base.h"

static int argsMain(int nArgs, char **args) {
  if (nArgs == 2 && strcmp(args[0], "ret") == 0) return (int)strtol(args[1], nullptr, 0);
  ZOT_Base_Msg("args:");
  for (int i = 0; i < nArgs; i++) ZOT_Base_Msg(" [%s]", args[i]);
  ZOT_Base_Msg("\n");
  return 0;
}

extern "C" ZOT_Base_MainProc ZOT_main = argsMain;
