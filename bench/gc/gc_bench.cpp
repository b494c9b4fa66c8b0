// Collector benchmark, run inside the runtime: small-object allocation of
// 16, 48, 128, 512 and 2048 bytes, collected (GC_malloc) and pointer-free
// (GC_malloc_atomic), beside the host's malloc + free (glibc's own entry
// points, without the runtime's critical-section wrapper), mimalloc and
// jemalloc.  Two figures per allocator, in nanoseconds per object, each the
// best of many short rounds, the allocators taking turns round by round so
// that a busy machine slows them alike:
//   alloc - a batch of allocations is timed; the batch is freed untimed
//           (for the collector this is its fast path: a free-list pop
//           inside the critical section);
//   pair  - an allocation and its free, timed together.
// The peers are called from one runtime thread only.
#include <mimalloc.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "bench/bench_line.h"
#include "zot/base.h"
#include "zot/gc.h"
#include "zot/th.h"

extern "C" {
void *__libc_malloc(size_t n);
void __libc_free(void *p);
void *mallocx(size_t size, int flags);  // jemalloc
void dallocx(void *p, int flags);
}

namespace {

constexpr int kRounds = 31;
constexpr long kBatch = 256;  // at most 512 KB live: the figures are not cache misses
constexpr long kBatches = 1000;  // objects per round: kBatch * kBatches
void *batch[kBatch];
volatile unsigned long sink;

double nowNs() {
  timespec ts;
  ZOT_ThCrSec_EnterSys();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ZOT_ThCrSec_ExitSys();
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

struct Allocator {
  const char *name;
  void *(*alloc)(size_t);
  void (*release)(void *);
};

void *gcNormal(size_t n) { return GC_malloc(n); }
void *gcAtomic(size_t n) { return GC_malloc_atomic(n); }
void gcFree(void *p) { GC_free(p); }
void *glibcAlloc(size_t n) { return __libc_malloc(n); }
void glibcFree(void *p) { __libc_free(p); }
void *miAlloc(size_t n) { return mi_malloc(n); }
void miFree(void *p) { mi_free(p); }
void *jeAlloc(size_t n) { return mallocx(n, 0); }
void jeFree(void *p) { dallocx(p, 0); }

// Inlined loops, so that each allocator's call is what is measured.
// One round of each figure.
template <void *(*A)(size_t), void (*F)(void *)>
double allocNs(size_t size) {
  double t = 0;
  for (long b = 0; b < kBatches; b++) {
    double t0 = nowNs();
    for (long i = 0; i < kBatch; i++) batch[i] = A(size);
    t += nowNs() - t0;
    for (long i = 0; i < kBatch; i++) {
      sink = sink + (unsigned long)batch[i];
      F(batch[i]);
    }
  }
  return t / (kBatch * kBatches);
}

template <void *(*A)(size_t), void (*F)(void *)>
double pairNs(size_t size) {
  const long n = kBatch * kBatches;
  double t0 = nowNs();
  for (long i = 0; i < n; i++) {
    void *p = A(size);
    *(volatile char *)p = 1;
    F(p);
  }
  return (nowNs() - t0) / n;
}

struct Row {
  const char *name;
  double (*alloc)(size_t);
  double (*pair)(size_t);
};

const Row kRows[] = {
    {"GC_malloc", allocNs<gcNormal, gcFree>, pairNs<gcNormal, gcFree>},
    {"GC_malloc_atomic", allocNs<gcAtomic, gcFree>, pairNs<gcAtomic, gcFree>},
    {"glibc", allocNs<glibcAlloc, glibcFree>, pairNs<glibcAlloc, glibcFree>},
    {"mimalloc", allocNs<miAlloc, miFree>, pairNs<miAlloc, miFree>},
    {"jemalloc", allocNs<jeAlloc, jeFree>, pairNs<jeAlloc, jeFree>},
};

int benchMain(int, char **) {
  GC_quiet = 1;
  GC_init();
  const size_t sizes[] = {16, 48, 128, 512, 2048};
  line("ns per object, best of %d rounds of %ld objects\n", kRounds, kBatch * kBatches);
  line("%-18s %6s %8s %8s\n", "allocator", "bytes", "alloc", "pair");
  double worst = 0;
  constexpr int nRows = sizeof kRows / sizeof kRows[0];
  for (int k = 0; k < nRows; k++) kRows[k].alloc(16), kRows[k].pair(16);  // warm up
  for (size_t s : sizes) {
    double a[nRows], p[nRows];
    for (int k = 0; k < nRows; k++) a[k] = p[k] = 1e30;
    for (int r = 0; r < kRounds; r++)
      for (int k = 0; k < nRows; k++) {
        double x = kRows[k].alloc(s), y = kRows[k].pair(s);
        if (x < a[k]) a[k] = x;
        if (y < p[k]) p[k] = y;
      }
    for (int k = 0; k < nRows; k++) line("%-18s %6zu %8.2f %8.2f\n", kRows[k].name, s, a[k], p[k]);
    double gcAlloc[2] = {a[0], a[1]}, glibcPair = p[2];
    for (double g : gcAlloc) {
      double ratio = g / glibcPair;
      if (ratio > worst) worst = ratio;
    }
    line("  fast path / glibc malloc+free: %.2f (normal) %.2f (pointer-free)\n",
         gcAlloc[0] / glibcPair, gcAlloc[1] / glibcPair);
  }
  line("worst fast path / glibc pair: %.2f (target <= 1)\n", worst);
  return 0;
}

}  // namespace

extern "C" {
ZOT_Base_MainProc ZOT_main = benchMain;
}
