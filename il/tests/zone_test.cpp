// Zones against a model of their live blocks, with a counting provider; the
// low arena.
#include <stdio.h>
#include <string.h>

#include <random>

#include "il/tests/il_test.h"

using namespace iltest;

namespace {

// Tests the zones by running the same operations on a zone and on ZoneModel, a plain list of the
// blocks that ought to be live, and comparing the two after each step. The tests look into the
// private zone record through pvt and count provider objects with CountingProvider, which must be
// installed before the zone is created so that its record is counted too. Further tests pin single
// rules: size limits, marks, failed allocations. The arena tests check where its memory lies and
// how freed blocks merge.
ZOT_ILZonePvt_TRep *pvt(ZOT_ILZone_TPtr z) { return (ZOT_ILZonePvt_TRep *)z; }

// What a zone should hold: small blocks (buffer, bytes used) and large
// buffers with their sizes, newest last.
struct ZoneModel {
  // The second number is the bytes used after rounding, so the sum of the pair is the block's
  // first free byte.
  std::vector<std::pair<uintptr_t, unsigned long>> smalls;
  std::vector<std::pair<uintptr_t, unsigned long>> larges;
  // Mirrors the two words that ZOT_ILZone_Remember stores, with 0 for an empty list.
  struct Mark {
    uintptr_t large, small;
  };
  Mark mark() const {
    return {larges.empty() ? 0 : larges.back().first,
            smalls.empty() ? 0 : smalls.back().first + smalls.back().second};
  }
  // No buffer lies at address 0, so a mark taken on an empty list removes all of its blocks.
  void revert(Mark m) {
    while (!larges.empty() && larges.back().first != m.large) larges.pop_back();
    while (!smalls.empty()) {
      auto &b = smalls.back();
      // Both ends count: the mark equals the start if nothing was used yet, and the end if nothing
      // was allocated since. A block at 0x1000 with 300 bytes used, reverted to 0x1064, keeps 100.
      if (b.first <= m.small && b.first + b.second >= m.small) {
        b.second = m.small - b.first;
        break;
      }
      smalls.pop_back();
    }
  }
  // Provider objects: a record per block, plus its buffer unless the
  // buffers come from the arena.
  size_t objects(bool arena) const { return (smalls.size() + larges.size()) * (arena ? 1 : 2); }
  size_t bufferBytes() const {
    // A small block takes its whole buffer at once, however little of it is used.
    size_t n = smalls.size() * 16384;
    for (auto &l : larges) n += l.second;
    return n;
  }
};

// The zone links its newest block first and the model keeps it last, so each block is inserted at
// the front. The zone does not record the size of a large buffer, so for those only the addresses
// are compared.
void expectZoneIs(ZOT_ILZone_TPtr z, const ZoneModel &m) {
  std::vector<std::pair<uintptr_t, unsigned long>> sm, lg;
  for (auto *b = pvt(z)->pz_pzsb; b; b = b->pzsb_next)
    sm.insert(sm.begin(), {(uintptr_t)b->pzsb_buf, 16384 - b->pzsb_freeBytes});
  for (auto *b = pvt(z)->pz_pzlb; b; b = b->pzlb_next) lg.insert(lg.begin(), {(uintptr_t)b->pzlb_buf, 0});
  ASSERT_EQ(sm, m.smalls);
  ASSERT_EQ(lg.size(), m.larges.size());
  for (size_t i = 0; i < lg.size(); i++) ASSERT_EQ(lg[i].first, m.larges[i].first);
  // The free pointer and the count of free bytes must always describe the same point in the
  // buffer.
  for (auto *b = pvt(z)->pz_pzsb; b; b = b->pzsb_next)
    ASSERT_EQ((uintptr_t)b->pzsb_free, (uintptr_t)b->pzsb_buf + 16384 - b->pzsb_freeBytes);
}

// Random allocations, marks and reverts; each step is checked against the
// model, the provider's live objects and the arena's bytes.
void runModel(bool arena, unsigned seed) {
  CountingProvider::install();
  ZOT_ILZone_TPtr z = arena ? ZOT_ILZonePvt_CreateLow() : ZOT_ILZone_Create(1);
  ASSERT_NE(z, nullptr);
  // Taken after the zone is created, so its own record is not counted as a block.
  size_t baseObjects = CountingProvider::live.size();
  ZOT_ILArenaPvt_StatsRep as0;
  ZOT_ILArenaPvt_GetStats(&as0);
  ZoneModel m;
  std::vector<std::pair<ZOT_ILZone_RevertInfoRep, ZoneModel::Mark>> marks;
  std::mt19937 rng(seed);
  for (int step = 0; step < 4000; step++) {
    // Seven operations in ten allocate, one takes a mark and one reverts to a mark. The last
    // mostly does nothing visible, and now and then frees everything. With no mark to revert to,
    // that step passes idle.
    int op = rng() % 10;
    if (op < 7) {
      // A quarter of the requests range from 2000 to 4999 bytes, on both sides of the 2048 limit;
      // the rest go from 0 to 299, so empty requests occur too.
      unsigned long n = rng() % 4 == 0 ? 2000 + rng() % 3000 : rng() % 300;
      char *p = (char *)ZOT_ILZone_Alloc(z, n);
      ASSERT_NE(p, nullptr);
      memset(p, 0x5a, n);  // the whole request is usable
      if (n > 2048) {
        m.larges.push_back({(uintptr_t)p, n});
      } else {
        unsigned long r = (n + 7) & ~7ul;
        // The model foretells the address: the newest block continues where it left off if the
        // rounded request fits, otherwise a new block must appear.
        if (!m.smalls.empty() && 16384 - m.smalls.back().second >= r) {
          ASSERT_EQ((uintptr_t)p, m.smalls.back().first + m.smalls.back().second) << step;
          m.smalls.back().second += r;
        } else {
          m.smalls.push_back({(uintptr_t)p, r});
        }
      }
    } else if (op < 8) {
      ZOT_ILZone_RevertInfoRep ri;
      ZOT_ILZone_Remember(z, &ri);
      ZoneModel::Mark mk = m.mark();
      ASSERT_EQ((uintptr_t)ri.rinfo_data[0], mk.large);
      ASSERT_EQ((uintptr_t)ri.rinfo_data[1], mk.small);
      marks.push_back({ri, mk});
    } else if (op < 9 && !marks.empty()) {
      size_t i = rng() % marks.size();
      ZOT_ILZone_Revert(z, &marks[i].first);
      m.revert(marks[i].second);
      // Mark i itself stays, since a zone can be reverted to the same mark again.
      marks.resize(i + 1);  // marks taken after it no longer exist
    } else if (op == 9) {
      if (rng() % 2) {
        ZOT_ILZone_Revert(z, ZOT_ILZone_RevertInfo_freeNothing);
      } else if (rng() % 4 == 0) {
        ZOT_ILZone_Revert(z, ZOT_ILZone_RevertInfo_freeEverything);
        m = ZoneModel();
        marks.clear();
      }
    }
    expectZoneIs(z, m);
    ASSERT_EQ(CountingProvider::live.size() - baseObjects, m.objects(arena)) << step;
    ZOT_ILArenaPvt_StatsRep as;
    ZOT_ILArenaPvt_GetStats(&as);
    if (arena) {
      // Not an equality, because the arena also counts its headers and rounding. The number of
      // blocks below is exact, one for each buffer.
      ASSERT_GE(as.as_bytesInUse - as0.as_bytesInUse, m.bufferBytes());
      ASSERT_EQ(as.as_blocksInUse - as0.as_blocksInUse, m.smalls.size() + m.larges.size());
    }
  }
  ZOT_ILZone_Revert(z, ZOT_ILZone_RevertInfo_freeEverything);
  // Only the zone's own record remains, which was there when the base was taken.
  EXPECT_EQ(CountingProvider::live.size(), baseObjects);
  ZOT_ILArenaPvt_StatsRep as;
  ZOT_ILArenaPvt_GetStats(&as);
  EXPECT_EQ(as.as_bytesInUse, as0.as_bytesInUse);
  CountingProvider::uninstall();
}

TEST(Zone, ModelWithProvider) {
  // Fixed seeds make a failing sequence repeatable.
  for (unsigned seed : {1u, 2u, 3u}) runModel(false, seed);
}

TEST(Zone, ModelWithLowArena) {
  for (unsigned seed : {4u, 5u}) runModel(true, seed);
}

TEST(Zone, SmallAndLargeThresholdsAndRounding) {
  CountingProvider::install();
  ZOT_ILZone_TPtr z = ZOT_ILZone_Create(0);
  char *a = (char *)ZOT_ILZone_Alloc(z, 1);
  char *b = (char *)ZOT_ILZone_Alloc(z, 1);
  // One byte is rounded up to 8.
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(CountingProvider::live[pvt(z)->pz_pzsb->pzsb_buf], 16384u);
  char *c = (char *)ZOT_ILZone_Alloc(z, 2048);
  // 2048 is the largest small request; one byte more goes to a large block, whose buffer has the
  // exact size asked for.
  EXPECT_EQ(c - b, 8);  // still small
  EXPECT_EQ(pvt(z)->pz_pzlb, nullptr);
  char *d = (char *)ZOT_ILZone_Alloc(z, 2049);
  ASSERT_NE(pvt(z)->pz_pzlb, nullptr);
  EXPECT_EQ(pvt(z)->pz_pzlb->pzlb_buf, d);
  EXPECT_EQ(CountingProvider::live[d], 2049u);
  // A request that no longer fits the newest block starts a new one, even
  // though the older block still has room.
  auto *first = pvt(z)->pz_pzsb;
  while (first->pzsb_freeBytes >= 2048) ZOT_ILZone_Alloc(z, 2048);
  // Of 16384 bytes 2064 were used before the loop; six more requests of 2048 fit and leave 2032,
  // ample for the 8 bytes asked for below.
  unsigned left = first->pzsb_freeBytes;
  ASSERT_GT(left, 0u);
  ZOT_ILZone_Alloc(z, 2048);
  ASSERT_NE(pvt(z)->pz_pzsb, first);
  char *e = (char *)ZOT_ILZone_Alloc(z, 8);
  EXPECT_NE(e, first->pzsb_free);
  EXPECT_EQ(first->pzsb_freeBytes, left);
  // A null zone goes straight to the provider.
  long before = CountingProvider::allocs;
  void *p = ZOT_ILZone_Alloc(nullptr, 10);
  EXPECT_EQ(CountingProvider::allocs, before + 1);
  EXPECT_EQ(CountingProvider::live[p], 10u);
  // Memory taken without a zone belongs to the caller, as no revert will ever free it.
  ZOT_MM_Free(p);
  // Null arguments must be ignored and not dereferenced.
  ZOT_ILZone_Remember(nullptr, nullptr);
  ZOT_ILZone_Revert(nullptr, ZOT_ILZone_RevertInfo_freeEverything);
  CountingProvider::uninstall();
}

TEST(Zone, RevertToAMarkThenReuseTheMarkedAddress) {
  ZOT_ILZone_TPtr z = ZOT_ILZone_Create(0);
  ZOT_ILZone_Alloc(z, 24);
  ZOT_ILZone_Alloc(z, 5000);
  ZOT_ILZone_RevertInfoRep ri;
  ZOT_ILZone_Remember(z, &ri);
  auto *sb = pvt(z)->pz_pzsb;
  auto *lb = pvt(z)->pz_pzlb;
  // Each request takes 1504 bytes, and ten of them still fit behind the first 24. The revert
  // therefore has to move the free pointer back within the block, not drop a block.
  for (int i = 0; i < 10; i++) ZOT_ILZone_Alloc(z, 1500);
  ZOT_ILZone_Alloc(z, 3000);
  ZOT_ILZone_Alloc(z, 3000);
  ZOT_ILZone_Revert(z, &ri);
  EXPECT_EQ(pvt(z)->pz_pzsb, sb);
  EXPECT_EQ(sb->pzsb_next, nullptr);
  EXPECT_EQ(pvt(z)->pz_pzlb, lb);
  // The mark holds the first free byte, so the next small request must get just that address.
  EXPECT_EQ(ZOT_ILZone_Alloc(z, 16), (void *)ri.rinfo_data[1]);
}

TEST(Zone, RevertInfosAreToldApartByAddress) {
  CountingProvider::install();
  for (int kind = 0; kind < 3; kind++) {
    ZOT_ILZone_TPtr z = ZOT_ILZone_Create(0);
    size_t base = CountingProvider::live.size();
    ZOT_ILZone_Alloc(z, 10);
    ZOT_ILZone_Alloc(z, 3000);
    ZOT_ILZone_RevertInfoRep emptyMark = {{0, 0}};  // equal contents to both
    const ZOT_ILZone_RevertInfoRep *ri = kind == 0   ? ZOT_ILZone_RevertInfo_freeNothing
                                         : kind == 1 ? ZOT_ILZone_RevertInfo_freeEverything
                                                     : &emptyMark;
    ZOT_ILZone_Revert(z, ri);
    // Doing nothing leaves four objects, a record and a buffer for each of the two blocks. The
    // other two kinds free them all.
    EXPECT_EQ(CountingProvider::live.size() - base, kind == 0 ? 4u : 0u) << kind;
  }
  // A mark taken on an empty zone empties it again.
  ZOT_ILZone_TPtr z = ZOT_ILZone_Create(0);
  ZOT_ILZone_RevertInfoRep ri;
  // Both words are 0 here, which no block can match later.
  ZOT_ILZone_Remember(z, &ri);
  size_t base = CountingProvider::live.size();
  ZOT_ILZone_Alloc(z, 10);
  ZOT_ILZone_Alloc(z, 3000);
  ZOT_ILZone_Revert(z, &ri);
  EXPECT_EQ(CountingProvider::live.size(), base);
  CountingProvider::uninstall();
}

TEST(Zone, ProviderFailureYieldsNullAndLeavesTheZoneAlone) {
  CountingProvider::install();
  ZOT_ILZone_TPtr z = ZOT_ILZone_Create(0);
  // One large and one small request, so both allocation paths are made to fail.
  for (unsigned long bytes : {4000ul, 8ul}) {
    for (long k = 1; k <= 2; k++) {  // the block record, then its buffer
      // Counts from the calls made so far, so the k-th allocation from here fails. With k = 2 the
      // record already exists and has to be given back, which the live count checks.
      CountingProvider::failAt = CountingProvider::allocs + k;
      size_t base = CountingProvider::live.size();
      EXPECT_EQ(ZOT_ILZone_Alloc(z, bytes), nullptr);
      EXPECT_EQ(CountingProvider::live.size(), base);
      EXPECT_EQ(pvt(z)->pz_pzlb, nullptr);
      EXPECT_EQ(pvt(z)->pz_pzsb, nullptr);
    }
  }
  CountingProvider::failAt = 0;
  EXPECT_NE(ZOT_ILZone_Alloc(z, 8), nullptr);
  CountingProvider::uninstall();
}

// The arena lies below 2 GiB and is readable and writable, never executable.
TEST(LowArena, BelowTwoGiBAndNotExecutable) {
  void *p = ZOT_ILArenaPvt_Alloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((uintptr_t)p % 16, 0u);
  ZOT_ILArenaPvt_StatsRep as;
  ZOT_ILArenaPvt_GetStats(&as);
  // The limit is exclusive, so it may equal 2 GiB.
  EXPECT_LE(as.as_limit, 0x80000000ul);
  memset(p, 1, 100);
  FILE *f = fopen("/proc/self/maps", "r");
  ASSERT_NE(f, nullptr);
  char line[512];
  bool found = false;
  while (fgets(line, sizeof line, f)) {
    unsigned long lo, hi;
    char perms[8];
    if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
    // Each line of the map gives a range without its end address, hence the strict comparison with
    // hi.
    if (lo <= (uintptr_t)p && (uintptr_t)p < hi) {
      found = true;
      EXPECT_EQ(perms[0], 'r');
      EXPECT_EQ(perms[1], 'w');
      EXPECT_EQ(perms[2], '-');
    }
  }
  fclose(f);
  EXPECT_TRUE(found);
  ZOT_ILArenaPvt_Free(p);
}

// Runs in a binary of its own (nothing else leaves holes in the arena).
TEST(LowArena, FirstFitCoalescesAndGivesBackTheTop) {
  ZOT_ILArenaPvt_StatsRep s0, s;
  ZOT_ILArenaPvt_GetStats(&s0);
  std::vector<void *> v;
  for (int i = 0; i < 8; i++) v.push_back(ZOT_ILArenaPvt_Alloc(1000));
  // 1000 bytes are rounded up to 1008, and the 16-byte header makes 1024.
  for (int i = 1; i < 8; i++) EXPECT_EQ((char *)v[i] - (char *)v[i - 1], 1024);
  // Freeing every other block leaves holes that cannot merge, as a used block lies between them.
  for (int i = 0; i < 8; i += 2) ZOT_ILArenaPvt_Free(v[i]);
  EXPECT_EQ(ZOT_ILArenaPvt_Alloc(900), v[0]);  // first fit, lowest address
  ZOT_ILArenaPvt_Free(v[0]);
  // 2000 bytes need 2016 with the header, and each hole has 1024, so the block comes from the top.
  EXPECT_EQ(ZOT_ILArenaPvt_Alloc(2000), (char *)v[7] + 1024);  // no hole is big enough
  ZOT_ILArenaPvt_Free((char *)v[7] + 1024);
  // Freeing the blocks between merges everything into one piece, which
  // goes back above the top.
  for (int i = 1; i < 8; i += 2) ZOT_ILArenaPvt_Free(v[i]);
  ZOT_ILArenaPvt_GetStats(&s);
  EXPECT_EQ(s.as_bytesInUse, s0.as_bytesInUse);
  EXPECT_EQ(s.as_blocksInUse, s0.as_blocksInUse);
  // The top is back where it was only if all eight pieces merged; a single one left apart would
  // hold it up.
  EXPECT_EQ(s.as_top, s0.as_top);
  void *big = ZOT_ILArenaPvt_Alloc(7 * 1024);
  EXPECT_EQ(big, v[0]);
  ZOT_ILArenaPvt_Free(big);
  EXPECT_EQ(ZOT_ILArenaPvt_Alloc(ZOT_ILArenaPvt_reserveBytes + 1), nullptr);
}

}  // namespace
