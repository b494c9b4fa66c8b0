// The block index that maps any address to its block's header, the block
// headers themselves, forwarding counts for the inner blocks of a large
// object, and the scratch memory that holds the collector's own tables.
#include <string.h>

#include "gc/kern.h"

extern "C" {

// Sorted by ascending key through asc_link. get_index inserts here and nothing in these procedures
// unlinks an index, so both block walks can follow the list in address order.
bottom_index *GC_all_bottom_indices = nullptr;

}  // extern "C"

namespace {

ptr_t scratch_free_ptr = nullptr;
ptr_t scratch_end_ptr = nullptr;
hdr *hdr_free_list = nullptr;

ptr_t real_malloc(word bytes) { return (ptr_t)GC_kern_host_malloc(bytes); }

ptr_t align_block(ptr_t p) {
  return (ptr_t)(((word)p + HBLKSIZE - 1) & ~(HBLKSIZE - 1));
}

// A request served alone by the host, block aligned.
ptr_t scratch_direct(word bytes) {
  // The extra block leaves room for rounding up: a result ending in 0x010 moves up 0xff0 bytes,
  // still within the added 4096. The host's own pointer is dropped, so this memory cannot be given
  // back.
  ptr_t p = real_malloc(bytes + HBLKSIZE);
  return p ? align_block(p) : nullptr;
}

hdr *alloc_hdr() {
  hdr *h = hdr_free_list;
  if (h) {
    hdr_free_list = (hdr *)h->hb_next;
    return h;
  }
  return (hdr *)GC_scratch_alloc(sizeof(hdr));
}

// Links through hb_next; the other fields keep their old values, so a header from alloc_hdr must
// be set up before use.
void free_hdr(hdr *h) {
  h->hb_next = (hblk *)hdr_free_list;
  hdr_free_list = h;
}

// The bottom index of a's region, made when it does not exist yet; null when
// there is no memory for it.
bottom_index *get_index(word a) {
  word hi = a >> LOG_BI_SPAN;
  bottom_index *r = GC_bi_of(a);
  if (r != &GC_all_nils) return r;
  r = (bottom_index *)GC_scratch_alloc(sizeof(bottom_index));
  if (!r) return nullptr;
  memset(r, 0, sizeof *r);
  r->key = hi;
  // Ascending key order.
  bottom_index **pp = &GC_all_bottom_indices;
  while (*pp && (*pp)->key < hi) pp = &(*pp)->asc_link;
  r->asc_link = *pp;
  *pp = r;
  bottom_index **slot = &GC_top_index[hi & (TOP_SZ - 1)];
  // Inserting at the front keeps GC_all_nils at the end of the chain, where GC_bi_of stops.
  r->hash_link = *slot;
  *slot = r;
  return r;
}

// Store an entry; 0 into a region without an index changes nothing.
void set_hdr(hblk *h, hdr *e) {
  bottom_index *b = GC_bi_of((word)h);
  // GC_all_nils is shared by every region without an index; writing to it would give them all this
  // entry.
  if (b == &GC_all_nils) return;
  b->index[((word)h >> LOG_HBLKSIZE) & (BOTTOM_SZ - 1)] = e;
}

hblk *block_of(const bottom_index *b, word j) {
  return (hblk *)(((b->key << LOG_BOTTOM_SZ) + j) << LOG_HBLKSIZE);
}

}  // namespace

extern "C" {

ptr_t GC_scratch_alloc(word bytes) {
  bytes = (bytes + BYTES_PER_WORD - 1) & ~(BYTES_PER_WORD - 1);
  ptr_t result = scratch_free_ptr;
  if (result && bytes <= (word)(scratch_end_ptr - result)) {
    scratch_free_ptr = result + bytes;
    return result;
  }
  if (bytes >= GC_SCRATCH_CHUNK) return scratch_direct(bytes);
  ptr_t chunk = scratch_direct(GC_SCRATCH_CHUNK);
  if (!chunk) {
    GC_printf("Out of memory - trying to allocate less\n");
    // The current chunk stays in place, so smaller requests can still use its remainder.
    return scratch_direct(bytes);
  }
  scratch_free_ptr = chunk + bytes;
  scratch_end_ptr = chunk + GC_SCRATCH_CHUNK;
  return chunk;
}

// Must precede any lookup, since GC_bi_of dereferences the top entry without a null test.
void GC_init_headers(void) {
  memset(&GC_all_nils, 0, sizeof GC_all_nils);
  for (word i = 0; i < TOP_SZ; i++) GC_top_index[i] = &GC_all_nils;
}

hdr *GC_find_header(ptr_t a) { return HDR(a); }

bool GC_install_header(hblk *h) {
  bottom_index *b = get_index((word)h);
  if (!b) return false;
  hdr *result = alloc_hdr();
  b->index[((word)h >> LOG_HBLKSIZE) & (BOTTOM_SZ - 1)] = result;
  return result != nullptr;
}

bool GC_install_counts(hblk *h, word bytes) {
  hblk *lim = (hblk *)((ptr_t)h + bytes);
  // All indices are made before any count is stored, so a failure leaves no counts behind.
  for (ptr_t p = (ptr_t)h; p < (ptr_t)lim; p += word(1) << LOG_BI_SPAN)
    if (!get_index((word)p)) return false;
  // A run of 2 MB starting 3 MB into a region steps only once above, yet ends in the next region.
  if (!get_index((word)lim - 1)) return false;
  for (hblk *hbp = h + 1; hbp < lim; hbp++) {
    word i = (word)(hbp - h);
    // Block 5000 stores 4095, which leads back to block 905, whose own count reaches the header.
    set_hdr(hbp, (hdr *)(i > MAX_JUMP ? MAX_JUMP : i));
  }
  return true;
}

void GC_remove_header(hblk *h) {
  hdr **slot = HDR_slot(h);
  free_hdr(*slot);
  set_hdr(h, nullptr);
}

void GC_remove_counts(hblk *h, word bytes) {
  hblk *lim = (hblk *)((ptr_t)h + bytes);
  for (hblk *hbp = h + 1; hbp < lim; hbp++) set_hdr(hbp, nullptr);
}

void GC_apply_to_all_blocks(void (*fn)(hblk *h, word client_data), word client_data) {
  for (bottom_index *b = GC_all_bottom_indices; b; b = b->asc_link) {
    // Going downward lets a count jump to the run's head: 3 at index 9 leads to 6. A head in a
    // lower region makes j negative, hence the signed type.
    signed_word j = BOTTOM_SZ - 1;
    while (j >= 0) {
      hdr *e = b->index[j];
      if (!IS_FORWARDING_ADDR_OR_NIL(e)) {
        if (!HBLK_IS_FREE(e)) fn(block_of(b, (word)j), client_data);
        j--;
      } else if (e == nullptr) {
        j--;
      } else {
        j -= (signed_word)(word)e;
      }
    }
  }
}

hblk *GC_next_block(hblk *h) {
  bottom_index *b = GC_bi_of((word)h);
  word j = ((word)h >> LOG_HBLKSIZE) & (BOTTOM_SZ - 1);
  if (b == &GC_all_nils) {
    word hi = (word)h >> LOG_BI_SPAN;
    b = GC_all_bottom_indices;
    while (b && b->key < hi) b = b->asc_link;
    j = 0;
  }
  while (b) {
    while (j < BOTTOM_SZ) {
      hdr *e = b->index[j];
      if (IS_FORWARDING_ADDR_OR_NIL(e)) {
        j++;
      } else if (!HBLK_IS_FREE(e)) {
        return block_of(b, j);
      } else {
        // A free run's hb_sz is in bytes: 12288 skips 3 blocks.
        j += e->hb_sz / HBLKSIZE;
      }
    }
    j = 0;
    b = b->asc_link;
  }
  return nullptr;
}

void GC_noop(void) { __asm__ volatile("" ::: "memory"); }

}  // extern "C"
