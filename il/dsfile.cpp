// File data sources: a file from a base offset on, read through a global
// descriptor of the I/O layer (so any thread may read it), opened on first
// use and closed by a reset without reread.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "il/il_pvt.h"

namespace {

using IDS = ZOT_DataSourceImpl_ObjRep;

IDS *ids(ZOT_DataSource_ObjPtr ds) { return (IDS *)ds; }

// fOpen and fSetPos call each other. The recursion ends because fOpen stores ids_fd before it
// seeks, so the inner fSetPos finds the source open.
ZOT_ERes fSetPos(ZOT_DataSource_ObjPtr ds, unsigned long pos, const ZOT_sigset_t *sigMask,
                 ZOT_Msec wakeup);

// Opens a closed source, then positions it at its start.
ZOT_ERes fOpen(IDS *s, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  // ids_fd is stored only after the open, the conversion and the stat have succeeded, so a failure
  // in these leaves the source closed and the next use tries again. A source that is already open
  // is just rewound.
  if (s->ids_fd < 0) {
    ZOT_ERes lfd = ZOT_IO_Open(s->ids_name, O_RDONLY, 0, sigMask, wakeup);
    if (lfd < 0) return lfd;
    // The first descriptor serves only to obtain the global one. It is closed before the
    // conversion's result is tested, so that it does not stay open on either outcome.
    ZOT_ERes gfd = ZOT_IO_GlobalFDFromFD((int)lfd);
    (void)ZOT_IO_Close((int)lfd, sigMask, wakeup);
    if (gfd < 0) return gfd;
    ZOT_ERes r = ZOT_IO_FStat((int)gfd, &s->ids_stat, sigMask, wakeup);
    if (r < 0) {
      (void)ZOT_IO_Close((int)gfd, sigMask, wakeup);
      return r;
    }
    s->ids_statValid = 1;
    s->ids_fd = (int)gfd;
  }
  return fSetPos(&s->ids_ds, 0, sigMask, wakeup);
}

ZOT_ERes fClose(IDS *s, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  if (s->ids_fd < 0) return 0;
  ZOT_ERes r = ZOT_IO_Close(s->ids_fd, sigMask, wakeup);
  // Cleared even when the close failed, because closing the same number again could hit a
  // descriptor opened since. ids_stat stays valid for fAlikeP.
  s->ids_fd = -1;
  return r;
}

// The record and the path name stay allocated; copies made by fDup point at the same name. A later
// read opens the file again.
ZOT_ERes fFree(ZOT_DataSource_ObjPtr ds, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  (void)fClose(ids(ds), sigMask, wakeup);
  return 0;
}

ZOT_ERes fReset(ZOT_DataSource_ObjPtr ds, ZOT_Bool reread, const ZOT_sigset_t *sigMask,
                ZOT_Msec wakeup) {
  // Without reread the position goes with the descriptor, and the next use starts at the source's
  // beginning.
  return reread ? fOpen(ids(ds), sigMask, wakeup) : fClose(ids(ds), sigMask, wakeup);
}

ZOT_ERes fGetName(ZOT_DataSource_ObjPtr ds, char *buf, long bufSize, unsigned long *fOffset) {
  const char *name = ids(ds)->ids_name;
  size_t len = strlen(name);
  if (bufSize > 0) {
    if (!buf) return -EINVAL;
    strncpy(buf, name, (size_t)bufSize);
  }
  if (fOffset) *fOffset = ids(ds)->ids_fOffset;
  return (ZOT_ERes)len;
}

ZOT_ERes fSetPos(ZOT_DataSource_ObjPtr ds, unsigned long pos, const ZOT_sigset_t *sigMask,
                 ZOT_Msec wakeup) {
  IDS *s = ids(ds);
  if (s->ids_fd < 0) {
    ZOT_ERes r = fOpen(s, sigMask, wakeup);
    if (r < 0) return r;
  }
  long where;
  // Positions are relative to the source: with ids_fOffset 4096, position 100 seeks to 4196.
  ZOT_ERes r = ZOT_IO_LSeek(s->ids_fd, (long)(s->ids_fOffset + pos), SEEK_SET, &where, sigMask,
                            wakeup);
  return r < 0 ? r : 0;
}

ZOT_ERes fGetPos(ZOT_DataSource_ObjPtr ds, unsigned long *pos, const ZOT_sigset_t *sigMask,
                 ZOT_Msec wakeup) {
  IDS *s = ids(ds);
  if (s->ids_fd < 0) {
    ZOT_ERes r = fOpen(s, sigMask, wakeup);
    if (r < 0) return r;
  }
  long where = 0;
  ZOT_ERes r = ZOT_IO_LSeek(s->ids_fd, 0, SEEK_CUR, &where, sigMask, wakeup);
  if (r < 0) return r;
  // The subtraction below is unsigned, so an offset before the start would come out as a huge
  // position. At 4196 with a start of 4096 the result is 100.
  if ((unsigned long)where < s->ids_fOffset)
    ZOT_Base__Panic("ZOT_DataSourceImpl", __LINE__)("offset %ld before the source's start %ld",
                                                    where, (long)s->ids_fOffset);
  if (pos) *pos = (unsigned long)where - s->ids_fOffset;
  return 0;
}

ZOT_ERes fGetData(ZOT_DataSource_ObjPtr ds, void *buf, unsigned long bytes,
                  const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  IDS *s = ids(ds);
  if (s->ids_fd < 0) {
    ZOT_ERes r = fOpen(s, sigMask, wakeup);
    if (r < 0) return r;
  }
  // The source has a start but no recorded end, so a copy that begins at an archive member can be
  // read past that member, up to the end of the file.
  return ZOT_IO_Read(s->ids_fd, buf, bytes, sigMask, wakeup);
}

ZOT_ERes fMap(ZOT_DataSource_ObjPtr, void **, unsigned long, const ZOT_sigset_t *, ZOT_Msec) {
  return -ENOSYS;
}

ZOT_ERes fUnmap(ZOT_DataSource_ObjPtr, void *, unsigned long, const ZOT_sigset_t *, ZOT_Msec) {
  return -ENOSYS;
}

ZOT_ERes fDup(ZOT_DataSource_ObjPtr ds, unsigned long fOffset, ZOT_Bool readSoon,
              ZOT_DataSource_ObjPtr *resultp, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  IDS *s = ids(ds);
  auto *c = (IDS *)ZOT_MM_Alloc(sizeof(IDS), 0, 1);
  if (!c) return -ENOMEM;
  c->ids_ds.ds_dsp = s->ids_ds.ds_dsp;
  c->ids_name = s->ids_name;
  c->ids_fd = -1;
  // Offsets add up: a copy at 100 of a source that starts at 68 starts at 168 in the file. The
  // copy opens its own descriptor and so has its own position.
  c->ids_fOffset = s->ids_fOffset + fOffset;
  *resultp = &c->ids_ds;
  return readSoon ? fOpen(c, sigMask, wakeup) : 0;
}

ZOT_ERes fAlikeP(ZOT_DataSource_ObjPtr ds, ZOT_DataSource_ObjPtr other, ZOT_Bool namesOnly,
                 const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  if (!other || other->ds_dsp != ds->ds_dsp) return 0;
  IDS *a = ids(ds), *b = ids(other);
  if (strcmp(a->ids_name, b->ids_name) != 0) return 0;
  if (namesOnly) return 1;
  if (a->ids_fOffset != b->ids_fOffset) return 0;
  // With no stat on either side, name and offset decide and the file is not touched.
  if (!a->ids_statValid && !b->ids_statValid) return 1;
  IDS *both[2] = {a, b};
  for (IDS *s : both) {
    // A source without a stat has never been opened successfully, so opening and closing it here
    // disturbs no descriptor or position in use. An existing stat is not refreshed.
    if (s->ids_statValid) continue;
    ZOT_ERes r = fOpen(s, sigMask, wakeup);
    if (r < 0) return r;
    r = fClose(s, sigMask, wakeup);
    if (r < 0) return r;
  }
  return a->ids_stat.st_size == b->ids_stat.st_size &&
         a->ids_stat.st_mtimeSec == b->ids_stat.st_mtimeSec;
}

// The test given to the path search: 0 accepts a candidate, -1 rejects it whatever error the
// access check gave.
ZOT_ERes executable(char *path, ZOT_Ref) {
  return ZOT_IO_Access(path, X_OK, nullptr, ZOT_Msec_waitForever) == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

ZOT_DataSource_ProcsRep ZOT_DataSourceImpl_dataSourceProcsRep = {
    fFree, fReset, fGetName, fSetPos, fGetPos, fGetData, fMap, fUnmap, fDup, fAlikeP,
};

ZOT_ERes ZOT_DataSource_FromFileName(const char *fileName, unsigned long fOffset,
                                     ZOT_Bool eager, ZOT_Bool mapOK,
                                     ZOT_DataSource_ObjPtr *resultp,
                                     const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  if (!resultp) return -EINVAL;
  *resultp = nullptr;
  if (!fileName) return -EFAULT;
  auto *s = (IDS *)ZOT_MM_Alloc(sizeof(IDS), 0, 1);
  if (!s) return -ENOMEM;
  // The path is made full once, so that later reopenings do not depend on the working directory of
  // that moment.
  ZOT_ERes r = ZOT_IO_MakeFullPathName(fileName, &s->ids_name, sigMask, wakeup);
  if (r < 0) {
    ZOT_MM_Free(s);
    return r;
  }
  s->ids_ds.ds_dsp = &ZOT_DataSourceImpl_dataSourceProcsRep;
  s->ids_fOffset = fOffset;
  // Must precede the reset: 0 is a valid descriptor number, and fClose would close it.
  s->ids_fd = -1;
  // When not eager this closes a source that is not open, which does nothing, so a missing file
  // shows up only at the first use.
  r = fReset(&s->ids_ds, eager, sigMask, wakeup);
  // The seek that ends fOpen can fail with the descriptor already stored; fFree closes it.
  if (r < 0) {
    (void)fFree(&s->ids_ds, sigMask, wakeup);
    return r;
  }
  *resultp = &s->ids_ds;
  return 0;
}

ZOT_ERes ZOT_DataSource_FromCmdName(const char *cmdName, ZOT_Bool eager, ZOT_Bool mapOK,
                                    ZOT_DataSource_ObjPtr *resultp,
                                    const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  if (!resultp) return -EINVAL;
  *resultp = nullptr;
  if (!cmdName) return -EFAULT;
  // Without a working directory the search goes on without one.
  char *cwd = nullptr;
  if (ZOT_IO_GetCWD(&cwd, nullptr, ZOT_Msec_waitForever) < 0) cwd = nullptr;
  int bufLen = 100;
  char *buf = nullptr;
  ZOT_ERes r;
  for (;;) {
    buf = (char *)ZOT_MM_Alloc((size_t)bufLen, 1, 0);
    if (!buf) {
      r = -ENOMEM;
      break;
    }
    r = ZOT_Base_FindFileUsingSearchRules(cmdName, cwd, buf, bufLen, executable, nullptr);
    // The buffer grows 100, 200, 400 and so on while the path does not fit. The last size tried is
    // 1638400, the first above 1 << 20, and an -ERANGE from that one is returned.
    if (r != -ERANGE || bufLen > (1 << 20)) break;
    ZOT_MM_Free(buf);
    buf = nullptr;
    bufLen *= 2;
  }
  if (r >= 0) r = ZOT_DataSource_FromFileName(buf, 0, eager, mapOK, resultp, sigMask, wakeup);
  if (buf) ZOT_MM_Free(buf);
  if (cwd) ZOT_MM_Free(cwd);
  return r;
}

}  // extern "C"
