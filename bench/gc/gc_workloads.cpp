// Collector benchmark, run inside the runtime: two whole workloads and the
// marking rate.
//
//   binary-trees  the classic: a stretch tree, a long-lived tree, and many
//                 short-lived trees of rising depth, each built, checked and
//                 dropped.
//   list-churn    a doubly linked list of nodes with payloads of 16 to 256
//                 bytes; every step unlinks a node at random and links a new
//                 one (with a new payload) at the front.
//
// Each runs on the collector (GC_malloc, nothing freed) and, the same
// program with explicit frees, on glibc's malloc + free (its own entry
// points, without the runtime's critical-section wrapper) and on mimalloc,
// from one runtime thread; the figure is the best of a few whole runs, the
// allocators taking turns.  Then the marking rate: a full collection marks
// a tree of two-word nodes (64 MB), and a pointer-dense heap of 256 MB
// (every word of every object a pointer), beside the machine's sequential
// read bandwidth measured in the same run (the best of several passes
// before and after).  The mark time runs from the start of the collection
// to the end of its world-stopped mark, the best of several collections.
//
// Arguments: [tree depth (16)] [churn steps in millions (5)].
#include <mimalloc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "gc/gc_pvt.h"
#include "bench/bench_line.h"
#include "zot/base.h"
#include "zot/th.h"

extern "C" {
void *__libc_malloc(size_t n);
void __libc_free(void *p);
}

namespace {

double nowNs() {
  timespec ts;
  ZOT_ThCrSec_EnterSys();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ZOT_ThCrSec_ExitSys();
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// ---- the allocators ----

// The collector's program frees nothing: it drops what it no longer needs.
struct GcAlloc {
  static constexpr bool frees = false;
  static void *alloc(size_t n) { return GC_malloc(n); }
  static void *allocAtomic(size_t n) { return GC_malloc_atomic(n); }
  static void release(void *) {}
};
struct GlibcAlloc {
  static constexpr bool frees = true;
  static void *alloc(size_t n) { return __libc_malloc(n); }
  static void *allocAtomic(size_t n) { return __libc_malloc(n); }
  static void release(void *p) { __libc_free(p); }
};
struct MiAlloc {
  static constexpr bool frees = true;
  static void *alloc(size_t n) { return mi_malloc(n); }
  static void *allocAtomic(size_t n) { return mi_malloc(n); }
  static void release(void *p) { mi_free(p); }
};

// ---- binary-trees ----

struct Tree {
  Tree *left, *right;
};

template <class A>
Tree *bottomUp(int depth) {
  Tree *t = (Tree *)A::alloc(sizeof(Tree));
  if (depth > 0) {
    t->left = bottomUp<A>(depth - 1);
    t->right = bottomUp<A>(depth - 1);
  } else {
    t->left = t->right = nullptr;
  }
  return t;
}

long check(const Tree *t) { return t->left ? 1 + check(t->left) + check(t->right) : 1; }

template <class A>
void drop(Tree *t) {
  if constexpr (!A::frees) return;
  if (t->left) {
    drop<A>(t->left);
    drop<A>(t->right);
  }
  A::release(t);
}

template <class A>
long binaryTrees(int maxDepth) {
  long sum = 0;
  Tree *stretch = bottomUp<A>(maxDepth + 1);
  sum += check(stretch);
  drop<A>(stretch);
  Tree *longLived = bottomUp<A>(maxDepth);
  for (int d = 4; d <= maxDepth; d += 2) {
    long iterations = 1L << (maxDepth - d + 4);
    for (long i = 0; i < iterations; i++) {
      Tree *t = bottomUp<A>(d);
      sum += check(t);
      drop<A>(t);
    }
  }
  sum += check(longLived);
  drop<A>(longLived);
  return sum;
}

// ---- list-churn ----

struct Node {
  Node *prev, *next;
  char *payload;
  unsigned long size;
};

constexpr long kListNodes = 100000;

template <class A>
long listChurn(long steps) {
  Node **slots = (Node **)A::alloc(kListNodes * sizeof(Node *));
  Node head = {&head, &head, nullptr, 0};
  unsigned long rng = 88172645463325252ul;
  auto next = [&rng] {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  auto make = [&](unsigned long r) {
    Node *n = (Node *)A::alloc(sizeof(Node));
    n->size = 16 + (r >> 40) % 241;
    n->payload = (char *)A::allocAtomic(n->size);
    n->payload[0] = (char)r;
    n->payload[n->size - 1] = (char)(r >> 8);
    n->next = head.next;
    n->prev = &head;
    head.next->prev = n;
    head.next = n;
    return n;
  };
  for (long i = 0; i < kListNodes; i++) slots[i] = make(next());
  long sum = 0;
  for (long s = 0; s < steps; s++) {
    unsigned long r = next();
    long i = (long)(r % kListNodes);
    Node *old = slots[i];
    sum += old->payload[0] + old->payload[old->size - 1];
    old->prev->next = old->next;
    old->next->prev = old->prev;
    A::release(old->payload);
    A::release(old);
    slots[i] = make(r);
  }
  if constexpr (A::frees) {
    for (Node *n = head.next; n != &head;) {
      Node *after = n->next;
      A::release(n->payload);
      A::release(n);
      n = after;
    }
    A::release(slots);
  }
  return sum;
}

// ---- the runs ----

template <class A>
double timeTrees(int depth, long *result) {
  double t0 = nowNs();
  *result = binaryTrees<A>(depth);
  return (nowNs() - t0) / 1e6;
}

template <class A>
double timeChurn(long steps, long *result) {
  double t0 = nowNs();
  *result = listChurn<A>(steps);
  return (nowNs() - t0) / 1e6;
}

struct Row {
  const char *name;
  double (*trees)(int, long *);
  double (*churn)(long, long *);
};

const Row kRows[] = {
    {"collector", timeTrees<GcAlloc>, timeChurn<GcAlloc>},
    {"glibc", timeTrees<GlibcAlloc>, timeChurn<GlibcAlloc>},
    {"mimalloc", timeTrees<MiAlloc>, timeChurn<MiAlloc>},
};
constexpr int kNRows = sizeof kRows / sizeof kRows[0];
constexpr int kRounds = 3;

// ---- marking ----

// A table of records of 32 words each: every word of a record points at
// one of the 32 records made before it, and arrays of 64K pointers (large
// objects, pointers in every word too) hold the records in the order they
// were made.  The marker scans an array a piece at a time and each record
// it reaches once.
constexpr word kObjWords = 32;
constexpr long kArraySlots = 65536;
word ***markRoot;  // the arrays, in an array of its own

void buildDenseHeap(word bytes) {
  const long n = (long)(bytes / WORDS_TO_BYTES(kObjWords));
  const long nArrays = (n + kArraySlots - 1) / kArraySlots;
  markRoot = (word ***)GC_malloc(nArrays * sizeof(word **));
  word *recent[kObjWords];
  word *first = (word *)GC_malloc(WORDS_TO_BYTES(kObjWords));
  for (word k = 0; k < kObjWords; k++) {
    first[k] = (word)first;
    recent[k] = first;
  }
  for (long i = 0; i < n; i++) {
    if (i % kArraySlots == 0) markRoot[i / kArraySlots] = (word **)GC_malloc(kArraySlots * sizeof(word *));
    word *o = i == 0 ? first : (word *)GC_malloc(WORDS_TO_BYTES(kObjWords));
    if (i) {
      for (word k = 0; k < kObjWords; k++) o[k] = (word)recent[(i + k) % kObjWords];
    }
    recent[i % kObjWords] = o;
    markRoot[i / kArraySlots][i % kArraySlots] = o;
  }
}

double markedAt;
void noteMarked() { markedAt = nowNs(); }

// Sequential reads of a buffer, best of several passes: bytes per second.
double readBandwidth(word bytes) {
  ZOT_ThCrSec_EnterSys();
  word *buf = (word *)__libc_malloc(bytes);
  ZOT_ThCrSec_ExitSys();
  memset(buf, 1, bytes);
  double best = 0;
  volatile word sink = 0;
  for (int pass = 0; pass < 5; pass++) {
    double t0 = nowNs();
    word s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (word i = 0; i < bytes / 8; i += 4) {
      s0 += buf[i];
      s1 += buf[i + 1];
      s2 += buf[i + 2];
      s3 += buf[i + 3];
    }
    sink = sink + s0 + s1 + s2 + s3;
    double rate = bytes / ((nowNs() - t0) / 1e9);
    if (rate > best) best = rate;
  }
  ZOT_ThCrSec_EnterSys();
  __libc_free(buf);
  ZOT_ThCrSec_ExitSys();
  return best;
}

int benchMain(int nArgs, char **args) {
  int depth = nArgs > 0 ? atoi(args[0]) : 16;
  long churnSteps = (nArgs > 1 ? atol(args[1]) : 5) * 1000000;
  GC_quiet = 1;
  GC_init();

  const word collections = GC_gc_no;
  double trees[kNRows], churn[kNRows];
  long treeResult[kNRows], churnResult[kNRows];
  for (int k = 0; k < kNRows; k++) trees[k] = churn[k] = 1e30;
  for (int r = 0; r < kRounds; r++)
    for (int k = 0; k < kNRows; k++) {
      double t = kRows[k].trees(depth, &treeResult[k]);
      if (t < trees[k]) trees[k] = t;
      t = kRows[k].churn(churnSteps, &churnResult[k]);
      if (t < churn[k]) churn[k] = t;
    }
  line("whole runs, ms, best of %d: binary-trees depth %d, list-churn %ld steps\n", kRounds,
       depth, churnSteps);
  line("(%lu collections in each of the collector's runs of both; heap now %lu MB)\n",
       (unsigned long)((GC_gc_no - collections) / kRounds), (unsigned long)(GC_heapsize >> 20));
  line("%-10s %14s %12s\n", "allocator", "binary-trees", "list-churn");
  for (int k = 0; k < kNRows; k++) {
    line("%-10s %14.1f %12.1f\n", kRows[k].name, trees[k], churn[k]);
    if (treeResult[k] != treeResult[0] || churnResult[k] != churnResult[0])
      line("  results differ from the collector's!\n");
  }
  line("collector / glibc: binary-trees %.2f (target <= 1), list-churn %.2f\n",
       trees[0] / trees[1], churn[0] / churn[1]);
  line("collector / mimalloc: binary-trees %.2f, list-churn %.2f\n", trees[0] / trees[2],
       churn[0] / churn[2]);

  // Marking: a tree of two-word nodes, made depth first (small objects
  // reached one after another), then a heap of 256 MB of live,
  // pointer-dense objects, beside the sequential read bandwidth.
  double readRate = readBandwidth(word(256) << 20);
  GC_gcollect();
  static Tree *volatile treeRoot;
  treeRoot = bottomUp<GcAlloc>(21);
  double bestMark = 1e30;
  word marked = 0;
  GC_check_heap = noteMarked;
  for (int r = 0; r < 7; r++) {
    double t0 = nowNs();
    GC_gcollect();
    double t = markedAt - t0;
    if (t < bestMark) bestMark = t;
    marked = WORDS_TO_BYTES(GC_composite_in_use + GC_atomic_in_use);
  }
  GC_check_heap = nullptr;
  double markRate = marked / (bestMark / 1e9);
  line("marking a tree of %lu MB live: %.1f ms, %.2f GB/s\n", (unsigned long)(marked >> 20),
       bestMark / 1e6, markRate / 1e9);
  treeRoot = nullptr;
  const word kLive = word(256) << 20;
  GC_gcollect();
  GC_expand_hp((kLive + kLive / 4) / HBLKSIZE);
  GC_dont_gc = 1;
  buildDenseHeap(kLive);
  GC_dont_gc = 0;
  GC_check_heap = noteMarked;  // called right after the world-stopped mark
  bestMark = 1e30;
  for (int r = 0; r < 7; r++) {
    double t0 = nowNs();
    GC_gcollect();
    double t = markedAt - t0;
    if (t < bestMark) bestMark = t;
    marked = WORDS_TO_BYTES(GC_composite_in_use + GC_atomic_in_use);
  }
  GC_check_heap = nullptr;
  markRate = marked / (bestMark / 1e9);
  double again = readBandwidth(word(256) << 20);  // the better of two, as for the marking
  if (again > readRate) readRate = again;
  line("marking %lu MB live: %.1f ms, %.2f GB/s; sequential read %.2f GB/s; ratio %.2f "
       "(target >= 0.25)\n",
       (unsigned long)(marked >> 20), bestMark / 1e6, markRate / 1e9, readRate / 1e9,
       markRate / readRate);
  markRoot = nullptr;

  return 0;
}

}  // namespace

extern "C" {
ZOT_Base_MainProc ZOT_main = benchMain;
}
