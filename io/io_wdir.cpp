// Working directories, path operations, file status and directory
// enumeration.  The host process has one current directory; each thread
// has its own, and a path operation that needs it switches the process to
// the thread's directory inside the same critical section as its host call.
#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "io/io_pvt.h"

using namespace zot_io;

// Keeps a directory string for each thread and makes the single process directory follow it on
// demand. ZOT_IOWDir_GetInitial records the starting directory; ZOT_IOWDir_SetSharedWD then does
// the switching and skips the chdir when the process is already there. The path calls hand a
// lambda to pathCall, which switches, calls the host and turns errno into a negative result.
// ZOT_IO_EnumDir instead limits how many streams are open at a time, and an unwind handler closes
// its stream and gives its place back.
char *zot_io::strCopy(const char *s) {
  size_t n = strlen(s) + 1;
  char *p = (char *)ZOT_MM_Alloc(n, 1, 0);
  if (p) memcpy(p, s, n);
  return p;
}

extern "C" {

char *ZOT_IOWDir_initialWD;
// Set only after getcwd or chdir has succeeded, because ZOT_IOWDir_SetSharedWD trusts a matching
// text and skips the switch.
char *ZOT_IOWDir_sharedWD;
// Places left for enumerations, changed under ZOT_IOImpl_enumDirLock; at 0 a new ZOT_IO_EnumDir
// waits on ZOT_IOImpl_enumDirAvail.
long ZOT_IOImpl_enumDirCap = 3;
ZOT_Th_ML ZOT_IOImpl_enumDirLock;
ZOT_Th_CV ZOT_IOImpl_enumDirAvail;

// A null pointer on either side makes this a no-op. Times keep whole seconds only.
void ZOT_stat_FromStat(ZOT_stat *to, const struct stat *from) {
  if (!to || !from) return;
  to->st_mode = from->st_mode;
  to->st_ino = from->st_ino;
  to->st_dev = from->st_dev;
  to->st_nlink = from->st_nlink;
  to->st_uid = from->st_uid;
  to->st_gid = from->st_gid;
  to->st_size = from->st_size;
  to->st_atimeSec = from->st_atim.tv_sec;
  to->st_mtimeSec = from->st_mtim.tv_sec;
  to->st_ctimeSec = from->st_ctim.tv_sec;
}

// ---- working directories ----
ZOT_ERes ZOT_IOWDir_GetInitial(char **np) {
  size_t size = 256;
  while (!ZOT_IOWDir_initialWD) {
    char *buf = (char *)ZOT_MM_Alloc(size, 1, 0);
    if (!buf) return -ENOMEM;
    // This byte stays 0 only if the path has at most size - 2 characters. With size 256, a path of
    // 254 is accepted, while one of 255 overwrites byte 254 and is read again with 512.
    buf[size - 2] = 0;
    Slot *t = enter();
    wpDisable(buf, size);
    char *r = getcwd(buf, size);
    int e = errno;
    wpEnable(buf, size);
    if (r && buf[size - 2] == 0) {
      ZOT_IOWDir_initialWD = ZOT_IOWDir_sharedWD = buf;
    }
    leave(t);
    if (ZOT_IOWDir_initialWD) break;
    // A full or too small buffer doubles; EINTR passes both branches and tries again with the same
    // size.
    if (r || e == ERANGE) {
      size *= 2;
    } else if (e != EINTR) {
      if (np) *np = ZOT_IOWDir_initialWD;
      return -e;
    }
  }
  if (np) *np = ZOT_IOWDir_initialWD;
  return 0;
}

// Needs an absolute path. The comparison is of text, so another spelling of the same directory
// still calls chdir.
ZOT_ERes ZOT_IOWDir_SetSharedWD(const char *wd) {
  if (!wd || wd[0] != '/') return -EINVAL;
  if (wd == ZOT_IOWDir_sharedWD || (ZOT_IOWDir_sharedWD && !strcmp(wd, ZOT_IOWDir_sharedWD)))
    return 0;
  char *copy = strCopy(wd);
  if (!copy) return -ENOMEM;
  Slot *t = enter();
  int r, e;
  do {
    r = chdir(copy);
    e = errno;
  } while (r < 0 && e == EINTR);
  // Published only on success, so a failed chdir leaves the record as it was. The string replaced
  // here may still be in use as ZOT_IOWDir_initialWD, since ZOT_IOWDir_GetInitial points both at
  // one buffer.
  if (r == 0) ZOT_IOWDir_sharedWD = copy;
  leave(t);
  return r == 0 ? 0 : -e;
}

// The result may be the argument itself (absolute path), the thread's own directory string (empty
// path) or a new allocation, so a caller can't assume that it owns it. Null means that the
// allocation failed.
char *ZOT_IOWDir_FullPathFromPath(const char *path) {
  if (path[0] == '/') return (char *)path;
  char *wd = ZOT_IOWDir_ThreadWD();
  if (!path[0]) return wd;
  size_t wl = strlen(wd), pl = strlen(path);
  // A directory that ends in a slash gets no second one: "/" and "c" give "/c" in 1 + 0 + 1 + 1 =
  // 3 bytes.
  bool slash = wl > 0 && wd[wl - 1] == '/';
  char *p = (char *)ZOT_MM_Alloc(wl + (slash ? 0 : 1) + pl + 1, 1, 0);
  if (!p) return nullptr;
  memcpy(p, wd, wl);
  if (!slash) p[wl++] = '/';
  memcpy(p + wl, path, pl + 1);
  return p;
}

char *ZOT_IOWDir_GetSharedWD(void) { return ZOT_IOWDir_sharedWD; }

char *ZOT_IOWDir_ThreadWD(void) {
  ZOT_IOLcl_DataRep *ld = ldata();
  return ld ? ld->ld_wd : ZOT_IOWDir_initialWD;
}

ZOT_ERes ZOT_IOWDir_ChangeToThreadWD(void) { return ZOT_IOWDir_SetSharedWD(ZOT_IOWDir_ThreadWD()); }

ZOT_Bool ZOT_IOWDir_IsFullPath(const char *path) { return path && path[0] == '/'; }

// Call it inside the critical section that also covers the host call, or another thread may move
// the process directory in between. A null path counts as relative.
ZOT_ERes ZOT_IOWDir_SetSharedWDForPath(const char *path) {
  return ZOT_IOWDir_IsFullPath(path) ? 0 : ZOT_IOWDir_ChangeToThreadWD();
}

// ---- the thread's directory and umask ----
ZOT_ERes ZOT_IO_ChDir(const char *path, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_sigset_t old;
  maskAll(&old);
  ZOT_ERes res;
  // An absolute path is copied because ld_wd will keep the pointer, and
  // ZOT_IOWDir_FullPathFromPath would return the caller's own string.
  char *full = path[0] == '/' ? strCopy(path) : ZOT_IOWDir_FullPathFromPath(path);
  if (!full) {
    res = -ENOENT;
  } else {
    // The switch comes first, so a directory that can't be entered leaves ld_wd unchanged. The
    // text is not normalized: ".." from /a/b is stored as /a/b/..
    res = ZOT_IOWDir_SetSharedWD(full);
    if (res >= 0) ldata()->ld_wd = full;
  }
  restoreMask(&old);
  return res;
}

ZOT_ERes ZOT_IO_GetCWD(char **bufp, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  if (!bufp) return -EFAULT;
  char *p = strCopy(ZOT_IOWDir_ThreadWD());
  if (!p) return -ENOMEM;
  *bufp = p;
  return 0;
}

ZOT_ERes ZOT_IO_ApplyToCWD(ZOT_ERes (*proc)(const char *wd, ZOT_Ref data), ZOT_Ref data,
                           const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  if (!proc) return -EFAULT;
  return proc(ZOT_IOWDir_ThreadWD(), data);
}

ZOT_ERes ZOT_IO_MakeFullPathName(const char *path, char **bufp, const ZOT_sigset_t *sigMask,
                                 ZOT_Msec wakeup) {
  if (!bufp) return -EFAULT;
  *bufp = nullptr;
  if (!path) return -EFAULT;
  if (path[0] == '/') {
    *bufp = strCopy(path);
    return *bufp ? 0 : -ENOMEM;
  }
  const char *wd = ZOT_IOWDir_ThreadWD();
  size_t wl = strlen(wd), pl = strlen(path);
  char *p = (char *)ZOT_MM_Alloc(wl + 1 + pl + 1, 1, 0);
  if (!p) return -ENOMEM;
  memcpy(p, wd, wl);
  // Added without looking at the end of wd, unlike in ZOT_IOWDir_FullPathFromPath, so "x" in "/"
  // becomes "//x".
  p[wl] = '/';
  memcpy(p + wl + 1, path, pl + 1);
  *bufp = p;
  return 0;
}

// Makes no host call: the mask lives in the thread's record, and bits above 0777 are dropped.
unsigned long ZOT_IO_UMask(unsigned long mask) {
  ZOT_IOLcl_DataRep *ld = ldata();
  unsigned long old = ld->ld_umask;
  ld->ld_umask = (uint32_t)(mask & 0777);
  return old;
}

}  // extern "C"

// ---- path operations ----

// One attempt after another while the result is -EINTR: the switch of the
// process directory (when a path is relative) and the host call, inside
// one critical section.
template <typename F>
static ZOT_ERes pathCall(const char *p1, const char *p2, F f) {
  // A retry repeats the directory switch too, since another thread may have moved the process once
  // the critical section was left.
  for (;;) {
    Slot *t = enter();
    ZOT_ERes res = 0;
    // One relative path is enough to need the switch, and a null p2 means there is no second path.
    // If the switch fails, f is not run and the chdir error is the result.
    if (!ZOT_IOWDir_IsFullPath(p1) || (p2 && !ZOT_IOWDir_IsFullPath(p2)))
      res = ZOT_IOWDir_ChangeToThreadWD();
    if (res >= 0) {
      // Cleared so that f can tell a -1 that is no error from a failure, as ZOT_IO_PathConf must.
      errno = 0;
      long r = f();
      res = r < 0 ? -errno : r;
    }
    leave(t);
    if (res != -EINTR) return res;
  }
}

static uint32_t umaskNow() {
  ZOT_IOLcl_DataRep *ld = ldata();
  return ld ? ld->ld_umask : 0;
}

extern "C" {

ZOT_ERes ZOT_IO_MkDir(const char *path, unsigned long mode, const ZOT_sigset_t *sigMask,
                      ZOT_Msec wakeup) {
  // The host doesn't know the thread's own mask, so its bits are cleared here: 0777 under a mask
  // of 022 gives 0755.
  mode_t m = (mode_t)(mode & ~(unsigned long)umaskNow());
  return pathCall(path, nullptr, [&] { return (long)mkdir(path, m); });
}

ZOT_ERes ZOT_IO_RmDir(const char *path, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return pathCall(path, nullptr, [&] { return (long)rmdir(path); });
}

ZOT_ERes ZOT_IO_MkFIFO(const char *path, unsigned long mode, const ZOT_sigset_t *sigMask,
                       ZOT_Msec wakeup) {
  mode_t m = (mode_t)(mode & ~(unsigned long)umaskNow());
  return pathCall(path, nullptr, [&] { return (long)mkfifo(path, m); });
}

ZOT_ERes ZOT_IO_Link(const char *path1, const char *path2, const ZOT_sigset_t *sigMask,
                     ZOT_Msec wakeup) {
  return pathCall(path1, path2, [&] { return (long)link(path1, path2); });
}

ZOT_ERes ZOT_IO_Unlink(const char *path, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return pathCall(path, nullptr, [&] { return (long)unlink(path); });
}

ZOT_ERes ZOT_IO_Rename(const char *oldPath, const char *newPath, const ZOT_sigset_t *sigMask,
                       ZOT_Msec wakeup) {
  return pathCall(oldPath, newPath, [&] { return (long)rename(oldPath, newPath); });
}

ZOT_ERes ZOT_IO_SymLink(const char *name1, const char *name2, const ZOT_sigset_t *sigMask,
                        ZOT_Msec wakeup) {
  ZOT_ERes r = pathCall(name1, name2, [&] { return (long)symlink(name1, name2); });
  return r < 0 ? r : 0;
}

ZOT_ERes ZOT_IO_Access(const char *path, int amode, const ZOT_sigset_t *sigMask,
                       ZOT_Msec wakeup) {
  return pathCall(path, nullptr, [&] { return (long)access(path, amode); });
}

ZOT_ERes ZOT_IO_ChMod(const char *path, unsigned long mode, const ZOT_sigset_t *sigMask,
                      ZOT_Msec wakeup) {
  return pathCall(path, nullptr, [&] { return (long)chmod(path, (mode_t)mode); });
}

ZOT_ERes ZOT_IO_ChOwn(const char *path, long owner, long group, const ZOT_sigset_t *sigMask,
                      ZOT_Msec wakeup) {
  return pathCall(path, nullptr,
                  [&] { return (long)chown(path, (uid_t)owner, (gid_t)group); });
}

ZOT_ERes ZOT_IO_UTime(const char *path, const struct utimbuf *times,
                      const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return pathCall(path, nullptr, [&] { return (long)utime(path, times); });
}

ZOT_ERes ZOT_IO_Stat(const char *path, ZOT_stat *sbuf, const ZOT_sigset_t *sigMask,
                     ZOT_Msec wakeup) {
  struct stat st;
  ZOT_ERes r = pathCall(path, nullptr, [&] { return (long)stat(path, &st); });
  // Converted only on success, so sbuf keeps its contents after an error.
  if (r >= 0) ZOT_stat_FromStat(sbuf, &st);
  return r;
}

ZOT_ERes ZOT_IO_PathConf(const char *path, int name, const ZOT_sigset_t *sigMask,
                         ZOT_Msec wakeup) {
  return pathCall(path, nullptr, [&] {
    long v = pathconf(path, name);
    if (v < 0 && errno == 0) errno = ERANGE;  // no limit
    return v;
  });
}

// Returns the full length of the link text even when buf holds less, and adds no terminating zero.
// A null buf or a size of 0 only measures.
ZOT_ERes ZOT_IO_ReadLink(const char *path, char *buf, size_t bufSize,
                         const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  char scratch[128];
  char *into = buf;
  size_t size = bufSize;
  bool measure = !buf || bufSize < 1;
  if (measure) {
    into = scratch;
    size = sizeof scratch;
  }
  for (;;) {
    ZOT_ERes n = pathCall(path, nullptr, [&] {
      wpDisable(into, size);
      long r = readlink(path, into, size);
      int e = errno;
      wpEnable(into, size);
      // Put back because pathCall reads errno after this lambda returns.
      errno = e;
      return r;
    });
    if (n < 0) return n;
    // Only a result below size proves that the text is complete. For 300 characters and a buffer
    // of 100, the reads of 100 and 200 fill up, the read of 400 returns 300, and the first 100
    // bytes go to buf.
    if ((size_t)n < size) {
      if (!measure && into != buf) memcpy(buf, into, bufSize);
      return n;
    }
    // The text fills the buffer and may have been cut: read it again into
    // one twice as large.
    size *= 2;
    into = (char *)ZOT_MM_Alloc(size, 1, 0);
    if (!into) return -ENOMEM;
  }
}

ZOT_ERes ZOT_IO_Sync(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  Slot *t = enter();
  sync();
  leave(t);
  return 0;
}

ZOT_ERes ZOT_IO_Truncate(const char *path, long length, const ZOT_sigset_t *sigMask,
                         ZOT_Msec wakeup) {
  return pathCall(path, nullptr, [&] { return (long)truncate(path, (off_t)length); });
}

// ---- directory enumeration ----
void ZOT_IOImpl_EnumDirUWProtHandler(ZOT_Ref id, ZOT_Ref arg, ZOT_Ref data) {
  // This is the address of dir in ZOT_IO_EnumDir's frame. A null stream means nothing was opened,
  // but the place is still given back.
  DIR **dirp = (DIR **)data;
  // Every lock of the layer is taken with all runtime signals masked,
  // whatever mask the unwinding thread holds.
  ZOT_sigset_t old;
  maskAll(&old);
  ZOT_Th_ML_Acquire(&ZOT_IOImpl_enumDirLock);
  if (*dirp) {
    // glibc frees the stream whatever closedir answers: never again.
    Slot *t = enter();
    int e = errno;
    closedir(*dirp);
    errno = e;
    leave(t);
    *dirp = nullptr;
  }
  ZOT_IOImpl_enumDirCap++;
  ZOT_Th_CV_Notify(&ZOT_IOImpl_enumDirAvail);
  ZOT_Th_ML_Release(&ZOT_IOImpl_enumDirLock);
  restoreMask(&old);
}

ZOT_ERes ZOT_IO_EnumDir(const char *dirName, ZOT_ERes (*callbackProc)(const char *name,
                                                                      ZOT_Ref data),
                        ZOT_Ref callbackData, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_sigset_t old;
  // Signals stay masked until the unwind region is entered; a handler that jumped away after the
  // decrement but before that point would lose the place for good.
  maskAll(&old);
  ZOT_Th_ML_Acquire(&ZOT_IOImpl_enumDirLock);
  while (ZOT_IOImpl_enumDirCap <= 0) {
    ZOT_ERes w = ZOT_Th_CV_Wait(&ZOT_IOImpl_enumDirAvail, &ZOT_IOImpl_enumDirLock, sigMask,
                                wakeup);
    // The wait returns without the lock, so there is nothing to release here, and no place has
    // been taken yet.
    if (w < 0) {
      restoreMask(&old);
      return w;
    }
    ZOT_Th_ML_Acquire(&ZOT_IOImpl_enumDirLock);
  }
  ZOT_IOImpl_enumDirCap--;
  ZOT_Th_ML_Release(&ZOT_IOImpl_enumDirLock);

  DIR *dir = nullptr;
  ZOT_ThUWProt_HandlerRecordRep uw = {nullptr, ZOT_IOImpl_EnumDirUWProtHandler, &dir};
  ZOT_ThUWProt__Enter(&uw);
  restoreMask(&old);

  ZOT_ERes res = 0;
  // After EINTR the switch is repeated along with opendir. Once the stream is open the directory
  // no longer matters, so the callback may change it.
  for (;;) {
    Slot *t = enter();
    res = ZOT_IOWDir_SetSharedWDForPath(dirName);
    int e = 0;
    if (res >= 0) {
      dir = opendir(dirName);
      e = errno;
    }
    leave(t);
    if (res < 0) break;
    if (dir) break;
    if (e != EINTR) {
      res = -e;
      break;
    }
  }
  while (dir) {
    Slot *t = enter();
    struct dirent *de;
    int e;
    do {
      // readdir returns null both at the end and on error; only a cleared errno tells them apart,
      // and at the end -e is 0.
      errno = 0;
      de = readdir(dir);
      e = errno;
    } while (!de && e == EINTR);
    leave(t);
    if (!de) {
      res = -e;
      break;
    }
    // Runs outside the critical section. The name belongs to the stream, so a callback must copy
    // it to keep it. A nonzero result of either sign ends the enumeration and is returned.
    res = callbackProc(de->d_name, callbackData);
    if (res) break;
  }
  // Leaving the region runs the handler, which gives the place back.
  ZOT_ThUWProt_Leave();
  return res;
}

}  // extern "C"
