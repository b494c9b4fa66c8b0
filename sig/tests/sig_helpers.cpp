/*
 * Lets tests raise clock ticks by hand, join threads, read or set the calling thread's priority
 * and signal mask, and parse hex fields of the process's /proc status.
 */
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "sig/tests/sig_test.h"

void st_Tick(int n) {
  for (int i = 0; i < n; i++) raise(SIGALRM);
}

int st_Join(ZOT_Th_TPtr t) {
  int code = -12345;
  ZT_CHECK_EQ(ZOT_Th_T_Join(t, &code, nullptr, nullptr, ZOT_Msec_waitForever), 0);
  return code;
}

ZOT_Th_Pri st_Pri() {
  ZOT_Th_Pri p = 99;
  ZOT_Th_SetPri(nullptr, &p);
  return p;
}

void st_SetPri(ZOT_Th_Pri p) { ZT_CHECK_EQ(ZOT_Th_SetPri(&p, nullptr), 0); }

ZOT_sigset_t st_Mask() {
  ZOT_sigset_t m = 0xdead;
  ZOT_Th_SetSigMask(nullptr, &m);
  return m;
}

void st_SetMask(ZOT_sigset_t m) { ZOT_Th_SetSigMask(&m, nullptr); }

// Gives ~0ul when the read fails or the field is absent; a field with all 64 bits set looks the
// same.
unsigned long st_StatusHex(const char *field) {
  static char buf[4096];
  ZOT_ThCrSec_EnterSys();
  int fd = open("/proc/self/status", O_RDONLY);
  ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
  if (fd >= 0) close(fd);
  ZOT_ThCrSec_ExitSys();
  if (n <= 0) return ~0ul;
  buf[n] = 0;
  size_t fl = strlen(field);
  for (char *p = buf; (p = strstr(p, field)); p++) {
    // Only a whole name at a line start counts: "Pid" passes over the match inside "PPid:".
    if ((p != buf && p[-1] != '\n') || p[fl] != ':') continue;
    unsigned long v = 0;
    for (p += fl + 1; *p == ' ' || *p == '\t'; p++) {
    }
    for (;; p++) {
      int d = (*p >= '0' && *p <= '9') ? *p - '0' : (*p >= 'a' && *p <= 'f') ? *p - 'a' + 10 : -1;
      if (d < 0) break;
      // The digits "1f" give 1, then 1 * 16 + 15 = 31.
      v = v * 16 + d;
    }
    return v;
  }
  return ~0ul;
}
