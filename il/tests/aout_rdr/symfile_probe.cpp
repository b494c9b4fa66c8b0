// Reports the debugger symbols file of this process (its name, descriptor,
// mode and size), then loads and commits one object, and reports the size
// again.  Run by symfile_test.py, which looks at /tmp before and after.
#include <errno.h>
#include <sys/stat.h>

#include "il/aout_pvt.h"

namespace {

void report(const char *what) {
  struct stat st;
  ZOT_ThCrSec_EnterSys();
  int r = lstat(ILsymtabName, &st);
  ZOT_ThCrSec_ExitSys();
  if (r == 0)
    ZOT_Base_printf("%s mode %o size %ld\n", what, (unsigned)(st.st_mode & 07777), (long)st.st_size);
  else
    ZOT_Base_printf("%s none\n", what);
}

int probeMain(int, char **) {
  ZOT_Base_printf("symtab %s %d\n", ILsymtabName, ILsymtab);
  if (ILsymtab >= 0) report("before");
  ZOT_sigset_t old;
  ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &old);
  ZOT_ERes r = ZOT_IL_Lock(1, nullptr, ZOT_Msec_waitForever);
  if (r == 0) {
    ZOT_DataSource_ObjPtr ds = nullptr;
    r = ZOT_DataSource_FromFileName(AOUT_FX_DIR "/craft/text100.o", 0, 0, 1, &ds, nullptr,
                                    ZOT_Msec_waitForever);
    if (r == 0) r = ZOT_IL_Load(ds, 0, nullptr, nullptr, nullptr, nullptr, ZOT_Msec_waitForever);
    if (r == 0) r = ZOT_IL_CommitLoads(nullptr, ZOT_Msec_waitForever);
    ZOT_IL_Unlock();
  }
  ZOT_Th_SetSigMask(&old, nullptr);
  ZOT_Base_printf("commit %d\n", (int)r);
  if (ILsymtab >= 0) report("after");
  return 0;
}

}  // namespace

extern "C" {
ZOT_Base_MainProc ZOT_main = probeMain;
}
