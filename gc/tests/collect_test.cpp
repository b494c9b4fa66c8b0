// Collection control and sweeping on the host stack: when a collection is
// due, the statistics lines, the world stop around marking, what the end of
// a collection does with each block, the sweepers, uncollectable objects,
// and reclamation that keeps the heap small.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gc/tests/fake_kernel.h"
#include "gc/tests/liveness.h"

namespace {

class Collect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GC_quiet = 1;
    GC_init();
  }
  void TearDown() override {
    GC_quiet = 1;
    GC_dont_gc = 0;
    EXPECT_EQ(fk.depth, 0);
    EXPECT_FALSE(fk.locked);
    EXPECT_FALSE(fk.world_stopped);
  }
};

// ---- when a collection is due ----

// The first case of the program: the heap is the first 64 KB section.
TEST_F(Collect, WithA64KBHeapAndNoRootsTheFirstCollectionIsDueAfter2673Words) {
  ASSERT_EQ(GC_heapsize, 65536u);
  fk.program_roots = false;
  GC_clear_roots();
  ASSERT_EQ(GC_root_size, 0u);
  word allocd = GC_words_allocd, freed = GC_mem_freed, wasted = GC_words_wasted;
  GC_mem_freed = GC_words_wasted = 0;
  EXPECT_EQ(GC_min_words_allocd(), (65536u + 20000) / 8 / 4);
  GC_words_allocd = 2672;
  EXPECT_FALSE(GC_should_collect());
  GC_words_allocd = 2673;
  EXPECT_TRUE(GC_should_collect());
  GC_words_allocd = allocd;
  GC_mem_freed = freed;
  GC_words_wasted = wasted;
  fk.program_roots = true;
}

struct DueCase {
  const char *name;
  word allocd, freed, wasted;
  signed_word non_gc_bytes_change;  // since the last collection
  word adjusted;
};

const DueCase kDueCases[] = {
    {"allocation alone", 1000, 0, 0, 0, 1000},
    {"half of it freed", 1000, 500, 0, 0, 500},
    {"all of it freed: an eighth still counts", 1000, 1000, 0, 0, 125},
    {"below a quarter left: an eighth", 1000, 800, 0, 0, 125},
    {"bytes that became uncollectable do not count", 1000, 0, 0, 4000, 500},
    {"uncollectable bytes given back add nothing", 1000, 0, 0, -8000, 1000},
    {"the tails of large runs count", 1000, 0, 300, 0, 1300},
};

TEST_F(Collect, TheAdjustedAllocationFollowsTheCounters) {
  const word allocd = GC_words_allocd, freed = GC_mem_freed, wasted = GC_words_wasted;
  const word at_gc = GC_non_gc_bytes_at_gc;
  const unsigned long non_gc = GC_non_gc_bytes;
  for (const DueCase &c : kDueCases) {
    GC_words_allocd = c.allocd;
    GC_mem_freed = c.freed;
    GC_words_wasted = c.wasted;
    GC_non_gc_bytes_at_gc = 100000;
    GC_non_gc_bytes = 100000 + c.non_gc_bytes_change;
    EXPECT_EQ(GC_adj_words_allocd(), c.adjusted) << c.name;
  }
  GC_words_allocd = allocd;
  GC_mem_freed = freed;
  GC_words_wasted = wasted;
  GC_non_gc_bytes_at_gc = at_gc;
  GC_non_gc_bytes = non_gc;
}

// ---- the statistics lines ----

std::vector<std::string> lines_of(const std::string &s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

TEST_F(Collect, ACollectionPrintsItsLinesInOrderUnlessQuiet) {
  GC_malloc(100);
  const word n = GC_gc_no + 1;
  const word allocd_bytes = WORDS_TO_BYTES(GC_words_allocd);
  const word wasted_bytes = WORDS_TO_BYTES(GC_words_wasted);
  GC_quiet = 0;
  testing::internal::CaptureStdout();
  GC_gcollect();
  std::vector<std::string> out = lines_of(testing::internal::GetCapturedStdout());
  const std::string N = std::to_string(n), H = std::to_string(GC_heapsize);
  const std::string kLines[] = {
      "Initiating full world-stop collection " + N + " after " + std::to_string(allocd_bytes) +
          " allocd bytes",
      "Collection " + std::to_string(n - 1) + " reclaimed -?[0-9]+ bytes",
      "--> Collection number " + N + " after " + std::to_string(allocd_bytes) + " allocated \\+ " +
          std::to_string(wasted_bytes) + " wasted bytes",
      "---> heapsize = " + H + " bytes",
      "World-stopped marking took [0-9]+ msecs",
      "Bytes recovered before sweep - f\\.l\\. count = -?[0-9]+",
      "Immediately reclaimed -?[0-9]+ bytes in heap of size " + H + " bytes",
      "[0-9]+ \\(atomic\\) \\+ [0-9]+ \\(composite\\) bytes in use",
      "Finalize \\+ initiate sweep took [0-9]+ \\+ [0-9]+ msecs",
  };
  ASSERT_EQ(out.size(), std::size(kLines));
  for (size_t i = 0; i < out.size(); i++)
    EXPECT_TRUE(std::regex_match(out[i], std::regex(kLines[i]))) << out[i];
  EXPECT_EQ(GC_gc_no, n);

  GC_quiet = 1;
  testing::internal::CaptureStdout();
  GC_gcollect();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// What the end phase counts up is what the next collection reports.
TEST_F(Collect, TheNextCollectionReportsWhatTheLastOneReclaimed) {
  GC_gcollect();
  GC_dont_gc = 1;
  for (int i = 0; i < 100; i++) GC_malloc(4 * HBLKSIZE);  // garbage at once
  GC_dont_gc = 0;
  GC_gcollect();
  signed_word found = GC_mem_found;
  GC_quiet = 0;
  testing::internal::CaptureStdout();
  GC_gcollect();
  std::vector<std::string> out = lines_of(testing::internal::GetCapturedStdout());
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[1], "Collection " + std::to_string(GC_gc_no - 1) + " reclaimed " +
                        std::to_string(found * 8) + " bytes");
}

bool stopped_while_marking;
void note_world() { stopped_while_marking = fk.world_stopped; }

TEST_F(Collect, MarkingRunsWithTheWorldStoppedAndTheEndPhaseAfterIt) {
  long stops = fk.world_stops;
  GC_check_heap = note_world;  // called right after the world-stopped mark
  stopped_while_marking = false;
  GC_gcollect();
  GC_check_heap = nullptr;
  EXPECT_TRUE(stopped_while_marking);
  EXPECT_EQ(fk.world_stops, stops + 1);
  EXPECT_EQ(GC_words_allocd, 0u);
  EXPECT_EQ(GC_mark_state, MS_NONE);
}

// ---- what the end phase does with each block ----

// 1280-byte objects, three to a block: this program allocates them only
// here.  The three objects of one fresh block, highest first.
constexpr size_t kBytes = 1280;
constexpr word kWords = 160;
char *volatile kept_one;

// The block is hidden too: its address is its lowest object's.
__attribute__((noinline)) word fresh_block(word hidden[3], int keep) {
  GC_dont_gc = 1;
  ptr_t *flh = &GC_obj_kinds[NORMAL].ok_freelist[kWords];
  hblk **rlh = &GC_obj_kinds[NORMAL].ok_reclaim_list[kWords];
  while (*flh || *rlh) GC_malloc(kBytes);  // use up what waits
  char *o[3];
  for (int i = 0; i < 3; i++) o[i] = (char *)GC_malloc(kBytes);
  GC_dont_gc = 0;
  for (int i = 0; i < 3; i++) hidden[i] = hide(o[i]);
  kept_one = keep >= 0 ? o[keep] : nullptr;
  hblk *h = HBLKPTR(o[0]);
  return HBLKPTR(o[1]) == h && HBLKPTR(o[2]) == h ? hide(h) : 0;
}

__attribute__((noinline)) bool on_reclaim_list(word hidden_block) {
  for (hblk *b = GC_obj_kinds[NORMAL].ok_reclaim_list[kWords]; b; b = HDR(b)->hb_next)
    if (hide(b) == hidden_block) return true;
  return false;
}

// Alone, or merged into a free run below it.
__attribute__((noinline)) bool block_is_free(word hidden_block) {
  hdr *hhdr = HDR(reveal(hidden_block));
  return hhdr == nullptr || HBLK_IS_FREE(hhdr);
}

__attribute__((noinline)) bool all_clear(word hidden, size_t n) {
  const char *p = (const char *)reveal(hidden);
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

TEST_F(Collect, ABlockWithoutLiveObjectsGoesBackWhole) {
  word hidden[3];
  word h = fresh_block(hidden, -1);
  ASSERT_NE(h, 0u);
  collect_scrubbed();
  EXPECT_TRUE(block_is_free(h));
  EXPECT_FALSE(on_reclaim_list(h));
}

TEST_F(Collect, ABlockWithOneLiveObjectWaitsUntilItsSizeIsAllocated) {
  word hidden[3];
  word h = fresh_block(hidden, 1);  // the middle one lives
  ASSERT_NE(h, 0u);
  collect_scrubbed();
  EXPECT_TRUE(survived(hidden[1]));
  EXPECT_TRUE(on_reclaim_list(h));
  EXPECT_EQ(GC_obj_kinds[NORMAL].ok_freelist[kWords], nullptr);
  // The next allocation of the size sweeps it: the highest free object
  // first, cleared; the other waits on the free list.
  signed_word found = GC_mem_found;
  word p = hide(GC_malloc(kBytes));
  EXPECT_EQ(p, hidden[0]);
  EXPECT_FALSE(on_reclaim_list(h));
  EXPECT_EQ(hide(GC_obj_kinds[NORMAL].ok_freelist[kWords]), hidden[2]);
  EXPECT_EQ(GC_mem_found - found, (signed_word)(2 * kWords));
  EXPECT_TRUE(all_clear(p, kBytes));
  kept_one = nullptr;
}

// ---- the sweepers ----

struct SweepCase {
  word sz;
  int kind;
};

class Sweep : public Collect, public ::testing::WithParamInterface<SweepCase> {};

// A block of the case's objects with every third one marked, all words
// filled; the sweep pushes the unmarked ones, lowest address first on the
// old list, and clears all but the link for a cleared kind.
TEST_P(Sweep, UnmarkedObjectsGoOnTheFreeListHighestFirst) {
  const SweepCase c = GetParam();
  LOCK();
  hblk *h = GC_allochblk(c.sz, c.kind);
  ASSERT_NE(h, nullptr);
  hdr *hhdr = HDR(h);
  memset(h, 0xa5, HBLKSIZE);
  const word n = BODY_SZ / c.sz;
  for (word i = 0; i < n; i += 3) GC_set_mark_bit(h->hb_body + i * c.sz);
  ptr_t sentinel = (ptr_t)0x5e7;
  signed_word found = GC_mem_found;
  ptr_t list = c.kind == NORMAL ? GC_reclaim_clear(h, hhdr, c.sz, sentinel)
                                : GC_reclaim_uninit(h, hhdr, c.sz, sentinel);
  signed_word general_found = GC_mem_found - found;
  std::vector<ptr_t> order;
  for (ptr_t p = list; p != sentinel && order.size() <= n; p = obj_link(p)) order.push_back(p);
  std::vector<ptr_t> expect;
  for (word i = n; i-- > 0;)
    if (i % 3 != 0) expect.push_back((ptr_t)(h->hb_body + i * c.sz));
  EXPECT_EQ(order, expect);
  EXPECT_EQ(general_found, (signed_word)(expect.size() * c.sz));
  for (ptr_t p : order)
    for (word w = 1; w < c.sz; w++)
      ASSERT_EQ(((word *)p)[w], c.kind == NORMAL ? 0 : 0xa5a5a5a5a5a5a5a5ul) << c.sz;

  // The unrolled sweepers of 2 and 4 words give the same list.
  if (c.sz == 2 || c.sz == 4) {
    memset(h, 0xa5, HBLKSIZE);
    found = GC_mem_found;
    ptr_t (*unrolled)(hblk *, hdr *, ptr_t) =
        c.kind == NORMAL ? (c.sz == 2 ? GC_reclaim_clear2 : GC_reclaim_clear4)
                         : (c.sz == 2 ? GC_reclaim_uninit2 : GC_reclaim_uninit4);
    ptr_t l2 = unrolled(h, hhdr, sentinel);
    std::vector<ptr_t> order2;
    for (ptr_t p = l2; p != sentinel && order2.size() <= n; p = obj_link(p)) order2.push_back(p);
    EXPECT_EQ(order2, expect);
    EXPECT_EQ(GC_mem_found - found, general_found);
    for (ptr_t p : order2)
      for (word w = 1; w < c.sz; w++)
        ASSERT_EQ(((word *)p)[w], c.kind == NORMAL ? 0 : 0xa5a5a5a5a5a5a5a5ul) << c.sz;
  }
  memset(hhdr->hb_marks, 0, sizeof hhdr->hb_marks);
  GC_freehblk(h);
  UNLOCK();
}

INSTANTIATE_TEST_SUITE_P(Table, Sweep,
                         ::testing::Values(SweepCase{2, NORMAL}, SweepCase{2, PTRFREE},
                                           SweepCase{4, NORMAL}, SweepCase{4, PTRFREE},
                                           SweepCase{6, NORMAL}, SweepCase{6, PTRFREE},
                                           SweepCase{256, NORMAL}),
                         [](const ::testing::TestParamInfo<SweepCase> &i) {
                           return std::to_string(i.param.sz) +
                                  (i.param.kind == NORMAL ? "_words_cleared" : "_words_uninit");
                         });

// ---- uncollectable objects ----

word *volatile unc_root;

__attribute__((noinline)) void make_uncollectable(word *unc, word *inner) {
  word *u = (word *)GC_malloc_uncollectable(32);
  word *i = (word *)GC_malloc(32);
  u[0] = (word)i;
  *unc = hide(u);
  *inner = hide(i);
}

__attribute__((noinline)) void free_hidden(word h) { GC_free(reveal(h)); }

TEST_F(Collect, UncollectableObjectsStayWithoutReferencesAndKeepWhatTheyHold) {
  word unc, inner;
  make_uncollectable(&unc, &inner);
  for (int i = 0; i < 2; i++) {
    collect_scrubbed();
    EXPECT_TRUE(survived(unc));
    EXPECT_TRUE(survived(inner));
  }
  free_hidden(unc);
  collect_scrubbed();
  EXPECT_FALSE(survived(unc));  // on its free list, its mark cleared
  EXPECT_FALSE(survived(inner));
}

// ---- reclamation ----

TEST_F(Collect, AllocatingAndDroppingKeepsTheHeapSmall) {
  constexpr long kRing = 64;
  static word *volatile ring[kRing];
  const word heap_before = GC_heapsize;
  const word collections = GC_gc_no;
  for (long i = 0; i < 4000000; i++) {  // 256 MB of 64-byte objects
    word *p = (word *)GC_malloc(64);
    ASSERT_NE(p, nullptr);
    p[1] = (word)i;
    ring[i % kRing] = p;  // the last few live
  }
  EXPECT_LT(GC_heapsize, heap_before + 16 * 1024 * 1024);
  EXPECT_GT(GC_gc_no - collections, 10u);
  for (auto &r : ring) r = nullptr;
}

}  // namespace
