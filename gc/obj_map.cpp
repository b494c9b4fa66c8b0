// Object maps and valid displacements.  A block's map gives, for each byte
// of the block, the distance in words back to the start of the object that
// a pointer to that byte refers to, or OBJ_INVALID when such a pointer does
// not count.  All blocks of one object size share a map; free runs share
// GC_invalid_map.
#include <string.h>

#include "gc/kern.h"

extern "C" {

char *GC_invalid_map = nullptr;

}  // extern "C"

namespace {

// Objects of sz words that lie wholly within a block start at these offsets.
template <class F>
void for_each_object_start(word sz, F f) {
  word bytes = WORDS_TO_BYTES(sz);
  for (word start = 0; start + bytes <= HBLKSIZE; start += bytes) f(start);
}

}  // namespace

extern "C" {

void GC_invalidate_map(hdr *hhdr) {
  if (GC_invalid_map == nullptr) {
    GC_invalid_map = GC_scratch_alloc(HBLKSIZE);
    if (GC_invalid_map == nullptr) {
      GC_err_puts("Cant initialize GC_invalid_map: insufficient memory\n");
      GC_kern_exit_process(1);
    }
    memset(GC_invalid_map, OBJ_INVALID, HBLKSIZE);
  }
  hhdr->hb_map = GC_invalid_map;
}

bool GC_add_map_entry(word sz) {
  if (sz > MAXOBJSZ) sz = 0;
  if (GC_obj_map[sz] != nullptr) return true;
  char *new_map = GC_scratch_alloc(HBLKSIZE);
  if (new_map == nullptr) return false;
  GC_printf("Adding block map for size %lu\n", (unsigned long)sz);
  memset(new_map, OBJ_INVALID, HBLKSIZE);
  if (sz == 0) {
    for (word i = 0; i <= MAX_OFFSET; i++)
      if (GC_valid_offsets[i]) new_map[i] = (char)BYTES_TO_WORDS(i);
  } else {
    word bytes = WORDS_TO_BYTES(sz);
    for_each_object_start(sz, [&](word start) {
      for (word i = 0; i < bytes && i < VALID_OFFSET_SZ; i++)
        if (GC_valid_offsets[i]) new_map[start + i] = (char)BYTES_TO_WORDS(i);
    });
  }
  GC_obj_map[sz] = new_map;
  return true;
}

void GC_register_displacement_inner(word offset) {
  if (offset > MAX_OFFSET) GC_kern_panic("Bad argument to GC_register_displacement");
  if (GC_valid_offsets[offset]) return;
  GC_valid_offsets[offset] = 1;
  GC_modws_valid_offsets[offset % BYTES_PER_WORD] = 1;
  char value = (char)BYTES_TO_WORDS(offset);
  if (GC_obj_map[0] != nullptr) GC_obj_map[0][offset] = value;
  for (word sz = 1; sz <= MAXOBJSZ; sz++) {
    char *map = GC_obj_map[sz];
    if (map == nullptr || WORDS_TO_BYTES(sz) <= offset) continue;
    for_each_object_start(sz, [&](word start) { map[start + offset] = value; });
  }
}

void GC_register_displacement(size_t offset) {
  LOCK();
  GC_register_displacement_inner(offset);
  UNLOCK();
}

}  // extern "C"
