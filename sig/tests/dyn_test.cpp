// Thread-specific keys, dynamic environments and unwind protection.
#include <errno.h>
#include <setjmp.h>

#include "sig/tests/sig_test.h"
#include "zot/mm.h"
#include "zot/thdyn.h"

namespace {

using Frame = ZOT_ThDynEnv_FrameRep;
using UFrame = ZOT_ThDynEnv_UnwindFrameRep;

ZT_Log gLog;

}  // namespace

// ---- thread-specific keys ----

namespace keys {
char idA, idB;
int calls;
ZOT_Ref lastValue;
void dtorA(ZOT_Ref v) {
  calls++;
  lastValue = v;
}
void dtorB(ZOT_Ref) {}
ZOT_ThSpecific_Key ka, kn;
ZOT_Ref seenA = (ZOT_Ref)1, seenN = (ZOT_Ref)1;
ZOT_Ref leaveA;
void body(ZOT_Ref) {
  ZOT_ThSpecific_Get(ka, &seenA);
  ZOT_ThSpecific_Get(kn, &seenN);
  if (leaveA) ZOT_ThSpecific_Set(ka, leaveA);
}
}  // namespace keys

ZT_CASE(key_values_are_per_thread_and_destroyed_at_exit) {
  using namespace keys;
  ZOT_ThSpecific_Key k = 99;
  ZT_CHECK_EQ(ZOT_ThSpecific_CreateKey(&idA, &ka, dtorA), 0);
  ZT_CHECK_EQ(ZOT_ThSpecific_CreateKey(&idA, &k, dtorA), 0);
  ZT_CHECK_EQ(k, ka);
  k = 99;
  ZT_CHECK_EQ(ZOT_ThSpecific_CreateKey(&idA, &k, dtorB), -EINVAL);
  ZT_CHECK_EQ(k, 99);
  ZT_CHECK_EQ(ZOT_ThSpecific_CreateKey(nullptr, &kn, nullptr), 0);
  ZT_CHECK(kn != ka);

  int mine;
  ZT_CHECK_EQ(ZOT_ThSpecific_Set(ka, &mine), 0);
  struct Row {
    ZOT_Ref leave;  // what the thread sets for ka before it exits
  };
  static char theirs;
  const Row rows[] = {{&theirs}, {nullptr}};
  for (const Row &r : rows) {
    leaveA = r.leave;
    calls = 0;
    lastValue = (ZOT_Ref)1;
    seenA = seenN = (ZOT_Ref)1;
    ZT_CHECK_EQ(st_Join(zt_Fork(body)), 0);
    // A new thread reads null; at its exit the destructor gets its value,
    // null included, once.
    ZT_CHECK(seenA == nullptr && seenN == nullptr);
    ZT_CHECK_EQ(calls, 1);
    ZT_CHECK(lastValue == r.leave);
  }
  ZOT_Ref v = nullptr;
  ZT_CHECK_EQ(ZOT_ThSpecific_Get(ka, &v), 0);
  ZT_CHECK(v == &mine);
  ZT_CHECK_EQ(ZOT_ThSpecific_Set(ka, nullptr), 0);

  ZT_CHECK_EQ(ZOT_ThSpecific_Set(ZOT_ThSpecific_maxKeys, &mine), -EINVAL);
  ZT_CHECK_EQ(ZOT_ThSpecific_Get(ZOT_ThSpecific_maxKeys, &v), -EINVAL);
  ZT_CHECK_EQ(ZOT_ThSpecific_Get(ka, nullptr), -EFAULT);
}

namespace keylock {
ZOT_ERes res;
void body(ZOT_Ref) {
  ZOT_ThSpecific_Key k;
  res = ZOT_ThSpecific_CreateKey(nullptr, &k, nullptr);
}
}  // namespace keylock

ZT_CASE(a_thread_aborted_at_the_key_lock_does_not_keep_it) {
  keylock::res = 99;
  ZOT_sigset_t old;
  ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &old);
  ZOT_Th_ML_Acquire(&ZOT_ThSpecificImpl_lock);
  ZOT_Th_TPtr t = zt_Fork(keylock::body);
  ZOT_Th_T_YieldTo(t);  // waits for the lock
  ZOT_sigset_t abort = st_Bit(ZOT_SIGABORT);
  ZT_CHECK_EQ(ZOT_Th_T_SendSigs(t, &abort), 0);
  ZOT_Th_ML_Release(&ZOT_ThSpecificImpl_lock);
  ZOT_Th_SetSigMask(&old, nullptr);
  // The abort takes the thread once it has let the lock go.
  ZT_CHECK_EQ(st_Join(t), ZOT_SIGABORT);
  ZT_CHECK_EQ(ZOT_Th_ML_Try(&ZOT_ThSpecificImpl_lock), 0);
  ZOT_Th_ML_Release(&ZOT_ThSpecificImpl_lock);
}

// Uses up the keys left: run after every other case that makes keys.
ZT_CASE(at_most_six_keys) {
  using namespace keys;
  ZOT_ThSpecific_Key k;
  ZOT_ERes r = 0;
  while (ZOT_ThSpecificImpl_nRegistrations < ZOT_ThSpecific_maxKeys && r == 0)
    r = ZOT_ThSpecific_CreateKey(nullptr, &k, nullptr);
  ZT_CHECK_EQ(r, 0);
  ZT_CHECK_EQ(ZOT_ThSpecific_CreateKey(&idB, &k, nullptr), -ENOMEM);
  ZT_CHECK_EQ(ZOT_ThSpecific_CreateKey(nullptr, &k, nullptr), -ENOMEM);
  // A registered id is still found.
  ZT_CHECK_EQ(ZOT_ThSpecific_CreateKey(&idA, &k, dtorA), 0);
  ZT_CHECK_EQ(k, ka);
  ZT_CHECK_EQ(ZOT_ThSpecificImpl_nRegistrations, ZOT_ThSpecific_maxKeys);
}

// ---- dynamic environments ----

namespace dyn {
constexpr int kN = 40;
UFrame f[kN];
char otherKey;
int unwound[kN * 2], rewound[kN * 2], nUnwound, nRewound;
int wrongParent;
int failAt = -1;

int index(ZOT_ThDynEnv_FramePtr p) { return (int)((UFrame *)p - f); }
void unwinder(ZOT_Ref d) {
  int i = (int)(intptr_t)d;
  if (ZOT_ThDynEnv_Get() != f[i].uf_link) wrongParent++;
  unwound[nUnwound++] = i;
}
void rewinder(ZOT_Ref d) {
  int i = (int)(intptr_t)d;
  if (ZOT_ThDynEnv_Get() != f[i].uf_link) wrongParent++;
  rewound[nRewound++] = i;
}
long countingUnwinder(ZOT_ThDynEnv_FramePtr p, ZOT_Ref) {
  int i = index(p);
  if (i == failAt) return -5;
  unwound[nUnwound++] = i;
  return 0;
}

// f[0] is the outermost frame, f[39] the innermost; the odd frames carry
// another key.
void build() {
  for (int i = 0; i < kN; i++) {
    f[i].uf_link = i ? (ZOT_ThDynEnv_FramePtr)&f[i - 1] : nullptr;
    f[i].uf_key = (i & 1) ? (ZOT_Ref)&otherKey : ZOT_ThDynEnv_unwindFrameKey;
    f[i].uf_unwinder = unwinder;
    f[i].uf_unwinderData = (ZOT_Ref)(intptr_t)i;
    f[i].uf_rewinder = rewinder;
    f[i].uf_rewinderData = (ZOT_Ref)(intptr_t)i;
  }
  nUnwound = nRewound = wrongParent = 0;
  failAt = -1;
}
ZOT_ThDynEnv_FramePtr fp(int i) { return i < 0 ? nullptr : (ZOT_ThDynEnv_FramePtr)&f[i]; }
}  // namespace dyn

ZT_CASE(unwinding_and_rewinding_40_frames) {
  using namespace dyn;
  build();
  for (int i = 0; i < kN; i++) f[i].uf_key = ZOT_ThDynEnv_unwindFrameKey;
  ZOT_ThDynEnv_Set(fp(kN - 1));
  // Innermost first down to the root, each with its parent current.
  ZT_CHECK_EQ(ZOT_ThDynEnv_UnwindTo(nullptr), 0);
  ZT_CHECK(ZOT_ThDynEnv_Get() == nullptr);
  ZT_CHECK_EQ(nUnwound, kN);
  for (int i = 0; i < kN && i < nUnwound; i++) ZT_CHECK_EQ(unwound[i], kN - 1 - i);
  ZT_CHECK_EQ(nRewound, 0);
  // Outermost first back to the innermost, over more than one batch.
  ZT_CHECK_EQ(ZOT_ThDynEnv_RewindTo(fp(kN - 1)), 0);
  ZT_CHECK(ZOT_ThDynEnv_Get() == fp(kN - 1));
  ZT_CHECK_EQ(nRewound, kN);
  for (int i = 0; i < kN && i < nRewound; i++) ZT_CHECK_EQ(rewound[i], i);
  ZT_CHECK_EQ(nUnwound, kN);
  ZT_CHECK_EQ(wrongParent, 0);
  ZOT_ThDynEnv_Set(nullptr);
}

ZT_CASE(unwind_and_rewind_by_key_and_their_errors) {
  using namespace dyn;
  struct Row {
    int from, to;
    ZOT_Ref key;   // &otherKey, the unwind-frame key or null (every frame)
    bool rewind;
    int failAt;
    ZOT_ERes res;
    int ends;      // the current frame afterwards
    int first, count;  // the frames passed: first one and how many
  };
  const Row rows[] = {
      {39, 9, ZOT_ThDynEnv_unwindFrameKey, false, -1, 0, 9, 38, 15},
      {39, 9, (ZOT_Ref)&otherKey, false, -1, 0, 9, 39, 15},
      {39, 9, nullptr, false, -1, 0, 9, 39, 30},
      {39, -1, nullptr, false, 20, -5, 19, 39, 19},
      {9, 39, nullptr, true, -1, 0, 39, 10, 30},
      {-1, 39, (ZOT_Ref)&otherKey, true, -1, 0, 39, 1, 20},
      {9, 39, nullptr, true, 20, -5, 19, 10, 10},
      // The target is not an ancestor (unwind) or a descendant (rewind).
      {9, 39, nullptr, false, -1, -EINVAL, 9, 0, 0},
      {39, 9, nullptr, true, -1, -EINVAL, 39, 0, 0},
  };
  for (const Row &r : rows) {
    build();
    failAt = r.failAt;
    ZOT_ThDynEnv_Set(fp(r.from));
    ZOT_ERes res = r.rewind ? ZOT_ThDynEnv_Rewind(fp(r.to), r.key, countingUnwinder, nullptr)
                            : ZOT_ThDynEnv_Unwind(fp(r.to), r.key, countingUnwinder, nullptr);
    ZT_CHECK_EQ(res, r.res);
    ZT_CHECK(ZOT_ThDynEnv_Get() == fp(r.ends));
    ZT_CHECK_EQ(nUnwound, r.count);
    if (r.count) ZT_CHECK_EQ(unwound[0], r.first);
    if (zt_caseFailures) ZOT_Base_Msg("  (row %d to %d)\n", r.from, r.to);
  }
  ZOT_ThDynEnv_Set(nullptr);
}

ZT_CASE(lookup_and_first_common_parent) {
  using namespace dyn;
  build();
  ZT_CHECK(ZOT_ThDynEnv_Lookup((ZOT_Ref)&otherKey, fp(10)) == fp(9));
  ZT_CHECK(ZOT_ThDynEnv_Lookup(ZOT_ThDynEnv_unwindFrameKey, fp(10)) == fp(10));
  ZT_CHECK(ZOT_ThDynEnv_Lookup((ZOT_Ref)&gLog, fp(39)) == nullptr);
  // A branch off frame 5.
  Frame side[2] = {{fp(5), nullptr}, {(ZOT_ThDynEnv_FramePtr)&side[0], nullptr}};
  Frame alone = {nullptr, nullptr};
  struct Row {
    ZOT_ThDynEnv_FramePtr a, b, want;
  };
  const Row rows[] = {{fp(39), &side[1], fp(5)},  {&side[1], fp(39), fp(5)},
                      {fp(3), fp(20), fp(3)},     {fp(20), fp(20), fp(20)},
                      {&alone, fp(20), nullptr},  {nullptr, fp(4), nullptr}};
  for (const Row &r : rows) ZT_CHECK(ZOT_ThDynEnv_FirstCommonParent(r.a, r.b) == r.want);
}

// ---- unwind protection ----

namespace uwp {
ZOT_Ref ids[8], args[8], datas[8];
ZOT_sigset_t masks[8];
int n;
void handler(ZOT_Ref id, ZOT_Ref arg, ZOT_Ref data) {
  if (n < 8) {
    ids[n] = id;
    args[n] = arg;
    datas[n] = data;
    masks[n] = st_Mask();
  }
  n++;
}
void reset() { n = 0; }

// Pushes a record in its own frame, then unwinds to the caller's stack
// pointer: every record of this frame lies below it, every one of the
// caller's above.
__attribute__((noinline)) void deeper() {
  ZOT_ThUWProt_HandlerRecordRep mine = {nullptr, handler, (ZOT_Ref)2};
  ZOT_ThUWProt__Enter(&mine);
  ZOT_ThUWProt_UnwindTo((ZOT_Ref)&gLog, (ZOT_Ref)7, (char *)__builtin_frame_address(0) + 16);
}

ZOT_ThUWProt_HandlerRecordRep exitRecs[2];
void exiting(ZOT_Ref) {
  exitRecs[0] = {nullptr, handler, (ZOT_Ref)10};
  exitRecs[1] = {nullptr, handler, (ZOT_Ref)11};
  ZOT_ThUWProt__Enter(&exitRecs[0]);
  ZOT_ThUWProt__Enter(&exitRecs[1]);
  ZOT_Th_Exit(33, (ZOT_Ref)&gLog);
}

jmp_buf escape;
void jumpOut(ZOT_Ref, ZOT_Ref, ZOT_Ref) { longjmp(escape, 1); }
volatile int escaped;
void escaping(ZOT_Ref) {
  static ZOT_ThUWProt_HandlerRecordRep r;
  if (setjmp(escape) == 0) {
    r = {nullptr, jumpOut, nullptr};
    ZOT_ThUWProt__Enter(&r);
    ZOT_Th_Exit(44, nullptr);
  }
  escaped = 1;
  st_SetMask(0);
}
}  // namespace uwp

ZT_CASE(leave_cancel_and_unwind_to) {
  using namespace uwp;
  reset();
  ZOT_ThData_TRep *td = ZOT_ThData_Get();
  ZOT_ThUWProt_HandlerRecordRep a = {nullptr, handler, (ZOT_Ref)1};
  ZOT_ThUWProt__Enter(&a);
  st_SetMask(st_Bit(3));
  ZOT_ThUWProt_Leave();
  ZT_CHECK_EQ(n, 1);
  ZT_CHECK(ids[0] == ZOT_ThUWProt_id_LEAVE && args[0] == nullptr && datas[0] == (ZOT_Ref)1);
  ZT_CHECK_EQ(masks[0], ~(ZOT_sigset_t)0);  // handlers run with all signals blocked
  ZT_CHECK_EQ(st_Mask(), st_Bit(3));
  st_SetMask(0);
  ZT_CHECK(td->td__unwindData == nullptr);

  ZOT_ThUWProt__Enter(&a);
  ZOT_ThUWProt_Cancel();
  ZT_CHECK_EQ(n, 1);
  ZT_CHECK(td->td__unwindData == nullptr);
  // On an empty chain both only complain.
  ZOT_ThUWProt_Leave();
  ZOT_ThUWProt_Cancel();
  ZT_CHECK_EQ(n, 1);

  // Only records below the given stack address run.
  ZOT_ThUWProt__Enter(&a);
  reset();
  deeper();
  ZT_CHECK_EQ(n, 1);
  ZT_CHECK(ids[0] == (ZOT_Ref)&gLog && args[0] == (ZOT_Ref)7 && datas[0] == (ZOT_Ref)2);
  ZT_CHECK(td->td__unwindData == &a);
  ZOT_ThUWProt_Cancel();
}

ZT_CASE(thread_exit_runs_the_records_newest_first) {
  using namespace uwp;
  reset();
  ZOT_Ref val = nullptr;
  int code = 0;
  ZOT_Th_TPtr t = zt_Fork(exiting);
  ZT_CHECK_EQ(ZOT_Th_T_Join(t, &code, &val, nullptr, ZOT_Msec_waitForever), 0);
  ZT_CHECK_EQ(code, 33);
  ZT_CHECK(val == (ZOT_Ref)&gLog);
  ZT_CHECK_EQ(n, 2);
  ZT_CHECK(datas[0] == (ZOT_Ref)11 && datas[1] == (ZOT_Ref)10);
  ZT_CHECK(ids[0] == ZOT_ThUWProt_id_EXIT && ids[1] == ZOT_ThUWProt_id_EXIT);
  auto *ea = (ZOT_ThUWProt_ExitArgsRep *)args[0];
  ZT_CHECK(ea == args[1]);
  // A handler may leave the exit by a jump of its own.
  escaped = 0;
  ZT_CHECK_EQ(st_Join(zt_Fork(escaping)), 0);
  ZT_CHECK_EQ(escaped, 1);
}

// ---- regions that hold the memory provider's locks ----

extern "C" ZOT_Th_ML ZOT_MMImpl_defaultAllocLock, ZOT_MMImpl_installLock;

namespace mmlocks {
jmp_buf env;
bool byExit;
ZOT_ERes leaveEnum(ZOT_Ref, size_t, ZOT_Ref) {
  if (byExit) ZOT_Th_Exit(7, nullptr);
  longjmp(env, 1);
}
void leaveShutdown() { longjmp(env, 1); }
void enumerate(ZOT_Ref) {
  if (setjmp(env) == 0) ZOT_MM_Enumerate(0, leaveEnum, nullptr);
}
}  // namespace mmlocks

ZT_CASE(leaving_the_memory_providers_regions_releases_their_locks) {
  using namespace mmlocks;
  ZT_CHECK(ZOT_MM_New(16) != nullptr);  // something to enumerate
  // A jump out of the enumeration's procedure, and a thread's exit there.
  static const bool exits[] = {false, true};
  for (bool e : exits) {
    byExit = e;
    ZT_CHECK_EQ(st_Join(zt_Fork(enumerate)), e ? 7 : 0);
    ZT_CHECK_EQ(ZOT_Th_ML_Try(&ZOT_MMImpl_defaultAllocLock), 0);
    ZOT_Th_ML_Release(&ZOT_MMImpl_defaultAllocLock);
  }
  // A jump out of the old provider's shutdown procedure.
  static ZOT_MM_ProcsRep jumping;
  jumping = ZOT_MMImpl_defaultProcs;
  jumping.mmp_shutdown = leaveShutdown;
  ZOT_MM_ProcsPtr prev = nullptr;
  ZOT_MM_Install(&jumping, &prev);
  ZT_CHECK(prev == &ZOT_MMImpl_defaultProcs);
  if (setjmp(env) == 0) ZOT_MM_Install(&ZOT_MMImpl_defaultProcs, nullptr);
  ZT_CHECK(ZOT_MM_installedProcs == &ZOT_MMImpl_defaultProcs);
  ZT_CHECK_EQ(ZOT_Th_ML_Try(&ZOT_MMImpl_installLock), 0);
  ZOT_Th_ML_Release(&ZOT_MMImpl_installLock);
  ZT_CHECK(ZOT_ThData_Get()->td__unwindData == nullptr);
}
