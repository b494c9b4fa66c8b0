// The block layer: the block index, forwarding counts, scratch memory, the
// block allocator's fits, splits, black-list avoidance and drops, freeing
// with coalescing and duplicate detection, black lists and heap growth.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gc/tests/fake_kernel.h"

namespace {

// These cases look at the block and heap layers alone: no collection may
// reclaim the runs they set up by hand.
class NoCollection : public ::testing::Environment {
  void SetUp() override { GC_dont_gc = 1; }
};
::testing::Environment *const kNoCollection =
    ::testing::AddGlobalTestEnvironment(new NoCollection);

// As the allocators call it: under the allocation lock.
int collect_or_expand(word n) {
  LOCK();
  int r = GC_collect_or_expand(n);
  UNLOCK();
  return r;
}

typedef std::vector<std::pair<long, long>> Runs;  // (first block, blocks)

void clear_black_lists() {
  GC_clear_bl(GC_old_normal_bl);
  GC_clear_bl(GC_incomplete_normal_bl);
  GC_clear_bl(GC_old_stack_bl);
  GC_clear_bl(GC_incomplete_stack_bl);
}

void black_list_normal(hblk *h) { set_pht_entry(GC_incomplete_normal_bl, PHT_HASH((word)h)); }
void black_list_stack(hblk *h) { set_pht_entry(GC_incomplete_stack_bl, PHT_HASH((word)h)); }

// Works on a free list of its own, built in freshly carved heap memory, so
// that every case starts from a known list; the collector's own list is put
// back afterwards.
class PrivateFreeList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GC_init(); }

  void SetUp() override {
    saved_list_ = GC_hblkfreelist;
    saved_sav_ = GC_savhbp;
    saved_ptr_ = GC_freehblk_ptr;
    GC_hblkfreelist = GC_savhbp = GC_freehblk_ptr = nullptr;
    clear_black_lists();
  }

  void TearDown() override {
    GC_hblkfreelist = saved_list_;
    GC_savhbp = saved_sav_;
    GC_freehblk_ptr = saved_ptr_;
    clear_black_lists();
  }

  // n fresh blocks that belong to no run yet.
  hblk *carve(word n) {
    hblk *h = (hblk *)GC_get_heap_mem(n * HBLKSIZE);
    EXPECT_NE(h, nullptr);
    base_ = h;
    return h;
  }

  // Makes [b, b + n) an in-use run of one object of kind NORMAL.
  void make_in_use(long b, long n) {
    hblk *h = base_ + b;
    ASSERT_TRUE(GC_install_header(h));
    ASSERT_TRUE(GC_install_counts(h, n * HBLKSIZE));
    ASSERT_TRUE(GC_setup_header(HDR(h), n * BODY_SZ, NORMAL));
  }

  void free_run(long b, long n) {
    make_in_use(b, n);
    GC_freehblk(base_ + b);
  }

  Runs runs() const {
    Runs r;
    for (hblk *h = GC_hblkfreelist; h; h = HDR(h)->hb_next) {
      hdr *hh = HDR(h);
      EXPECT_TRUE(HBLK_IS_FREE(hh));
      r.push_back({(long)(h - base_), (long)(hh->hb_sz / HBLKSIZE)});
    }
    return r;
  }

  long off(hblk *h) const { return h ? (long)(h - base_) : -1; }

  hblk *base_ = nullptr;

 private:
  hblk *saved_list_, *saved_sav_, *saved_ptr_;
};

// ---- block allocation ----

struct AllocCase {
  const char *name;
  Runs free;            // the free list before
  std::vector<long> normal_bl, stack_bl;
  long start;           // GC_savhbp before, -1 for the list head
  word sz;              // words
  int kind;
  long result;          // first block of the run handed out, -1 for none
  Runs after;           // the free list after
  long sav_after;       // GC_savhbp after, -1 for none
};

const AllocCase kAllocCases[] = {
    {"exact fit, successor becomes next-fit position", {{0, 2}, {4, 3}}, {}, {}, -1,
     2 * BODY_SZ, NORMAL, 0, {{4, 3}}, 4},
    {"longer run leaves its upper remainder", {{0, 4}}, {}, {}, -1, 2, NORMAL, 0, {{1, 3}}, 1},
    {"a shorter run behind is the better fit", {{0, 4}, {6, 1}}, {}, {}, -1, 2, NORMAL, 6,
     {{0, 4}}, -1},
    {"search starts after the next-fit position", {{0, 1}, {2, 1}, {4, 1}}, {}, {}, 2, 2,
     NORMAL, 4, {{0, 1}, {2, 1}}, -1},
    {"black-listed first block: split, lower part stays", {{0, 4}}, {0}, {}, -1, 2, NORMAL, 1,
     {{0, 1}, {2, 2}}, 2},
    {"stack-listed inner page: large object placed above it", {{0, 6}}, {}, {2}, -1,
     3 * BODY_SZ, NORMAL, 3, {{0, 3}}, -1},
    {"pointer-free one block lies on a black-listed page", {{0, 2}}, {0}, {}, -1, 2, PTRFREE, 0,
     {{1, 1}}, 1},
    {"pointer-free two blocks lie on a black-listed page", {{0, 3}}, {0}, {}, -1, 2 * BODY_SZ,
     PTRFREE, 0, {{2, 1}}, 2},
    {"pointer-free three blocks avoid it", {{0, 5}}, {0}, {}, -1, 3 * BODY_SZ, PTRFREE, 1,
     {{0, 1}, {4, 1}}, 4},
    {"nothing long enough", {{0, 1}, {2, 1}}, {}, {}, -1, 2 * BODY_SZ, NORMAL, -1,
     {{0, 1}, {2, 1}}, -1},
    {"wholly black-listed first run is never dropped", {{0, 1}}, {0}, {}, -1, 2, NORMAL, -1,
     {{0, 1}}, -1},
    {"257 words need one block", {{0, 1}, {2, 2}}, {}, {}, -1, 257, NORMAL, 0, {{2, 2}}, 2},
    {"512 words need one block", {{0, 1}, {2, 2}}, {}, {}, -1, 512, NORMAL, 0, {{2, 2}}, 2},
    {"513 words need two blocks", {{0, 1}, {2, 2}}, {}, {}, -1, 513, NORMAL, 2, {{0, 1}}, -1},
};

class BlockAlloc : public PrivateFreeList, public ::testing::WithParamInterface<AllocCase> {};

TEST_P(BlockAlloc, Case) {
  const AllocCase &c = GetParam();
  carve(8);
  for (auto [b, n] : c.free) free_run(b, n);
  ASSERT_EQ(runs(), c.free);
  for (long b : c.normal_bl) black_list_normal(base_ + b);
  for (long b : c.stack_bl) black_list_stack(base_ + b);
  GC_savhbp = c.start < 0 ? nullptr : base_ + c.start;

  hblk *h = GC_allochblk(c.sz, c.kind);
  EXPECT_EQ(off(h), c.result);
  EXPECT_EQ(runs(), c.after);
  EXPECT_EQ(off(GC_savhbp), c.sav_after);
  if (h) {
    hdr *hh = HDR(h);
    EXPECT_FALSE(HBLK_IS_FREE(hh));
    EXPECT_EQ(hh->hb_sz, c.sz);
    EXPECT_EQ(hh->hb_obj_kind, c.kind);
    word blocks = OBJ_SZ_TO_BLOCKS_BYTES(c.sz) / HBLKSIZE;
    for (word i = 1; i < blocks; i++) EXPECT_EQ((word)HDR(h + i), i);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BlockAlloc, ::testing::ValuesIn(kAllocCases),
                         [](const ::testing::TestParamInfo<AllocCase> &i) {
                           std::string s;
                           for (const char *p = i.param.name; *p; p++)
                             s += isalnum((unsigned char)*p) ? *p : '_';
                           return s;
                         });

// One-block requests that meet only wholly black-listed one-block runs
// take every fourth of them (never the list's first) off the free list as
// pointer-free objects, and are served by the first clean run.
TEST_F(PrivateFreeList, EveryFourthWhollyBlackListedRunIsDropped) {
  carve(24);
  for (long b = 0; b < 20; b += 2) {
    free_run(b, 1);
    black_list_normal(base_ + b);
  }
  free_run(22, 1);  // the one clean run, last

  hblk *h = GC_allochblk(2, NORMAL);
  EXPECT_EQ(off(h), 22);

  std::vector<long> dropped;
  for (long b = 0; b < 20; b += 2) {
    hdr *hh = HDR(base_ + b);
    if (HBLK_IS_FREE(hh)) continue;
    dropped.push_back(b);
    EXPECT_EQ(hh->hb_obj_kind, PTRFREE);
    EXPECT_EQ(hh->hb_sz, BODY_SZ);
  }
  // Nine runs counted after the first: two or three drops, four runs apart.
  ASSERT_GE(dropped.size(), 2u);
  ASSERT_LE(dropped.size(), 3u);
  EXPECT_NE(dropped[0], 0);
  for (size_t i = 1; i < dropped.size(); i++) EXPECT_EQ(dropped[i] - dropped[i - 1], 8);
  Runs left = runs();
  EXPECT_EQ(left.size(), 10 - dropped.size());
  for (auto [b, n] : left) EXPECT_EQ(n, 1);
}

// Dropping the first run after the next-fit position does not end the
// search there.  Four rounds meet one black-listed run each, so one of them
// drops it, whatever the drop count was before.
TEST_F(PrivateFreeList, ADropRightAfterTheStartDoesNotEndTheSearch) {
  int drops = 0;
  for (int round = 0; round < 4; round++) {
    GC_hblkfreelist = GC_savhbp = GC_freehblk_ptr = nullptr;
    carve(6);
    free_run(0, 1);
    free_run(2, 1);
    free_run(4, 1);
    black_list_normal(base_ + 2);
    GC_savhbp = base_;
    EXPECT_EQ(off(GC_allochblk(2, NORMAL)), 4) << "round " << round;
    if (!HBLK_IS_FREE(HDR(base_ + 2))) drops++;
  }
  EXPECT_EQ(drops, 1);
}

// ---- freeing ----

struct FreeCase {
  const char *name;
  Runs free;
  long b, n;  // the in-use run freed
  Runs after;
};

const FreeCase kFreeCases[] = {
    {"three-way coalesce", {{0, 1}, {2, 1}}, 1, 1, {{0, 3}}},
    {"with the next run", {{2, 1}}, 1, 1, {{1, 2}}},
    {"with the previous run", {{0, 1}}, 1, 1, {{0, 2}}},
    {"no touching neighbour", {{0, 1}, {4, 1}}, 2, 1, {{0, 1}, {2, 1}, {4, 1}}},
    {"a multi-block run between two", {{0, 1}, {4, 2}}, 1, 3, {{0, 6}}},
    {"new head of the list", {{3, 1}}, 0, 1, {{0, 1}, {3, 1}}},
};

class BlockFree : public PrivateFreeList, public ::testing::WithParamInterface<FreeCase> {};

TEST_P(BlockFree, Case) {
  const FreeCase &c = GetParam();
  carve(8);
  for (auto [b, n] : c.free) free_run(b, n);
  make_in_use(c.b, c.n);
  GC_freehblk(base_ + c.b);
  EXPECT_EQ(runs(), c.after);
  // One header per free run; every other block of a run has entry 0.
  for (auto [b, n] : c.after)
    for (long i = 1; i < n; i++) EXPECT_EQ(HDR(base_ + b + i), nullptr) << "block " << b + i;
}

INSTANTIATE_TEST_SUITE_P(Table, BlockFree, ::testing::ValuesIn(kFreeCases),
                         [](const ::testing::TestParamInfo<FreeCase> &i) {
                           std::string s;
                           for (const char *p = i.param.name; *p; p++)
                             s += isalnum((unsigned char)*p) ? *p : '_';
                           return s;
                         });

std::string hex(const void *p) {
  char buf[40];
  snprintf(buf, sizeof buf, "0x%lx", (unsigned long)p);
  return buf;
}

TEST_F(PrivateFreeList, FreeingAFreeRunAgainIsReportedAndChangesNothing) {
  carve(8);
  free_run(0, 1);
  free_run(4, 1);
  make_in_use(2, 1);
  GC_freehblk(base_ + 2);
  Runs before = runs();

  testing::internal::CaptureStdout();
  GC_freehblk(base_ + 2);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Duplicate large block deallocation of " + hex(base_ + 2) +
                     "\nSurrounding free blocks are " + hex(base_) + " and " +
                     hex(base_ + 2) + "\n");
  EXPECT_EQ(runs(), before);
}

TEST_F(PrivateFreeList, FreeingARunThatOverlapsAFreeRunIsReported) {
  carve(8);
  free_run(3, 2);
  // A header that claims blocks 1 to 3 (its counts are not installed, so
  // that the free run's own entry stays).
  ASSERT_TRUE(GC_install_header(base_ + 1));
  ASSERT_TRUE(GC_setup_header(HDR(base_ + 1), 3 * BODY_SZ, NORMAL));
  testing::internal::CaptureStdout();
  GC_freehblk(base_ + 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Duplicate large block deallocation of " + hex(base_ + 1) +
                     "\nSurrounding free blocks are 0x0 and " + hex(base_ + 3) + "\n");
  EXPECT_EQ(runs(), (Runs{{3, 2}}));
}

TEST_F(PrivateFreeList, FreeListPrintout) {
  carve(12);
  free_run(0, 2);
  free_run(4, 3);
  free_run(8, 2);
  black_list_normal(base_ + 0);
  black_list_stack(base_ + 6);
  testing::internal::CaptureStdout();
  GC_print_hblkfreelist();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, hex(base_) + " size 8192 start black listed\n" + hex(base_ + 4) +
                     " size 12288 partially black listed\n" + hex(base_ + 8) +
                     " size 8192 not black listed\n" + "Total of 28672 bytes on free list\n");
}

// ---- the block index ----

TEST_F(PrivateFreeList, IndexAnswersForAnyAddress) {
  carve(2);
  make_in_use(0, 1);
  EXPECT_EQ(HDR((char *)base_ + 100), HDR(base_));
  EXPECT_NE(HDR(base_), nullptr);
  EXPECT_EQ(HDR(base_ + 1), nullptr);
  // Addresses whose region number shares the top-level slot, and addresses
  // far from the heap, have no header.
  word a = (word)base_;
  EXPECT_EQ(HDR((void *)(a + (TOP_SZ << LOG_BI_SPAN))), nullptr);
  EXPECT_EQ(HDR((void *)(a - (TOP_SZ << LOG_BI_SPAN))), nullptr);
  EXPECT_EQ(HDR((void *)16), nullptr);
  EXPECT_EQ(HDR((void *)~word(0)), nullptr);
  EXPECT_EQ(GC_base((void *)(a + (word(7) << LOG_BI_SPAN) * TOP_SZ)), nullptr);
}

TEST_F(PrivateFreeList, WalksSkipFreeRunsAndInnerBlocks) {
  carve(16);
  make_in_use(1, 1);
  make_in_use(3, 5);
  free_run(8, 4);
  make_in_use(12, 1);
  std::set<long> seen;
  GC_apply_to_all_blocks(
      [](hblk *h, word data) { ((std::set<long> *)data)->insert((long)(word)h); }, (word)&seen);
  std::vector<long> mine;
  for (long b = 0; b < 16; b++)
    if (seen.count((long)(word)(base_ + b))) mine.push_back(b);
  EXPECT_EQ(mine, (std::vector<long>{1, 3, 12}));
  EXPECT_EQ(off(GC_next_block(base_)), 1);
  EXPECT_EQ(off(GC_next_block(base_ + 2)), 3);
  EXPECT_EQ(off(GC_next_block(base_ + 4)), 12);  // inner blocks and the free run skipped
}

// ---- forwarding counts and GC_base of a very large object ----

TEST(LargeObject, ForwardingCountsAreCappedAndLeadBackToTheHeader) {
  const word blocks = 5000;
  char *p = (char *)GC_malloc(blocks * HBLKSIZE - 100);
  ASSERT_NE(p, nullptr);
  hblk *h = (hblk *)p;
  ASSERT_EQ(HBLKPTR(p), h);
  for (word i : {word(1), word(2), word(4094), word(4095), word(4096), word(4999)})
    EXPECT_EQ((word)HDR(h + i), i < MAX_JUMP ? i : MAX_JUMP) << "block " << i;
  EXPECT_EQ(GC_base(p + (blocks - 1) * HBLKSIZE + 4000), p);
  EXPECT_EQ(GC_base(p + 4096 * HBLKSIZE), p);
  EXPECT_EQ(GC_base(p + 17), p);
  EXPECT_EQ(GC_size(p), blocks * HBLKSIZE - 96);
  GC_free(p);
  for (word i : {word(1), word(4095), word(4999)}) EXPECT_EQ(HDR(h + i), nullptr);
  EXPECT_EQ(GC_base(p + 17), nullptr);
}

// ---- scratch memory ----

TEST(Scratch, BigRequestsComeFromTheHostAndLeaveTheChunkAlone) {
  GC_init();
  // Go on to the start of a fresh chunk, so that the next requests fit.
  ptr_t prev = GC_scratch_alloc(64), a;
  while ((a = GC_scratch_alloc(64)) == prev + 64) prev = a;
  ptr_t big = GC_scratch_alloc(GC_SCRATCH_CHUNK);
  ptr_t b = GC_scratch_alloc(5);
  ptr_t c = GC_scratch_alloc(8);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ((word)big % HBLKSIZE, 0u);
  EXPECT_EQ(b, a + 64);
  EXPECT_EQ(c, b + 8);  // requests are rounded up to words
}

// ---- black lists ----

class BlackLists : public PrivateFreeList {};

TEST_F(BlackLists, APageStaysListedWhileFoundInTheLastOrCurrentMark) {
  hblk *h = carve(4);  // no block here has an index entry
  GC_add_to_black_list_normal((word)(h + 1) + 8);
  EXPECT_EQ(GC_is_black_listed(h + 1, HBLKSIZE), h + 2);
  EXPECT_EQ(GC_is_black_listed(h, 2 * HBLKSIZE), nullptr);  // only a run's first page counts
  GC_promote_black_lists();
  EXPECT_EQ(GC_is_black_listed(h + 1, HBLKSIZE), h + 2);
  GC_promote_black_lists();
  EXPECT_EQ(GC_is_black_listed(h + 1, HBLKSIZE), nullptr);
}

TEST_F(BlackLists, APageOfTheHeapIsCarriedOverOnlyWhenListedBefore) {
  hblk *h = carve(4);
  make_in_use(0, 1);
  GC_add_to_black_list_normal((word)h);
  GC_add_to_black_list_stack((word)h + 40);
  EXPECT_EQ(GC_is_black_listed(h, HBLKSIZE), nullptr);
  // A false pointer to a page before it joined the heap keeps it listed.
  GC_add_to_black_list_normal((word)(h + 1));
  GC_promote_black_lists();
  make_in_use(1, 1);
  GC_add_to_black_list_normal((word)(h + 1));
  GC_promote_black_lists();
  EXPECT_EQ(GC_is_black_listed(h + 1, HBLKSIZE), h + 2);
}

TEST_F(BlackLists, NormalWordsNoDisplacementCanMatchAreIgnored) {
  hblk *h = carve(2);
  GC_add_to_black_list_normal((word)h + 3);  // only displacement 0 is valid
  EXPECT_EQ(GC_is_black_listed(h, HBLKSIZE), nullptr);
  GC_add_to_black_list_stack((word)h + 3);  // stack words are not filtered
  EXPECT_EQ(GC_is_black_listed(h, HBLKSIZE), h + 1);
}

TEST_F(BlackLists, AStackListedPageAnywhereInALongRunIsFound) {
  hblk *h = carve(300);
  for (long page : {1L, 63L, 64L, 65L, 127L, 128L, 200L, 299L}) {
    clear_black_lists();
    GC_add_to_black_list_stack((word)(h + page) + 24);
    EXPECT_EQ(GC_is_black_listed(h, 300 * HBLKSIZE), h + page + 1) << "page " << page;
    EXPECT_EQ(GC_is_black_listed(h + page + 1, (299 - page) * HBLKSIZE), nullptr);
  }
}

// ---- heap growth ----

TEST(HeapGrowth, ExpandGrowsByTheBlocksAndRaisesTheIncrement) {
  GC_init();
  GC_hincr = 16;
  word size = GC_heapsize, sects = GC_n_heap_sects, last = GC_last_heap_addr;
  testing::internal::CaptureStdout();
  ASSERT_EQ(GC_expand_hp(100), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Increasing heap size by 409600 after ", 0), 0u) << out;
  EXPECT_EQ(GC_heapsize, size + 100 * HBLKSIZE);
  EXPECT_EQ(GC_n_heap_sects, sects + 1);
  EXPECT_EQ(GC_hincr, 50u);
  EXPECT_EQ(GC_prev_heap_addr, last);
  EXPECT_GT(GC_last_heap_addr, last);  // sections come in address order
  HeapSect s = GC_heap_sects[GC_n_heap_sects - 1];
  EXPECT_EQ((word)s.hs_start, GC_last_heap_addr);
  EXPECT_EQ(s.hs_bytes, 100 * HBLKSIZE);
  EXPECT_GE((word)GC_greatest_plausible_heap_addr, GC_last_heap_addr + s.hs_bytes + 10485760);
  EXPECT_LT((word)GC_least_plausible_heap_addr, (word)GC_heap_sects[0].hs_start);
}

TEST(HeapGrowth, RepeatedGrowthRaisesTheIncrementByAQuarterUpToTheLimit) {
  GC_init();
  GC_hincr = 16;
  std::vector<word> seen;
  GC_quiet = 1;
  for (int i = 0; i < 31; i++) {
    seen.push_back(GC_hincr);
    ASSERT_EQ(collect_or_expand(1), 1);
  }
  GC_quiet = 0;
  EXPECT_EQ(seen, (std::vector<word>{16,   20,   25,   31,   38,   47,   58,   72,   90,   112, 140,
                                     175,  218,  272,  340,  425,  531,  663,  828,  1035, 1293,
                                     1616, 2020, 2525, 3156, 3945, 4931, 6163, 7703, 8192, 8192}));
}

// A section whose header cannot be installed is not added, and growth
// reports failure without moving the bounds.
TEST(HeapGrowth, ASectionThatCannotBeEnteredIsAFailedGrowth) {
  GC_init();
  GC_quiet = 1;
  // Let the next section begin a 4 MB region of its own, so that it needs a
  // new bottom index, and use up the scratch chunk with the host refusing
  // more.
  ptr_t probe = GC_get_heap_mem(HBLKSIZE);
  word region = word(1) << LOG_BI_SPAN;
  word gap = (region - ((word)probe + HBLKSIZE) % region) % region;
  if (gap) GC_get_heap_mem(gap);
  fk.fail_malloc = true;
  while (GC_scratch_alloc(HBLKSIZE)) {
  }
  word size = GC_heapsize, sects = GC_n_heap_sects, last = GC_last_heap_addr;
  ptr_t least = GC_least_plausible_heap_addr, greatest = GC_greatest_plausible_heap_addr;
  EXPECT_EQ(GC_expand_hp_inner(4), 0);
  EXPECT_EQ(GC_heapsize, size);
  EXPECT_EQ(GC_n_heap_sects, sects);
  EXPECT_EQ(GC_last_heap_addr, last);
  EXPECT_EQ(GC_least_plausible_heap_addr, least);
  EXPECT_EQ(GC_greatest_plausible_heap_addr, greatest);
  fk.fail_malloc = false;
  // The memory was given back: the next growth takes the same place.
  ASSERT_EQ(GC_expand_hp_inner(4), 1);
  EXPECT_EQ(GC_last_heap_addr, (word)probe + HBLKSIZE + gap);
  GC_quiet = 0;
}

TEST(HeapGrowth, FailuresInARowEndInNullAndAGrowthStartsTheCountAgain) {
  GC_init();
  // The first line: the collection that follows adds its statistics.
  auto attempt = [](int *result) {
    testing::internal::CaptureStdout();
    *result = collect_or_expand(1);
    std::string out = testing::internal::GetCapturedStdout();
    return out.substr(0, out.find('\n') + 1);
  };
  int r;
  attempt(&r);  // a growth that works: the count starts from 0
  ASSERT_EQ(r, 1);
  fk.fail_commit = true;
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(attempt(&r), "Out of Memory!  Trying to continue ...\n");
    EXPECT_EQ(r, 1);
  }
  EXPECT_EQ(attempt(&r), "Out of Memory!  Returning NIL!\n");
  EXPECT_EQ(r, 0);
  fk.fail_commit = false;
  attempt(&r);
  EXPECT_EQ(r, 1);
  fk.fail_commit = true;
  EXPECT_EQ(attempt(&r), "Out of Memory!  Trying to continue ...\n");
  EXPECT_EQ(r, 1);
  fk.fail_commit = false;
}

TEST(HeapGrowth, AllocationThatCannotGrowTheHeapReturnsNull) {
  GC_init();
  GC_quiet = 1;
  fk.fail_commit = true;
  word non_gc = GC_non_gc_bytes, allocd = GC_words_allocd;
  EXPECT_EQ(GC_malloc(1 << 30), nullptr);
  EXPECT_EQ(GC_malloc_uncollectable(1 << 30), nullptr);
  EXPECT_EQ(GC_non_gc_bytes, non_gc);
  EXPECT_EQ(GC_words_allocd, allocd);
  EXPECT_EQ(GC_malloc((size_t)1 << 62), nullptr);
  EXPECT_EQ(GC_expand_hp((size_t)1 << 62), 0);
  fk.fail_commit = false;
  GC_quiet = 0;
  EXPECT_NE(GC_malloc(1 << 20), nullptr);
}

TEST(HeapGrowthDeathTest, The257thSectionEndsTheProcess) {
  GC_init();
  GC_quiet = 1;
  EXPECT_EXIT(
      {
        for (int i = 0; i < 300; i++) GC_expand_hp(1);
      },
      testing::ExitedWithCode(134),
      "Too many heap sections: Increase MAXHINCR or MAX_HEAP_SECTS"
      "PANIC: Too many heap sections: Increase MAXHINCR or MAX_HEAP_SECTS");
  GC_quiet = 0;
}

}  // namespace
