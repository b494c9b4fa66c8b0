// Mark-and-revert zones, and the low arena from which segment memory comes.
#include <string.h>
#include <sys/mman.h>

#include "il/il_pvt.h"

namespace {

// Hands out memory that is freed in bulk by returning to an earlier mark, and supplies the arena
// below 2 GiB that some zones draw on. A zone keeps two lists, newest block first: small blocks
// that are filled from front to back, and large blocks with one request each. Remember notes where
// both lists stand, and Revert frees whatever came later, so the order of the lists must stay the
// order of allocation. Block records come from ZOT_MM in either case; only the buffers may come
// from the arena. Each zone and the arena have their own lock, taken with signals masked.
ZOT_ILZonePvt_TRep *pvt(ZOT_ILZone_TPtr z) { return (ZOT_ILZonePvt_TRep *)z; }

// Two distinct objects with equal contents: reverting to the first does
// nothing, and is recognised by its address alone.
ZOT_ILZone_RevertInfoRep freeNothingInfo = {{0, 0}};
// Its zero words match no block, so Revert walks both lists to the end.
ZOT_ILZone_RevertInfoRep freeEverythingInfo = {{0, 0}};

// Must choose as bufFree does, since a buffer has to go back where it came from. That holds
// because pz_lowArena is set once, when the zone is created.
ZOT_Ref bufAlloc(ZOT_ILZonePvt_TRep *pz, unsigned long bytes) {
  if (pz->pz_lowArena) return ZOT_ILArenaPvt_Alloc(bytes);
  return ZOT_MM_Alloc(bytes, pz->pz_ptrFree, 0);
}

void bufFree(ZOT_ILZonePvt_TRep *pz, void *buf) {
  if (pz->pz_lowArena)
    ZOT_ILArenaPvt_Free(buf);
  else
    ZOT_MM_UnsafeFree(buf);
}

ZOT_ILZone_TPtr create(ZOT_Bool ptrFree, long lowArena) {
  // The list heads and the lock are not set below, so the zone depends on getting this record
  // zeroed.
  auto *pz = (ZOT_ILZonePvt_TRep *)ZOT_MM_Alloc(sizeof(ZOT_ILZonePvt_TRep), 0, 1);
  if (!pz) return nullptr;
  // The sizes are copied, so a later change of the globals affects only zones created after it.
  pz->pz_smallBlockSize = ZOT_ILZonePvt_smallBlockSize;
  pz->pz_maxSmallObjSize = ZOT_ILZonePvt_maxSmallObjSize;
  pz->pz_ptrFree = ptrFree ? 1 : 0;
  pz->pz_lowArena = lowArena;
  return (ZOT_ILZone_TPtr)pz;
}

ZOT_Ref allocLarge(ZOT_ILZonePvt_TRep *pz, unsigned long bytes) {
  auto *lb = (ZOT_ILZonePvt_LargeBlockRep *)ZOT_MM_Alloc(sizeof(ZOT_ILZonePvt_LargeBlockRep), 0, 1);
  if (!lb) return nullptr;
  // The request is passed on as it is, without rounding to 8.
  lb->pzlb_buf = (char *)bufAlloc(pz, bytes);
  if (!lb->pzlb_buf) {
    ZOT_MM_UnsafeFree(lb);
    return nullptr;
  }
  // Linked in only once both allocations have succeeded, so a failure leaves the zone as it was.
  lb->pzlb_next = pz->pz_pzlb;
  pz->pz_pzlb = lb;
  return lb->pzlb_buf;
}

ZOT_Ref allocSmall(ZOT_ILZonePvt_TRep *pz, unsigned long rounded) {
  ZOT_ILZonePvt_SmallBlockRep *sb = pz->pz_pzsb;
  // Only the newest block is tried. Using room left in an older one would put new memory before an
  // existing mark, where Revert could not find it.
  if (!sb || sb->pzsb_freeBytes < rounded) {
    sb = (ZOT_ILZonePvt_SmallBlockRep *)ZOT_MM_Alloc(sizeof(ZOT_ILZonePvt_SmallBlockRep), 0, 1);
    if (!sb) return nullptr;
    sb->pzsb_buf = (char *)bufAlloc(pz, pz->pz_smallBlockSize);
    if (!sb->pzsb_buf) {
      ZOT_MM_UnsafeFree(sb);
      return nullptr;
    }
    sb->pzsb_free = sb->pzsb_buf;
    sb->pzsb_freeBytes = (unsigned int)pz->pz_smallBlockSize;
    sb->pzsb_next = pz->pz_pzsb;
    pz->pz_pzsb = sb;
  }
  char *p = sb->pzsb_free;
  // The pointer and the count move together: pzsb_free plus pzsb_freeBytes is always the end of
  // the buffer.
  sb->pzsb_free += rounded;
  sb->pzsb_freeBytes -= (unsigned int)rounded;
  return p;
}

}  // namespace

extern "C" {

unsigned long ZOT_ILZonePvt_smallBlockSize = 16384;
unsigned long ZOT_ILZonePvt_maxSmallObjSize = 2048;
const ZOT_ILZone_RevertInfoRep *const ZOT_ILZone_RevertInfo_freeNothing = &freeNothingInfo;
const ZOT_ILZone_RevertInfoRep *const ZOT_ILZone_RevertInfo_freeEverything = &freeEverythingInfo;

ZOT_ILZone_TPtr ZOT_ILZone_Create(ZOT_Bool ptrFree) { return create(ptrFree, 0); }

// Low zones are always marked as free of pointers.
ZOT_ILZone_TPtr ZOT_ILZonePvt_CreateLow(void) { return create(1, 1); }

ZOT_Ref ZOT_ILZone_Alloc(ZOT_ILZone_TPtr z, unsigned long bytes) {
  // Such memory belongs to no zone; the caller has to free it.
  if (!z) return ZOT_MM_Alloc(bytes, 0, 0);
  ZOT_ILZonePvt_TRep *pz = pvt(z);
  ZOT_sigset_t old;
  // Signals are masked before the lock is taken and restored after it is released, so no handler
  // can run on this thread while it holds the lock.
  ZOT_ILPvt_MaskAll(&old);
  ZOT_ILPvt_Acquire(&pz->pz_ml);
  ZOT_Ref res;
  // 1 becomes 8 and 2048 stays. A size of 0 stays 0: the result is the current free address, which
  // the next small request gets as well.
  unsigned long rounded = (bytes + 7) & ~7ul;
  // A request that a fresh small block could not hold (only when the sizes
  // were set oddly, or it wraps when rounded) is a large one as well.
  if (bytes > pz->pz_maxSmallObjSize || rounded < bytes || rounded > pz->pz_smallBlockSize)
    res = allocLarge(pz, bytes);
  else
    res = allocSmall(pz, rounded);
  ZOT_ILPvt_Release(&pz->pz_ml);
  ZOT_ILPvt_RestoreMask(&old);
  return res;
}

void ZOT_ILZone_Remember(ZOT_ILZone_TPtr z, ZOT_ILZone_RevertInfoRep *rinfo) {
  if (!z || !rinfo) return;
  ZOT_ILZonePvt_TRep *pz = pvt(z);
  ZOT_sigset_t old;
  ZOT_ILPvt_MaskAll(&old);
  ZOT_ILPvt_Acquire(&pz->pz_ml);
  rinfo->rinfo_data[0] = pz->pz_pzlb ? (ZOT_Any)pz->pz_pzlb->pzlb_buf : 0;
  // The first free byte, not the start of the block, so that Revert can cut a block in the middle.
  rinfo->rinfo_data[1] = pz->pz_pzsb ? (ZOT_Any)pz->pz_pzsb->pzsb_free : 0;
  ZOT_ILPvt_Release(&pz->pz_ml);
  ZOT_ILPvt_RestoreMask(&old);
}

void ZOT_ILZone_Revert(ZOT_ILZone_TPtr z, const ZOT_ILZone_RevertInfoRep *rinfo) {
  // Compared before the contents are read, since those equal the mark that frees everything.
  if (!z || rinfo == ZOT_ILZone_RevertInfo_freeNothing) return;
  ZOT_ILZonePvt_TRep *pz = pvt(z);
  ZOT_sigset_t old;
  ZOT_ILPvt_MaskAll(&old);
  ZOT_ILPvt_Acquire(&pz->pz_ml);

  char *largeMark = (char *)rinfo->rinfo_data[0];
  ZOT_ILZonePvt_LargeBlockRep *lb = pz->pz_pzlb;
  // Stops at the block that was newest when the mark was taken. If that block is gone, for
  // instance after a revert to an older mark, the loop frees the whole list.
  while (lb && lb->pzlb_buf != largeMark) {
    ZOT_ILZonePvt_LargeBlockRep *next = lb->pzlb_next;
    // The buffer goes first, because its address is held in the record.
    bufFree(pz, lb->pzlb_buf);
    ZOT_MM_UnsafeFree(lb);
    lb = next;
  }
  pz->pz_pzlb = lb;

  uintptr_t smallMark = (uintptr_t)rinfo->rinfo_data[1];
  ZOT_ILZonePvt_SmallBlockRep *sb = pz->pz_pzsb;
  while (sb) {
    // Both ends are included, for a mark at the start of a block and for one after which nothing
    // was allocated.
    if ((uintptr_t)sb->pzsb_buf <= smallMark && (uintptr_t)sb->pzsb_free >= smallMark) {
      // Must precede the next line, as it needs the old free pointer. With pzsb_free at 0x1300 and
      // the mark at 0x1100, 0x200 bytes become free again.
      sb->pzsb_freeBytes += (unsigned int)((uintptr_t)sb->pzsb_free - smallMark);
      sb->pzsb_free = (char *)smallMark;
      break;
    }
    ZOT_ILZonePvt_SmallBlockRep *next = sb->pzsb_next;
    bufFree(pz, sb->pzsb_buf);
    ZOT_MM_UnsafeFree(sb);
    sb = next;
  }
  pz->pz_pzsb = sb;

  ZOT_ILPvt_Release(&pz->pz_ml);
  ZOT_ILPvt_RestoreMask(&old);
}

}  // extern "C"

// ---------------------------------------------------------------- arena
//
// Every block, used or free, begins with a 16-byte header holding its size
// (header included, a multiple of 16).  Free blocks are kept in a list
// sorted by address and merged with their neighbours; memory never handed
// out lies above arenaTop.

namespace {

struct ArenaHdr {
  unsigned long ah_bytes;
  // In a used block the field lies idle but still takes up its place, so that the caller's memory
  // starts 16 bytes in.
  ArenaHdr *ah_nextFree;  // free blocks only
};
static_assert(sizeof(ArenaHdr) == 16, "headers keep blocks 16-byte aligned");

ZOT_Th_ML arenaML;
// Once reserved, arenaBase <= arenaTop <= arenaLimit; before that all three are 0.
uintptr_t arenaBase, arenaTop, arenaLimit;
ArenaHdr *arenaFree;
unsigned long arenaBytesInUse, arenaBlocksInUse;
// Remembers a failed reservation, so that it is not tried again on each request.
bool arenaFailed;

bool arenaReserve() {
  if (arenaBase) return true;
  if (arenaFailed) return false;
  ZOT_ILPvt_EnterSys();
  // MAP_32BIT asks for an address in the first 2 GiB, and MAP_NORESERVE keeps the large range from
  // claiming swap space. Pages take up memory only when touched.
  void *p = mmap(nullptr, ZOT_ILArenaPvt_reserveBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
  ZOT_ILPvt_ExitSys();
  if (p == MAP_FAILED) {
    arenaFailed = true;
    return false;
  }
  arenaBase = arenaTop = (uintptr_t)p;
  arenaLimit = arenaBase + ZOT_ILArenaPvt_reserveBytes;
  return true;
}

ZOT_Ref arenaAlloc(unsigned long bytes) {
  // Checked before rounding, so that bytes + 15 cannot wrap.
  if (bytes > ZOT_ILArenaPvt_reserveBytes) return nullptr;
  if (!arenaReserve()) return nullptr;
  // 1000 bytes give 1008 + 16 = 1024.
  unsigned long need = ((bytes + 15) & ~15ul) + sizeof(ArenaHdr);
  ArenaHdr **pp = &arenaFree;
  // pp is the link that leads to h, so a block can be taken out or replaced without knowing its
  // predecessor.
  for (ArenaHdr *h = arenaFree; h; pp = &h->ah_nextFree, h = h->ah_nextFree) {
    if (h->ah_bytes < need) continue;
    // A rest under 32 bytes is not split off but handed out too. A hole of 1024 with a need of 928
    // leaves 96 and is split.
    if (h->ah_bytes - need >= 2 * sizeof(ArenaHdr)) {
      // Hand out the front, keep the rest free in the same place.
      auto *rest = (ArenaHdr *)((char *)h + need);
      rest->ah_bytes = h->ah_bytes - need;
      rest->ah_nextFree = h->ah_nextFree;
      *pp = rest;
      h->ah_bytes = need;
    } else {
      *pp = h->ah_nextFree;
    }
    // Counts the block's real size, which may exceed need; arenaFree_ later subtracts the same
    // figure.
    arenaBytesInUse += h->ah_bytes;
    arenaBlocksInUse++;
    return h + 1;
  }
  // Compares with the room left, as adding need to arenaTop could wrap.
  if (arenaLimit - arenaTop < need) return nullptr;
  auto *h = (ArenaHdr *)arenaTop;
  arenaTop += need;
  h->ah_bytes = need;
  arenaBytesInUse += need;
  arenaBlocksInUse++;
  return h + 1;
}

void arenaFree_(void *p) {
  // p must be an address that arenaAlloc returned, since its header is read from just before it.
  ArenaHdr *h = (ArenaHdr *)p - 1;
  arenaBytesInUse -= h->ah_bytes;
  arenaBlocksInUse--;
  ArenaHdr *prev = nullptr, *next = arenaFree;
  // Finds the free neighbours on both sides; the list stays sorted because h is put between them.
  while (next && next < h) {
    prev = next;
    next = next->ah_nextFree;
  }
  // The upper neighbour is merged first, so that the lower one can then take in both at once.
  if (next && (char *)h + h->ah_bytes == (char *)next) {
    h->ah_bytes += next->ah_bytes;
    next = next->ah_nextFree;
  }
  h->ah_nextFree = next;
  if (prev && (char *)prev + prev->ah_bytes == (char *)h) {
    prev->ah_bytes += h->ah_bytes;
    prev->ah_nextFree = next;
    h = prev;
  } else if (prev) {
    prev->ah_nextFree = h;
  } else {
    arenaFree = h;
  }
  // A free block at the top goes back above arenaTop.
  if ((uintptr_t)h + h->ah_bytes == arenaTop) {
    // prev equals h only if h was merged downwards above.
    if (prev == h) {
      // h merged into its predecessor; find the block before it again.
      prev = nullptr;
      for (ArenaHdr *f = arenaFree; f != h; f = f->ah_nextFree) prev = f;
    }
    // The block at the top is the last one in the sorted list, so dropping it means ending the
    // list at its predecessor.
    if (prev)
      prev->ah_nextFree = nullptr;
    else
      arenaFree = nullptr;
    // No free block touches arenaTop after this, since a neighbour just below would already have
    // been merged.
    arenaTop = (uintptr_t)h;
  }
}

}  // namespace

extern "C" {

ZOT_Ref ZOT_ILArenaPvt_Alloc(unsigned long bytes) {
  ZOT_sigset_t old;
  ZOT_ILPvt_MaskAll(&old);
  ZOT_ILPvt_Acquire(&arenaML);
  ZOT_Ref p = arenaAlloc(bytes);
  ZOT_ILPvt_Release(&arenaML);
  ZOT_ILPvt_RestoreMask(&old);
  return p;
}

void ZOT_ILArenaPvt_Free(ZOT_Ref p) {
  if (!p) return;
  ZOT_sigset_t old;
  ZOT_ILPvt_MaskAll(&old);
  ZOT_ILPvt_Acquire(&arenaML);
  arenaFree_(p);
  ZOT_ILPvt_Release(&arenaML);
  ZOT_ILPvt_RestoreMask(&old);
}

void ZOT_ILArenaPvt_GetStats(ZOT_ILArenaPvt_StatsRep *st) {
  // The three addresses are 0 until the first allocation has reserved the range.
  st->as_base = arenaBase;
  st->as_limit = arenaLimit;
  st->as_top = arenaTop;
  st->as_bytesInUse = arenaBytesInUse;
  st->as_blocksInUse = arenaBlocksInUse;
}

}  // extern "C"
