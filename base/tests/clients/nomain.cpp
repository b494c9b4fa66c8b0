// A program with no main program at all: the commander's hook is emptied.
#include "zot/base.h"

extern "C" ZOT_Base_MainProc ZOT_Cmd_main = nullptr;
