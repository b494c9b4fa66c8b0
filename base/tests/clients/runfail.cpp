// A program whose last Run phase fails with -12.
#include <errno.h>

#include "zot/base.h"

static ZOT_ERes failingRun(void) { return -ENOMEM; }

extern "C" ZOT_Base_PhaseProc ZOT_Dbg_run = failingRun;
