// Thread lifecycle: handles and slots with their stacks, fork, exit, join,
// pause, the per-thread errno, and the two phases that turn the host
// process into runtime threads, with the idle thread.
#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "th/th_weak.h"
#include "zot/mm.h"

#define TH_PANIC(...)                                            \
  do {                                                           \
    (*ZOT_Base__Panic("ZOT_ThPvtImpl", __LINE__))(__VA_ARGS__);  \
    __builtin_unreachable();                                     \
  } while (0)

using Slot = ZOT_ThPvt_SlotDataRep;
using ForkData = ZOT_ThPvt_ForkDataRep;

namespace {

// The set-up context's stack is the host stack: the window entered for it
// reaches this far below and above the frame of ZOT_Th_Setup, enough for
// the later Setup phases, the host library calls they make and the frames
// of the callers.
constexpr uintptr_t kSetupBelow = 1024 * 1024;
constexpr uintptr_t kSetupAbove = 64 * 1024;
constexpr long kMinStack = 8192;
constexpr long kWarmBytes = 4096;

// Where the set-up context is parked: nothing serves this queue.
ZOT_ThPvt_TQRep setupQ;

uintptr_t pageBytes() {
  static uintptr_t page;
  if (!page) page = (uintptr_t)sysconf(_SC_PAGESIZE);
  return page;
}

void enableHostSigsIfOff() {
  if (&ZOT_SigGlue_hostSigsEnabled && !ZOT_SigGlue_hostSigsEnabled && ZOT_SigGlue__EnableHostSigs)
    ZOT_SigGlue__EnableHostSigs();
}

// A stack of ZOT_ThPvtImpl_bytesPerStack bytes rounded up to whole pages,
// with a no-access guard page below it, so that an overflow faults instead
// of writing into whatever lies below.
void makeStack(Slot *s) {
  uintptr_t page = pageBytes();
  uintptr_t bytes = ((uintptr_t)ZOT_ThPvtImpl_bytesPerStack + page - 1) & ~(page - 1);
  Slot *cur = ZOT_ThCrSec_InlEnterIfThread();
  int e = errno;
  char *m = (char *)mmap(nullptr, bytes + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                         -1, 0);
  if (m != MAP_FAILED && mprotect(m + page, bytes, PROT_READ | PROT_WRITE) != 0) {
    munmap(m, bytes + page);
    m = (char *)MAP_FAILED;
  }
  errno = e;
  ZOT_ThCrSec_InlExitIfThread(cur);
  if (m == MAP_FAILED) TH_PANIC("can't allocate %d bytes for stack", (int)ZOT_ThPvtImpl_bytesPerStack);
  s->tsd_stk = m + page;
  s->tsd_stkBytes = bytes;
  s->tsd_stkInitial = s->tsd_stk + bytes;
  s->tsd_stkWarmLim = s->tsd_stk + kWarmBytes;
}

Slot *newSlot() {
  Slot *s = (Slot *)ZOT_MM_Alloc(sizeof(Slot), 0, 1);
  if (!s) return nullptr;
  if (ZOT_VD_WriteProtectDisable) ZOT_VD_WriteProtectDisable(s, sizeof(Slot));
  makeStack(s);
  ZOT_ThCurr_Update(s, s);
  return s;
}

void activate(Slot *s) {
  Slot *a = ZOT_ThPvtImpl_active;
  if (a) {
    s->tsd_nextSlot = a->tsd_nextSlot;
    s->tsd_prevSlot = a;
    a->tsd_nextSlot->tsd_prevSlot = s;
    a->tsd_nextSlot = s;
  } else {
    s->tsd_nextSlot = s->tsd_prevSlot = s;
    ZOT_ThPvtImpl_active = s;
  }
  s->tsd_state = ZOT_ThCtl_State_null;
  s->tsd_sysCrSecNest = 1;
  s->tsd_mustCheckSigs = 0;
  s->tsd_deferredAction = 0;
  s->tsd_waitQ = nullptr;
  s->tsd_next = nullptr;
  s->tsd_mlNeeded = nullptr;
  s->tsd_ignoreRunExclusive = 0;
  s->tsd_nextTimeout = nullptr;
  s->tsd_prevTimeout = nullptr;
  s->tsd_runQ = &ZOT_ThPvt_runQ[0];
  s->tsd_wakeup = ZOT_Msec_waitForever;
  s->tsd_waitRes = 0;
}

// Off the ring of active slots and onto the head of the free queue.
void deactivate(Slot *s) {
  if (s->tsd_nextSlot == s) TH_PANIC("Deactivate idle proc?");
  if (ZOT_ThPvtImpl_active == s) ZOT_ThPvtImpl_active = s->tsd_prevSlot;
  s->tsd_prevSlot->tsd_nextSlot = s->tsd_nextSlot;
  s->tsd_nextSlot->tsd_prevSlot = s->tsd_prevSlot;
  s->tsd_nextSlot = s->tsd_prevSlot = nullptr;
  s->tsd_state = ZOT_ThCtl_State_null;
  ZOT_ThPvt_TQ_AddHd(&ZOT_ThPvtImpl_availQ, s);
}

// The destroy hooks, newest first, from the one of stage `upto` down:
// 3 prop, 2 emu, 1 io, 0 sig.
void destroyData(ZOT_ThData_TRep *td, int upto) {
  if (upto >= 3 && ZOT_ThDataGlue_propDataDestroy) ZOT_ThDataGlue_propDataDestroy(td);
  if (upto >= 2 && ZOT_ThDataGlue_emuDataDestroy) ZOT_ThDataGlue_emuDataDestroy(td);
  if (upto >= 1 && ZOT_ThDataGlue_ioDataDestroy) ZOT_ThDataGlue_ioDataDestroy(td);
  if (upto >= 0 && ZOT_ThDataGlue_sigDataDestroy) ZOT_ThDataGlue_sigDataDestroy(td);
}

// The create hooks in order sig, io, emuI, prop; the stage that failed, or
// -1 when all succeeded.
int createData(ZOT_ThData_TRep *td) {
  ZOT_ERes (*const hooks[4])(ZOT_ThData_TRep *) = {
      ZOT_ThDataGlue_sigDataCreate, ZOT_ThDataGlue_ioDataCreate, ZOT_ThDataGlue_emuIDataCreate,
      ZOT_ThDataGlue_propDataCreate};
  for (int i = 0; i < 4; i++)
    if (hooks[i] && hooks[i](td) < 0) return i;
  return -1;
}

ZOT_sigset_t weakSet(const ZOT_sigset_t *p) { return p ? *p : 0; }

}  // namespace

extern "C" {

ZOT_ThPvt_TQRep ZOT_ThPvtImpl_availQ;
ZOT_ThPvt_SlotDataRep *ZOT_ThPvtImpl_active;
ZOT_ThPvt_SlotDataRep ZOT_ThPvt_dummySlotData;
ZOT_ThPvt_ForkDataRep ZOT_ThPvt_dummyForkData;
long ZOT_ThPvtImpl_stackArg;
long ZOT_ThPvtImpl_bytesPerStack;
void (*ZOT_ThPvtImpl_startProc)(ZOT_Ref);
ZOT_Ref ZOT_ThPvtImpl_startData;
ZOT_Th_TPtr ZOT_ThPvtImpl_firstThread;
ZOT_Th_CV ZOT_ThImpl_pauseCV;

ZOT_ERes (*ZOT_ThDataGlue_sigDataCreate)(ZOT_ThData_TRep *) = ZOT_SigPvtImpl_SigInfoCreateProc;
void (*ZOT_ThDataGlue_sigDataDestroy)(ZOT_ThData_TRep *) = nullptr;
ZOT_ERes (*ZOT_ThDataGlue_ioDataCreate)(ZOT_ThData_TRep *) = ZOT_IOImpl_LDataCreateProc;
void (*ZOT_ThDataGlue_ioDataDestroy)(ZOT_ThData_TRep *) = ZOT_IOImpl_LDataDestroyProc;
ZOT_ERes (*ZOT_ThDataGlue_emuIDataCreate)(ZOT_ThData_TRep *) = ZOT_EmuDataImpl_IDataCreateProc;
void (*ZOT_ThDataGlue_emuDataDestroy)(ZOT_ThData_TRep *) = ZOT_EmuDataImpl_DataDestroyProc;
ZOT_ERes (*ZOT_ThDataGlue_propDataCreate)(ZOT_ThData_TRep *) = nullptr;
void (*ZOT_ThDataGlue_propDataDestroy)(ZOT_ThData_TRep *) = ZOT_ThSpecificImpl_PropDataDestroy;

void ZOT_ThImpl_Forkee(void);
void ZOT_ThPvtImpl_IdleProc(ZOT_Ref data);

ZOT_Th_TPtr ZOT_Th_Fork(void (*proc)(ZOT_Ref), ZOT_Ref data) {
  ForkData *t = (ForkData *)ZOT_MM_Alloc(sizeof(ForkData), 0, 1);
  if (!t) return nullptr;
  Slot *cur = ZOT_ThCurr_InlGet();
  ZOT_ThCrSec_InlEnter(cur);
  Slot *s = ZOT_ThPvtImpl_availQ.tq_tl ? ZOT_ThPvt_TQ_RemHd(&ZOT_ThPvtImpl_availQ) : nullptr;
  if (!s) {
    ZOT_ThCrSec_InlExit(cur);
    Slot *n = newSlot();
    ZOT_ThCrSec_InlEnter(cur);
    if (n)
      s = n;
    else if (ZOT_ThPvtImpl_availQ.tq_tl)
      s = ZOT_ThPvt_TQ_RemHd(&ZOT_ThPvtImpl_availQ);
    if (!s) {
      ZOT_ThCrSec_InlExit(cur);
      return nullptr;
    }
  }
  activate(s);

  t->tfd_td.td__unwindData = nullptr;
  t->tfd_td.td__errno = 0;
  t->tfd_td.td__t_errno = 0;
  t->tfd_parent = cur->tsd_tfd;
  t->tfd_sigignored = weakSet(&ZOT_Sig_sigsDefaultIgnore) | weakSet(&ZOT_Sig_sigsDefaultContinue);
  t->tfd_sigblocked = 0;
  t->tfd_sigpending = 0;
  t->tfd_proc = proc;
  t->tfd_data = data;
  int failed = createData(&t->tfd_td);
  if (failed >= 0) {
    destroyData(&t->tfd_td, failed);
    deactivate(s);
    ZOT_ThCrSec_InlExit(cur);
    return nullptr;
  }

  ZOT_ThPvt_InitForCoroutineJump(ZOT_ThImpl_Forkee, s->tsd_stkInitial, s);
  t->tfd_td.td__slotData = s;
  s->tsd_tfd = t;
  s->tsd_runQ = cur->tsd_runQ;
  ZOT_ThPvt_SetRun(s, 0);
  ZOT_ThCrSec_InlExit(cur);
  return t;
}

// The first code of every thread, reached through the coroutine jump.
void ZOT_ThImpl_Forkee(void) {
  enableHostSigsIfOff();
  Slot *s = ZOT_ThCurr_InlGet();
  if (s->tsd_sysCrSecNest != 1) TH_PANIC("sysCrSecNest botch %d", (int)s->tsd_sysCrSecNest);
  errno = 0;
  ZOT_ThCrSec_InlExit(s);
  ForkData *t = s->tsd_tfd;
  t->tfd_proc(t->tfd_data);
  ZOT_Th_Exit(0, nullptr);
}

void ZOT_Th_Exit(int code, ZOT_Ref val) {
  ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, nullptr);
  Slot *s = ZOT_ThCurr_InlGet();
  ForkData *t = s->tsd_tfd;
  if (t->tfd_td.td__unwindData && ZOT_ThUWProt_Unwind && &ZOT_ThUWProt_id_EXIT) {
    ZOT_ThUWProt_ExitArgsRep ea = {code, val};
    ZOT_ThUWProt_Unwind(ZOT_ThUWProt_id_EXIT, &ea);
  }
  // An exclusive mode held by this thread would stop the others for good;
  // it is given up before the destroy hooks, which may wait for them.
  if (ZOT_ThCtlImpl_ExitingThread) ZOT_ThCtlImpl_ExitingThread();
  destroyData(nullptr, 3);

  ZOT_Th_ML_Acquire(&t->tfd_lock);
  t->tfd_finished = 1;
  t->tfd_exitCode = code;
  t->tfd_exitVal = val;
  ZOT_Th_CV_Broadcast(&t->tfd_finishedCV);
  ZOT_Th_ML_Release(&t->tfd_lock);

  ZOT_ThCrSec_InlEnter(s);
  t->tfd_td.td__slotData = nullptr;
  s->tsd_tfd = nullptr;
  deactivate(s);
  ZOT_ThPvt_Switch(nullptr);
  TH_PANIC("return from final switch");
}

ZOT_ERes ZOT_Th_T_Join(ZOT_Th_TPtr t, int *codep, ZOT_Ref *valp, const ZOT_sigset_t *sigMask,
                       ZOT_Msec wakeup) {
  ZOT_sigset_t old;
  ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &old);
  ZOT_ERes res;
  for (;;) {
    res = ZOT_Th_ML_TestAndLock(&t->tfd_lock, sigMask, wakeup);
    if (res < 0) break;
    if (t->tfd_finished) {
      if (codep) *codep = t->tfd_exitCode;
      if (valp) *valp = t->tfd_exitVal;
      ZOT_Th_ML_Release(&t->tfd_lock);
      res = 0;
      break;
    }
    res = ZOT_Th_CV_Wait(&t->tfd_finishedCV, &t->tfd_lock, sigMask, wakeup);
    if (res < 0) break;
  }
  ZOT_Th_SetSigMask(&old, nullptr);
  return res;
}

ZOT_ERes ZOT_Th_Pause(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return ZOT_Th_CV_Wait(&ZOT_ThImpl_pauseCV, nullptr, sigMask, wakeup);
}

int *ZOT_GetErrnoAddress(void) {
  static int beforeThreads;
  ZOT_ThData_TRep *td = ZOT_ThData_Get();
  return td ? &td->td__errno : &beforeThreads;
}

__attribute__((noinline)) unsigned long ZOT_Th_GuessFrameBytes(void *p) {
  volatile char local = 0;
  if (!p) return ZOT_Th_GuessFrameBytes((void *)&local);
  intptr_t d = (char *)p - (char *)&local;
  return (unsigned long)(d < 0 ? -d : d);
}

unsigned long ZOT_Th_GuessRemainingStackBytes(ZOT_Th_TPtr t) {
  Slot *cur = ZOT_ThCurr_InlGet();
  Slot *s = t ? ZOT_ThPvt_SlotOf(t) : cur;
  if (!s) return 0;
  uintptr_t sp;
  if (s == cur)
    __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
  else
    sp = (uintptr_t)s->tsd_mdContext[0];
  uintptr_t lim = (uintptr_t)s->tsd_stkWarmLim;
  return sp > lim ? sp - lim : 0;
}

ZOT_Bool ZOT_Th_EnoughStackBytes(unsigned long size) {
  return ZOT_Th_GuessRemainingStackBytes(nullptr) >= size;
}

// The thread module's Setup phase, the first of all: the host stack becomes
// the set-up context, with a slot and a handle of its own, inside the
// critical section for the rest of start-up.
ZOT_ERes ZOT_Th_Setup(void) {
  Slot *s = &ZOT_ThPvt_dummySlotData;
  ForkData *t = &ZOT_ThPvt_dummyForkData;
  const uintptr_t page = (uintptr_t)1 << ZOT_ThCurrImpl_pageShift;
  uintptr_t frame = (uintptr_t)__builtin_frame_address(0);
  uintptr_t lo = (frame - kSetupBelow) & ~(page - 1);
  uintptr_t hi = (frame + kSetupAbove + page - 1) & ~(page - 1);
  s->tsd_stk = (char *)lo;
  s->tsd_stkBytes = hi - lo;
  s->tsd_stkInitial = (char *)hi;
  s->tsd_stkWarmLim = s->tsd_stk + kWarmBytes;
  s->tsd_sysCrSecNest = 0;
  s->tsd_deferredAction = 0;
  s->tsd_mustCheckSigs = 0;
  s->tsd_runQ = &ZOT_ThPvt_runQ[ZOT_Th_Pri_readonlyIdle];
  s->tsd_nextSlot = s->tsd_prevSlot = s;
  s->tsd_wakeup = ZOT_Msec_waitForever;
  s->tsd_tfd = t;
  t->tfd_td.td__slotData = s;
  s->tsd_state = ZOT_ThCtl_State_ready;
  ZOT_ThCurr_Update(s, s);
  ZOT_ThPvt_TQ_AddHd(&setupQ, s);
  ZOT_ThCrSec_InlEnter(s);
  return 0;
}

void ZOT_Th_Start(void (*proc)(ZOT_Ref), ZOT_Ref data) {
  ZOT_ThPvtImpl_startProc = proc;
  ZOT_ThPvtImpl_startData = data;
  long n = 0;
  ZOT_ERes r = ZOT_BaseArgs_Get(ZOT_Base_startNArgs, ZOT_Base_startArgs, ZOT_Base_startArgsTemplates,
                                "stack", 1, 1, nullptr, &n);
  ZOT_ThPvtImpl_stackArg = n;
  if (r < 0 || n < kMinStack) {
    // The value comes from the command line: say so and end the process.
    ZOT_Base_Msg("stack (%d) < min (%d)\n", (int)n, (int)kMinStack);
    ZOT_Base_Exit(1);
  }
  ZOT_ThPvtImpl_bytesPerStack = n + 32;
  ZOT_ThTimoPvt_Init();
  ZOT_ThPvtImpl_firstThread = ZOT_Th_Fork(ZOT_ThPvtImpl_IdleProc, nullptr);
  if (!ZOT_ThPvtImpl_firstThread) TH_PANIC("initial fork failed");
  ZOT_ThPvt_Switch(nullptr);
  TH_PANIC("return from initial switch");
}

// Always ready, so the switch always finds it: hands the processor to any
// other ready thread, and otherwise sleeps in the host until a signal.  It
// sleeps only when no other thread is ready: the switch may have chosen it
// ahead of another thread of idle priority.
void ZOT_ThPvtImpl_IdleProc(ZOT_Ref) {
  enableHostSigsIfOff();
  ZOT_ERes r = ZOT_Th_SetPri(&ZOT_Th_Pri_readonlyUserNormal, nullptr);
  if (r < 0) TH_PANIC("setpri 0 from idle res %d", (int)r);
  if (!ZOT_ThPvtImpl_startProc) TH_PANIC("NIL startproc");
  if (!ZOT_Th_Fork(ZOT_ThPvtImpl_startProc, ZOT_ThPvtImpl_startData))
    TH_PANIC("initial fork from idle");
  r = ZOT_Th_SetPri(&ZOT_Th_Pri_readonlyIdle, nullptr);
  if (r < 0) TH_PANIC("setpri 0 from idle res %d", (int)r);
  Slot *s = ZOT_ThCurr_InlGet();
  for (;;) {
    ZOT_Th_T_YieldTo(nullptr);
    ZOT_ThCrSec_InlEnter(s);
    if (!ZOT_ThPvt_NextMostDeserving()) ZOT_ThPvtImpl_WaitForHostSignal();
    ZOT_ThCrSec_InlExit(s);
  }
}

}  // extern "C"
