// Stand-ins for the kernel and the memory provider (see standins.h).  There
// is no current thread, as before the thread module is set up.
#include "cmd/tests/standins.h"

#include <stdlib.h>

#include "zot/mm.h"
#include "zot/th.h"
#include "zot/thdyn.h"

// One shared record backs these replacements, so a test can set a mask or an allocation budget,
// run the code, and then read the counters. Lock faults are counted but do not stop the run.
// Unwind records form a separate chain. The last initializer, -1, starts with no allocation limit.
CmdTestKernel cmdtest_kernel = {0, 0, 0, 0, -1};

extern "C" {
ZOT_Th_TPtr ZOT_Th_CurrThread(void) { return nullptr; }
void ZOT_ThCrSec_EnterSys(void) {}
void ZOT_ThCrSec_ExitSys(void) {}
ZOT_ERes ZOT_Th_SetSigMask(const ZOT_sigset_t *mask, ZOT_sigset_t *old) {
  if (old) *old = cmdtest_kernel.mask;
  if (mask) cmdtest_kernel.mask = *mask;
  return 0;
}
void ZOT_Th_ML_Acquire(ZOT_Th_ML *ml) {
  if (cmdtest_kernel.mask != ZOT_sigset_t_readonlyFull || ml->mlrep_opaque[0])
    cmdtest_kernel.lockFaults++;
  ml->mlrep_opaque[0] = 1;
  cmdtest_kernel.locksHeld++;
}
void ZOT_Th_ML_Release(ZOT_Th_ML *ml) {
  if (!ml->mlrep_opaque[0]) cmdtest_kernel.lockFaults++;
  ml->mlrep_opaque[0] = 0;
  cmdtest_kernel.locksHeld--;
}
static ZOT_ThUWProt_HandlerRecordPtr uwChain;
// The record itself is the link, so it must stay alive until the matching leave pops it.
void ZOT_ThUWProt__Enter(ZOT_ThUWProt_HandlerRecordPtr uwphr) {
  uwphr->uwphr__next = uwChain;
  uwChain = uwphr;
}
void ZOT_ThUWProt_Leave(void) {
  ZOT_ThUWProt_HandlerRecordPtr r = uwChain;
  if (!r) {
    cmdtest_kernel.lockFaults++;
    return;
  }
  // Unlinking comes before the handler runs, so a handler that enters a record of its own nests on
  // the outer chain.
  uwChain = r->uwphr__next;
  if (r->uwphr_proc) r->uwphr_proc(nullptr, nullptr, r->uwphr_data);
}
int *ZOT_GetErrnoAddress(void) {
  static int e;
  return &e;
}
ZOT_Ref ZOT_MM_Alloc(size_t size, ZOT_Bool, ZOT_Bool clear) {
  // A budget of 2 lets two calls through; the third and later ones return null, since zero is
  // never decremented.
  if (cmdtest_kernel.failAllocAfter == 0) return nullptr;
  if (cmdtest_kernel.failAllocAfter > 0) cmdtest_kernel.failAllocAfter--;
  void *p = clear ? calloc(1, size) : malloc(size);
  if (p) cmdtest_kernel.liveAllocs++;
  return p;
}
void ZOT_MM_Free(ZOT_Ref p) {
  if (p) cmdtest_kernel.liveAllocs--;
  free(p);
}
}
