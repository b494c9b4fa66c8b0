/* The collector's operations for loaded code: allocation of collected,
 * pointer-free and uncollectable objects, explicit freeing and resizing,
 * object queries, heap growth, start-up, collection, root ranges and
 * displacements, and the collector's messages.
 * Objects are 16-byte aligned; objects of the collected and uncollectable
 * kinds come back all zero. */
#ifndef ZOT_GC_H
#define ZOT_GC_H

#include <stddef.h>

#include "zot/config.h"

#define GC_API __attribute__((visibility("default")))

ZOT_EXTERN_C_BEGIN

/* Object kinds, for GC_generic_malloc. */
#define GC_KIND_PTRFREE 0
#define GC_KIND_NORMAL 1
#define GC_KIND_UNCOLLECTABLE 2
#define GC_KIND_STUBBORN 3

GC_API void *GC_malloc(size_t lb);
GC_API void *GC_malloc_atomic(size_t lb);
GC_API void *GC_malloc_uncollectable(size_t lb);
GC_API void *GC_malloc_stubborn(size_t lb);
GC_API void *GC_generic_malloc(size_t lb, int k);
/* The caller holds the allocation lock. */
GC_API void *GC_generic_malloc_inner(size_t lb, int k);
/* A small object of lw words (1 to 256; odd counts are rounded up). */
GC_API void *GC_generic_malloc_words_small(size_t lw, int k);
GC_API void *GC_generic_or_special_malloc(size_t lb, int k);
GC_API void *GC_realloc(void *p, size_t lb);
GC_API void GC_free(void *p);
GC_API void *GC_base(void *p);
GC_API size_t GC_size(void *p);
GC_API void GC_init(void);
GC_API void GC_enable_incremental(void);
GC_API int GC_expand_hp(size_t n);
GC_API void GC_print_hblkfreelist(void);
GC_API void GC_change_stubborn(void *p);

/* A full collection with the world stopped. */
GC_API void GC_gcollect(void);
/* Scan [b, e) at every collection; the collector's own tables are left
 * out of it.  GC_clear_roots forgets every registered range (the loaded
 * files' ranges come back at the next collection). */
GC_API void GC_add_roots(char *b, char *e);
GC_API void GC_clear_roots(void);
/* Pointers to byte `offset` (at most 1015) of an object keep it, as
 * pointers to its start do. */
GC_API void GC_register_displacement(size_t offset);
/* During a mark: treat p as a word found on a thread stack. */
GC_API void GC_push_one(unsigned long p);
/* Every in-use block: kind, object size and marks set. */
GC_API void GC_print_block_list(void);

/* Messages: statistics on standard output (nothing while GC_quiet is set),
 * errors on standard error. */
GC_API void GC_printf(const char *format, ...) ZOT_PRINTF_LIKE(1, 2);
GC_API void GC_err_printf(const char *format, ...) ZOT_PRINTF_LIKE(1, 2);
GC_API void GC_err_puts(const char *s);

GC_API extern int GC_quiet;
GC_API extern int GC_dont_gc;
GC_API extern int GC_incremental;
GC_API extern int GC_is_initialized;
/* Bytes held in uncollectable objects. */
GC_API extern unsigned long GC_non_gc_bytes;
/* A collection is due after about heap size / GC_free_space_divisor bytes
 * of allocation; in incremental mode every (GC_full_freq + 1)th mark is a
 * full one. */
GC_API extern unsigned long GC_free_space_divisor;
GC_API extern int GC_full_freq;

ZOT_EXTERN_C_END

#endif
