// Allocation: size classes and their accounting, the fast path's protocol,
// free-list refills, explicit freeing, resizing and the object queries.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <vector>

#include "gc/tests/fake_kernel.h"

namespace {

// These cases look at allocation alone and keep objects in host
// containers: no collection may reclaim them.
class NoCollection : public ::testing::Environment {
  void SetUp() override { GC_dont_gc = 1; }
};
::testing::Environment *const kNoCollection =
    ::testing::AddGlobalTestEnvironment(new NoCollection);

class Alloc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GC_init();
    GC_quiet = 1;
  }
  void TearDown() override {
    EXPECT_EQ(fk.depth, 0);
    EXPECT_FALSE(fk.locked);
  }
};

// The class rule, independently: up to 64 bytes whole 16-byte granules;
// beyond, the size in words rounded up to m * 2^k with m at most 7.
word expected_class_words(word lb) {
  if (lb <= 64) return 2 * (lb == 0 ? 1 : (lb + 15) / 16);
  word w = (lb + 7) / 8, best = ~word(0);
  for (word m = 1; m <= 7; m++)
    for (word k = 0; k < 10; k++)
      if ((m << k) >= w && (m << k) < best) best = m << k;
  return best > MAXOBJSZ ? MAXOBJSZ : best;
}

bool all_zero(const void *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (((const unsigned char *)p)[i]) return false;
  return true;
}

TEST_F(Alloc, EverySmallSizeLandsInItsClassAndIsCountedAsTheClass) {
  std::set<word> classes;
  for (word lb = 0; lb <= MAXOBJBYTES; lb++) {
    word cw = expected_class_words(lb);
    ASSERT_EQ(GC_size_map[lb], cw) << "request of " << lb << " bytes";
    classes.insert(cw * 8);
    for (int kind : {NORMAL, PTRFREE}) {
      word allocd = GC_words_allocd, wasted = GC_words_wasted;
      char *p = (char *)(kind == NORMAL ? GC_malloc(lb) : GC_malloc_atomic(lb));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ((word)p % GRANULE_BYTES, 0u);
      EXPECT_EQ(GC_size(p), cw * 8);
      EXPECT_EQ(GC_words_allocd - allocd, cw);
      EXPECT_EQ(GC_words_wasted, wasted);
      EXPECT_EQ(HDR(p)->hb_obj_kind, kind);
      if (kind == NORMAL) EXPECT_TRUE(all_zero(p, cw * 8)) << lb;
      memset(p, 0xa5, cw * 8);
    }
  }
  EXPECT_EQ(classes, (std::set<word>{16, 32, 48, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320,
                                     384, 448, 512, 640, 768, 896, 1024, 1280, 1536, 1792,
                                     2048}));
}

struct LargeCase {
  size_t lb;
  word words, blocks;
};

TEST_F(Alloc, LargeObjectsAreRoundedToGranulesAndCountTheirRunsTail) {
  for (LargeCase c : {LargeCase{2049, 258, 1}, LargeCase{4096, 512, 1}, LargeCase{4097, 514, 2},
                      LargeCase{3 * 4096 + 1, 1538, 4}}) {
    word allocd = GC_words_allocd, wasted = GC_words_wasted;
    char *p = (char *)GC_malloc(c.lb);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((word)p % HBLKSIZE, 0u);
    EXPECT_EQ(GC_size(p), c.words * 8) << c.lb;
    EXPECT_EQ(GC_words_allocd - allocd, c.words) << c.lb;
    EXPECT_EQ(GC_words_wasted - wasted, c.blocks * BODY_SZ - c.words) << c.lb;
    EXPECT_TRUE(all_zero(p, c.lb));
    memset(p, 0x5a, c.lb);
    GC_free(p);
  }
  // Large objects of a cleared kind come back clear when their run is reused.
  for (int i = 0; i < 4; i++) {
    char *p = (char *)GC_malloc(4097);
    ASSERT_TRUE(all_zero(p, 4097));
    memset(p, 0x5a, 4097);
    GC_free(p);
  }
}

// The fast path pops a free list inside one critical section without the
// lock; while another thread holds the lock it takes the slow path.
struct FastCase {
  const char *name;
  void *(*alloc)(size_t);
  int kind;
};

const FastCase kFastCases[] = {
    {"normal", GC_malloc, NORMAL},
    {"pointer_free", GC_malloc_atomic, PTRFREE},
    {"uncollectable", GC_malloc_uncollectable, UNCOLLECTABLE},
};

class FastPath : public Alloc, public ::testing::WithParamInterface<FastCase> {};

TEST_P(FastPath, PopsWithoutTheLockOnlyWhileTheLockIsFree) {
  const FastCase &c = GetParam();
  ptr_t *flh = &GC_obj_kinds[c.kind].ok_freelist[6];
  while (!*flh || !obj_link(*flh)) ASSERT_NE(c.alloc(48), nullptr);  // two objects wait
  for (bool held : {false, true}) {
    long locks = fk.locks, enters = fk.enters;
    word non_gc = GC_non_gc_bytes, allocd = GC_words_allocd;
    if (held) GC_allocate_ml.mlrep_opaque[0] = 1;  // another thread is in a slow path
    void *p = c.alloc(48);
    GC_allocate_ml.mlrep_opaque[0] = 0;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fk.locks - locks, held ? (c.kind == UNCOLLECTABLE ? 2 : 1) : 0) << held;
    if (!held) EXPECT_EQ(fk.enters - enters, 1);
    EXPECT_EQ(GC_words_allocd - allocd, 6u);
    EXPECT_EQ(HDR(p)->hb_obj_kind, c.kind);
    if (c.kind == UNCOLLECTABLE) {
      EXPECT_TRUE(GC_is_marked(p));
      EXPECT_EQ(GC_non_gc_bytes - non_gc, 48u);
    } else {
      EXPECT_EQ(GC_non_gc_bytes, non_gc);
    }
    if (c.kind != PTRFREE) EXPECT_TRUE(all_zero(p, 48));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FastPath, ::testing::ValuesIn(kFastCases),
                         [](const ::testing::TestParamInfo<FastCase> &i) { return i.param.name; });

TEST_F(Alloc, LargeUncollectableObjectsAreMarkedAndCounted) {
  word non_gc = GC_non_gc_bytes;
  void *p = GC_malloc_uncollectable(5000);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(GC_is_marked(p));
  EXPECT_EQ(GC_non_gc_bytes - non_gc, 5008u);
  GC_free(p);
  EXPECT_EQ(GC_non_gc_bytes, non_gc);
}

// A fresh block is handed out from its top down; the lowest object links to
// the list's old head.  The unrolled builders give the same list.
TEST_F(Alloc, AFreshBlockIsHandedOutFromTheTopDown) {
  ASSERT_EQ(GC_expand_hp(16), 1);  // free blocks for the builders
  for (word sz : {word(2), word(4), word(6), word(128), word(256)}) {
    for (int kind : {NORMAL, PTRFREE}) {
      ptr_t *flh = &GC_obj_kinds[kind].ok_freelist[sz];
      ptr_t saved = *flh;
      ptr_t sentinel = (ptr_t)0x5e7;
      *flh = sentinel;
      GC_new_hblk(sz, kind);
      ptr_t head = *flh;
      ASSERT_NE(head, sentinel);
      hblk *h = HBLKPTR(head);
      word n = BODY_SZ / sz;
      std::vector<ptr_t> order;
      for (ptr_t p = head; p != sentinel && order.size() <= n; p = obj_link(p)) order.push_back(p);
      ASSERT_EQ(order.size(), n) << "size " << sz << " kind " << kind;
      for (word i = 0; i < n; i++)
        EXPECT_EQ(order[i], (ptr_t)h + WORDS_TO_BYTES((n - 1 - i) * sz)) << sz;
      if (kind == NORMAL)
        for (ptr_t p : order) EXPECT_TRUE(all_zero(p + 8, WORDS_TO_BYTES(sz) - 8));
      *flh = saved;
    }
  }
}

TEST_F(Alloc, FreedSmallObjectsAreReusedFirstAndCleared) {
  char *p = (char *)GC_malloc(100);
  memset(p, 0xff, 112);
  word freed = GC_mem_freed;
  GC_free(p);
  EXPECT_EQ(GC_mem_freed - freed, 14u);
  char *q = (char *)GC_malloc(97);
  EXPECT_EQ(q, p);
  EXPECT_TRUE(all_zero(q, 112));

  char *a = (char *)GC_malloc_atomic(100);
  GC_free(a);
  EXPECT_EQ(GC_malloc_atomic(112), a);
}

TEST_F(Alloc, FreeingUncollectableObjectsGivesBackWhatTheyAdded) {
  word before = GC_non_gc_bytes;
  void *p = GC_malloc_uncollectable(16);
  EXPECT_EQ(GC_non_gc_bytes, before + 16);
  GC_free(p);
  EXPECT_EQ(GC_non_gc_bytes, before);
}

TEST_F(Alloc, FreeLeavesNullAndForeignMemoryAlone) {
  long locks = fk.locks;
  GC_free(nullptr);
  EXPECT_EQ(fk.locks, locks);
  int local = 0;
  GC_free(&local);
  void *m = malloc(64);
  GC_free(m);
  free(m);
  EXPECT_EQ(GC_base(&local), nullptr);
}

TEST_F(Alloc, FreeingALargeObjectGivesItsRunBack) {
  char *p = (char *)GC_malloc(3 * HBLKSIZE);
  GC_free(p);
  hdr *hh = HDR(p);
  // Its run is free now, alone or merged into the free run below it.
  EXPECT_TRUE(hh == nullptr || HBLK_IS_FREE(hh));
  EXPECT_EQ(GC_base(p), nullptr);
}

// ---- resizing ----

TEST_F(Alloc, ReallocOfNullAllocates) {
  void *p = GC_realloc(nullptr, 40);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GC_size(p), 48u);
  EXPECT_EQ(HDR(p)->hb_obj_kind, NORMAL);
}

struct ReallocCase {
  const char *name;
  int kind;
  size_t from, to;
  bool same;      // the object stays where it is
  size_t copied;  // bytes of the old contents carried over
};

const ReallocCase kReallocCases[] = {
    {"grow_within_class", NORMAL, 20, 30, true, 20},
    {"shrink_to_half", NORMAL, 100, 60, true, 60},
    {"shrink_below_half", NORMAL, 100, 40, false, 40},
    {"grow_beyond_class", NORMAL, 40, 200, false, 48},
    {"pointer_free_moves_keeping_kind", PTRFREE, 40, 200, false, 48},
    {"uncollectable_moves_keeping_kind", UNCOLLECTABLE, 40, 200, false, 48},
    {"large_grows_into_its_run", NORMAL, 3000, 4000, true, 3000},
    {"large_moves_beyond_its_run", NORMAL, 3000, 5000, false, 4096},
    {"large_shrinks_below_half", NORMAL, 5000, 1000, false, 1000},
};

class Realloc : public Alloc, public ::testing::WithParamInterface<ReallocCase> {};

TEST_P(Realloc, Case) {
  const ReallocCase &c = GetParam();
  unsigned char *p = (unsigned char *)GC_generic_or_special_malloc(c.from, c.kind);
  ASSERT_NE(p, nullptr);
  for (size_t i = 0; i < c.from; i++) p[i] = (unsigned char)(i * 7 + 1);
  word non_gc = GC_non_gc_bytes;
  size_t old_size = GC_size(p);
  unsigned char *q = (unsigned char *)GC_realloc(p, c.to);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q == p, c.same);
  EXPECT_EQ(HDR(q)->hb_obj_kind, c.kind);
  EXPECT_GE(GC_size(q), c.to);
  for (size_t i = 0; i < c.copied && i < c.from; i++)
    ASSERT_EQ(q[i], (unsigned char)(i * 7 + 1)) << "byte " << i;
  if (c.same) {
    // The bytes beyond the new size are clear, up to the old end.
    EXPECT_TRUE(all_zero(q + c.to, old_size > c.to ? old_size - c.to : 0));
    if (c.from > MAXOBJBYTES) EXPECT_EQ(GC_size(q), (old_size + HBLKSIZE - 1) & ~(HBLKSIZE - 1));
  }
  if (c.kind == UNCOLLECTABLE && !c.same)
    EXPECT_EQ(GC_non_gc_bytes, non_gc - old_size + GC_size(q));
}

INSTANTIATE_TEST_SUITE_P(Table, Realloc, ::testing::ValuesIn(kReallocCases),
                         [](const ::testing::TestParamInfo<ReallocCase> &i) {
                           return i.param.name;
                         });

TEST_F(Alloc, ReallocThatCannotAllocateLeavesTheObject) {
  char *p = (char *)GC_malloc(64);
  memset(p, 7, 64);
  fk.fail_commit = true;
  EXPECT_EQ(GC_realloc(p, (size_t)1 << 34), nullptr);
  fk.fail_commit = false;
  EXPECT_EQ(GC_size(p), 64u);
  for (int i = 0; i < 64; i++) EXPECT_EQ(p[i], 7);
  EXPECT_EQ(GC_base(p + 10), p);
}

// ---- object queries ----

TEST_F(Alloc, BaseFindsTheObjectOrNothing) {
  // A block of 48-byte objects: 85 objects, then a 16-byte tail.
  char *o = (char *)GC_malloc(48);
  hblk *h = HBLKPTR(o);
  ASSERT_EQ(HDR(h)->hb_sz, 6u);
  char *b = (char *)h;
  EXPECT_EQ(GC_base(b), b);
  EXPECT_EQ(GC_base(b + 47), b);
  EXPECT_EQ(GC_base(b + 48), b + 48);
  EXPECT_EQ(GC_base(b + 84 * 48 + 47), b + 84 * 48);
  EXPECT_EQ(GC_base(b + 85 * 48), nullptr);       // the tail
  EXPECT_EQ(GC_base(b + HBLKSIZE - 8), nullptr);  // its last word

  // Inside the third block of a three-block object.
  char *big = (char *)GC_malloc(2 * HBLKSIZE + 100);
  EXPECT_EQ(GC_base(big + 2 * HBLKSIZE + 50), big);
  EXPECT_EQ(GC_base(big + 2 * HBLKSIZE + 2000), big);

  // A one-block large object: past its end within the block there is none.
  char *one = (char *)GC_malloc(2049);
  EXPECT_EQ(GC_base(one + 2063), one);
  EXPECT_EQ(GC_base(one + 3000), nullptr);
}

TEST_F(Alloc, WordSizedRequestsAndKinds) {
  void *p = GC_generic_malloc_words_small(3, NORMAL);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GC_size(p), 32u);
  EXPECT_EQ(GC_generic_malloc_words_small(0, NORMAL), nullptr);
  EXPECT_EQ(GC_generic_malloc_words_small(MAXOBJSZ + 1, NORMAL), nullptr);
  EXPECT_EQ(GC_size(GC_generic_malloc_words_small(MAXOBJSZ, PTRFREE)), MAXOBJBYTES);
  EXPECT_EQ(GC_generic_malloc(16, 4), nullptr);
  EXPECT_EQ(GC_generic_malloc(16, -1), nullptr);
  void *u = GC_generic_or_special_malloc(24, UNCOLLECTABLE);
  EXPECT_EQ(HDR(u)->hb_obj_kind, UNCOLLECTABLE);
  EXPECT_TRUE(GC_is_marked(u));
}

}  // namespace
