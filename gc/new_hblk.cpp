// Refilling a free list: sweep waiting blocks of the size, else turn one new
// block into free objects, else collect or grow the heap.  A fresh block is
// handed out from its top down: its highest object heads the list, each
// object links to the one below it, the lowest to the old head.
#include <string.h>

#include "gc/kern.h"

namespace {

// Unrolled builders for objects of one and two granules; they give the
// same list as the general loop.
ptr_t build_fl_clear2(hblk *h, ptr_t ofl) {
  word *p = h->hb_body;
  word *lim = p + BODY_SZ;
  p[0] = (word)ofl;
  p[1] = 0;
  p[2] = (word)p;
  p[3] = 0;
  for (p += 4; p < lim; p += 4) {
    p[0] = (word)(p - 2);
    p[1] = 0;
    p[2] = (word)p;
    p[3] = 0;
  }
  return (ptr_t)(p - 2);
}

ptr_t build_fl2(hblk *h, ptr_t ofl) {
  word *p = h->hb_body;
  word *lim = p + BODY_SZ;
  p[0] = (word)ofl;
  p[2] = (word)p;
  for (p += 4; p < lim; p += 4) {
    p[0] = (word)(p - 2);
    p[2] = (word)p;
  }
  return (ptr_t)(p - 2);
}

ptr_t build_fl_clear4(hblk *h, ptr_t ofl) {
  word *p = h->hb_body;
  word *lim = p + BODY_SZ;
  p[0] = (word)ofl;
  p[1] = 0;
  p[2] = 0;
  p[3] = 0;
  for (p += 4; p < lim; p += 4) {
    p[0] = (word)(p - 4);
    p[1] = 0;
    p[2] = 0;
    p[3] = 0;
  }
  return (ptr_t)(p - 4);
}

ptr_t build_fl4(hblk *h, ptr_t ofl) {
  word *p = h->hb_body;
  word *lim = p + BODY_SZ;
  p[0] = (word)ofl;
  for (p += 4; p < lim; p += 4) p[0] = (word)(p - 4);
  return (ptr_t)(p - 4);
}

}  // namespace

extern "C" {

void GC_new_hblk(word sz, int kind) {
  hblk *h = GC_allochblk(sz, kind);
  if (h == nullptr) return;
  bool clear = GC_obj_kinds[kind].ok_init != 0;
  ptr_t *flh = &GC_obj_kinds[kind].ok_freelist[sz];
  switch (sz) {
    case 2:
      *flh = clear ? build_fl_clear2(h, *flh) : build_fl2(h, *flh);
      return;
    case 4:
      *flh = clear ? build_fl_clear4(h, *flh) : build_fl4(h, *flh);
      return;
    default:
      break;
  }
  if (clear) memset(h, 0, HBLKSIZE);
  word *prev = (word *)*flh;
  word *last_object = h->hb_body + BODY_SZ - sz;  // the last place an object can start
  word *p = h->hb_body;
  for (; p <= last_object; p += sz) {
    *p = (word)prev;
    prev = p;
  }
  *flh = (ptr_t)prev;
}

ptr_t GC_allocobj(word sz, int kind) {
  if (sz == 0) return nullptr;
  ptr_t *flh = &GC_obj_kinds[kind].ok_freelist[sz];
  while (*flh == nullptr) {
    if (GC_incremental && !GC_dont_gc) GC_collect_a_little(1);
    GC_continue_reclaim(sz, kind);
    if (*flh == nullptr) GC_new_hblk(sz, kind);
    if (*flh == nullptr && !GC_collect_or_expand(1)) return nullptr;
  }
  return *flh;
}

}  // extern "C"
