// Black lists: pages at which the marker found words that look like
// pointers but point at no object.  The block allocator keeps objects off
// them, so that a false pointer does not retain what is placed there.
#include <string.h>

#include "gc/kern.h"

extern "C" {

word *GC_old_normal_bl = nullptr;
word *GC_incomplete_normal_bl = nullptr;
word *GC_old_stack_bl = nullptr;
word *GC_incomplete_stack_bl = nullptr;

}  // extern "C"

namespace {

[[noreturn]] void bl_no_memory() {
  GC_err_puts("Insufficient memory for black list\n");
  GC_kern_exit_process(1);
}

}  // namespace

extern "C" {

void GC_clear_bl(word *table) { memset(table, 0, sizeof(page_hash_table)); }

void GC_bl_init(void) {
  GC_old_normal_bl = (word *)GC_scratch_alloc(sizeof(page_hash_table));
  GC_incomplete_normal_bl = (word *)GC_scratch_alloc(sizeof(page_hash_table));
  if (!GC_old_normal_bl || !GC_incomplete_normal_bl) bl_no_memory();
  GC_clear_bl(GC_old_normal_bl);
  GC_clear_bl(GC_incomplete_normal_bl);
  GC_old_stack_bl = (word *)GC_scratch_alloc(sizeof(page_hash_table));
  GC_incomplete_stack_bl = (word *)GC_scratch_alloc(sizeof(page_hash_table));
  if (!GC_old_stack_bl || !GC_incomplete_stack_bl) bl_no_memory();
  GC_clear_bl(GC_old_stack_bl);
  GC_clear_bl(GC_incomplete_stack_bl);
}

void GC_promote_black_lists(void) {
  word *very_old_normal_bl = GC_old_normal_bl;
  word *very_old_stack_bl = GC_old_stack_bl;
  GC_old_normal_bl = GC_incomplete_normal_bl;
  GC_old_stack_bl = GC_incomplete_stack_bl;
  GC_clear_bl(very_old_normal_bl);
  GC_clear_bl(very_old_stack_bl);
  GC_incomplete_normal_bl = very_old_normal_bl;
  GC_incomplete_stack_bl = very_old_stack_bl;
}

// A word that no valid displacement can make a pointer is ignored.  A page
// of the heap is carried over only when it was black-listed already.
void GC_add_to_black_list_normal(word p) {
  if (!GC_modws_valid_offsets[p & (BYTES_PER_WORD - 1)]) return;
  word index = PHT_HASH(p);
  if (HDR((void *)p) == nullptr || get_pht_entry(GC_old_normal_bl, index))
    set_pht_entry(GC_incomplete_normal_bl, index);
}

void GC_add_to_black_list_stack(word p) {
  word index = PHT_HASH(p);
  if (HDR((void *)p) == nullptr || get_pht_entry(GC_old_stack_bl, index))
    set_pht_entry(GC_incomplete_stack_bl, index);
}

// 0 when the run of len bytes at h may be used; otherwise the block after
// the black-listed page, where a search goes on.
hblk *GC_is_black_listed(hblk *h, word len) {
  word index = PHT_HASH((word)h);
  if (get_pht_entry(GC_incomplete_normal_bl, index) || get_pht_entry(GC_old_normal_bl, index))
    return h + 1;
  word nblocks = len / HBLKSIZE;
  for (word i = 0;;) {
    if (GC_old_stack_bl[index >> LOGWL] == 0 && GC_incomplete_stack_bl[index >> LOGWL] == 0) {
      // No page of this word is listed.  The pages of one aligned group of
      // 64 share a word: skip to the next group's first page.
      i += WORDSZ - (((word)(h + i) >> LOG_HBLKSIZE) & (WORDSZ - 1));
    } else {
      if (get_pht_entry(GC_old_stack_bl, index) || get_pht_entry(GC_incomplete_stack_bl, index))
        return h + i + 1;
      i++;
    }
    if (i >= nblocks) break;
    index = PHT_HASH((word)(h + i));
  }
  return nullptr;
}

}  // extern "C"
