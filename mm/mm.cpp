// The memory provider vector and the default provider on the host allocator.
#include <stdlib.h>
#include <string.h>

#include "zot/mm.h"
#include "zot/th.h"
#include "zot/thdyn.h"

namespace {

// Rounds the header size up to the next multiple of 16, so 40 would become 48 while 32 stays 32.
// The object starts exactly this far past the malloc result.
constexpr size_t kHdrBytes = (sizeof(ZOT_MMImpl_DefaultObjHdrRep) + 15) & ~size_t(15);
static_assert(kHdrBytes % 16 == 0, "objects stay 16-byte aligned");

const char kDefaultMagicText[] = "ZOT_MMImpl_default";

ZOT_MMImpl_DefaultObjHdrRep *hdrOf(ZOT_Ref p) {
  // Valid only for pointers that the default allocator returned; for anything else the bytes in
  // front are no header.
  return (ZOT_MMImpl_DefaultObjHdrRep *)((char *)p - kHdrBytes);
}

// Without a current runtime thread, callers skip the locks and the critical section altogether.
bool haveThread() { return ZOT_Th_CurrThread() != nullptr; }

// The handler of an unwind-protect region that holds a lock: a jump out of
// the region or the thread's exit lets the lock go.
void releaseLock(ZOT_Ref, ZOT_Ref, ZOT_Ref lock) { ZOT_Th_ML_Release((ZOT_Th_ML *)lock); }

}  // namespace

extern "C" {

ZOT_Th_ML ZOT_MMImpl_defaultAllocLock;
ZOT_Th_ML ZOT_MMImpl_installLock;

// Each list is circular with its head as sentinel. An empty head points at itself, so linking and
// unlinking need no null tests.
ZOT_MMImpl_DefaultObjHdrRep ZOT_MMImpl_defaultObjListHead = {
    0, 0, &ZOT_MMImpl_defaultObjListHead, &ZOT_MMImpl_defaultObjListHead};
ZOT_MMImpl_DefaultObjHdrRep ZOT_MMImpl_defaultPtrFreeObjListHead = {
    0, 1, &ZOT_MMImpl_defaultPtrFreeObjListHead, &ZOT_MMImpl_defaultPtrFreeObjListHead};

const ZOT_Any ZOT_MM_defaultMagic = (ZOT_Any)kDefaultMagicText;

ZOT_MM_ProcsRep ZOT_MMImpl_defaultProcs = {
    (ZOT_Any)kDefaultMagicText,     ZOT_MMImpl_DefaultAllocProc,
    ZOT_MMImpl_DefaultReallocProc,  ZOT_MMImpl_DefaultFreeProc,
    ZOT_MMImpl_DefaultFreeProc,     ZOT_MMImpl_DefaultEnumerateProc,
    ZOT_MMImpl_DefaultShutdownProc,
};

ZOT_MM_ProcsPtr ZOT_MM_installedProcs = &ZOT_MMImpl_defaultProcs;

ZOT_Ref ZOT_MMImpl_DefaultAllocProc(size_t size, ZOT_Bool ptrFree, ZOT_Bool clear) {
  // Without this test the sum passed to malloc could wrap and yield a block smaller than asked
  // for.
  if (size > SIZE_MAX - kHdrBytes) return nullptr;
  bool t = haveThread();
  if (t) {
    ZOT_ThCrSec_EnterSys();
    ZOT_Th_ML_Acquire(&ZOT_MMImpl_defaultAllocLock);
  }
  auto *h = (ZOT_MMImpl_DefaultObjHdrRep *)malloc(size + kHdrBytes);
  // New objects go in right behind the head, so enumeration meets the newest first. If malloc
  // fails, the list stays untouched and the lock is still released below.
  if (h) {
    ZOT_MMImpl_DefaultObjHdrRep *head =
        ptrFree ? &ZOT_MMImpl_defaultPtrFreeObjListHead : &ZOT_MMImpl_defaultObjListHead;
    h->doh_size = size;
    h->doh_ptrFree = ptrFree ? 1 : 0;
    h->doh_next = head->doh_next;
    h->doh_prev = head;
    head->doh_next->doh_prev = h;
    head->doh_next = h;
  }
  if (t) {
    ZOT_Th_ML_Release(&ZOT_MMImpl_defaultAllocLock);
    ZOT_ThCrSec_ExitSys();
  }
  if (!h) return nullptr;
  ZOT_Ref p = (char *)h + kHdrBytes;
  if (clear) memset(p, 0, size);
  return p;
}

void ZOT_MMImpl_DefaultFreeProc(ZOT_Ref p) {
  if (!p) return;
  bool t = haveThread();
  if (t) {
    ZOT_ThCrSec_EnterSys();
    ZOT_Th_ML_Acquire(&ZOT_MMImpl_defaultAllocLock);
  }
  ZOT_MMImpl_DefaultObjHdrRep *h = hdrOf(p);
  // Unlinking needs only the neighbours, so it works for either list. It must precede free, which
  // ends the header's life.
  h->doh_prev->doh_next = h->doh_next;
  h->doh_next->doh_prev = h->doh_prev;
  free(h);
  if (t) {
    ZOT_Th_ML_Release(&ZOT_MMImpl_defaultAllocLock);
    ZOT_ThCrSec_ExitSys();
  }
}

ZOT_Ref ZOT_MMImpl_DefaultReallocProc(ZOT_Ref p, size_t size) {
  if (!p) return ZOT_MM_installedProcs->mmp_alloc(size, 0, 1);
  ZOT_MMImpl_DefaultObjHdrRep *h = hdrOf(p);
  size_t old = h->doh_size;
  if (size <= old) return p;  // objects never shrink
  // Adds a quarter of the old size as slack: growing 100 bytes to 120 allocates 145, and later
  // requests up to 145 return the same pointer. A sum below size means overflow.
  size_t grown = size + old / 4;
  if (grown < size) return nullptr;
  ZOT_Bool ptrFree = h->doh_ptrFree;
  // Objects that may hold pointers are cleared, so the bytes past the old contents read as zero;
  // in pointer-free ones they are indeterminate. On failure the old object stays valid.
  ZOT_Ref q = ZOT_MM_installedProcs->mmp_alloc(grown, ptrFree, !ptrFree);
  if (!q) return nullptr;
  memcpy(q, p, old);
  ZOT_MM_installedProcs->mmp_free(p);
  return q;
}

ZOT_ERes ZOT_MMImpl_DefaultEnumerateProc(ZOT_Bool ptrFree, ZOT_MM_EnumCallback proc,
                                         ZOT_Ref data) {
  bool t = haveThread();
  ZOT_sigset_t old;
  ZOT_ThUWProt_HandlerRecordRep uw = {nullptr, releaseLock, &ZOT_MMImpl_defaultAllocLock};
  if (t) {
    // Signals stay masked until the handler is registered, so none can cause a jump while the lock
    // is held but unprotected.
    ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &old);
    ZOT_Th_ML_Acquire(&ZOT_MMImpl_defaultAllocLock);
    ZOT_ThUWProt__Enter(&uw);
    ZOT_Th_SetSigMask(&old, nullptr);
  }
  ZOT_MMImpl_DefaultObjHdrRep *head =
      ptrFree ? &ZOT_MMImpl_defaultPtrFreeObjListHead : &ZOT_MMImpl_defaultObjListHead;
  ZOT_ERes res = 0;
  // The callback runs with the lock held, and the link is read after it returns, so it must not
  // free its object. A nonzero result ends the walk and is returned.
  for (ZOT_MMImpl_DefaultObjHdrRep *h = head->doh_next; h != head; h = h->doh_next) {
    res = proc((char *)h + kHdrBytes, h->doh_size, data);
    if (res) break;
  }
  if (t) ZOT_ThUWProt_Leave();  // releases the lock
  return res;
}

void ZOT_MMImpl_DefaultShutdownProc(void) {}

void ZOT_MM_Install(ZOT_MM_ProcsPtr self, ZOT_MM_ProcsPtr *prev) {
  bool t = haveThread();
  ZOT_sigset_t old;
  ZOT_ThUWProt_HandlerRecordRep uw = {nullptr, releaseLock, &ZOT_MMImpl_installLock};
  if (t) {
    ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &old);
    ZOT_Th_ML_Acquire(&ZOT_MMImpl_installLock);
    ZOT_ThUWProt__Enter(&uw);
  }
  ZOT_MM_ProcsPtr cur = ZOT_MM_installedProcs;
  if (prev) *prev = cur;
  ZOT_MM_ShutdownProc shutdown = cur ? cur->mmp_shutdown : nullptr;
  ZOT_MM_installedProcs = self;
  if (t) ZOT_Th_SetSigMask(&old, nullptr);
  // The new provider is already in place, so allocations made during the old one's shutdown go to
  // the new one. The install lock is still held, which keeps other installs waiting.
  if (shutdown) shutdown();
  if (t) ZOT_ThUWProt_Leave();  // releases the lock
}

ZOT_Ref ZOT_MM_Alloc(size_t size, ZOT_Bool ptrFree, ZOT_Bool clear) {
  return ZOT_MM_installedProcs->mmp_alloc(size, ptrFree, clear);
}
ZOT_Ref ZOT_MM_New(size_t size) { return ZOT_MM_installedProcs->mmp_alloc(size, 0, 1); }
ZOT_Ref ZOT_MM_Malloc(size_t size) { return ZOT_MM_installedProcs->mmp_alloc(size, 0, 0); }
ZOT_Ref ZOT_MM_Realloc(ZOT_Ref p, size_t size) {
  return ZOT_MM_installedProcs->mmp_realloc(p, size);
}
// The object goes to the provider installed now, which need not be the one that allocated it.
void ZOT_MM_Free(ZOT_Ref p) { ZOT_MM_installedProcs->mmp_free(p); }
void ZOT_MM_UnsafeFree(ZOT_Ref p) { ZOT_MM_installedProcs->mmp_unsafeFree(p); }
ZOT_ERes ZOT_MM_Enumerate(ZOT_Bool ptrFree, ZOT_MM_EnumCallback proc, ZOT_Ref data) {
  return ZOT_MM_installedProcs->mmp_enumerate(ptrFree, proc, data);
}
ZOT_ERes ZOT_MM_Setup(void) { return 0; }
ZOT_ERes ZOT_MM_Run(void) { return 0; }

}  // extern "C"
