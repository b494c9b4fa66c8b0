// A client main program linked into the runtime: the commander runs the
// initial command and then hands the client arguments over to it.
#include "zot/base.h"

namespace {

int clientMain(int nArgs, char **args) {
  ZOT_Base_Msg("client main:");
  for (int i = 0; i < nArgs; i++) ZOT_Base_Msg(" %s", args[i]);
  ZOT_Base_Msg("\n");
  return 3;
}

}  // namespace

ZOT_Base_MainProc ZOT_Client_main = clientMain;
