// Stand-ins for the kernel calls of the formatter and option code, so that
// those two files can be built alone with the address sanitizer.  There is
// no current thread here, as before the thread module is set up.
#include <stdlib.h>

#include "zot/mm.h"
#include "zot/th.h"

extern "C" {
ZOT_Th_TPtr ZOT_Th_CurrThread(void) { return nullptr; }
void ZOT_ThCrSec_EnterSys(void) {}
void ZOT_ThCrSec_ExitSys(void) {}
ZOT_ERes ZOT_Th_SetSigMask(const ZOT_sigset_t *, ZOT_sigset_t *) { return 0; }
void ZOT_Th_ML_Acquire(ZOT_Th_ML *) {}
void ZOT_Th_ML_Release(ZOT_Th_ML *) {}
int *ZOT_GetErrnoAddress(void) {
  static int e;
  return &e;
}
ZOT_Ref ZOT_MM_Alloc(size_t size, ZOT_Bool, ZOT_Bool) { return malloc(size); }
}
