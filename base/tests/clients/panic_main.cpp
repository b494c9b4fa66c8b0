// Panics and missing features, chosen by the first argument.
#include <errno.h>
#include <string.h>

#include "zot/base.h"
#include "zot/th.h"

static void goodbye(ZOT_Ref) { ZOT_Base_Msg("at-exit ran\n"); }

static int panicMain(int nArgs, char **args) {
  // Registered before the mode is looked at, so the output of every mode shows whether the at-exit
  // list ran.
  ZOT_Base_AtExit(goodbye, nullptr);
  const char *mode = nArgs > 0 ? args[0] : "";
  if (strcmp(mode, "panic") == 0) ZOT_Base_Panic("boom %d", 7);
  if (strcmp(mode, "panicat") == 0) ZOT_PANIC("at %s", "place");
  if (strcmp(mode, "nyi") == 0) {
    *ZOT_GetErrnoAddress() = 0;
    ZOT_Base__NYI("f.c", 12, 0);
    ZOT_Base_NYI(0);
    ZOT_Base_Msg("errno %d\n", *ZOT_GetErrnoAddress() == ENOSYS ? 1 : 0);
    return 0;
  }
  // Returns 0 only if a 600-character text is reported as 511 characters written, so a changed
  // message limit shows in the return value.
  if (strcmp(mode, "long") == 0) {
    char big[601];
    memset(big, 'm', 600);
    big[600] = 0;
    return ZOT_Base_Msg("%s", big) == 511 ? 0 : 1;
  }
  return 2;
}

extern "C" ZOT_Base_MainProc ZOT_main = panicMain;
