// The allocation fast path under preemption: several runtime threads
// allocate tagged objects while fast clock ticks (a host interval timer of
// the test's own, the program runs with "-noclock") switch between them,
// and the allocations bring collections that stop the others wherever the
// tick left them.  No object may be handed out twice, none that is kept
// may be reclaimed, and the counters must add up.
#include <signal.h>
#include <string.h>
#include <sys/time.h>

#include <algorithm>

#include "gc/gc_pvt.h"
#include "testing/zt.h"

namespace {

constexpr int kThreads = 4;
constexpr long kObjects = 1000000;

// The requests cycle through these sizes and kinds (about 50 bytes each on
// average; every object is kept, so the heap holds all of them).
struct Shape {
  size_t bytes;
  int kind;
};
constexpr Shape kShapes[] = {{16, NORMAL},  {24, PTRFREE}, {40, NORMAL},        {8, NORMAL},
                             {48, PTRFREE}, {100, NORMAL}, {16, UNCOLLECTABLE}, {128, NORMAL},
                             {32, NORMAL},  {56, PTRFREE}};
constexpr int kNShapes = sizeof kShapes / sizeof kShapes[0];

struct Worker {
  int id;
  word **objs;       // kObjects pointers, itself a collected object
  long bad_tags;
  long uncollectable_bytes;
  long words;        // words of the objects, as the classes count them
  long foreign;      // checks that found another thread had run meanwhile
};

Worker workers[kThreads];
volatile int last_runner = -1;

word tag_of(int id, long i) { return ((word)(id + 1) << 40) | (word)i; }

void *alloc_shape(const Shape &s) {
  switch (s.kind) {
    case PTRFREE:
      return GC_malloc_atomic(s.bytes);
    case UNCOLLECTABLE:
      return GC_malloc_uncollectable(s.bytes);
    default:
      return GC_malloc(s.bytes);
  }
}

// The workers start together, once every thread record is made (those
// are collected memory too, and not counted here).
volatile int go = 0;

void work(ZOT_Ref data) {
  Worker *w = (Worker *)data;
  while (!go) ZOT_Th_T_YieldTo(nullptr);
  for (long i = 0; i < kObjects; i++) {
    const Shape &s = kShapes[i % kNShapes];
    word *p = (word *)alloc_shape(s);
    if (!p) ZOT_Th_Exit(1, nullptr);
    p[0] = tag_of(w->id, i);
    w->objs[i] = p;
    w->words += GC_size(p) / 8;
    if (s.kind == UNCOLLECTABLE) w->uncollectable_bytes += GC_size(p);
    if ((i & 1023) == 0) {
      if (last_runner != w->id && last_runner != -1) w->foreign++;
      last_runner = w->id;
    }
  }
  for (long i = 0; i < kObjects; i++)
    if (w->objs[i][0] != tag_of(w->id, i)) w->bad_tags++;
  ZOT_Th_Exit(0, nullptr);
}

void set_tick_timer(long usec) {
  struct itimerval it;
  memset(&it, 0, sizeof it);
  it.it_interval.tv_usec = usec;
  it.it_value.tv_usec = usec;
  ZOT_ThCrSec_EnterSys();
  setitimer(ITIMER_REAL, &it, nullptr);
  ZOT_ThCrSec_ExitSys();
}

}  // namespace

ZT_CASE(FastPathHandsOutEveryObjectOnceUnderPreemption) {
  GC_quiet = 1;
  GC_init();
  // Words handed out in all, across the collections that the work brings.
  auto total_allocd = [] { return GC_arrays._words_allocd_before_gc + GC_arrays._words_allocd; };
  word allocd_before = total_allocd();
  unsigned long non_gc_before = GC_non_gc_bytes;
  for (int t = 0; t < kThreads; t++) {
    workers[t] = Worker{t, nullptr, 0, 0, 0, 0};
    workers[t].objs = (word **)GC_malloc(kObjects * sizeof(word *));
    ZT_CHECK(workers[t].objs != nullptr);
  }
  word arrays_words = total_allocd() - allocd_before;

  set_tick_timer(200);  // a tick every 0.2 ms
  ZOT_Th_TPtr th[kThreads];
  for (int t = 0; t < kThreads; t++) th[t] = ZOT_Th_Fork(work, &workers[t]);
  allocd_before += total_allocd() - allocd_before - arrays_words;  // leave the records out
  go = 1;
  for (int t = 0; t < kThreads; t++) {
    int code = -1;
    ZT_CHECK(th[t] != nullptr);
    ZT_CHECK_EQ(ZOT_Th_T_Join(th[t], &code, nullptr, nullptr, ZOT_Msec_waitForever), 0);
    ZT_CHECK_EQ(code, 0);
  }
  set_tick_timer(0);

  long words = 0, unc = 0, foreign = 0;
  for (int t = 0; t < kThreads; t++) {
    ZT_CHECK_EQ(workers[t].bad_tags, 0);
    words += workers[t].words;
    unc += workers[t].uncollectable_bytes;
    foreign += workers[t].foreign;
  }
  // The threads did run in turns.
  ZT_CHECK(foreign > 0);
  ZT_CHECK_EQ(total_allocd() - allocd_before, arrays_words + words);
  ZT_CHECK_EQ(GC_non_gc_bytes - non_gc_before, unc);

  // Every object once, none overlapping another.
  long n = kThreads * kObjects;
  word **all = (word **)GC_malloc_atomic(n * sizeof(word *));
  ZT_CHECK(all != nullptr);
  for (int t = 0; t < kThreads; t++)
    memcpy(all + t * kObjects, workers[t].objs, kObjects * sizeof(word *));
  std::sort(all, all + n);
  long overlaps = 0;
  for (long i = 1; i < n; i++)
    if ((char *)all[i - 1] + GC_size(all[i - 1]) > (char *)all[i]) overlaps++;
  ZT_CHECK_EQ(overlaps, 0);
  ZOT_Base_Msg("%ld objects, %ld turns seen\n", n, foreign);
}
