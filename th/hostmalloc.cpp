// The host malloc family, wrapped.  The host C library believes the process
// has one thread and takes no locks of its own, so every allocation that a
// runtime thread makes (directly, or inside the host library) runs inside
// the system critical section.  Before the thread module is set up, and on
// any stack that is not a runtime thread's, the calls go straight through.
// The program's definitions take the place of the host library's, for the
// host library's own calls too.
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>

#include "th/th_pvt.h"

extern "C" {
void *__libc_malloc(size_t n);
void __libc_free(void *p);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t n);
void *__libc_memalign(size_t align, size_t n);
void *__libc_valloc(size_t n);
void *__libc_pvalloc(size_t n);
}

namespace {

// Runs f inside the critical section when there is a current thread.  The
// errno that f leaves survives the deferred work of leaving the section.
template <class F>
inline auto guarded(F f) {
  ZOT_ThPvt_SlotDataRep *tsd = ZOT_ThCurr_InlGet();
  if (!tsd) return f();
  ZOT_ThCrSec_InlEnter(tsd);
  auto r = f();
  int e = errno;
  ZOT_ThCrSec_InlExit(tsd);
  errno = e;
  return r;
}

inline bool powerOfTwo(size_t a) { return a && !(a & (a - 1)); }

size_t (*hostUsableSize)(void *);

}  // namespace

extern "C" {

void *malloc(size_t n) noexcept {
  return guarded([&] { return __libc_malloc(n); });
}

void free(void *p) noexcept {
  if (!p) return;
  guarded([&] {
    __libc_free(p);
    return 0;
  });
}

void *calloc(size_t n, size_t size) noexcept {
  return guarded([&] { return __libc_calloc(n, size); });
}

void *realloc(void *p, size_t n) noexcept {
  return guarded([&] { return __libc_realloc(p, n); });
}

void *memalign(size_t align, size_t n) noexcept {
  return guarded([&] { return __libc_memalign(align, n); });
}

int posix_memalign(void **out, size_t align, size_t n) noexcept {
  if (!powerOfTwo(align) || align % sizeof(void *) != 0) return EINVAL;
  int e = errno;
  void *p = guarded([&] { return __libc_memalign(align, n); });
  errno = e;
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void *aligned_alloc(size_t align, size_t n) noexcept {
  if (!powerOfTwo(align)) {
    errno = EINVAL;
    return nullptr;
  }
  return guarded([&] { return __libc_memalign(align, n); });
}

void *valloc(size_t n) noexcept {
  return guarded([&] { return __libc_valloc(n); });
}

void *pvalloc(size_t n) noexcept {
  return guarded([&] { return __libc_pvalloc(n); });
}

// The host's own, found past this program's definition.
size_t malloc_usable_size(void *p) noexcept {
  if (!p) return 0;
  return guarded([&] {
    if (!hostUsableSize)
      hostUsableSize = (size_t(*)(void *))dlsym(RTLD_NEXT, "malloc_usable_size");
    return hostUsableSize ? hostUsableSize(p) : (size_t)0;
  });
}

}  // extern "C"
