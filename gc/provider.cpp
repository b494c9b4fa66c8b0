// The collector as the runtime's memory provider.  Once it is installed
// every runtime allocation is collected memory and frees through the
// provider do nothing; what the previous provider handed out stays where
// it is and is scanned as roots at every collection.
#include <string.h>

#include "gc/kern.h"

extern "C" {

ZOT_MM_ProcsPtr GC_old_allocator = nullptr;

GC_INNER ZOT_Ref GC_AllocProc(size_t size, ZOT_Bool ptrFree, ZOT_Bool clear);
GC_INNER void GC_DummyFreeProc(ZOT_Ref p);
GC_INNER ZOT_ERes GC_EnumerateProc(ZOT_Bool ptrFree, ZOT_MM_EnumCallback proc, ZOT_Ref data);
GC_INNER void GC_DummyShutdownProc(void);

GC_INNER ZOT_MM_ProcsRep GC_Rep = {
    17, GC_AllocProc, GC_realloc, GC_DummyFreeProc, GC_free, GC_EnumerateProc,
    GC_DummyShutdownProc,
};

}  // extern "C"

namespace {

struct enumerate_data {
  ZOT_MM_EnumCallback ed_proc;
  long ed_pointerfree;
  long ed_fail_code;
  ZOT_Ref ed_client_data;
};

// Every slot of the block is reported, free or allocated: the collector
// keeps no record of which are in use between collections.
void enumerate_block(hblk *h, word data) {
  enumerate_data *ed = (enumerate_data *)data;
  if (ed->ed_fail_code != 0) return;
  hdr *hhdr = HDR(h);
  if ((hhdr->hb_obj_kind == PTRFREE) != (ed->ed_pointerfree != 0)) return;
  word sz = hhdr->hb_sz;
  word bytes = WORDS_TO_BYTES(sz);
  ptr_t last = sz > MAXOBJSZ ? (ptr_t)h : (ptr_t)h + HBLKSIZE - bytes;
  for (ptr_t p = (ptr_t)h; p <= last; p += bytes) {
    ed->ed_fail_code = ed->ed_proc(p, bytes, ed->ed_client_data);
    if (ed->ed_fail_code != 0) return;
  }
}

// The previous provider is the default one when its magic says so; its
// objects carry their size in the header in front of them.
ZOT_MMImpl_DefaultObjHdrRep *default_header(void *p) {
  constexpr size_t hdr_bytes = (sizeof(ZOT_MMImpl_DefaultObjHdrRep) + 15) & ~size_t(15);
  return (ZOT_MMImpl_DefaultObjHdrRep *)((char *)p - hdr_bytes);
}

}  // namespace

extern "C" {

void GC_zot_install(void) { ZOT_MM_Install(&GC_Rep, &GC_old_allocator); }

ZOT_Ref GC_AllocProc(size_t size, ZOT_Bool ptrFree, ZOT_Bool clear) {
  if (!ptrFree) return GC_malloc(size);
  void *p = GC_malloc_atomic(size);
  if (p != nullptr && clear) memset(p, 0, size);
  return p;
}

void GC_DummyFreeProc(ZOT_Ref) {}

void GC_DummyShutdownProc(void) {}

ZOT_ERes GC_EnumerateProc(ZOT_Bool ptrFree, ZOT_MM_EnumCallback proc, ZOT_Ref data) {
  enumerate_data ed = {proc, ptrFree ? 1 : 0, 0, data};
  GC_apply_to_all_blocks(enumerate_block, (word)&ed);
  if (ed.ed_fail_code != 0) return ed.ed_fail_code;
  ZOT_MM_ProcsPtr old = GC_old_allocator;
  return old != nullptr && old->mmp_enumerate != nullptr ? old->mmp_enumerate(ptrFree, proc, data)
                                                         : 0;
}

// A new collected object of the old object's sort, holding what fits of
// its contents; the old object goes back to its provider.  Only the
// default provider records sizes that can be read; an address inside the
// collector's heap is no object of another provider.
void *GC_realloc_foreign(void *p, size_t lb) {
  if (!GC_is_initialized) GC_init();
  ZOT_MM_ProcsPtr old = GC_old_allocator;
  if (old == nullptr || old->mmp_magic != ZOT_MM_defaultMagic) return nullptr;
  {
    LOCK();
    hdr *hhdr = HDR(p);
    UNLOCK();
    if (hhdr != nullptr) return nullptr;
  }
  ZOT_MMImpl_DefaultObjHdrRep *h = default_header(p);
  size_t old_size = h->doh_size;
  void *q = h->doh_ptrFree ? GC_malloc_atomic(lb) : GC_malloc(lb);
  if (q == nullptr) return nullptr;
  memcpy(q, p, lb < old_size ? lb : old_size);
  if (old->mmp_free != nullptr) old->mmp_free(p);
  return q;
}

}  // extern "C"
