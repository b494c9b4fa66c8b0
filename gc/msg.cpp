// The collector's messages: formatted into one buffer and written to the
// host's descriptor 1 or 2 with one write, outside the runtime's I/O layer.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "gc/kern.h"
#include "zot/base.h"

extern "C" {

int GC_quiet = 0;

}  // extern "C"

namespace {

constexpr size_t BUFSZ = 1024;

void put(int fd, const char *buf, size_t len, const char *fail) {
  GC_crsec_t t = GC_kern_enter();
  int saved = errno;
  bool ok = ZOT_BaseImpl_WriteAll(fd, buf, len);
  errno = saved;
  GC_kern_exit(t);
  if (!ok) GC_kern_panic(fail);
}

void vformat(int fd, const char *format, va_list ap, const char *clobbered, const char *fail) {
  char buf[BUFSZ];
  GC_crsec_t t = GC_kern_enter();
  int n = vsnprintf(buf, sizeof buf, format, ap);
  GC_kern_exit(t);
  if (n < 0 || (size_t)n >= sizeof buf) GC_kern_panic(clobbered);
  put(fd, buf, (size_t)n, fail);
}

}  // namespace

extern "C" {

void GC_printf(const char *format, ...) {
  if (GC_quiet) return;
  va_list ap;
  va_start(ap, format);
  vformat(1, format, ap, "GC_printf clobbered stack", "write to stdout failed");
  va_end(ap);
}

void GC_err_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vformat(2, format, ap, "GC_err_printf clobbered stack", "write to stderr failed");
  va_end(ap);
}

void GC_err_puts(const char *s) { put(2, s, strlen(s), "write to stderr failed"); }

}  // extern "C"
