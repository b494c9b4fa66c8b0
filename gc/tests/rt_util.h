// Helpers of the collector's tests that run inside the runtime: clock
// ticks made by hand (the programs run with "-noclock"), and the output of
// a stretch of code on descriptor 1 read back from a temporary file.
#ifndef ZOT_GC_TESTS_RT_UTIL_H
#define ZOT_GC_TESTS_RT_UTIL_H

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "zot/th.h"

// A host interval timer of the test's own: every expiry is a clock tick
// that may switch threads.  0 stops it.
inline void set_tick_timer(long usec) {
  struct itimerval it;
  memset(&it, 0, sizeof it);
  it.it_interval.tv_usec = usec;
  it.it_value.tv_usec = usec;
  ZOT_ThCrSec_EnterSys();
  setitimer(ITIMER_REAL, &it, nullptr);
  ZOT_ThCrSec_ExitSys();
}

// Descriptor 1 goes to a temporary file from begin() to end(), which
// returns what was written (NUL-terminated, in host memory the caller
// frees with release()).
struct StdoutCapture {
  int saved = -1;
  int fd = -1;
  char *text = nullptr;

  void begin() {
    char name[] = "/tmp/gc_rt_outXXXXXX";
    ZOT_ThCrSec_EnterSys();
    fd = mkstemp(name);
    unlink(name);
    saved = dup(1);
    dup2(fd, 1);
    ZOT_ThCrSec_ExitSys();
  }

  const char *end() {
    ZOT_ThCrSec_EnterSys();
    dup2(saved, 1);
    close(saved);
    off_t n = lseek(fd, 0, SEEK_END);
    text = (char *)malloc((size_t)n + 1);
    if (pread(fd, text, (size_t)n, 0) != n) n = 0;
    text[n] = 0;
    close(fd);
    ZOT_ThCrSec_ExitSys();
    return text;
  }

  void release() {
    ZOT_ThCrSec_EnterSys();
    free(text);
    ZOT_ThCrSec_ExitSys();
    text = nullptr;
  }
};

#endif
