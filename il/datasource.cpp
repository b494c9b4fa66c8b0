// Data sources: the generic calls through a source's vector, the copy of a
// source's name, and sources over blocks of memory.
#include <errno.h>
#include <string.h>

#include "il/il_pvt.h"

namespace {

using MDS = ZOT_DataSourceImpl_MDataSourceRep;

// The cast relies on mds_ds being the record's first member, and on the source having the memory
// vector, since another kind has a different record behind the pointer.
MDS *mds(ZOT_DataSource_ObjPtr ds) { return (MDS *)ds; }

// Releases no storage: the record, its copied name and the caller's bytes stay, and only the
// position goes back. A read after this starts again at the first byte.
ZOT_ERes mFree(ZOT_DataSource_ObjPtr ds, const ZOT_sigset_t *, ZOT_Msec) {
  mds(ds)->mds_cur = mds(ds)->mds_base;
  return 0;
}

ZOT_ERes mReset(ZOT_DataSource_ObjPtr ds, ZOT_Bool, const ZOT_sigset_t *, ZOT_Msec) {
  mds(ds)->mds_cur = mds(ds)->mds_base;
  return 0;
}

// strncpy semantics: no terminator when the name fills the buffer.
ZOT_ERes copyName(const char *name, char *buf, long bufSize) {
  // The full length is returned whatever fits, so a caller can pass bufSize 0 just to measure. For
  // "libc.a" and bufSize 4 the buffer gets "libc" and the result is 6.
  size_t len = strlen(name);
  if (bufSize > 0) {
    if (!buf) return -EINVAL;
    strncpy(buf, name, (size_t)bufSize);
  }
  return (ZOT_ERes)len;
}

ZOT_ERes mGetName(ZOT_DataSource_ObjPtr ds, char *buf, long bufSize, unsigned long *fOffset) {
  ZOT_ERes res = copyName(mds(ds)->mds_name, buf, bufSize);
  // The offset is 0 even for a copy that mDup began further on, since the record keeps the copy's
  // own base and not its distance from the original's.
  if (res >= 0 && fOffset) *fOffset = 0;
  return res;
}

ZOT_ERes mSetPos(ZOT_DataSource_ObjPtr ds, unsigned long pos, const ZOT_sigset_t *, ZOT_Msec) {
  mds(ds)->mds_cur = mds(ds)->mds_base + pos;
  return 0;
}

ZOT_ERes mGetPos(ZOT_DataSource_ObjPtr ds, unsigned long *pos, const ZOT_sigset_t *, ZOT_Msec) {
  if (pos) *pos = mds(ds)->mds_cur - mds(ds)->mds_base;
  return 0;
}

ZOT_ERes mGetData(ZOT_DataSource_ObjPtr ds, void *buf, unsigned long bytes,
                  const ZOT_sigset_t *, ZOT_Msec) {
  MDS *m = mds(ds);
  // Positioned at or past the end (positions are not checked): nothing.
  if (m->mds_cur >= m->mds_lim) return 0;
  // The difference is unsigned, so the test above must come first or a position past the limit
  // would wrap to a huge count. With 10 bytes and the position at 7, a request for 5 copies 3 and
  // the next call returns 0.
  unsigned long n = m->mds_lim - m->mds_cur;
  if (bytes < n) n = bytes;
  if (n == 0) return 0;
  memcpy(buf, (const void *)m->mds_cur, n);
  m->mds_cur += n;
  return (ZOT_ERes)n;
}

ZOT_ERes mMap(ZOT_DataSource_ObjPtr, void **, unsigned long, const ZOT_sigset_t *, ZOT_Msec) {
  return -ENOSYS;
}

ZOT_ERes mUnmap(ZOT_DataSource_ObjPtr, void *, unsigned long, const ZOT_sigset_t *, ZOT_Msec) {
  return -ENOSYS;
}

ZOT_ERes mDup(ZOT_DataSource_ObjPtr ds, unsigned long fOffset, ZOT_Bool,
              ZOT_DataSource_ObjPtr *resultp, const ZOT_sigset_t *, ZOT_Msec) {
  MDS *m = mds(ds);
  // A copy that begins beyond the end is empty.
  uintptr_t size = m->mds_lim - m->mds_base;
  // Counted from the base, not from the current position. Of 10 bytes, offset 4 gives a 6-byte
  // copy, while offset 25 is cut to 10 and leaves 0. The copy shares the bytes but has its own
  // name and position.
  uintptr_t off = fOffset < size ? fOffset : size;
  return ZOT_DataSource_FromMem(m->mds_name, (const void *)(m->mds_base + off), size - off,
                                resultp);
}

ZOT_ERes mAlikeP(ZOT_DataSource_ObjPtr ds, ZOT_DataSource_ObjPtr other, ZOT_Bool namesOnly,
                 const ZOT_sigset_t *, ZOT_Msec) {
  // The vector's address tells the kind of source, so this must be settled before other is cast to
  // a memory record.
  if (!other || other->ds_dsp != ds->ds_dsp) return 0;
  MDS *a = mds(ds), *b = mds(other);
  if (strcmp(a->mds_name, b->mds_name) != 0) return 0;
  if (namesOnly) return 1;
  return a->mds_base == b->mds_base && a->mds_lim == b->mds_lim;
}

}  // namespace

extern "C" {

// Filled by position, so the order must match the members of ZOT_DataSource_ProcsRep. mAlikeP also
// recognizes a memory source by this table's address.
ZOT_DataSource_ProcsRep ZOT_DataSourceImpl_mDataSourceProcsRep = {
    mFree, mReset, mGetName, mSetPos, mGetPos, mGetData, mMap, mUnmap, mDup, mAlikeP,
};

// The vector's result is handed back unchanged, here and in the calls below through
// ZOT_DataSource_AlikeP. ds is dereferenced at once and must not be null.
ZOT_ERes ZOT_DataSource_Free(ZOT_DataSource_ObjPtr ds, const ZOT_sigset_t *sigMask,
                             ZOT_Msec wakeup) {
  return ds->ds_dsp->dsp_free(ds, sigMask, wakeup);
}

ZOT_ERes ZOT_DataSource_Reset(ZOT_DataSource_ObjPtr ds, ZOT_Bool reread,
                              const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return ds->ds_dsp->dsp_reset(ds, reread, sigMask, wakeup);
}

ZOT_ERes ZOT_DataSource_GetName(ZOT_DataSource_ObjPtr ds, char *buf, long bufSize,
                                unsigned long *fOffset) {
  return ds->ds_dsp->dsp_getName(ds, buf, bufSize, fOffset);
}

ZOT_ERes ZOT_DataSource_SetPos(ZOT_DataSource_ObjPtr ds, unsigned long pos,
                               const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return ds->ds_dsp->dsp_setPos(ds, pos, sigMask, wakeup);
}

ZOT_ERes ZOT_DataSource_GetPos(ZOT_DataSource_ObjPtr ds, unsigned long *pos,
                               const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return ds->ds_dsp->dsp_getPos(ds, pos, sigMask, wakeup);
}

ZOT_ERes ZOT_DataSource_GetData(ZOT_DataSource_ObjPtr ds, void *buf, unsigned long bytes,
                                const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return ds->ds_dsp->dsp_getData(ds, buf, bytes, sigMask, wakeup);
}

ZOT_ERes ZOT_DataSource_Map(ZOT_DataSource_ObjPtr ds, void **bufp, unsigned long bytes,
                            const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return ds->ds_dsp->dsp_mapData(ds, bufp, bytes, sigMask, wakeup);
}

ZOT_ERes ZOT_DataSource_Unmap(ZOT_DataSource_ObjPtr ds, void *buf, unsigned long bytes,
                              const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return ds->ds_dsp->dsp_unmapData(ds, buf, bytes, sigMask, wakeup);
}

ZOT_ERes ZOT_DataSource_Dup(ZOT_DataSource_ObjPtr ds, unsigned long fOffset,
                            ZOT_Bool readSoon, ZOT_DataSource_ObjPtr *resultp,
                            const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return ds->ds_dsp->dsp_dup(ds, fOffset, readSoon, resultp, sigMask, wakeup);
}

ZOT_ERes ZOT_DataSource_AlikeP(ZOT_DataSource_ObjPtr ds, ZOT_DataSource_ObjPtr other,
                               ZOT_Bool namesOnly, const ZOT_sigset_t *sigMask,
                               ZOT_Msec wakeup) {
  return ds->ds_dsp->dsp_alikeP(ds, other, namesOnly, sigMask, wakeup);
}

char *ZOT_DataSource_GetCopyOfName(ZOT_DataSource_ObjPtr ds) {
  // Size 0 makes this call measure only; the second one fills a buffer with room for the
  // terminator.
  ZOT_ERes len = ds->ds_dsp->dsp_getName(ds, nullptr, 0, nullptr);
  if (len < 0) return nullptr;
  char *buf = (char *)ZOT_MM_Alloc((size_t)len + 1, 1, 0);
  if (!buf) return nullptr;
  if (ds->ds_dsp->dsp_getName(ds, buf, len + 1, nullptr) < 0) {
    ZOT_MM_Free(buf);
    return nullptr;
  }
  buf[len] = 0;
  return buf;
}

// Copies the name but only points at the bytes, so these must outlive the source and the copies
// mDup makes of it. On failure *resultp is left as it was.
ZOT_ERes ZOT_DataSource_FromMem(const char *name, const void *base, unsigned long bytes,
                                ZOT_DataSource_ObjPtr *resultp) {
  if (!resultp) return -EINVAL;
  auto *m = (MDS *)ZOT_MM_Alloc(sizeof(MDS), 0, 1);
  if (!m) return -ENOMEM;
  if (!name) name = "";
  size_t len = strlen(name);
  m->mds_name = (char *)ZOT_MM_Alloc(len + 1, 1, 0);
  if (!m->mds_name) {
    ZOT_MM_Free(m);
    return -ENOMEM;
  }
  memcpy(m->mds_name, name, len + 1);
  m->mds_ds.ds_dsp = &ZOT_DataSourceImpl_mDataSourceProcsRep;
  m->mds_base = (uintptr_t)base;
  m->mds_lim = m->mds_base + bytes;
  // Takes the position from mds_base, so it has to follow that assignment.
  mReset(&m->mds_ds, 0, nullptr, 0);
  *resultp = &m->mds_ds;
  return 0;
}

}  // extern "C"
