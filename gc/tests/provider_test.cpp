// The collector as the memory provider, on the host stack: it installs
// itself at its first use, scans what the default provider handed out
// before as roots (more of them than the mark stack holds), frees nothing
// through the provider's free, sorts allocations and enumerations by
// pointer-freedom, and takes the old provider's objects in GC_free and
// GC_realloc.  The cases run in order: the first one starts the collector.
#include <gtest/gtest.h>

#include <vector>

#include "gc/tests/fake_kernel.h"
#include "gc/tests/liveness.h"

namespace {

constexpr int kOldObjects = 10000;  // more than the first mark stack's entries
std::vector<word **> old_objects;    // host memory: the objects are roots of themselves
char *old_plain;                     // default-provider objects for the resizing case
char *old_pointer_free;

// Asks the default provider directly, so the collector's slots are not visited. The lambda
// captures nothing; the address sought and the answer travel through f, and returning 0 lets the
// walk go on.
bool in_default_list(void *p, bool ptr_free) {
  struct Find {
    void *p;
    bool found;
  } f = {p, false};
  ZOT_MMImpl_DefaultEnumerateProc(
      ptr_free,
      [](ZOT_Ref o, size_t, ZOT_Ref d) -> ZOT_ERes {
        Find *f = (Find *)d;
        if (o == f->p) f->found = true;
        return 0;
      },
      &f);
  return f.found;
}

// Stores each new object's address in the first word of one old object and records only its
// complement. The tag in p[0] lets a later check tell an intact object from a reused one.
__attribute__((noinline)) void fill_old_objects(std::vector<word> *hidden) {
  for (word **o : old_objects) {
    word *p = (word *)GC_malloc(24);
    p[0] = 0x5eed;
    *o = p;
    hidden->push_back(hide(p));
  }
}

__attribute__((noinline)) long count_survivors(const std::vector<word> &hidden) {
  long n = 0;
  // The mark bit is tested first, so the tag is read only from an object the collection kept.
  for (word h : hidden)
    if (survived(h) && ((word *)reveal(h))[0] == 0x5eed) n++;
  return n;
}

TEST(Provider, TheCollectorInstallsItselfAtItsFirstUseAndKeepsTheOldObjectsAsRoots) {
  // Both checks need a process in which nothing has used the collector yet, so this case must run
  // before the others.
  ASSERT_EQ(GC_is_initialized, 0);
  ASSERT_EQ(ZOT_MM_installedProcs, &ZOT_MMImpl_defaultProcs);
  for (int i = 0; i < kOldObjects; i++) old_objects.push_back((word **)ZOT_MM_Alloc(16, 0, 1));
  old_plain = (char *)ZOT_MM_Alloc(100, 0, 0);
  old_pointer_free = (char *)ZOT_MM_Alloc(100, 1, 0);
  // The bytes run from 1 to 100, so the resizing case can notice a lost or shifted byte.
  for (int i = 0; i < 100; i++) old_plain[i] = old_pointer_free[i] = (char)(i + 1);

  GC_quiet = 1;
  GC_init();  // the first collection pushes every old object
  EXPECT_EQ(ZOT_MM_installedProcs->mmp_magic, 17);
  EXPECT_EQ(GC_old_allocator, &ZOT_MMImpl_defaultProcs);
  EXPECT_GT(GC_mark_stack_size, (word)kOldObjects);

  std::vector<word> hidden;
  fill_old_objects(&hidden);
  collect_scrubbed();
  EXPECT_EQ(count_survivors(hidden), kOldObjects);
  // This drops the only planted references while the old objects themselves stay allocated, so the
  // count must fall from 10000 to 0.
  for (word **o : old_objects) *o = nullptr;
  collect_scrubbed();
  EXPECT_EQ(count_survivors(hidden), 0);
}

__attribute__((noinline)) word freed_through_the_provider(size_t bytes) {
  char *p = (char *)ZOT_MM_Alloc(bytes, 0, 1);
  p[0] = 42;
  ZOT_MM_Free(p);
  return hide(p);
}

// Compares complements, so the address behind h is never brought back here. A freed slot would be
// expected among the next n allocations of its size.
__attribute__((noinline)) bool handed_out_again(word h, size_t bytes, int n) {
  for (int i = 0; i < n; i++)
    if (hide(ZOT_MM_Alloc(bytes, 0, 1)) == h) return true;
  return false;
}

char *volatile kept;

TEST(Provider, FreeingThroughTheProviderDoesNothingButTheUnsafeFreeFrees) {
  word h = freed_through_the_provider(48);
  EXPECT_FALSE(handed_out_again(h, 48, 100));
  // The static root makes the object reachable again after the provider's free; the mark and the
  // 42 then show that its slot was not given up.
  kept = (char *)reveal(h);
  collect_scrubbed();
  EXPECT_TRUE(survived(h));
  EXPECT_EQ(kept[0], 42);
  kept = nullptr;
  collect_scrubbed();
  EXPECT_FALSE(survived(h));

  char *q = (char *)ZOT_MM_Alloc(48, 0, 1);
  ZOT_MM_UnsafeFree(q);
  // With no allocation in between, the slot just freed is the next one handed out for that size
  // and sort.
  EXPECT_EQ(ZOT_MM_Alloc(48, 0, 1), q);
}

bool all_zero(const void *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (((const unsigned char *)p)[i]) return false;
  return true;
}

TEST(Provider, AllocationFollowsThePointerFreeFlag) {
  struct Case {
    ZOT_Bool ptr_free, clear;
    int kind;
    bool zero;
  };
  // Only pointer-free memory requested without clearing may hold old bytes; the NORMAL cases must
  // read as zero whatever the clear flag says.
  for (Case c : {Case{1, 1, PTRFREE, true}, Case{1, 0, PTRFREE, false}, Case{0, 0, NORMAL, true},
                 Case{0, 1, NORMAL, true}}) {
    for (int round = 0; round < 2; round++) {  // the second time from a used slot
      void *p = ZOT_MM_installedProcs->mmp_alloc(16, c.ptr_free, c.clear);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(HDR(p)->hb_obj_kind, c.kind);
      if (c.zero) EXPECT_TRUE(all_zero(p, 16)) << c.ptr_free << c.clear;
      // Dirties the slot before freeing it, so zeros in the second round cannot come merely from
      // fresh memory.
      memset(p, 0xee, 16);
      ZOT_MM_UnsafeFree(p);
    }
  }
}

struct Visit {
  long collector = 0, old = 0, calls = 0;
  bool old_before_collector = false, wrong_sort = false;
  // calls starts counting at 1, so -1 never matches and the walk runs to its end.
  long stop_at = -1;
  ZOT_Bool ptr_free;
};

ZOT_ERes visit(ZOT_Ref o, size_t size, ZOT_Ref data) {
  Visit *v = (Visit *)data;
  v->calls++;
  hdr *hhdr = HDR(o);
  // A block header marks a collector object; without one the object is taken as the default
  // provider's.
  if (hhdr != nullptr) {
    if (v->old) v->old_before_collector = true;
    v->collector++;
    if ((hhdr->hb_obj_kind == PTRFREE) != (v->ptr_free != 0)) v->wrong_sort = true;
    if (size != WORDS_TO_BYTES(hhdr->hb_sz)) v->wrong_sort = true;
  } else {
    v->old++;
    // The default provider's header begins 32 bytes before the object, so this read is valid only
    // in this branch.
    ZOT_MMImpl_DefaultObjHdrRep *h = (ZOT_MMImpl_DefaultObjHdrRep *)((char *)o - 32);
    if ((h->doh_ptrFree != 0) != (v->ptr_free != 0)) v->wrong_sort = true;
  }
  return v->calls == v->stop_at ? 7 : 0;
}

TEST(Provider, EnumerationVisitsTheSortsSlotsThenTheOldProvidersObjects) {
  // Guarantees a slot of each kind to visit; UNCOLLECTABLE belongs with the objects that are not
  // pointer-free.
  for (int k : {NORMAL, UNCOLLECTABLE, PTRFREE}) GC_generic_or_special_malloc(32, k);
  for (ZOT_Bool ptr_free : {0, 1}) {
    Visit v;
    v.ptr_free = ptr_free;
    EXPECT_EQ(ZOT_MM_Enumerate(ptr_free, visit, &v), 0);
    EXPECT_FALSE(v.wrong_sort) << ptr_free;
    EXPECT_FALSE(v.old_before_collector) << ptr_free;
    EXPECT_GT(v.collector, 0) << ptr_free;
    // The 10000 roots and old_plain make 10001, and old_pointer_free is the single pointer-free
    // one. The resizing case gives two of these back, so it must come later.
    EXPECT_EQ(v.old, ptr_free ? 1 : kOldObjects + 1) << ptr_free;

    Visit s;
    s.ptr_free = ptr_free;
    s.stop_at = 5;
    // The fifth visit returns 7, which must end the walk at once and come back as the result.
    EXPECT_EQ(ZOT_MM_Enumerate(ptr_free, visit, &s), 7);
    EXPECT_EQ(s.calls, 5);
  }
}

TEST(Provider, AnOldObjectIsLeftAloneByFreeAndMovedByRealloc) {
  GC_free(old_plain);
  EXPECT_TRUE(in_default_list(old_plain, false));
  struct Case {
    char **old;
    ZOT_Bool ptr_free;
    size_t to;
    int kind;
  };
  // One case grows 100 bytes to 200 and the other shrinks them to 40, so 100 and 40 bytes are
  // compared. The new object must keep the old one's pointer-freedom.
  for (Case c : {Case{&old_plain, 0, 200, NORMAL}, Case{&old_pointer_free, 1, 40, PTRFREE}}) {
    char *q = (char *)GC_realloc(*c.old, c.to);
    ASSERT_NE(q, nullptr);
    ASSERT_NE(HDR(q), nullptr);
    EXPECT_EQ(HDR(q)->hb_obj_kind, c.kind);
    EXPECT_GE(GC_size(q), c.to);
    size_t copied = c.to < 100 ? c.to : 100;
    for (size_t i = 0; i < copied; i++) ASSERT_EQ(q[i], (char)(i + 1)) << i;
    EXPECT_FALSE(in_default_list(*c.old, c.ptr_free));  // given back to its provider
    *c.old = nullptr;
  }
}

}  // namespace
