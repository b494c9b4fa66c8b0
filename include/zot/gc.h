/* The collector's operations for loaded code: allocation of collected,
 * pointer-free and uncollectable objects, explicit freeing and resizing,
 * object queries, heap growth, start-up, and the collector's messages.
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

ZOT_EXTERN_C_END

#endif
