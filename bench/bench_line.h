// Benchmark output: the runtime's formatter has no floating point, so a
// line is formatted by the host's inside the critical section and written as
// a runtime message.
#ifndef ZOT_BENCH_LINE_H
#define ZOT_BENCH_LINE_H

#include <stdarg.h>
#include <stdio.h>

#include "zot/base.h"
#include "zot/th.h"

__attribute__((format(printf, 1, 2))) static inline void line(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  ZOT_ThCrSec_EnterSys();
  vsnprintf(buf, sizeof buf, fmt, ap);
  ZOT_ThCrSec_ExitSys();
  va_end(ap);
  ZOT_Base_Msg("%s", buf);
}

#endif
