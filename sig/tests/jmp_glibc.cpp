// Non-local jumps as code compiled against the host's <setjmp.h> makes
// them.  This file is built twice, as it is and with _FORTIFY_SOURCE=2
// (where every jump goes to __longjmp_chk); ST_JMP_VARIANT names the build.
#include <dlfcn.h>
#include <fenv.h>
#include <setjmp.h>

#include "sig/tests/sig_test.h"
#include "zot/thdyn.h"

#define ST_CAT2(a, b) a##_##b
#define ST_CAT(a, b) ST_CAT2(a, b)
#define ST_CASE2(name) ZT_CASE(name)
#define ST_CASE(name) ST_CASE2(ST_CAT(name, ST_JMP_VARIANT))

namespace ST_CAT(jmp, ST_JMP_VARIANT) {

enum Save { kSetjmp, kUnderSetjmp, kSigsetjmp1, kSigsetjmp0 };
enum Jump { kLongjmp, kUnderLongjmp, kSiglongjmp };

sigjmp_buf env;  // big enough for both kinds
Jump jumpKind;
int jumpVal;

int calls;
ZOT_Ref gotId, gotArg;
void deepHandler(ZOT_Ref id, ZOT_Ref arg, ZOT_Ref) {
  calls++;
  gotId = id;
  gotArg = arg;
}
int ownCalls;
void ownHandler(ZOT_Ref, ZOT_Ref, ZOT_Ref) { ownCalls++; }

// A deeper frame: registers a handler, changes the mask and the rounding
// mode, and jumps.
__attribute__((noinline)) void deeper() {
  ZOT_ThUWProt_HandlerRecordRep r = {nullptr, deepHandler, nullptr};
  ZOT_ThUWProt__Enter(&r);
  st_SetMask(st_Bit(12));
  fesetround(FE_DOWNWARD);
  switch (jumpKind) {
    case kLongjmp: longjmp(env, jumpVal);
    case kUnderLongjmp: _longjmp(env, jumpVal);
    case kSiglongjmp: siglongjmp(env, jumpVal);
  }
}

// The save of the row's kind; the value it returns the second time.
__attribute__((noinline)) int saveAndJump(Save s) {
  ZOT_ThUWProt_HandlerRecordRep own = {nullptr, ownHandler, nullptr};
  ZOT_ThUWProt__Enter(&own);
  volatile int r;
  switch (s) {
    case kSetjmp: r = (setjmp)((__jmp_buf_tag *)env); break;
    case kUnderSetjmp: r = _setjmp((__jmp_buf_tag *)env); break;
    case kSigsetjmp1: r = sigsetjmp(env, 1); break;
    default: r = sigsetjmp(env, 0); break;
  }
  if (r == 0) deeper();
  ZOT_ThUWProt_Cancel();
  return r;
}

}  // namespace ST_CAT(jmp, ST_JMP_VARIANT)

ST_CASE(jumps_run_deeper_handlers_and_restore_what_was_saved) {
  using namespace ST_CAT(jmp, ST_JMP_VARIANT);
  struct Row {
    Save save;
    Jump jump;
    int val, want;
    bool maskBack;  // the mask of the save comes back
  };
  static const Row rows[] = {
      {kSetjmp, kLongjmp, 0, 1, false},      {kSetjmp, kLongjmp, 5, 5, false},
      {kUnderSetjmp, kUnderLongjmp, 7, 7, false},
      {kSigsetjmp1, kSiglongjmp, 0, 1, true}, {kSigsetjmp1, kSiglongjmp, 9, 9, true},
      {kSigsetjmp0, kSiglongjmp, 3, 3, false},
      // longjmp also gives back a mask that the buffer holds.
      {kSigsetjmp1, kLongjmp, 4, 4, true},
  };
  for (const Row &row : rows) {
    calls = ownCalls = 0;
    gotId = gotArg = nullptr;
    jumpKind = row.jump;
    jumpVal = row.val;
    st_SetMask(st_Bit(3));
    fesetround(FE_UPWARD);
    ZT_CHECK_EQ(saveAndJump(row.save), row.want);
    // The deeper frame's handler ran with the jump's value; the saving
    // frame's own did not.
    ZT_CHECK_EQ(calls, 1);
    ZT_CHECK(gotId == ZOT_ThUWProt_id_LONGJMP);
    ZT_CHECK_EQ((long)(intptr_t)gotArg, row.val);
    ZT_CHECK_EQ(ownCalls, 0);
    ZT_CHECK_EQ(st_Mask(), row.maskBack ? st_Bit(3) : st_Bit(12));
    ZT_CHECK_EQ(fegetround(), FE_UPWARD);
    ZT_CHECK(ZOT_ThData_Get()->td__unwindData == nullptr);
    if (zt_caseFailures) ZOT_Base_Msg("  (save %d jump %d val %d)\n", row.save, row.jump, row.val);
  }
  st_SetMask(0);
  fesetround(FE_TONEAREST);
}

ST_CASE(every_jump_name_binds_to_the_runtime) {
  static const char *const names[] = {"setjmp",  "_setjmp",    "sigsetjmp",     "__sigsetjmp",
                                      "longjmp", "_longjmp",   "siglongjmp",    "__longjmp_chk",
                                      "KW_setjmp"};
  Dl_info rt, d;
  ZT_CHECK(dladdr((void *)ZOT_Th_Fork, &rt) != 0);
  for (const char *n : names) {
    void *p = dlsym(RTLD_DEFAULT, n);
    ZT_CHECK(p != nullptr);
    ZT_CHECK(p && dladdr(p, &d) != 0 && d.dli_fbase == rt.dli_fbase);
    if (zt_caseFailures) ZOT_Base_Msg("  (%s)\n", n);
  }
  // What this object calls is what the names give.
  ZT_CHECK((void *)&siglongjmp == dlsym(RTLD_DEFAULT, "siglongjmp"));
  ZT_CHECK((void *)&__sigsetjmp == dlsym(RTLD_DEFAULT, "__sigsetjmp"));
  ZT_CHECK((void *)&_setjmp == dlsym(RTLD_DEFAULT, "_setjmp"));
}
