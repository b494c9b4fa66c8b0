// Random runs of worker threads on locks and conditions, checked step by
// step against a small model of the queues.
//
// The test thread is the driver, at a priority above the workers, so that a
// worker runs only when the driver yields to it, and runs until it waits.
// Each driver step is one of: give an idle worker an operation, run one
// ready worker, make a clock tick, notify or broadcast a condition, or send
// a signal to a waiting worker.  The model predicts every lock's holder and
// queue, every condition's queue and remembered notify, the run queue, the
// timeout list, and each operation's result; after each step the real
// records must match.
#include <stdint.h>
#include <stdio.h>

#include "th/tests/th_test.h"

namespace {

constexpr int kWorkers = 5, kLocks = 3, kConds = 3;
// Serves both as the holder of a free lock and as the index of a lock or condition a command does
// not use.
constexpr int kNone = -1;

// randomCmd draws from 0 to RESET, so QUIT must stay last and RESET just before it, or a random
// run could end a worker.
enum Op { ACQUIRE, TESTLOCK, TRY, RELEASE, CVWAIT, NOTIFY, STICKY, BROADCAST, RESET, QUIT };
// An IDLE worker waits on its own cmdCV for a command. GIVEN and WOKEN workers are both ready to
// run: the first has yet to start its operation, the second has had its wait ended but has not run
// since.
enum Phase { IDLE, GIVEN, WAIT_LOCK, WAIT_CV, WOKEN };

struct Cmd {
  Op op;
  int lock = kNone, cond = kNone;
  // ACQUIRE keeps this default, so lockLoop never puts it on the timeout list.
  ZOT_Msec wakeup = ZOT_Msec_waitForever;
};

// ---- the real side ----

ZOT_Th_ML gLock[kLocks];
ZOT_Th_CV gCond[kConds];

struct Worker {
  ZOT_Th_TPtr t;
  ZOT_Th_CV cmdCV;
  Cmd cmd;
  ZOT_ERes result;
  // Counts finished operations, so that a second result equal to the first is still noticed.
  int reports;
};
Worker gW[kWorkers];

void workerBody(ZOT_Ref d) {
  Worker *w = (Worker *)d;
  for (;;) {
    // With every signal blocked, only a notify can end this wait, so a worker never acts on a
    // command it was not given.
    ZOT_Th_CV_Wait(&w->cmdCV, nullptr, &ZOT_sigset_t_readonlyFull, ZOT_Msec_waitForever);
    const Cmd c = w->cmd;
    ZOT_ERes r = 0;
    switch (c.op) {
      case ACQUIRE: ZOT_Th_ML_Acquire(&gLock[c.lock]); break;
      case TESTLOCK: r = ZOT_Th_ML_TestAndLock(&gLock[c.lock], nullptr, c.wakeup); break;
      case TRY: r = ZOT_Th_ML_Try(&gLock[c.lock]); break;
      case RELEASE: ZOT_Th_ML_Release(&gLock[c.lock]); break;
      case CVWAIT:
        r = ZOT_Th_CV_Wait(&gCond[c.cond], c.lock == kNone ? nullptr : &gLock[c.lock], nullptr,
                           c.wakeup);
        break;
      case NOTIFY: ZOT_Th_CV_Notify(&gCond[c.cond]); break;
      case STICKY: ZOT_Th_CV_StickyNotify(&gCond[c.cond]); break;
      case BROADCAST: ZOT_Th_CV_Broadcast(&gCond[c.cond]); break;
      case RESET: ZOT_Th_CV_Reset(&gCond[c.cond]); break;
      // Leaves without a report; QUIT is sent outside the model, which would not expect one.
      case QUIT: return;
    }
    w->result = r;
    w->reports++;
  }
}

char idOf(ZOT_ThPvt_SlotDataRep *s) {
  for (int i = 0; i < kWorkers; i++)
    if (gW[i].t && zt_Slot(gW[i].t) == s) return (char)('0' + i);
  return 0;
}

// ---- the model ----

struct List {
  // A worker stands at most once in a list, so kWorkers entries are enough and push needs no
  // bounds check.
  int v[kWorkers + 1];
  int n = 0;
  void push(int x) { v[n++] = x; }
  void insertAt(int i, int x) {
    for (int k = n; k > i; k--) v[k] = v[k - 1];
    v[i] = x;
    n++;
  }
  int popFront() {
    int x = v[0];
    removeAt(0);
    return x;
  }
  void removeAt(int i) {
    for (int k = i; k < n - 1; k++) v[k] = v[k + 1];
    n--;
  }
  int find(int x) const {
    for (int i = 0; i < n; i++)
      if (v[i] == x) return i;
    return -1;
  }
  // An absent worker is ignored; setRun relies on this for waits that have no timeout entry.
  void remove(int x) {
    int i = find(x);
    if (i >= 0) removeAt(i);
  }
  void str(char *out) const {
    for (int i = 0; i < n; i++) out[i] = (char)('0' + v[i]);
    out[n] = 0;
  }
};

struct ModelWorker {
  Phase phase = IDLE;
  Cmd cmd;
  // What ended the last wait, kept until the worker runs again; expect is the result of its last
  // finished operation.
  long wokeWith = 0;
  ZOT_ERes expect = 0;
  int reports = 0;
};

struct Model {
  int holder[kLocks];
  // Between steps runQ holds exactly the GIVEN and WOKEN workers, and timeouts the waiting ones
  // that have a finite wake-up time.
  List lockQ[kLocks], condQ[kConds], runQ, timeouts;
  bool sticky[kConds] = {};
  ModelWorker w[kWorkers];
  ZOT_Msec now;

  Model() {
    for (int &h : holder) h = kNone;
  }

  // The signed difference keeps the order right across the clock's wrap: with now 0xFFFFFFF6 and
  // wake 10 it is 20, so the time is still ahead. Zero needs its own test because it means "do not
  // wait", whatever the clock says.
  static bool hasCome(ZOT_Msec wake, ZOT_Msec now) {
    return wake == 0 || (int32_t)(wake - now) <= 0;
  }
  // Keeps the list sorted by wake-up time. The strict comparison puts a newcomer before its
  // equals: adding 200 to 100, 200 inserts at index 1, ahead of the older 200.
  void addTimeout(int i) {
    int k = 0;
    while (k < timeouts.n && (int32_t)(w[timeouts.v[k]].cmd.wakeup - w[i].cmd.wakeup) < 0) k++;
    timeouts.insertAt(k, i);
  }
  // A waiting worker becomes ready with res.
  void setRun(int i, long res) {
    // The old phase tells which queue holds the worker, so both tests must come before WOKEN
    // overwrites it.
    const Cmd &c = w[i].cmd;
    if (w[i].phase == WAIT_LOCK) lockQ[c.lock].remove(i);
    if (w[i].phase == WAIT_CV) condQ[c.cond].remove(i);
    timeouts.remove(i);
    w[i].phase = WOKEN;
    w[i].wokeWith = res;
    runQ.push(i);
  }
  void report(int i, ZOT_ERes r) {
    w[i].phase = IDLE;
    w[i].expect = r;
    w[i].reports++;
  }
  // The lock is freed, not handed over: the first waiter only becomes ready, and another worker
  // may take the lock before it runs.
  void release(int l) {
    holder[l] = kNone;
    if (lockQ[l].n) setRun(lockQ[l].v[0], 0);
  }
  void notify(int c) {
    if (condQ[c].n) setRun(condQ[c].v[0], 0);
  }
  // The lock wait loop from its test-and-set on.
  void lockLoop(int i) {
    // Entered by new commands and again by waiters woken with 0. A woken waiter that finds the
    // lock taken goes to the tail of the queue, and its timeout, removed by setRun, is entered
    // afresh.
    const Cmd &c = w[i].cmd;
    // Tested before the time, so even a wait with a passed wake-up time gets a free lock.
    if (holder[c.lock] == kNone) {
      holder[c.lock] = i;
      report(i, 0);
      return;
    }
    if (c.wakeup != ZOT_Msec_waitForever) {
      if (hasCome(c.wakeup, now)) {
        report(i, ZOT_ERes_timeout);
        return;
      }
      addTimeout(i);
    }
    lockQ[c.lock].push(i);
    w[i].phase = WAIT_LOCK;
  }
  // Worker i runs from where it stands until it waits.
  void run(int i) {
    const Cmd &c = w[i].cmd;
    // For a lock waiter, 0 only means that the lock was released, so it must try again; a timeout
    // or an interrupt ends the operation. A condition waiter reports whatever woke it and does not
    // take its lock back.
    if (w[i].phase == WOKEN) {
      if ((c.op == ACQUIRE || c.op == TESTLOCK) && w[i].wokeWith == 0)
        lockLoop(i);
      else
        report(i, w[i].wokeWith);
      return;
    }
    switch (c.op) {
      case ACQUIRE:
      case TESTLOCK: lockLoop(i); break;
      case TRY:
        if (holder[c.lock] == kNone) {
          holder[c.lock] = i;
          report(i, 0);
        } else {
          report(i, ZOT_ERes_timeout);
        }
        break;
      case RELEASE:
        release(c.lock);
        report(i, 0);
        break;
      case CVWAIT:
        // The lock is given up first, even if the wait then ends at once through a remembered
        // notify or a passed time.
        if (c.lock != kNone) release(c.lock);
        // A remembered notify is used up before the time is looked at, so a wait that has already
        // expired still returns 0.
        if (sticky[c.cond]) {
          sticky[c.cond] = false;
          report(i, 0);
        } else if (c.wakeup != ZOT_Msec_waitForever && hasCome(c.wakeup, now)) {
          report(i, ZOT_ERes_timeout);
        } else {
          if (c.wakeup != ZOT_Msec_waitForever) addTimeout(i);
          condQ[c.cond].push(i);
          w[i].phase = WAIT_CV;
        }
        break;
      case NOTIFY:
        notify(c.cond);
        report(i, 0);
        break;
      case STICKY:
        // Remembers only when nobody waits, and CVWAIT queues only when nothing is remembered, so
        // a condition never has both waiters and a remembered notify.
        if (condQ[c.cond].n)
          notify(c.cond);
        else
          sticky[c.cond] = true;
        report(i, 0);
        break;
      case BROADCAST:
        while (condQ[c.cond].n) notify(c.cond);
        report(i, 0);
        break;
      case RESET:
        sticky[c.cond] = false;
        report(i, 0);
        break;
      case QUIT: break;
    }
  }
  void tick() {
    // Since the list is sorted, the loop can stop at the first time still ahead. With now going
    // from 1000 to 1050, times 1040 and 1050 expire in that order and 1060 stays.
    now += 50;
    while (timeouts.n && (int32_t)(w[timeouts.v[0]].cmd.wakeup - now) <= 0)
      setRun(timeouts.v[0], ZOT_ERes_timeout);
  }
  bool holdsAny(int i) const {
    for (int h : holder)
      if (h == i) return true;
    return false;
  }
};

// A xorshift generator: the state must not be zero, or it would yield zeros for ever. The same
// seed repeats the same run, which is why a failure prints its seed.
struct Rng {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return (uint32_t)(s >> 11);
  }
  int below(int n) { return (int)(next() % (uint32_t)n); }
};

// ---- comparing ----

char gWhy[200];

bool same(const char *what, int index, const char *real, const char *model) {
  if (__builtin_strcmp(real, model) == 0) return true;
  // Keeps the difference for the failure message; the caller must stop at the first one or it is
  // overwritten.
  snprintf(gWhy, sizeof gWhy, "%s %d: real \"%s\", model \"%s\"", what, index, real, model);
  return false;
}

bool matches(Model &m) {
  char real[16], want[16];
  for (int l = 0; l < kLocks; l++) {
    ZOT_ThPvt_MLRep *ml = (ZOT_ThPvt_MLRep *)&gLock[l];
    zt_QueueIds(&ml->ml_tq, idOf, real, sizeof real);
    m.lockQ[l].str(want);
    if (!same("lock queue", l, real, want)) return false;
    // Compares only held against free; which worker holds the lock shows up later through the
    // results and queues.
    if ((ml->ml_lock != 0) != (m.holder[l] != kNone))
      return same("lock held", l, ml->ml_lock ? "held" : "free",
                  m.holder[l] != kNone ? "held" : "free");
  }
  for (int c = 0; c < kConds; c++) {
    ZOT_ThPvt_CVRep *cv = (ZOT_ThPvt_CVRep *)&gCond[c];
    zt_QueueIds(&cv->cv_tq, idOf, real, sizeof real);
    m.condQ[c].str(want);
    if (!same("condition queue", c, real, want)) return false;
    if ((cv->cv_wakeupWaiting != 0) != m.sticky[c])
      return same("remembered notify", c, cv->cv_wakeupWaiting ? "yes" : "no",
                  m.sticky[c] ? "yes" : "no");
  }
  // The workers run at priority 4. The driver has been raised to 6 by now, so it does not appear
  // in this queue.
  zt_QueueIds(&ZOT_ThPvt_runQ[4], idOf, real, sizeof real);
  m.runQ.str(want);
  if (!same("run queue", 4, real, want)) return false;
  int n = 0;
  // The bound of 15 leaves room for the final zero and ends the walk even if the ring is broken.
  // An entry that is no worker's becomes '?', which can match nothing in the model.
  for (ZOT_ThPvt_SlotDataRep *s = ZOT_ThTimoImpl_timoTailObject.tsd_nextTimeout;
       s != &ZOT_ThTimoImpl_timoTailObject && n < 15; s = s->tsd_nextTimeout)
    real[n++] = idOf(s) ? idOf(s) : '?';
  real[n] = 0;
  m.timeouts.str(want);
  if (!same("timeouts", 0, real, want)) return false;
  for (int i = 0; i < kWorkers; i++) {
    if (gW[i].reports != m.w[i].reports) {
      snprintf(gWhy, sizeof gWhy, "worker %d reported %d times, model %d", i, gW[i].reports,
               m.w[i].reports);
      return false;
    }
    if (m.w[i].reports && gW[i].result != m.w[i].expect) {
      snprintf(gWhy, sizeof gWhy, "worker %d op %d result %ld, model %ld", i, m.w[i].cmd.op,
               gW[i].result, m.w[i].expect);
      return false;
    }
    // An idle worker counts as waiting on a condition too, because it sits in the wait on its
    // cmdCV.
    ZOT_ThCtl_State want = m.w[i].phase == WAIT_LOCK ? ZOT_ThCtl_State_waitML
                           : m.w[i].phase == WAIT_CV || m.w[i].phase == IDLE
                               ? ZOT_ThCtl_State_waitCV
                               : ZOT_ThCtl_State_ready;
    if (zt_Slot(gW[i].t)->tsd_state != want) {
      snprintf(gWhy, sizeof gWhy, "worker %d state %d, model %d", i,
               (int)zt_Slot(gW[i].t)->tsd_state, (int)want);
      return false;
    }
  }
  return true;
}

// ---- driving ----

ZOT_Msec randomWakeup(Rng &r, ZOT_Msec now, bool forever) {
  // Without forever the draw stops at 3, so the default case cannot come up. With now at 1000,
  // case 2 gives 1050, 1100, 1150 or 1200, and case 3 anything from 1001 to 1200.
  switch (r.below(forever ? 5 : 4)) {
    case 0: return ZOT_Msec_dontWait;
    case 1: return now;
    case 2: return now + 50 * (1 + (ZOT_Msec)r.below(4));  // often equal to another's
    case 3: return now + 1 + (ZOT_Msec)r.below(200);
    default: return ZOT_Msec_waitForever;
  }
}

Cmd randomCmd(Rng &r, Model &m, int i) {
  Cmd c;
  // Draws again until the operation is legal for worker i in the model's present state.
  for (;;) {
    c.op = (Op)r.below(RESET + 1);
    c.lock = r.below(kLocks);
    c.cond = r.below(kConds);
    bool holds = m.holdsAny(i);
    switch (c.op) {
      case ACQUIRE:
        // A thread that waits for ever holds no lock, so no cycle of such
        // waits can form.
        if (holds) continue;
        return c;
      case TESTLOCK:
        // A worker that holds a lock gets a finite time, so a cycle of such waits is broken by
        // ticks.
        c.wakeup = randomWakeup(r, m.now, !holds);
        if (m.holder[c.lock] == i) continue;
        return c;
      case TRY:
        if (m.holder[c.lock] == i) continue;
        return c;
      case RELEASE:
        if (m.holder[c.lock] != i) continue;
        return c;
      case CVWAIT:
        // A lock the worker does not hold must not be released by the wait, so the wait then goes
        // without one.
        c.lock = m.holder[c.lock] == i ? c.lock : kNone;
        c.wakeup = randomWakeup(r, m.now, true);
        return c;
      default: return c;
    }
  }
}

void give(Model &m, int i, const Cmd &c) {
  // The command must be in place before the notify makes the worker ready. The worker must be
  // idle, or its current command would be overwritten.
  gW[i].cmd = c;
  m.w[i].cmd = c;
  m.w[i].phase = GIVEN;
  m.runQ.push(i);
  ZOT_Th_CV_StickyNotify(&gW[i].cmdCV);
}

void runReady(Model &m, int k) {
  int i = m.runQ.v[k];
  // Yielding to the worker at k leaves those behind it first, then those before it: from 0 1 2 3
  // with k = 1, worker 1 runs and 2 3 0 remain. The rotation comes before m.run, which appends the
  // workers it wakes.
  List rotated;
  for (int j = k + 1; j < m.runQ.n; j++) rotated.push(m.runQ.v[j]);
  for (int j = 0; j < k; j++) rotated.push(m.runQ.v[j]);
  m.runQ = rotated;
  m.run(i);
  ZOT_Th_T_YieldTo(gW[i].t);
}

void interrupt(Model &m, int i) {
  ZOT_sigset_t s = 1u << 12;
  ZOT_ThCrSec_EnterSys();
  ZOT_ThPvt_DeliverSigs(gW[i].t, &s);
  ZOT_ThCrSec_ExitSys();
  // Call only for an interruptible worker; the model takes it for granted that the signal ends the
  // wait.
  m.setRun(i, -4);
}

// Interruptible: waiting with the thread's own (empty) mask.
bool interruptible(const Model &m, int i) {
  const ModelWorker &w = m.w[i];
  // ACQUIRE waits are left out because they block every signal.
  return w.phase == WAIT_CV || (w.phase == WAIT_LOCK && w.cmd.op == TESTLOCK);
}

bool step(Rng &r, Model &m) {
  // A choice that does not suit the drawn worker or the present state does nothing, but the
  // records are compared all the same.
  int i = r.below(kWorkers);
  switch (r.below(10)) {
    case 0:
    case 1:
    case 2:
      if (m.w[i].phase == IDLE) give(m, i, randomCmd(r, m, i));
      break;
    case 3:
    case 4:
    case 5:
      if (m.runQ.n) runReady(m, r.below(m.runQ.n));
      break;
    case 6:
      m.tick();
      zt_Tick();
      break;
    case 7: {
      int c = r.below(kConds);
      if (r.below(2)) {
        m.notify(c);
        ZOT_Th_CV_Notify(&gCond[c]);
      } else {
        while (m.condQ[c].n) m.notify(c);
        ZOT_Th_CV_Broadcast(&gCond[c]);
      }
      break;
    }
    case 8:
      if (interruptible(m, i)) interrupt(m, i);
      break;
    default: break;
  }
  return matches(m);
}

// Brings every worker back to idle with no lock held: runs ready workers,
// wakes condition waiters, lets timeouts expire, and has idle holders give
// their locks back.
bool drain(Model &m) {
  // The bound turns a run that never settles into a failure instead of a hang.
  for (int guard = 0; guard < 10000; guard++) {
    if (!matches(m)) return false;
    if (m.runQ.n) {
      runReady(m, 0);
      continue;
    }
    // At most one kind of action is taken per round, so that the comparison at the top sees each
    // effect by itself.
    bool acted = false;
    for (int c = 0; c < kConds && !acted; c++)
      if (m.condQ[c].n) {
        while (m.condQ[c].n) m.notify(c);
        ZOT_Th_CV_Broadcast(&gCond[c]);
        acted = true;
      }
    for (int l = 0; l < kLocks && !acted; l++)
      if (m.holder[l] != kNone && m.w[m.holder[l]].phase == IDLE) {
        Cmd c;
        c.op = RELEASE;
        c.lock = l;
        give(m, m.holder[l], c);
        acted = true;
      }
    // The clock moves only when nothing else can: for example, when two workers each hold a lock
    // and wait with a time limit for the other's.
    if (!acted && m.timeouts.n) {
      m.tick();
      zt_Tick();
      acted = true;
    }
    if (!acted) {
      for (int i = 0; i < kWorkers; i++)
        if (m.w[i].phase != IDLE) {
          snprintf(gWhy, sizeof gWhy, "worker %d stuck in phase %d", i, m.w[i].phase);
          return false;
        }
      return true;
    }
  }
  snprintf(gWhy, sizeof gWhy, "drain did not end");
  return false;
}

}  // namespace

ZT_CASE(random_runs_of_locks_and_conditions_match_the_model) {
  ZT_CountSignals counting;
  static const uint64_t seeds[] = {1, 0x9e3779b97f4a7c15ull, 20240611, 77, 123456789};
  for (uint64_t seed : seeds) {
    // A notify remembered from the last seed would survive in these globals, while a new Model
    // starts with none.
    for (auto &c : gCond) ZOT_Th_CV_Reset(&c);
    Model m;
    m.now = ZOT_Th_MsecSinceBoot();
    for (int i = 0; i < kWorkers; i++) {
      gW[i] = Worker{};
      gW[i].t = zt_Fork(workerBody, &gW[i]);
    }
    // Each worker runs to its first wait for a command; then the driver
    // rises above them.
    ZOT_Th_T_YieldTo(nullptr);
    zt_SetPri(6);
    Rng r{seed};
    int steps = 0;
    bool ok = true;
    for (; steps < 4000 && ok; steps++) ok = step(r, m);
    if (ok) ok = drain(m);
    if (!ok) {
      // The workers are not joined here, since one that is out of step might never take a QUIT.
      ZT_FAIL_AT("seed 0x%lx step %d: %s", (long)seed, steps, gWhy);
      break;
    }
    for (int i = 0; i < kWorkers; i++) {
      Cmd c;
      c.op = QUIT;
      gW[i].cmd = c;
      // drain left every worker idle, so each is waiting for this notify. The join must finish
      // before the next seed reuses its gW entry.
      ZOT_Th_CV_StickyNotify(&gW[i].cmdCV);
      zt_Join(gW[i].t);
    }
    zt_SetPri(4);
  }
  // Needed again for the way out through break, which skips the reset in the loop.
  zt_SetPri(4);
  // Makes sure the runs really interrupted some waits, so that this path was not passed over
  // unnoticed.
  ZT_CHECK(ZT_CountSignals::count[12] > 0);
}
