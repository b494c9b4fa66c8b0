// Collections inside the runtime: reclamation that keeps the heap bounded
// while a gigabyte passes through it, a list too long for the mark stack,
// threads that allocate and mutate linked structures while collections
// stop them wherever the tick left them, and the statistics lines on
// descriptor 1.  The program runs with "-noclock": the ticks are the
// test's own.
#include <string.h>

#include "gc/tests/liveness.h"
#include "gc/tests/rt_util.h"
#include "testing/zt.h"

namespace {

const ZOT_Msec kForever = 0xFFFFFFFFu;

long count_lines(const char *text, const char *prefix) {
  long n = 0;
  size_t len = strlen(prefix);
  for (const char *l = text; *l;) {
    if (strncmp(l, prefix, len) == 0) n++;
    const char *nl = strchr(l, '\n');
    if (!nl) break;
    l = nl + 1;
  }
  return n;
}

}  // namespace

ZT_CASE(StatisticsLinesGoToStandardOutputUnlessQuiet) {
  GC_quiet = 1;
  GC_init();
  StdoutCapture cap;
  cap.begin();
  GC_gcollect();
  ZT_CHECK_STREQ(cap.end(), "");
  cap.release();

  GC_quiet = 0;
  cap.begin();
  GC_gcollect();
  const char *out = cap.end();
  GC_quiet = 1;
  static const char *const kPrefixes[] = {
      "Initiating full world-stop collection ", "Collection ", "--> Collection number ",
      "---> heapsize = ", "World-stopped marking took ", "Bytes recovered before sweep - f.l. count = ",
      "Immediately reclaimed ", "", "Finalize + initiate sweep took "};
  const char *l = out;
  for (const char *prefix : kPrefixes) {
    ZT_CHECK(strncmp(l, prefix, strlen(prefix)) == 0);
    const char *nl = strchr(l, '\n');
    ZT_CHECK(nl != nullptr);
    if (!nl) break;
    l = nl + 1;
  }
  ZT_CHECK_EQ(*l, 0);
  cap.release();
}

// ---- reclamation ----

ZT_CASE(AGigabyteOfGarbageLeavesTheHeapBounded) {
  static const size_t kSizes[] = {16, 48, 100, 24, 512, 16, 2000, 64, 10000, 32};
  constexpr long kRing = 1024;
  static void *volatile ring[kRing];
  GC_quiet = 1;
  const word collections = GC_gc_no;
  size_t total = 0;
  for (long i = 0; total < (size_t(1) << 30); i++) {
    size_t n = kSizes[i % 10];
    char *p = (char *)(i % 7 == 0 ? GC_malloc_atomic(n) : GC_malloc(n));
    if (!p) {
      ZT_FAIL_AT("allocation %ld failed", i);
      break;
    }
    p[n - 1] = 1;
    ring[i % kRing] = p;
    total += n;
  }
  ZOT_Base_Msg("heap %ld bytes after %ld collections\n", (long)GC_heapsize,
               (long)(GC_gc_no - collections));
  ZT_CHECK(GC_heapsize < 64ul * 1024 * 1024);
  ZT_CHECK(GC_gc_no - collections > 20);
  for (auto &r : ring) r = nullptr;
}

// ---- a list too long for the mark stack ----

// The marker follows an object's first pointer first: each node's payload
// waits on the mark stack while the walk goes on down the list.
struct Node {
  Node *next;
  word *payload;
};

Node *volatile list_root;
constexpr long kListNodes = 1000000;

__attribute__((noinline)) void build_list() {
  Node *head = nullptr;
  for (long i = 0; i < kListNodes; i++) {
    Node *n = (Node *)GC_malloc(sizeof(Node));
    n->payload = (word *)GC_malloc(16);
    n->payload[0] = (word)i;
    n->next = head;
    head = n;
  }
  list_root = head;
}

__attribute__((noinline)) long count_kept_nodes() {
  long kept = 0, i = kListNodes;
  for (Node *p = list_root; p; p = p->next) {
    i--;
    if (survived(hide(p)) && survived(hide(p->payload)) && p->payload[0] == (word)i) kept++;
  }
  return kept;
}

ZT_CASE(AMillionNodeListOverflowsTheMarkStackAndSurvives) {
  StdoutCapture cap;
  GC_quiet = 0;
  cap.begin();
  build_list();
  collect_scrubbed();
  const char *out = cap.end();
  GC_quiet = 1;
  ZT_CHECK(count_lines(out, "Mark stack overflow; current size = ") > 0);
  ZT_CHECK(count_lines(out, "Grew mark stack to ") > 0);
  cap.release();
  ZT_CHECK_EQ(count_kept_nodes(), kListNodes);
  ZT_CHECK(GC_mark_stack_size >= 2 * INITIAL_MARK_STACK_SIZE);
  list_root = nullptr;
}

// ---- threads that mutate while collections come ----

constexpr int kMutators = 4;
constexpr long kSteps = 500000;

struct Item {
  Item *next;
  word key;
  word value;
  word pad;  // the size of the garbage, so that a lost item is reused
};

struct Mutator {
  int id;
  Item *head;
  long count;
  word sum;  // of key ^ value over the list
  unsigned long rng;
  long failures;
};

Mutator mutators[kMutators];

unsigned long next_rand(Mutator *m) {
  m->rng = m->rng * 6364136223846793005ul + 1442695040888963407ul;
  return m->rng >> 33;
}

void mutate(ZOT_Ref data) {
  Mutator *m = (Mutator *)data;
  for (long step = 0; step < kSteps; step++) {
    unsigned long r = next_rand(m);
    switch (r % 4) {
      case 0:
      case 1: {  // a new item at the front
        Item *it = (Item *)GC_malloc(sizeof(Item));
        if (!it) {
          m->failures++;
          break;
        }
        it->key = r;
        it->value = (word)step;
        it->next = m->head;
        m->head = it;
        m->count++;
        m->sum += it->key ^ it->value;
        break;
      }
      case 2: {  // unlink one a little way down
        long pos = (long)(r % 32);
        Item **pp = &m->head;
        while (*pp && pos-- > 0) pp = &(*pp)->next;
        if (*pp) {
          m->sum -= (*pp)->key ^ (*pp)->value;
          *pp = (*pp)->next;
          m->count--;
        }
        break;
      }
      case 3: {  // change one, and make garbage of the same size
        long pos = (long)(r % 16);
        Item *it = m->head;
        while (it && pos-- > 0) it = it->next;
        if (it) {
          m->sum -= it->key ^ it->value;
          it->value = it->value * 31 + 7;
          m->sum += it->key ^ it->value;
        }
        for (int g = 0; g < 16; g++) ((Item *)GC_malloc(sizeof(Item)))->key = r;
        break;
      }
    }
    if (step % 100000 == 99999 && m->id == 0) GC_gcollect();
  }
}

ZT_CASE(CollectionsAmongMutatingThreadsKeepEveryStructureWhole) {
  GC_quiet = 1;
  const word collections = GC_gc_no;
  set_tick_timer(200);
  ZOT_Th_TPtr th[kMutators];
  for (int i = 0; i < kMutators; i++) {
    mutators[i] = Mutator{i, nullptr, 0, 0, (unsigned long)(i + 1) * 0x9e3779b97f4a7c15ul, 0};
    th[i] = ZOT_Th_Fork(mutate, &mutators[i]);
    ZT_CHECK(th[i] != nullptr);
  }
  for (int i = 0; i < kMutators; i++)
    ZT_CHECK_EQ(ZOT_Th_T_Join(th[i], nullptr, nullptr, nullptr, kForever), 0);
  set_tick_timer(0);
  collect_scrubbed();
  for (Mutator &m : mutators) {
    long count = 0;
    word sum = 0;
    bool all_marked = true;
    for (Item *it = m.head; it && count <= m.count; it = it->next) {
      count++;
      sum += it->key ^ it->value;
      if (!survived(hide(it))) all_marked = false;
    }
    ZT_CHECK_EQ(m.failures, 0);
    ZT_CHECK_EQ(count, m.count);
    ZT_CHECK_EQ(sum, m.sum);
    ZT_CHECK(all_marked);
  }
  ZOT_Base_Msg("%ld collections while %d threads mutated\n", (long)(GC_gc_no - collections),
               kMutators);
  ZT_CHECK(GC_gc_no - collections >= 8);  // five of them asked for
  for (Mutator &m : mutators) m.head = nullptr;
}
