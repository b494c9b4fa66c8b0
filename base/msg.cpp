// The runtime's own diagnostics: the formatter, messages on descriptor 1,
// panics, missing features, the at-exit list and the one way out.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "zot/base.h"
#include "zot/mm.h"
#include "zot/th.h"

extern "C" {

char ZOT_BaseImpl_msgBuf[512];
unsigned long ZOT_Base_nBreakpoints;
ZOT_Ref (*ZOT_IOGblGlue_lockStdHD)(int fd);
void (*ZOT_IOGblGlue_unlockStdHD)(int fd, ZOT_Ref info);

struct ZOT_BaseImpl_AtExitInfoRep {
  ZOT_BaseImpl_AtExitInfoRep *aei_next;
  void (*aei_proc)(ZOT_Ref);
  ZOT_Ref aei_data;
};
ZOT_BaseImpl_AtExitInfoRep *ZOT_BaseImpl_atExitInfo;
ZOT_Th_ML ZOT_BaseImpl_atExitLock;

}  // extern "C"

namespace {

// Before the thread module is set up there is no current thread, and the
// message, panic and exit procedures run without the critical section.
bool haveThread() { return ZOT_Th_CurrThread() != nullptr; }

void enterIfThread() {
  if (haveThread()) ZOT_ThCrSec_EnterSys();
}
void exitIfThread() {
  if (haveThread()) ZOT_ThCrSec_ExitSys();
}

// Output bounded to cap - 1 characters; the NUL is always written.
struct Out {
  char *s;
  size_t cap;
  size_t len = 0;
  void put(char c) {
    if (len + 1 < cap) s[len++] = c;
  }
  void puts(const char *p) {
    while (*p) put(*p++);
  }
};

void putNumber(Out &o, unsigned long n, int base) {
  char digits[32];
  ZOT_Base_CvtNum(digits, n, base);
  o.puts(digits);
}

}  // namespace

extern "C" {

int ZOT_Base_CvtNum(char *buf, unsigned long n, int base) {
  static const char kDigits[] = "0123456789abcdef";
  char scratch[32];
  int k = 0;
  do {
    scratch[k++] = kDigits[n % base];
    n /= base;
  } while (n && k < (int)sizeof scratch);
  for (int i = 0; i < k; i++) buf[i] = scratch[k - 1 - i];
  buf[k] = 0;
  return k;
}

int ZOT_BaseImpl_vsnprintf(char *s, size_t n, const char *fmt, va_list ap) {
  if (n == 0) return 0;
  Out o{s, n};
  for (const char *p = fmt; *p; p++) {
    if (*p != '%') {
      o.put(*p);
      continue;
    }
    if (!p[1]) {  // a trailing '%' is written and ends the output
      o.put('%');
      break;
    }
    bool wide = false;
    char c = *++p;
    if (c == 'l' && (p[1] == 'd' || p[1] == 'o' || p[1] == 'x')) {
      wide = true;
      c = *++p;
    }
    switch (c) {
      case 'c':
        o.put((char)va_arg(ap, int));
        break;
      case 'd': {
        long v = wide ? va_arg(ap, long) : va_arg(ap, int);
        unsigned long mag = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;
        if (v < 0) o.put('-');
        putNumber(o, mag, 10);
        break;
      }
      case 'o':
      case 'x': {
        unsigned long v = wide ? va_arg(ap, unsigned long) : va_arg(ap, unsigned int);
        putNumber(o, v, c == 'o' ? 8 : 16);
        break;
      }
      case 's': {
        const char *str = va_arg(ap, const char *);
        o.puts(str ? str : "(nil)");
        break;
      }
      default:  // flags, widths and unknown conversions: one '%', char dropped
        o.put('%');
        break;
    }
  }
  s[o.len] = 0;
  return (int)o.len;
}

int ZOT_Base_vsprintf(char *s, const char *fmt, va_list ap) {
  return ZOT_BaseImpl_vsnprintf(s, SIZE_MAX, fmt, ap);
}

int ZOT_Base_sprintf(char *s, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = ZOT_Base_vsprintf(s, fmt, ap);
  va_end(ap);
  return n;
}

ZOT_Ref ZOT_BaseImpl_AcquireStd(int fd) {
  enterIfThread();
  return ZOT_IOGblGlue_lockStdHD ? ZOT_IOGblGlue_lockStdHD(fd) : nullptr;
}

void ZOT_BaseImpl_ReleaseStd(int fd, ZOT_Ref info) {
  if (ZOT_IOGblGlue_unlockStdHD) ZOT_IOGblGlue_unlockStdHD(fd, info);
  exitIfThread();
}

ZOT_Bool ZOT_BaseImpl_WriteAll(int fd, const char *buf, size_t len) {
  // Write it all: a signal or a slow reader must not cut a message, and a
  // descriptor left in non-blocking mode is waited for.
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n > 0) {
      buf += n;
      len -= (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, -1);
    } else {
      return 0;
    }
  }
  return 1;
}

void ZOT_BaseImpl_WriteStd(int fd, const char *buf, size_t len) {
  ZOT_Ref info = ZOT_BaseImpl_AcquireStd(fd);
  int saved = errno;
  ZOT_BaseImpl_WriteAll(fd, buf, len);  // a write error is ignored
  errno = saved;
  ZOT_BaseImpl_ReleaseStd(fd, info);
}

int ZOT_Base_vprintf(const char *fmt, va_list ap) {
  enterIfThread();
  int n = ZOT_BaseImpl_vsnprintf(ZOT_BaseImpl_msgBuf, sizeof ZOT_BaseImpl_msgBuf, fmt, ap);
  ZOT_BaseImpl_WriteStd(1, ZOT_BaseImpl_msgBuf, n);
  exitIfThread();
  return n;
}

int ZOT_Base_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = ZOT_Base_vprintf(fmt, ap);
  va_end(ap);
  return n;
}

int ZOT_Base_Msg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = ZOT_Base_vprintf(fmt, ap);
  va_end(ap);
  return n;
}

ZOT_Base_PanicFunc *ZOT_Base__Panic(const char *file, int line) {
  enterIfThread();
  ZOT_Base_Msg("PANIC (%s line %d): ", file, line);
  return ZOT_Base__PanicMsg;
}

// The rest of every panic: the message, a new line, and the wait.
[[noreturn]] static void panicRest(const char *fmt, va_list ap) {
  if (fmt) ZOT_Base_vprintf(fmt, ap);
  ZOT_Base_Msg("\n");
  ZOT_Base_PanicSpin();
}

void ZOT_Base__PanicMsg(const char *fmt, ...) {
  enterIfThread();
  va_list ap;
  va_start(ap, fmt);
  panicRest(fmt, ap);
}

void ZOT_Base_Panic(const char *fmt, ...) {
  enterIfThread();
  ZOT_Base_Msg("PANIC: ");
  va_list ap;
  va_start(ap, fmt);
  panicRest(fmt, ap);
}

static void panicSigHandler(int sig) { ZOT_BaseImpl_PanicSigHandler(sig); }

void ZOT_Base_PanicSpin(void) {
  sigset_t quiet;
  sigemptyset(&quiet);
  sigaddset(&quiet, SIGALRM);
  sigaddset(&quiet, SIGIO);
  sigaddset(&quiet, SIGURG);
  sigprocmask(SIG_BLOCK, &quiet, nullptr);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = panicSigHandler;
  sigfillset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGQUIT, &sa, nullptr);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGABRT, &sa, nullptr);
  // SIGTERM and SIGQUIT must get through even if the caller blocked them.
  sigset_t deliver;
  sigemptyset(&deliver);
  sigaddset(&deliver, SIGTERM);
  sigaddset(&deliver, SIGQUIT);
  sigprocmask(SIG_UNBLOCK, &deliver, nullptr);
  for (;;) sigsuspend(&quiet);
}

void ZOT_BaseImpl_PanicSigHandler(int sig) {
  ZOT_BaseImpl_AcquireStd(0);
  ZOT_BaseImpl_AcquireStd(1);
  ZOT_BaseImpl_AcquireStd(2);
  ZOT_Base_Exit(1);
}

void ZOT_Base__NYI(const char *file, int line, ZOT_Bool fatal) {
  ZOT_Base_Msg("NYI (file %s line %d)\n", file ? file : "?", line);
  if (fatal) ZOT_Base_Panic(nullptr);
  if (haveThread()) *ZOT_GetErrnoAddress() = ENOSYS;
}

void ZOT_Base_NYI(ZOT_Bool fatal) { ZOT_Base__NYI(nullptr, 0, fatal); }

void ZOT_Base_Breakpoint(void) { ZOT_Base_nBreakpoints++; }

void ZOT_Base_AtExit(void (*proc)(ZOT_Ref), ZOT_Ref data) {
  auto *e = (ZOT_BaseImpl_AtExitInfoRep *)ZOT_MM_Alloc(sizeof(ZOT_BaseImpl_AtExitInfoRep), 0, 0);
  if (!e) {
    ZOT_Base_Msg("at-exit procedure not registered: out of memory\n");
    return;
  }
  e->aei_proc = proc;
  e->aei_data = data;
  bool t = haveThread();
  ZOT_sigset_t old;
  if (t) {
    ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &old);
    ZOT_Th_ML_Acquire(&ZOT_BaseImpl_atExitLock);
  }
  e->aei_next = ZOT_BaseImpl_atExitInfo;
  ZOT_BaseImpl_atExitInfo = e;
  if (t) {
    ZOT_Th_ML_Release(&ZOT_BaseImpl_atExitLock);
    ZOT_Th_SetSigMask(&old, nullptr);
  }
}

void ZOT_Base_Exit(int status) {
  for (;;) {
    bool t = haveThread();
    if (t) {
      ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, nullptr);
      ZOT_Th_ML_Acquire(&ZOT_BaseImpl_atExitLock);
    }
    ZOT_BaseImpl_AtExitInfoRep *e = ZOT_BaseImpl_atExitInfo;
    if (!e) break;
    ZOT_BaseImpl_atExitInfo = e->aei_next;
    if (t) ZOT_Th_ML_Release(&ZOT_BaseImpl_atExitLock);
    e->aei_proc(e->aei_data);
  }
  // The lock stays held: later registrations wait for ever.  The standard
  // descriptors are taken for good, in blocking mode.
  ZOT_BaseImpl_AcquireStd(0);
  ZOT_BaseImpl_AcquireStd(1);
  ZOT_BaseImpl_AcquireStd(2);
  _exit(status);
}

}  // extern "C"
