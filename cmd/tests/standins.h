// A single-thread stand-in for the kernel calls and the memory provider, for
// the host-side test of the commander.  It watches the registry's locking
// rules: the lock is taken only with every runtime signal masked, never
// twice, and released only when held.
#ifndef ZOT_CMD_TESTS_STANDINS_H
#define ZOT_CMD_TESTS_STANDINS_H

#include "zot/config.h"

struct CmdTestKernel {
  ZOT_sigset_t mask;   // the current signal mask
  int locksHeld;       // monitor locks held now
  int lockFaults;      // acquire without a full mask, twice, or release unheld
  long liveAllocs;     // objects from the provider not yet freed
  long failAllocAfter; // when >= 0: that many more allocations succeed
};

extern CmdTestKernel cmdtest_kernel;

#endif
