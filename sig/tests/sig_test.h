// Helpers for the signal module's runtime tests.
#ifndef ZOT_SIG_TESTS_SIG_TEST_H
#define ZOT_SIG_TESTS_SIG_TEST_H

#include "testing/zt.h"
#include "th/th_pvt.h"
#include "zot/sig.h"

// Clock ticks made with the host's own SIGALRM, through the host handler
// (the programs run with "-noclock"): one call, one tick.
void st_Tick(int n = 1);

// A fork that must succeed, and a join with no time limit that returns the
// thread's exit code.
int st_Join(ZOT_Th_TPtr t);

ZOT_Th_Pri st_Pri();
void st_SetPri(ZOT_Th_Pri p);

// The calling thread's blocked set.
ZOT_sigset_t st_Mask();
void st_SetMask(ZOT_sigset_t m);

constexpr ZOT_sigset_t st_Bit(int sig) { return (ZOT_sigset_t)1 << sig; }

// A hexadecimal field of /proc/self/status ("SigCgt", "SigBlk").
unsigned long st_StatusHex(const char *field);


#endif
