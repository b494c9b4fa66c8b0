// The file provider: entries bound to host descriptors kept non-blocking
// with readiness signals, chunked transfers, readiness waits that block only
// the calling thread, the descriptor limits and the standard descriptors.
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/io_pvt.h"

using namespace zot_io;

static const char kUFSImpl[] = "ZOT_IOGblUFSImpl";

extern "C" {

int ZOT_IOGblUFSImpl_hdLim = 2000;
int ZOT_IOGblUFSImpl_openFileMax = 3;
int ZOT_IOGblUFSImpl_openFileCnt = 3;
struct pollfd *ZOT_IOGblUFS_pollfds;
int ZOT_IOGblUFS_pollfdCnt;
ZOT_IOGblUFS_WaitReadyInfoRep *ZOT_IOGblUFS_waitReadyInfo;
ZOT_IOGblUFS_WaitReadyInfoRep *ZOT_IOGblUFS_waitReadyInfoSet;
int ZOT_IOGblUFSImpl_silentCnt;
ZOT_ERes (*ZOT_IOGblUFSImpl_run)(void) = ZOT_IOGblUFSImpl_Run;

}  // extern "C"

// The process id given as signal owner, 0 until the first arming.
static pid_t ownerPid;

static const size_t kDefaultChunk = 16384;

// ---- host descriptor modes ----

static ZOT_IOGblUFS_WaitReadyInfoRep *infoOf(int hd) {
  if (!ZOT_IOGblUFS_waitReadyInfo || hd < 0 || hd >= ZOT_IOGblUFSImpl_hdLim) return nullptr;
  return &ZOT_IOGblUFS_waitReadyInfo[hd];
}

// Switches hd.  Non-blocking mode makes the process the signal owner and
// sets O_NONBLOCK, and O_ASYNC while a thread waits on hd (see arm).
static ZOT_ERes setBlocking(int hd, bool blocking) {
  Slot *t = enter();
  ZOT_ERes res = 0;
  int e = errno;
  int fl = fcntl(hd, F_GETFL);
  if (fl < 0) {
    res = -errno;
  } else if (blocking) {
    if (fcntl(hd, F_SETFL, fl & ~(O_NONBLOCK | O_ASYNC)) < 0) res = -errno;
  } else {
    if (!ownerPid) ownerPid = getpid();
    fcntl(hd, F_SETOWN, ownerPid);
    ZOT_IOGblUFS_WaitReadyInfoRep *wri = infoOf(hd);
    int want = fl | O_NONBLOCK;
    if (wri && wri->ufswri_armed) want |= O_ASYNC;
    if (fcntl(hd, F_SETFL, want) < 0 &&
        (!(want & O_ASYNC) || fcntl(hd, F_SETFL, want & ~O_ASYNC) < 0))
      res = -errno;
  }
  errno = e;
  leave(t);
  return res;
}

// Readiness signals are asked for only while a thread waits on hd (from
// its entry into the poll set to its removal): a descriptor that nobody
// waits on raises none, so a stream between two threads that keep each
// other busy costs no signal at all.  The first time after binding, the
// host's answer tells whether it will signal: it keeps O_ASYNC only where
// it will.  Terminals and ptys signal input and output but not a hang-up,
// so they count as silent too.  Inside the critical section.
static void arm(int hd, ZOT_IOGblUFS_WaitReadyInfoRep *wri) {
  int e = errno;
  int fl = fcntl(hd, F_GETFL);
  bool ok = fl >= 0 && fcntl(hd, F_SETFL, fl | O_ASYNC) == 0;
  if (!wri->ufswri_probed) {
    int now = ok ? fcntl(hd, F_GETFL) : -1;
    wri->ufswri_silent = now < 0 || !(now & O_ASYNC) || isatty(hd);
    wri->ufswri_probed = 1;
  }
  wri->ufswri_armed = ok;
  errno = e;
}

static void disarm(int hd, ZOT_IOGblUFS_WaitReadyInfoRep *wri) {
  if (!wri->ufswri_armed) return;
  int e = errno;
  int fl = fcntl(hd, F_GETFL);
  if (fl >= 0) fcntl(hd, F_SETFL, fl & ~O_ASYNC);
  wri->ufswri_armed = 0;
  errno = e;
}

// Close a host descriptor that could not be bound.  Linux frees the
// descriptor even when close answers EINTR, so it is never repeated.
static void closeHost(int hd) {
  Slot *t = enter();
  int e = errno;
  close(hd);
  errno = e;
  leave(t);
}

static ZOT_IOGbl_DEPtr newEntry() {
  return (ZOT_IOGbl_DEPtr)ZOT_MM_Alloc(sizeof(ZOT_IOGbl_DERep), 0, 1);
}

extern "C" {

ZOT_ERes ZOT_IOGblUFS_SetHostFDBlocking(int hd, ZOT_Bool blocking) {
  return setBlocking(hd, blocking != 0);
}

// A descriptor bound afresh: not yet armed.
static void freshHD(int hd) {
  if (ZOT_IOGblUFS_WaitReadyInfoRep *wri = infoOf(hd))
    wri->ufswri_armed = wri->ufswri_probed = wri->ufswri_silent = 0;
}

ZOT_ERes ZOT_IOGblUFS_InstallHostFD(ZOT_IOGbl_DEPtr gde, int hd) {
  gde->gde_gdep = &ZOT_IOGblUFSImpl_methods;
  Slot *t = enter();
  ZOT_ERes res = 0;
  if (hd < 0 || hd >= ZOT_IOGblUFSImpl_hdLim) {
    res = -EMFILE;  // beyond the wait records: the layer cannot wait on it
  } else if (ZOT_IOGblUFSImpl_openFileCnt + 1 > ZOT_IOGblUFSImpl_openFileMax) {
    res = -ENFILE;
  } else {
    freshHD(hd);
    ZOT_ERes r = ZOT_IOGblUFS_SetHostFDBlocking(hd, 0);
    if (r < 0 && r != -ENOTTY)
      ZOT_Base_Msg("SetNonBlocking failure, res %d err: %d\n", (int)r, (int)-r);
    ZOT_IOGblUFSImpl_openFileCnt++;
    gde->gde_data[0] = hd;
  }
  leave(t);
  return res;
}

ZOT_ERes ZOT_IOGblUFS_InstallHostFDs(ZOT_IOGbl_DEPtr gde0, ZOT_IOGbl_DEPtr gde1, int hd0,
                                     int hd1) {
  gde0->gde_gdep = &ZOT_IOGblUFSImpl_methods;
  gde1->gde_gdep = &ZOT_IOGblUFSImpl_methods;
  Slot *t = enter();
  ZOT_ERes res = 0;
  if (hd0 < 0 || hd0 >= ZOT_IOGblUFSImpl_hdLim || hd1 < 0 || hd1 >= ZOT_IOGblUFSImpl_hdLim) {
    res = -EMFILE;
  } else if (ZOT_IOGblUFSImpl_openFileCnt + 2 > ZOT_IOGblUFSImpl_openFileMax) {
    res = -ENFILE;
  } else {
    freshHD(hd0);
    freshHD(hd1);
    ZOT_ERes r0 = ZOT_IOGblUFS_SetHostFDBlocking(hd0, 0);
    ZOT_ERes r1 = ZOT_IOGblUFS_SetHostFDBlocking(hd1, 0);
    if (r0 < 0 || r1 < 0)
      ZOT_Base_Msg("SetNonBlocking failure, err: %d\n", (int)-(r0 < 0 ? r0 : r1));
    ZOT_IOGblUFSImpl_openFileCnt += 2;
    gde0->gde_data[0] = hd0;
    gde1->gde_data[0] = hd1;
  }
  leave(t);
  return res;
}

// ---- entry creation ----
// Binds a fresh host descriptor to a new entry, or closes it again.
static ZOT_ERes installOrClose(ZOT_IOGbl_DEPtr gde, int hd, ZOT_IOGbl_DEPtr *gdep) {
  ZOT_ERes res = ZOT_IOGblUFS_InstallHostFD(gde, hd);
  if (res < 0) {
    closeHost(hd);
    return res;
  }
  *gdep = gde;
  return 0;
}

ZOT_ERes ZOT_IOGblGlue_Open(const char *path, int oflag, unsigned long mode,
                            const ZOT_sigset_t *sigMask, ZOT_Msec wakeup,
                            ZOT_IOGbl_DEPtr *gdep) {
  ZOT_IOGbl_DEPtr gde = newEntry();
  if (!gde) return -ENOMEM;
  int hd;
  for (;;) {
    Slot *t = enter();
    ZOT_ERes sw = ZOT_IOWDir_SetSharedWDForPath(path);
    if (sw < 0) {
      leave(t);
      return sw;
    }
    hd = open(path, oflag | O_CLOEXEC, (mode_t)mode);
    int e = errno;
    leave(t);
    if (hd >= 0) break;
    if (e != EINTR) return -e;
  }
  return installOrClose(gde, hd, gdep);
}

ZOT_ERes ZOT_IOGblGlue_Create(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup,
                              ZOT_IOGbl_DEPtr *gdep, ZOT_Ref cmd, int domain, int type,
                              int protocol) {
  ZOT_IOGbl_DEPtr gde = newEntry();
  if (!gde) return -ENOMEM;
  if (cmd != &ZOT_IOSocketGlue__createCmd) return -ENOSYS;
  int hd;
  for (;;) {
    Slot *t = enter();
    hd = socket(domain, type | SOCK_CLOEXEC, protocol);
    int e = errno;
    leave(t);
    if (hd >= 0) break;
    if (e != EINTR) return -e;
  }
  return installOrClose(gde, hd, gdep);
}

// Binds a fresh host pair to two new entries, or closes it again.
static ZOT_ERes installPair(int hds[2], ZOT_IOGbl_DEPtr gde0, ZOT_IOGbl_DEPtr gde1,
                            ZOT_IOGbl_DEPtr *gde0p, ZOT_IOGbl_DEPtr *gde1p) {
  ZOT_ERes res = ZOT_IOGblUFS_InstallHostFDs(gde0, gde1, hds[0], hds[1]);
  if (res < 0) {
    closeHost(hds[0]);
    closeHost(hds[1]);
    return res;
  }
  *gde0p = gde0;
  *gde1p = gde1;
  return 0;
}

ZOT_ERes ZOT_IOGblGlue_Pipe(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup,
                            ZOT_IOGbl_DEPtr *gde0p, ZOT_IOGbl_DEPtr *gde1p) {
  ZOT_IOGbl_DEPtr gde0 = newEntry(), gde1 = newEntry();
  if (!gde0 || !gde1) return -ENOMEM;
  int hds[2];
  for (;;) {
    Slot *t = enter();
    int r = pipe2(hds, O_CLOEXEC);
    int e = errno;
    leave(t);
    if (r == 0) break;
    if (e != EINTR) return -e;
  }
  return installPair(hds, gde0, gde1, gde0p, gde1p);
}

ZOT_ERes ZOT_IOGblGlue_CreatePair(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup,
                                  ZOT_IOGbl_DEPtr *gde0p, ZOT_IOGbl_DEPtr *gde1p, ZOT_Ref cmd,
                                  int domain, int type, int protocol) {
  ZOT_IOGbl_DEPtr gde0 = newEntry(), gde1 = newEntry();
  if (!gde0 || !gde1) return -ENOMEM;
  if (cmd != &ZOT_IOSocketGlue__createPairCmd) return -ENOSYS;
  int hds[2];
  for (;;) {
    Slot *t = enter();
    int r = socketpair(domain, type | SOCK_CLOEXEC, protocol, hds);
    int e = errno;
    leave(t);
    if (r == 0) break;
    if (e != EINTR) return -e;
  }
  return installPair(hds, gde0, gde1, gde0p, gde1p);
}

// ---- transfers ----

// Whether a thread other than the caller and the idle thread is ready.
static bool othersReady() {
  for (int q = 7; q > (int)ZOT_Th_Pri_readonlyIdle; q--)
    if (ZOT_ThPvt_runQ[q].tq_tl) return true;
  return false;
}

// One chunked transfer.  A transfer that has moved bytes and then meets a
// failure, a signal or the deadline answers the count; the failure comes
// again with the caller's next call.
//
// A descriptor that is not ready while other threads can run is first
// tried again after they have run (once): two threads that feed each other
// through a pipe then pass whole buffers to each other without waits,
// polls or readiness signals.
static ZOT_ERes transfer(ZOT_IOGbl_DEPtr gde, char *buf, size_t nByte, bool isRead,
                         const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  size_t left = nByte;
  ZOT_ERes failure = 0;
  bool yielded = false;
  for (;;) {
    size_t chunk = gde->gde_data[1] ? (size_t)gde->gde_data[1] : kDefaultChunk;
    if (chunk > left) chunk = left;
    Slot *t = enter();
    int hd = (int)gde->gde_data[0];
    ssize_t n;
    int e = 0;
    if (hd < 0) {
      n = -1;
      e = EBADF;
    } else if (isRead) {
      wpDisable(buf, chunk);
      n = read(hd, buf, chunk);
      e = errno;
      wpEnable(buf, chunk);
    } else {
      n = write(hd, buf, chunk);
      e = errno;
    }
    leave(t);
    if (n >= 0) {
      left -= (size_t)n;
      if (left == 0 || (size_t)n < chunk) break;
      buf += n;
      yielded = false;
      ZOT_Th_T_YieldTo(nullptr);
      continue;
    }
    if (e == EAGAIN || e == EINTR) {
      if (!yielded && othersReady()) {
        yielded = true;
        ZOT_Th_T_YieldTo(nullptr);
        continue;
      }
      yielded = false;
      ZOT_ERes w = ZOT_IOGblUFS_WaitGDEReady(gde, isRead ? 3 : 4, sigMask, wakeup);
      if (w < 0) {
        failure = w;
        break;
      }
      continue;
    }
    failure = -e;
    break;
  }
  if (left < nByte) return (ZOT_ERes)(nByte - left);
  return failure;
}

ZOT_ERes ZOT_IOGblUFSImpl_Read(ZOT_IOGbl_DEPtr gde, void *buf, size_t nByte,
                               const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return transfer(gde, (char *)buf, nByte, true, sigMask, wakeup);
}

ZOT_ERes ZOT_IOGblUFSImpl_Write(ZOT_IOGbl_DEPtr gde, const void *buf, size_t nByte,
                                const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return transfer(gde, (char *)buf, nByte, false, sigMask, wakeup);
}

// ---- the other operations ----

}  // extern "C"

// Runs a host call on the entry's descriptor inside the critical section,
// again while it fails with EINTR; the negated errno on failure.
template <typename F>
static ZOT_ERes hostCall(ZOT_IOGbl_DEPtr gde, F f) {
  for (;;) {
    Slot *t = enter();
    int hd = (int)gde->gde_data[0];
    long r;
    int e = 0;
    if (hd < 0) {
      r = -1;
      e = EBADF;
    } else {
      errno = 0;
      r = f(hd);
      e = errno;
    }
    leave(t);
    if (r >= 0) return r;
    if (e != EINTR) return -e;
  }
}

extern "C" {

ZOT_ERes ZOT_IOGblUFSImpl_LSeek(ZOT_IOGbl_DEPtr gde, long offset, int whence, long *where,
                                const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_ERes r = hostCall(gde, [&](int hd) { return (long)lseek(hd, offset, whence); });
  if (r < 0) return r;
  if (where) *where = r;
  return 0;
}

ZOT_ERes ZOT_IOGblUFSImpl_FStat(ZOT_IOGbl_DEPtr gde, ZOT_stat *sbuf,
                                const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  struct stat st;
  ZOT_ERes r = hostCall(gde, [&](int hd) { return (long)fstat(hd, &st); });
  if (r < 0) return r;
  ZOT_stat_FromStat(sbuf, &st);
  return 0;
}

ZOT_ERes ZOT_IOGblUFSImpl_FPathConf(ZOT_IOGbl_DEPtr gde, int name,
                                    const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_ERes r = hostCall(gde, [&](int hd) {
    long v = fpathconf(hd, name);
    if (v < 0 && errno == 0) errno = ERANGE;  // no limit
    return v;
  });
  return r;
}

ZOT_ERes ZOT_IOGblUFSImpl_FCntl(ZOT_IOGbl_DEPtr gde, int cmd, ZOT_Ref arg, int *ansp,
                                const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  intptr_t a = (intptr_t)arg;
  bool isAddr = a < -4095 || a > 4095;
  Slot *t = enter();
  int hd = (int)gde->gde_data[0];
  int r, e = 0;
  if (hd < 0) {
    r = -1;
    e = EBADF;
  } else if (cmd == F_SETFL) {
    // Only O_APPEND is the caller's: the layer's O_NONBLOCK and O_ASYNC
    // stay, or the next transfer would block the whole process.
    int cur = fcntl(hd, F_GETFL);
    r = cur < 0 ? cur : fcntl(hd, F_SETFL, (cur & ~O_APPEND) | ((int)a & O_APPEND));
    e = errno;
  } else {
    if (isAddr) wpDisable(arg, 128);
    r = fcntl(hd, cmd, arg);
    e = errno;
    if (isAddr) wpEnable(arg, 128);
  }
  leave(t);
  if (r < 0) return -e;
  if (ansp) *ansp = r;
  return 0;
}

static ZOT_IO_WaitReadyEvents fromPoll(short re) {
  ZOT_IO_WaitReadyEvents ev = 0;
  if (re & POLLIN) ev |= ZOT_IO_WaitReady_in;
  if (re & POLLPRI) ev |= ZOT_IO_WaitReady_pri;
  if (re & POLLOUT) ev |= ZOT_IO_WaitReady_out;
  if (re & POLLERR) ev |= ZOT_IO_WaitReady_err;
  if (re & POLLHUP) ev |= ZOT_IO_WaitReady_hup;
  return ev;
}

ZOT_ERes ZOT_IOGblUFSImpl_WaitReady(ZOT_IOGbl_DEPtr gde, ZOT_IO_WaitReadyEvents events,
                                    const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  short ein = (short)(events & 7);  // the runtime's 1, 2, 4 are POLLIN, POLLPRI, POLLOUT
  Slot *t = enter();
  ZOT_ERes res;
  for (;;) {
    int hd = (int)gde->gde_data[0];
    if (hd < 0) {
      res = -EBADF;
      break;
    }
    struct pollfd p = {hd, ein, 0};
    int n = poll(&p, 1, 0);
    int e = errno;
    if (n == 1) {
      res = fromPoll(p.revents);
      break;
    }
    if (n < 0 && e != EAGAIN && e != EINTR) {
      res = -e;
      break;
    }
    // Nothing of what may be waited for was asked: report what there is.
    if (ein == 0) {
      res = 0;
      break;
    }
    if (wakeup != ZOT_Msec_waitForever && ZOT_ThTimoPvt_HasCome(wakeup, ZOT_SigGlue_msecSinceBoot)) {
      res = ZOT_ERes_timeout;
      break;
    }
    ZOT_ERes w = ZOT_IOGblUFS_WaitGDEReady(gde, ein, sigMask, wakeup);
    if (w < 0) {
      res = w;
      break;
    }
  }
  leave(t);
  return res;
}

// The socket, then the STREAMS handlers, then the raw control pass-through.
ZOT_ERes ZOT_IOGblUFSImpl_GenericOp(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask,
                                    ZOT_Msec wakeup, ZOT_Ref cmd, ...) {
  ZOT_sigset_t old;
  maskAll(&old);
  ZOT_ERes res = -ENOSYS;
  va_list ap;
  va_start(ap, cmd);
  if (ZOT_IOGblUFSSocket_VGenericOp) {
    va_list a;
    va_copy(a, ap);
    res = ZOT_IOGblUFSSocket_VGenericOp(gde, sigMask, wakeup, cmd, a);
    va_end(a);
  }
  if (res == -ENOSYS && ZOT_IOGblUFSStream_VGenericOp) {
    va_list a;
    va_copy(a, ap);
    res = ZOT_IOGblUFSStream_VGenericOp(gde, sigMask, wakeup, cmd, a);
    va_end(a);
  }
  if (res == -ENOSYS && cmd == &ZOT_IOGbl__ctlGenericOpCmd && ZOT_IOGblUFSStream_RawCtl) {
    va_list a;
    va_copy(a, ap);
    res = ZOT_IOGblUFSStream_RawCtl(gde, sigMask, wakeup, a);
    va_end(a);
  }
  va_end(ap);
  restoreMask(&old);
  return res;
}

ZOT_ERes ZOT_IOGblUFSImpl_GenericClone(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask,
                                       ZOT_Msec wakeup, ZOT_IOGbl_DEPtr *gdep, ZOT_Ref cmd,
                                       ...) {
  if (!gdep) return -EFAULT;
  ZOT_sigset_t old;
  maskAll(&old);
  ZOT_ERes res = -ENOSYS;
  va_list ap;
  va_start(ap, cmd);
  if (ZOT_IOGblUFSSocket_VGenericClone) {
    va_list a;
    va_copy(a, ap);
    res = ZOT_IOGblUFSSocket_VGenericClone(gde, sigMask, wakeup, gdep, cmd, a);
    va_end(a);
  }
  if (res == -ENOSYS && ZOT_IOGblUFSStream_VGenericClone) {
    va_list a;
    va_copy(a, ap);
    res = ZOT_IOGblUFSStream_VGenericClone(gde, sigMask, wakeup, gdep, cmd, a);
    va_end(a);
  }
  va_end(ap);
  restoreMask(&old);
  return res;
}

ZOT_ERes ZOT_IOGblUFSImpl_FSync(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask,
                                ZOT_Msec wakeup) {
  ZOT_ERes r = hostCall(gde, [](int hd) { return (long)fsync(hd); });
  return r < 0 ? r : 0;
}

ZOT_ERes ZOT_IOGblUFSImpl_FChMod(ZOT_IOGbl_DEPtr gde, unsigned long mode,
                                 const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_ERes r = hostCall(gde, [&](int hd) { return (long)fchmod(hd, (mode_t)mode); });
  return r < 0 ? r : 0;
}

ZOT_ERes ZOT_IOGblUFSImpl_FChOwn(ZOT_IOGbl_DEPtr gde, long owner, long group,
                                 const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_ERes r =
      hostCall(gde, [&](int hd) { return (long)fchown(hd, (uid_t)owner, (gid_t)group); });
  return r < 0 ? r : 0;
}

ZOT_ERes ZOT_IOGblUFSImpl_FTruncate(ZOT_IOGbl_DEPtr gde, long length,
                                    const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_ERes r = hostCall(gde, [&](int hd) { return (long)ftruncate(hd, (off_t)length); });
  return r < 0 ? r : 0;
}

ZOT_ERes ZOT_IOGblUFSImpl_Close(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask,
                                ZOT_Msec wakeup) {
  Slot *t = enter();
  int hd = (int)gde->gde_data[0];
  if (hd < 0) ZOT_Base__Panic(kUFSImpl, 820)(nullptr);
  // Linux frees the descriptor even when close answers EINTR: once only.
  int r = close(hd);
  int e = errno;
  ZOT_IOGblUFS_NotifyHDClosed(hd);
  gde->gde_data[0] = -1;
  ZOT_IOGblUFSImpl_openFileCnt--;
  leave(t);
  return r < 0 && e != EINTR ? -e : 0;
}

const ZOT_IOGbl_DEProcsRep ZOT_IOGblUFSImpl_methods = {
    ZOT_IOGblUFSImpl_Read,        ZOT_IOGblUFSImpl_Write,       ZOT_IOGblUFSImpl_LSeek,
    ZOT_IOGblUFSImpl_FStat,       ZOT_IOGblUFSImpl_FPathConf,   ZOT_IOGblUFSImpl_FCntl,
    ZOT_IOGblUFSImpl_WaitReady,   ZOT_IOGblUFSImpl_GenericOp,   ZOT_IOGblUFSImpl_GenericClone,
    ZOT_IOGblUFSImpl_FSync,       ZOT_IOGblUFSImpl_FChMod,      ZOT_IOGblUFSImpl_FChOwn,
    ZOT_IOGblUFSImpl_FTruncate,   ZOT_IOGblUFSImpl_Close,
};

// ---- readiness waits ----
ZOT_ERes ZOT_IOGblUFS_WaitGDEReady(ZOT_IOGbl_DEPtr gde, ZOT_IO_WaitReadyEvents events,
                                   const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  Slot *t = enter();
  int hd = (int)gde->gde_data[0];
  ZOT_ERes res = hd < 0 ? -EBADF : ZOT_IOGblUFS_WaitHDReady(hd, events, sigMask, wakeup);
  leave(t);
  return res;
}

}  // extern "C"

// While a thread waits on a descriptor that raises no readiness signal, the
// poll set is polled at every clock tick: the tick procedure is chained
// with one that asks for the poll.  (When every thread waits, the process
// sleeps in ppoll on the set instead, which needs no tick.)
static long (*chainedTickProc)(void);
static long tickWithPoll(void) {
  long r = chainedTickProc ? chainedTickProc() : 0;
  if (ZOT_IOGblUFSImpl_silentCnt > 0) {
    ZOT_ThGlue_doCheckIO = 1;
    r = 1;
  }
  return r;
}
static void pollAtTicks() {
  if (ZOT_SigGlue_tickProc == tickWithPoll) return;
  chainedTickProc = ZOT_SigGlue_tickProc;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  ZOT_SigGlue_tickProc = tickWithPoll;
}

extern "C" {

ZOT_ERes ZOT_IOGblUFS_WaitHDReady(int hd, ZOT_IO_WaitReadyEvents events,
                                  const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  if (hd < 0 || events == 0 || (events & ~7)) ZOT_Base__Panic(kUFSImpl, 93)(nullptr);
  if (hd >= ZOT_IOGblUFSImpl_hdLim) return -EBADF;
  ZOT_IOGblUFS_WaitReadyInfoRep *wri = &ZOT_IOGblUFS_waitReadyInfo[hd];
  if (wri->ufswri_next) {
    ZOT_IOGblUFS_pollfds[wri->ufswri_pollSlot].events |= (short)events;
  } else {
    int slot = ZOT_IOGblUFS_pollfdCnt++;
    ZOT_IOGblUFS_pollfds[slot] = {hd, (short)events, 0};
    arm(hd, wri);
    wri->ufswri_pollSlot = slot;
    ZOT_IOGblUFS_WaitReadyInfoRep *set = ZOT_IOGblUFS_waitReadyInfoSet;
    if (set) {
      wri->ufswri_next = set->ufswri_next;
      wri->ufswri_prev = set;
      set->ufswri_next->ufswri_prev = wri;
      set->ufswri_next = wri;
    } else {
      wri->ufswri_next = wri->ufswri_prev = wri;
      ZOT_IOGblUFS_waitReadyInfoSet = wri;
    }
    if (wri->ufswri_silent && ZOT_IOGblUFSImpl_silentCnt++ == 0) pollAtTicks();
  }
  // The switch that this wait causes polls the set at once.
  ZOT_ThGlue_doCheckIO = 1;
  ZOT_Th_CV *cv = !(events & 4)       ? &wri->ufswri_cvIn
                  : (events & 3) == 0 ? &wri->ufswri_cvOut
                                      : &wri->ufswri_cvAny;
  return ZOT_Th_CV_Wait(cv, nullptr, sigMask, wakeup);
}

void ZOT_IOGblUFS_NotifyHDReady(int hd) {
  ZOT_IOGblUFS_WaitReadyInfoRep *wri = &ZOT_IOGblUFS_waitReadyInfo[hd];
  if (!wri->ufswri_next) ZOT_Base__Panic(kUFSImpl, 172)(nullptr);
  struct pollfd *p = &ZOT_IOGblUFS_pollfds[wri->ufswri_pollSlot];
  short re = p->revents;
  short resid = p->events;
  p->revents = 0;
  ZOT_Th_CV_Broadcast(&wri->ufswri_cvAny);
  if (re & ~POLLOUT) {
    resid &= POLLOUT;
    ZOT_Th_CV_Broadcast(&wri->ufswri_cvIn);
  }
  if (re & ~(POLLIN | POLLPRI)) {
    resid &= (POLLIN | POLLPRI);
    ZOT_Th_CV_Broadcast(&wri->ufswri_cvOut);
  }
  if (resid) {
    p->events = resid;
    return;
  }
  int last = --ZOT_IOGblUFS_pollfdCnt;
  if (wri->ufswri_pollSlot != last) {
    ZOT_IOGblUFS_pollfds[wri->ufswri_pollSlot] = ZOT_IOGblUFS_pollfds[last];
    ZOT_IOGblUFS_waitReadyInfo[ZOT_IOGblUFS_pollfds[last].fd].ufswri_pollSlot =
        wri->ufswri_pollSlot;
  }
  if (wri->ufswri_next == wri) {
    ZOT_IOGblUFS_waitReadyInfoSet = nullptr;
  } else {
    wri->ufswri_prev->ufswri_next = wri->ufswri_next;
    wri->ufswri_next->ufswri_prev = wri->ufswri_prev;
    if (ZOT_IOGblUFS_waitReadyInfoSet == wri) ZOT_IOGblUFS_waitReadyInfoSet = wri->ufswri_next;
  }
  wri->ufswri_next = wri->ufswri_prev = nullptr;
  if (wri->ufswri_silent) ZOT_IOGblUFSImpl_silentCnt--;
  disarm(hd, wri);
}

void ZOT_IOGblUFS_NotifyHDClosed(int hd) {
  if (hd < 0 || hd >= ZOT_IOGblUFSImpl_hdLim || !ZOT_IOGblUFS_waitReadyInfo) return;
  ZOT_IOGblUFS_WaitReadyInfoRep *wri = &ZOT_IOGblUFS_waitReadyInfo[hd];
  if (!wri->ufswri_next) return;
  ZOT_IOGblUFS_pollfds[wri->ufswri_pollSlot].revents = POLLERR | POLLHUP;
  wri->ufswri_armed = 0;  // the host descriptor is gone
  ZOT_IOGblUFS_NotifyHDReady(hd);
}

void ZOT_IOGblUFSImpl_CheckIO(ZOT_Ref arg) {
  ZOT_ThGlue_doCheckIO = 0;
  int cnt = ZOT_IOGblUFS_pollfdCnt;
  if (cnt > 0) {
    int e = errno;
    int n = poll(ZOT_IOGblUFS_pollfds, (nfds_t)cnt, 0);
    int pe = errno;
    errno = e;
    if (n < 0) {
      if (pe == EINTR || pe == EAGAIN) {
        ZOT_ThGlue_doCheckIO = 1;
        return;
      }
      ZOT_Base__Panic(kUFSImpl, 304)(nullptr);
    }
    // Backwards, so that a removal's move of the last record into the freed
    // place neither skips a record nor visits one twice.
    if (n > 0)
      for (int i = cnt - 1; i >= 0; i--)
        if (ZOT_IOGblUFS_pollfds[i].revents) ZOT_IOGblUFS_NotifyHDReady(ZOT_IOGblUFS_pollfds[i].fd);
  }
}

long ZOT_IOGblUFSImpl_HandleHostIODoneSig(long urgent) {
  // With no thread waiting there is nobody to wake.  (A thread that is
  // about to wait polls the set at the switch its wait makes.)
  if (ZOT_IOGblUFS_pollfdCnt == 0) return 0;
  ZOT_ThGlue_doCheckIO = 1;
  return 1;
}

void ZOT_IOGblUFSImpl_HostWait(const sigset_t *mask) {
  int e = errno;
  int n = ppoll(ZOT_IOGblUFS_pollfds, (nfds_t)ZOT_IOGblUFS_pollfdCnt, nullptr, mask);
  if (n > 0) ZOT_ThGlue_doCheckIO = 1;
  errno = e;
}

// ---- standard descriptors ----
void ZOT_IOGblUFSImpl_OpenMissingStd(void) {
  int e = errno;
  for (int hd = 0; hd < 3; hd++)
    if (fcntl(hd, F_GETFD) < 0 && errno == EBADF) {
      int nd = open("/dev/null", O_RDWR);
      if (nd >= 0 && nd != hd) {
        dup2(nd, hd);
        close(nd);
      }
    }
  errno = e;
}

ZOT_IOGbl_DEPtr ZOT_IOGblUFSImpl_GetStd(int hd) {
  ZOT_IOGbl_DEPtr gde = newEntry();
  if (!gde) return nullptr;
  freshHD(hd);
  ZOT_IOGblUFS_SetHostFDBlocking(hd, 0);
  gde->gde_gdep = &ZOT_IOGblUFSImpl_methods;
  gde->gde_data[0] = hd;
  return gde;
}

ZOT_Ref ZOT_IOGblUFSImpl_LockStdHD(int hd) {
  if (hd < 0 || hd > 2) return nullptr;
  int e = errno;
  ZOT_IOGblUFS_SetHostFDBlocking(hd, 1);
  while (fcntl(hd, F_SETOWN, 0) < 0 && errno == EINTR) {
  }
  errno = e;
  return nullptr;
}

void ZOT_IOGblUFSImpl_UnlockStdHD(int hd, ZOT_Ref info) {
  if (hd < 0 || hd > 2) return;
  int e = errno;
  ZOT_IOGblUFS_SetHostFDBlocking(hd, 0);
  errno = e;
}

// ---- limits and set-up ----
ZOT_ERes ZOT_IOGblUFSImpl_SetupFileLimits(void) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    // Raised to the hard limit, but never so far that the global table
    // could not number every descriptor the provider may hold.
    rlim_t want = rl.rlim_max;
    if (want == RLIM_INFINITY || want > (rlim_t)ZOT_IOGblUFSImpl_softLimCap)
      want = ZOT_IOGblUFSImpl_softLimCap;
    rl.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  long d = 0;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
    d = rl.rlim_cur == RLIM_INFINITY ? (long)ZOT_IOGblUFSImpl_softLimCap : (long)rl.rlim_cur;
  // Should the host have kept a larger soft limit, descriptors beyond the
  // tables are refused when they are bound.
  if (d > ZOT_IOGblUFSImpl_softLimCap) d = ZOT_IOGblUFSImpl_softLimCap;
  ZOT_IOGblUFSImpl_hdLim = (int)d;
  long extra = d >> 3;
  if (extra < 8) extra = 8;
  ZOT_IOGblUFSImpl_openFileMax = (int)(d - extra);
  if (ZOT_IOGblUFSImpl_openFileMax < 24) ZOT_Base__Panic(kUFSImpl, 1344)(nullptr);
  ZOT_IO_gfdLim = ZOT_IO_lfdLim + ZOT_IOGblUFSImpl_openFileMax;
  return 0;
}

ZOT_ERes ZOT_IOGblUFSImpl_Setup(ZOT_IOGbl_DEPtr *table) {
  ZOT_ERes res = ZOT_IOGblUFSImpl_SetupFileLimits();
  if (res < 0) return res;
  ZOT_IOGblUFS_pollfds =
      (struct pollfd *)ZOT_MM_Alloc(sizeof(struct pollfd) * ZOT_IO_gfdLim, 1, 1);
  ZOT_IOGblUFS_waitReadyInfo = (ZOT_IOGblUFS_WaitReadyInfoRep *)ZOT_MM_Alloc(
      sizeof(ZOT_IOGblUFS_WaitReadyInfoRep) * ZOT_IOGblUFSImpl_hdLim, 0, 1);
  if (!ZOT_IOGblUFS_pollfds || !ZOT_IOGblUFS_waitReadyInfo) return -ENOMEM;
  ZOT_IOGblUFS_pollfdCnt = 0;
  ZOT_IOGblUFS_waitReadyInfoSet = nullptr;
  ZOT_IOGblUFSImpl_silentCnt = 0;
  ZOT_ThGlue_checkIO = ZOT_IOGblUFSImpl_CheckIO;
  ZOT_ThGlue_hostWait = ZOT_IOGblUFSImpl_HostWait;
  ZOT_SigGlue_ioDoneProc = ZOT_IOGblUFSImpl_HandleHostIODoneSig;
  ZOT_SigGlue_ioPollMsec = 500;
  ZOT_IOGblGlue_lockStdHD = ZOT_IOGblUFSImpl_LockStdHD;
  ZOT_IOGblGlue_unlockStdHD = ZOT_IOGblUFSImpl_UnlockStdHD;
  return 0;
}

ZOT_ERes ZOT_IOGblUFSImpl_Run(void) { return 0; }

}  // extern "C"
