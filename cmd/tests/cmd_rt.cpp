// The interpreter's table inside the runtime, with the string source: the
// registry's lock and signal masking are the kernel's own here.
#include <setjmp.h>
#include <string.h>

#include "cmd/cmd_pvt.h"
#include "cmd/tests/cases.h"
#include "testing/zt.h"

namespace {

CmdTestCapture cap;

bool sameOutput(const CmdTestCase &c) {
  return strlen(c.wantOut) == cap.len && memcmp(c.wantOut, cap.buf, cap.len) == 0;
}

// True when the registry lock is free (taken and given back at once).
bool registryFree() {
  ZOT_sigset_t old;
  ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &old);
  bool free = ZOT_Th_ML_Try(&ZOT_CmdImpl_ml) == 0;
  if (free) ZOT_Th_ML_Release(&ZOT_CmdImpl_ml);
  ZOT_Th_SetSigMask(&old, nullptr);
  return free;
}

ZOT_sigset_t currentMask() {
  ZOT_sigset_t m;
  ZOT_Th_SetSigMask(nullptr, &m);
  return m;
}

jmp_buf walkJump;
int walkCalls;

long jumpOut(const char *, ZOT_Cmd_CmdProc, ZOT_Ref, const char *, ZOT_Ref) {
  walkCalls++;
  longjmp(walkJump, 1);
}

long exitOut(const char *, ZOT_Cmd_CmdProc, ZOT_Ref, const char *, ZOT_Ref) {
  walkCalls++;
  ZOT_Th_Exit(7, nullptr);
}

void enumerateAndExit(ZOT_Ref) { ZOT_Cmd_Enumerate(exitOut, nullptr); }

}  // namespace

ZT_CASE(table_with_string_source) {
  cmdtest_RegisterFakes();
  int n;
  const CmdTestCase *cases = cmdtest_Cases(&n);
  for (int i = 0; i < n; i++) {
    const CmdTestCase &c = cases[i];
    long res = cmdtest_RunWithString(&c, &cap);
    ZT_CHECK_EQ(res, c.want);
    ZT_CHECK(sameOutput(c));
    if (res != c.want || !sameOutput(c))
      ZOT_Base_Msg("case %s: result %ld, output:\n%s\n--- want:\n%s\n---\n", c.name, res,
                   cap.buf, c.wantOut);
  }
}

// Leaving the walk by a jump or by the thread's exit gives the lock back.
ZT_CASE(enumeration_left_abnormally_releases_lock) {
  cmdtest_RegisterFakes();
  ZOT_sigset_t mask = 0x6, old;
  ZOT_Th_SetSigMask(&mask, &old);
  walkCalls = 0;
  if (setjmp(walkJump) == 0) ZOT_Cmd_Enumerate(jumpOut, nullptr);
  ZT_CHECK_EQ(walkCalls, 1);
  ZT_CHECK_EQ(currentMask(), mask);
  ZOT_Th_SetSigMask(&old, nullptr);
  bool free = registryFree();
  ZT_CHECK(free);
  if (!free) return;  // the thread below would wait for the lock for ever

  walkCalls = 0;
  ZOT_Th_TPtr t = ZOT_Th_Fork(enumerateAndExit, nullptr);
  ZT_CHECK(t != nullptr);
  int code = 0;
  ZT_CHECK_EQ(ZOT_Th_T_Join(t, &code, nullptr, nullptr, ZOT_Msec_waitForever), 0);
  ZT_CHECK_EQ(code, 7);
  ZT_CHECK_EQ(walkCalls, 1);
  ZT_CHECK(registryFree());
}
