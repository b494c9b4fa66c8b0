// The host entry of every runtime program.
#include <stdlib.h>

#include "zot/base.h"

// The I/O layer's procedure that opens /dev/null on a closed host descriptor
// 0, 1 or 2; absent from a build without the I/O layer.
extern "C" ZOT_WEAK void ZOT_IOGblUFSImpl_OpenMissingStd(void);

int main(int argc, char **argv) {
  // Before any module makes a descriptor, so that none becomes "standard
  // input" by taking a closed standard descriptor's number.
  if (ZOT_IOGblUFSImpl_OpenMissingStd) ZOT_IOGblUFSImpl_OpenMissingStd();
  char msg[200];
  msg[0] = 0;
  int nRuntime = 0;
  char **runtimeArgs = (char **)calloc(argc, sizeof(char *));
  ZOT_BaseMain_clientArgs = (char **)calloc(argc, sizeof(char *));
  long res;
  if (!runtimeArgs || !ZOT_BaseMain_clientArgs) {
    res = -12;
    ZOT_Base_sprintf(msg, "no memory for %d arguments", argc);
  } else {
    res = ZOT_BaseArgs_OverrideTemplateDefaults(ZOT_Client_startArgsDefaults,
                                                ZOT_Base_startArgsTemplates);
    if (res >= 0)
      res = ZOT_BaseArgs_Partition(argc - 1, argv + 1, ZOT_Base_startArgsTemplates, &nRuntime,
                                   runtimeArgs, &ZOT_BaseMain_clientNArgs,
                                   ZOT_BaseMain_clientArgs, msg, sizeof msg);
    if (res >= 0)
      res = ZOT_Base_Start(argv[0], nRuntime, runtimeArgs, ZOT_BaseMain_FirstThread, nullptr,
                           msg, sizeof msg);
  }
  ZOT_Base_Msg("%s: error %d: %s\n", argv[0], (int)-res, msg);
  exit(-1);
}
