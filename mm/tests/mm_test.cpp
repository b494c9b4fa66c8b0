// The default memory provider and installation, on the host without threads.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "zot/mm.h"

namespace {

// Reads the size from the header that ends where the object begins, 32 bytes back, so p must come
// from the default provider and still be live.
size_t sizeOf(ZOT_Ref p) {
  return ((ZOT_MMImpl_DefaultObjHdrRep *)((char *)p - 32))->doh_size;
}

TEST(DefaultProvider, AlignmentClearingAndSizes) {
  // The sizes cover an empty object, which must still get a non-null pointer, and both sides of
  // the 16-byte alignment.
  for (size_t n : {0, 1, 15, 16, 24, 100, 4097}) {
    ZOT_Ref p = ZOT_MM_New(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % 16, 0u) << n;
    for (size_t i = 0; i < n; i++) ASSERT_EQ(((unsigned char *)p)[i], 0);
    EXPECT_EQ(sizeOf(p), n);
    ZOT_MM_Free(p);
  }
  // The 32 bytes in front of an object, added to SIZE_MAX, would wrap to 31; a null result shows
  // that no such small block is handed out.
  EXPECT_EQ(ZOT_MM_Alloc(SIZE_MAX, 0, 0), nullptr);
  EXPECT_EQ(ZOT_MM_Alloc(SIZE_MAX - 8, 1, 1), nullptr);
  ZOT_MM_Free(nullptr);
}

TEST(DefaultProvider, ReallocGrowsByAQuarterAndNeverShrinks) {
  unsigned char *p = (unsigned char *)ZOT_MM_Alloc(100, 1, 0);
  for (int i = 0; i < 100; i++) p[i] = (unsigned char)i;
  EXPECT_EQ(ZOT_MM_Realloc(p, 50), p);
  EXPECT_EQ(ZOT_MM_Realloc(p, 100), p);
  // The growth is the request plus a quarter of the old size: 120 + 100 / 4 = 145. From here on
  // only q is valid, so p is not freed.
  unsigned char *q = (unsigned char *)ZOT_MM_Realloc(p, 120);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(sizeOf(q), 145u);
  for (int i = 0; i < 100; i++) ASSERT_EQ(q[i], i);
  // A pointer-bearing object grows cleared beyond the old bytes.
  unsigned char *r = (unsigned char *)ZOT_MM_Alloc(8, 0, 0);
  memset(r, 0xAB, 8);
  unsigned char *s = (unsigned char *)ZOT_MM_Realloc(r, 16);
  EXPECT_EQ(s[7], 0xAB);
  EXPECT_EQ(s[15], 0);
  // The failed call leaves s allocated, which is why it is still freed below.
  EXPECT_EQ(ZOT_MM_Realloc(s, SIZE_MAX - 1), nullptr);  // growth would overflow
  ZOT_MM_Free(q);
  ZOT_MM_Free(s);
}

// A provider whose allocation always fails, sharing the default's free.
int gShutdowns;
ZOT_Ref failAlloc(size_t, ZOT_Bool, ZOT_Bool) { return nullptr; }
void countShutdown() { gShutdowns++; }

TEST(Install, PreviousVectorShutdownAndFailedRealloc) {
  // Only three entries are replaced, so the realloc and free entries stay the default's and can
  // still handle p, which was allocated before the switch.
  ZOT_MM_ProcsRep failing = ZOT_MMImpl_defaultProcs;
  failing.mmp_magic = 99;
  failing.mmp_alloc = failAlloc;
  failing.mmp_shutdown = countShutdown;
  unsigned char *p = (unsigned char *)ZOT_MM_Alloc(40, 1, 1);
  p[39] = 7;

  ZOT_MM_ProcsPtr prev = nullptr;
  ZOT_MM_Install(&failing, &prev);
  EXPECT_EQ(prev, &ZOT_MMImpl_defaultProcs);
  EXPECT_EQ(ZOT_MM_Alloc(8, 0, 0), nullptr);
  // The resize allocates through the installed vector; its failure leaves
  // the object as it was.
  EXPECT_EQ(ZOT_MMImpl_DefaultReallocProc(p, 400), nullptr);
  EXPECT_EQ(sizeOf(p), 40u);
  EXPECT_EQ(p[39], 7);

  ZOT_MM_ProcsRep quiet = ZOT_MMImpl_defaultProcs;
  quiet.mmp_shutdown = nullptr;
  // Replacing the failing vector is what runs countShutdown, taking the count from 0 to 1.
  ZOT_MM_Install(&quiet, &prev);
  EXPECT_EQ(prev, &failing);
  EXPECT_EQ(gShutdowns, 1);
  // This also has to happen before the test returns, because quiet lives on its stack.
  ZOT_MM_Install(&ZOT_MMImpl_defaultProcs, nullptr);  // null shutdown: nothing called
  EXPECT_EQ(gShutdowns, 1);
  ZOT_MM_Free(p);
}

TEST(DefaultProvider, EnumerateNewestFirstByKind) {
  std::vector<ZOT_Ref> mine;
  for (int i = 0; i < 3; i++) mine.push_back(ZOT_MM_Alloc(10 + i, 1, 0));
  ZOT_Ref withPtrs = ZOT_MM_Alloc(5, 0, 0);
  struct Seen {
    std::vector<ZOT_Ref> objs;
    std::vector<size_t> sizes;
    ZOT_Ref stopAt;
  } seen{{}, {}, mine[0]};
  auto proc = [](ZOT_Ref o, size_t n, ZOT_Ref d) -> ZOT_ERes {
    Seen *s = (Seen *)d;
    s->objs.push_back(o);
    s->sizes.push_back(n);
    // A nonzero result stops the walk and becomes the result of ZOT_MM_Enumerate. As mine[0] is
    // the oldest of the three, objects left from earlier are never reached.
    return o == s->stopAt ? 5 : 0;
  };
  EXPECT_EQ(ZOT_MM_Enumerate(1, proc, &seen), 5);
  ASSERT_EQ(seen.objs.size(), 3u);
  EXPECT_EQ(seen.objs[0], mine[2]);
  EXPECT_EQ(seen.sizes[0], 12u);
  EXPECT_EQ(seen.objs[2], mine[0]);
  // A null stopAt matches no object, so this walk runs to its end and returns 0.
  seen = {{}, {}, nullptr};
  EXPECT_EQ(ZOT_MM_Enumerate(0, proc, &seen), 0);
  EXPECT_EQ(seen.objs[0], withPtrs);
  for (ZOT_Ref o : seen.objs)
    for (ZOT_Ref m : mine) EXPECT_NE(o, m);
  for (ZOT_Ref m : mine) ZOT_MM_Free(m);
  ZOT_MM_Free(withPtrs);
}

}  // namespace
