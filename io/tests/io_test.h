// Helpers for the I/O layer's runtime tests: threads, a one-shot gate,
// host calls made inside the critical section, and descriptor pairs of
// every kind bound into the layer.
#ifndef ZOT_IO_TESTS_IO_TEST_H
#define ZOT_IO_TESTS_IO_TEST_H

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "io/io_pvt.h"
#include "testing/zt.h"

namespace iot {

inline const ZOT_Msec kForever = 0xffffffffu;

inline ZOT_Th_TPtr fork(void (*proc)(ZOT_Ref), ZOT_Ref data = nullptr) {
  ZOT_Th_TPtr t = ZOT_Th_Fork(proc, data);
  if (!t) ZOT_PANIC("fork failed");
  return t;
}

inline int join(ZOT_Th_TPtr t) {
  int code = -1;
  ZOT_Th_T_Join(t, &code, nullptr, nullptr, kForever);
  return code;
}

// Sleeps the calling thread for ms on the runtime clock.
inline void sleepMs(ZOT_Msec ms) { ZOT_Th_Pause(&ZOT_sigset_t_readonlyFull, ZOT_Th_WakeMsec(ms)); }

inline ZOT_Msec now() { return ZOT_Th_MsecSinceBoot(); }

// A gate that threads wait at until it is opened; stays open.
struct Gate {
  ZOT_Th_ML ml{};
  ZOT_Th_CV cv{};
  volatile bool open = false;
  void wait() {
    ZOT_sigset_t old;
    ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &old);
    for (;;) {
      ZOT_Th_ML_Acquire(&ml);
      if (open) break;
      ZOT_Th_CV_Wait(&cv, &ml, nullptr, kForever);
    }
    ZOT_Th_ML_Release(&ml);
    ZOT_Th_SetSigMask(&old, nullptr);
  }
  void release() {
    ZOT_sigset_t old;
    ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &old);
    ZOT_Th_ML_Acquire(&ml);
    open = true;
    ZOT_Th_CV_Broadcast(&cv);
    ZOT_Th_ML_Release(&ml);
    ZOT_Th_SetSigMask(&old, nullptr);
  }
};

// The host descriptor behind a runtime descriptor, -1 when none.
inline int hostFD(int fd) {
  ZOT_IOGbl_DEPtr gde = ZOT_IOImpl_GDEPtrFromFD(fd);
  return gde ? (int)gde->gde_data[0] : -1;
}

// The "flags:" word of /proc/self/fdinfo/hd (octal), -1 when unreadable.
inline long hostFdinfoFlags(int hd) {
  char path[64], text[512];
  ZOT_Base_sprintf(path, "/proc/self/fdinfo/%d", hd);
  ZOT_ThCrSec_EnterSys();
  long flags = -1;
  int f = open(path, O_RDONLY);
  if (f >= 0) {
    ssize_t n = read(f, text, sizeof text - 1);
    close(f);
    if (n > 0) {
      text[n] = 0;
      const char *p = strstr(text, "flags:");
      if (p) flags = strtol(p + 6, nullptr, 8);
    }
  }
  ZOT_ThCrSec_ExitSys();
  return flags;
}

// Whether the host descriptor hd is open (/proc/self/fd is the oracle).
inline bool hostFDOpen(int hd) {
  char path[64], target[256];
  ZOT_Base_sprintf(path, "/proc/self/fd/%d", hd);
  ZOT_ThCrSec_EnterSys();
  bool open = readlink(path, target, sizeof target) >= 0;
  ZOT_ThCrSec_ExitSys();
  return open;
}

// Binds a host descriptor made outside the layer to a new entry with a
// global reference; the global number, or a negative result.
inline int bindHost(int hd) {
  auto gde = (ZOT_IOGbl_DEPtr)ZOT_MM_Alloc(sizeof(ZOT_IOGbl_DERep), 0, 1);
  ZOT_ERes r = ZOT_IOGblUFS_InstallHostFD(gde, hd);
  if (r < 0) return (int)r;
  return ZOT_IOGbl_DEPtr_AssignGFD(gde, 1);
}

enum Kind { kPipe, kFIFO, kSocketPair, kPty, kKinds };
inline const char *const kKindNames[kKinds] = {"pipe", "fifo", "socketpair", "pty"};

// A pair of global numbers: reading end, writing end.
struct Pair {
  int rd = -1, wr = -1;
};

// A fresh pair of the kind; the FIFO lives in dir.
inline Pair makePair(Kind k, const char *dir) {
  Pair p;
  switch (k) {
    case kPipe: {
      int fds[2];
      if (ZOT_IO_Pipe(fds, nullptr, kForever) < 0) break;
      p.rd = (int)ZOT_IO_GlobalFDFromFD(fds[0]);
      p.wr = (int)ZOT_IO_GlobalFDFromFD(fds[1]);
      ZOT_IO_Close(fds[0], nullptr, kForever);
      ZOT_IO_Close(fds[1], nullptr, kForever);
      break;
    }
    case kFIFO: {
      char path[512];
      static int n;
      ZOT_Base_sprintf(path, "%s/fifo%d", dir, n++);
      if (ZOT_IO_MkFIFO(path, 0600, nullptr, kForever) < 0) break;
      int r = (int)ZOT_IO_Open(path, O_RDONLY | O_NONBLOCK, 0, nullptr, kForever);
      int w = (int)ZOT_IO_Open(path, O_WRONLY, 0, nullptr, kForever);
      if (r < 0 || w < 0) break;
      p.rd = (int)ZOT_IO_GlobalFDFromFD(r);
      p.wr = (int)ZOT_IO_GlobalFDFromFD(w);
      ZOT_IO_Close(r, nullptr, kForever);
      ZOT_IO_Close(w, nullptr, kForever);
      break;
    }
    case kSocketPair: {
      ZOT_IOGbl_DEPtr g0, g1;
      if (ZOT_IOGblGlue_CreatePair(nullptr, kForever, &g0, &g1, &ZOT_IOSocketGlue__createPairCmd,
                                   AF_UNIX, SOCK_STREAM, 0) < 0)
        break;
      p.rd = ZOT_IOGbl_DEPtr_AssignGFD(g0, 1);
      p.wr = ZOT_IOGbl_DEPtr_AssignGFD(g1, 1);
      break;
    }
    case kPty: {
      // The master reads what is written to the slave, in raw mode.
      ZOT_ThCrSec_EnterSys();
      int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      char name[128] = "";
      if (m >= 0 && grantpt(m) == 0 && unlockpt(m) == 0) ptsname_r(m, name, sizeof name);
      ZOT_ThCrSec_ExitSys();
      if (m < 0 || !name[0]) break;
      int s = (int)ZOT_IO_Open(name, O_RDWR | O_NOCTTY, 0, nullptr, kForever);
      if (s < 0) break;
      ZOT_ThCrSec_EnterSys();
      struct termios tio;
      tcgetattr(hostFD(s), &tio);
      cfmakeraw(&tio);
      tcsetattr(hostFD(s), TCSANOW, &tio);
      ZOT_ThCrSec_ExitSys();
      p.rd = bindHost(m);
      p.wr = (int)ZOT_IO_GlobalFDFromFD(s);
      ZOT_IO_Close(s, nullptr, kForever);
      break;
    }
    default:
      break;
  }
  return p;
}

// A fresh directory under /tmp for one test.
inline char *tempDir() {
  static char buf[256];
  ZOT_ThCrSec_EnterSys();
  strcpy(buf, "/tmp/zot_io_XXXXXX");
  char *d = mkdtemp(buf);
  ZOT_ThCrSec_ExitSys();
  if (!d) ZOT_PANIC("mkdtemp");
  return zot_io::strCopy(d);
}

// Removes a directory tree with the host's rm.
inline void removeTree(const char *dir) {
  char cmd[512];
  ZOT_Base_sprintf(cmd, "rm -rf '%s'", dir);
  ZOT_ThCrSec_EnterSys();
  int r = system(cmd);
  (void)r;
  ZOT_ThCrSec_ExitSys();
}

}  // namespace iot

#endif
