// Libraries: the default vector, and the library over a ranlib archive,
// which answers from the "__.SYMDEF" directory at the archive's head which
// member defines a name and hands the member back as a copy of the
// archive's source that begins at the member's contents.
#include <errno.h>
#include <string.h>

#include "il/aout_pvt.h"

using namespace zot_aout;

namespace {

using Lib = ZOT_ILLib_ObjRep;
using Data = ZOT_ILLibRanlib_DataRep;
using Entry = ZOT_ILLibRanlib_SymEntryRep;

// Must be a power of two: buckets are picked by masking the hash with the count minus 1, and
// doubling keeps the count a power of two.
constexpr unsigned kMinBuckets = 64;

Data *dataOf(Lib *l) { return (Data *)l->ill_data; }

// Exactly n bytes from the current position: -EIO when the source ends
// first, the source's own error as it is.
ZOT_ERes readFull(ZOT_DataSource_ObjPtr ds, void *buf, unsigned long n,
                  const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  unsigned long got = 0;
  // GetData may deliver less than asked for, so the remainder is requested until n bytes are in.
  // With n 0 the source is not called.
  while (got < n) {
    ZOT_ERes r = ZOT_DataSource_GetData(ds, (char *)buf + got, n - got, sigMask, wakeup);
    if (r < 0) return r;
    if (r == 0) return -EIO;
    got += (unsigned long)r;
  }
  return 0;
}

ZOT_ERes readAt(ZOT_DataSource_ObjPtr ds, unsigned long pos, void *buf, unsigned long n,
                const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_ERes r = ZOT_DataSource_SetPos(ds, pos, sigMask, wakeup);
  return r < 0 ? r : readFull(ds, buf, n, sigMask, wakeup);
}

// Also runs on a directory that readDirectory left half built. The entries' names are resolved
// against the string table, so entries, buckets and strings go together, and the cleared pointers
// and counts keep no trace of them.
void dropDirectory(Data *d) {
  ZOT_MM_Free(d->illrl_allSymEntries);
  ZOT_MM_Free(d->illrl_symHdrs);
  ZOT_MM_Free(d->illrl_strings);
  d->illrl_allSymEntries = nullptr;
  d->illrl_symHdrs = nullptr;
  d->illrl_strings = nullptr;
  d->illrl_nSymHdrs = 0;
  d->illrl_nStrings = 0;
  d->illrl_nSymEntries = 0;
}

// Reads the directory into d; 0 or the error (the caller cleans up).
ZOT_ERes readDirectory(ZOT_DataSource_ObjPtr ds, Data *d, const ZOT_sigset_t *sigMask,
                       ZOT_Msec wakeup) {
  uint8_t head[kArMagicBytes + kArHdrBytes];
  ZOT_ERes r = readAt(ds, 0, head, kArMagicBytes, sigMask, wakeup);
  if (r < 0) return r;
  // Tested before the member header is read, so a short file that is no archive gives -ENOEXEC
  // here and not -EIO from the header read.
  if (!IsArMagic(head)) return -ENOEXEC;
  r = readFull(ds, head + kArMagicBytes, kArHdrBytes, sigMask, wakeup);
  if (r < 0) return r;
  if (!IsSymdefHeader(head + kArMagicBytes)) return -ENOEXEC;

  uint8_t word[4];
  if ((r = readFull(ds, word, 4, sigMask, wakeup)) < 0) return r;
  unsigned long arrayBytes = LoadBE32(word);
  unsigned long nRecords = arrayBytes / kRanlibBytes;
  unsigned long arrayPos = 0;
  if ((r = ZOT_DataSource_GetPos(ds, &arrayPos, sigMask, wakeup)) < 0) return r;
  // The record array is followed by a 4-byte table length and then the names. If the array begins
  // at 72 and has 80 bytes, the length is at 152 and the names begin at 156.
  unsigned long stringsPos = arrayPos + arrayBytes + 4;
  if ((r = readAt(ds, arrayPos + arrayBytes, word, 4, sigMask, wakeup)) < 0) return r;
  unsigned long nStrings = LoadBE32(word);
  // The table's last byte must be in the archive before memory is taken
  // for the table (and the records before it are then there as well).
  if (nStrings && (r = readAt(ds, stringsPos + nStrings - 1, word, 1, sigMask, wakeup)) < 0)
    return r;
  // At least 1 byte is requested, so that a table of length 0 still gets a buffer and null can
  // only mean that memory ran out.
  d->illrl_strings = (char *)ZOT_MM_Alloc(nStrings ? nStrings : 1, 1, 0);
  if (!d->illrl_strings) return -ENOMEM;
  d->illrl_nStrings = nStrings;
  if (nStrings && (r = readAt(ds, stringsPos, d->illrl_strings, nStrings, sigMask, wakeup)) < 0)
    return r;
  const uint8_t *strings = (const uint8_t *)d->illrl_strings;
  if (!RanlibStringsValid(strings, (uint32_t)nStrings)) return -ENOEXEC;

  // Doubled until there is a bucket for each record: 200 records give 256. The cap stops the
  // doubling before the unsigned count could wrap to 0, from where the loop would never end.
  unsigned nHdrs = kMinBuckets;
  while (nHdrs < nRecords && nHdrs < (1u << 31)) nHdrs *= 2;
  d->illrl_symHdrs = (Entry **)ZOT_MM_Alloc(nHdrs * sizeof(Entry *), 0, 1);
  if (!d->illrl_symHdrs) return -ENOMEM;
  d->illrl_nSymHdrs = nHdrs;
  if (nRecords) {
    d->illrl_allSymEntries = (Entry *)ZOT_MM_Alloc(nRecords * sizeof(Entry), 0, 0);
    if (!d->illrl_allSymEntries) return -ENOMEM;
  }

  // Reading the string table moved the position, so go back to the records.
  if ((r = ZOT_DataSource_SetPos(ds, arrayPos, sigMask, wakeup)) < 0) return r;
  uint8_t buf[kRanlibBytes * 512];
  // The inner loop advances i. With 1300 records the batches are 512, 512 and 276.
  for (unsigned long i = 0; i < nRecords;) {
    unsigned long n = nRecords - i < 512 ? nRecords - i : 512;
    if ((r = readFull(ds, buf, n * kRanlibBytes, sigMask, wakeup)) < 0) return r;
    for (unsigned long k = 0; k < n; k++, i++) {
      Entry *e = &d->illrl_allSymEntries[i];
      DecodeRanlib(buf + k * kRanlibBytes, &e->rlse_ran);
      if (!ResolveRanlibName(&e->rlse_ran, strings, (uint32_t)nStrings)) return -ENOEXEC;
      Entry **b = &d->illrl_symHdrs[ZOT_ILLibRanlib_HashFromName(e->rlse_ran.ran_name) &
                                    (nHdrs - 1)];
      // Entries go to the front of their chain, so when two records have the same name, Lookup
      // finds the one that stands later in the directory.
      e->rlse_next = *b;
      *b = e;
      d->illrl_nSymEntries = i + 1;
    }
  }
  return 0;
}

// The default vector.
ZOT_ERes defaultFree(Lib *self, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  if (!self->ill_ds) return 0;
  ZOT_ERes r = ZOT_DataSource_Free(self->ill_ds, sigMask, wakeup);
  // Cleared so that a second Free returns 0 and the other default calls do not use the freed
  // source.
  self->ill_ds = nullptr;
  return r;
}

ZOT_ERes defaultReset(Lib *self, ZOT_Bool rereadSoon, const ZOT_sigset_t *sigMask,
                      ZOT_Msec wakeup) {
  return self->ill_ds ? ZOT_DataSource_Reset(self->ill_ds, rereadSoon, sigMask, wakeup) : 0;
}

ZOT_ERes defaultLookup(Lib *, ZOT_ILSym_EntryPtr, ZOT_DataSource_ObjPtr *member,
                       ZOT_ILRdr_ID *, ZOT_Ref *, const ZOT_sigset_t *, ZOT_Msec) {
  if (member) *member = nullptr;
  return -ENOSYS;
}

ZOT_ERes defaultGetName(Lib *self, char *buf, long bufSize, unsigned long *fOffset) {
  return self->ill_ds ? ZOT_DataSource_GetName(self->ill_ds, buf, bufSize, fOffset) : -ENOSYS;
}

}  // namespace

extern "C" {

ZOT_ILLib_ProcsRep ZOT_ILLib_defaultProcs = {defaultFree, defaultReset, defaultLookup,
                                             defaultGetName};
// The last slot, getName, is null until ZOT_ILLibRanlib_Create fills it from the default vector.
ZOT_ILLib_ProcsRep ZOT_ILLibRanlib_procs = {ZOT_ILLibRanlib_Free, ZOT_ILLibRanlib_Reset,
                                            ZOT_ILLibRanlib_Lookup, nullptr};

int ZOT_ILLibRanlib_PaddedStrCmp(const char *s, const char *t, int len) {
  // A negative length is taken as 0, since the cast would turn it into a huge size.
  return PaddedStrCmp(s, t, len < 0 ? 0 : (size_t)len);
}

// Works modulo 2^32. "ab" gives 97 * 5 + 98 = 583, which falls into bucket 7 of 64. Bytes are read
// as unsigned, so the result does not depend on the sign of char. Insertion and lookup must use
// this same hash.
unsigned long ZOT_ILLibRanlib_HashFromName(const char *name) {
  uint32_t h = 0;
  for (const unsigned char *p = (const unsigned char *)name; *p; p++) h = h * 5 + *p;
  return h;
}

// Takes over the source, which is freed when the records cannot be allocated or Init fails. The
// result is 1 when the directory is still unread, 0 when it is ready, and *resultp is written only
// in these two cases.
ZOT_ERes ZOT_ILLibRanlib_Create(ZOT_DataSource_ObjPtr source, ZOT_ILLib_ObjPtr *resultp,
                                ZOT_Bool lazy, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  auto *l = (Lib *)ZOT_MM_Alloc(sizeof(Lib), 0, 1);
  auto *d = l ? (Data *)ZOT_MM_Alloc(sizeof(Data), 0, 1) : nullptr;
  if (!d) {
    ZOT_MM_Free(l);
    if (source) ZOT_DataSource_Free(source, sigMask, wakeup);
    return -ENOMEM;
  }
  ZOT_ILLibRanlib_procs.illp_getName = ZOT_ILLib_defaultProcs.illp_getName;
  l->ill_procs = &ZOT_ILLibRanlib_procs;
  l->ill_ds = source;
  l->ill_data = d;
  d->illrl_createRes = 1;
  ZOT_ERes res = lazy ? 1 : ZOT_ILLibRanlib_Init(l, sigMask, wakeup);
  if (res >= 0 && resultp) *resultp = l;
  return res;
}

ZOT_ERes ZOT_ILLibRanlib_Init(ZOT_ILLib_ObjPtr self, const ZOT_sigset_t *sigMask,
                              ZOT_Msec wakeup) {
  Data *d = dataOf(self);
  // illrl_createRes holds the library's state: 1 while the directory is unread, 0 when ready,
  // negative once reading failed or the library was freed. A failure is kept and returned again
  // without another attempt.
  if (d->illrl_createRes != 1) return d->illrl_createRes;
  ZOT_ERes r = self->ill_ds ? readDirectory(self->ill_ds, d, sigMask, wakeup) : -EINVAL;
  if (r < 0) {
    dropDirectory(d);
    if (self->ill_ds) ZOT_DataSource_Free(self->ill_ds, sigMask, wakeup);
    d->illrl_createRes = r;
    return r;
  }
  // The directory is in memory now. For a file source this closes the descriptor, and the copies
  // that Lookup makes open their own.
  ZOT_DataSource_Reset(self->ill_ds, 0, sigMask, wakeup);
  d->illrl_createRes = 0;
  return 0;
}

ZOT_ERes ZOT_ILLibRanlib_Free(ZOT_ILLib_ObjPtr self, const ZOT_sigset_t *sigMask,
                              ZOT_Msec wakeup) {
  Data *d = dataOf(self);
  if (d->illrl_createRes < 0) return d->illrl_createRes;
  ZOT_ERes r = self->ill_ds ? ZOT_DataSource_Free(self->ill_ds, sigMask, wakeup) : 0;
  dropDirectory(d);
  // Makes later Lookup, Reset and Free calls return before they reach the dropped directory or the
  // freed source.
  d->illrl_createRes = -EINVAL;
  return r;
}

ZOT_ERes ZOT_ILLibRanlib_Reset(ZOT_ILLib_ObjPtr self, ZOT_Bool rereadSoon,
                               const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  Data *d = dataOf(self);
  if (d->illrl_createRes < 0) return d->illrl_createRes;
  // Concerns the source only; a directory already in memory is kept and not read again.
  return ZOT_DataSource_Reset(self->ill_ds, rereadSoon, sigMask, wakeup);
}

ZOT_ERes ZOT_ILLibRanlib_Lookup(ZOT_ILLib_ObjPtr self, ZOT_ILSym_EntryPtr ref,
                                ZOT_DataSource_ObjPtr *member, ZOT_ILRdr_ID *memberRdrID,
                                ZOT_Ref *memberRdrArg, const ZOT_sigset_t *sigMask,
                                ZOT_Msec wakeup) {
  Data *d = dataOf(self);
  ZOT_ERes r = d->illrl_createRes == 1 ? ZOT_ILLibRanlib_Init(self, sigMask, wakeup)
                                       : d->illrl_createRes;
  if (r < 0) return r;
  const char *name = ref && ref->se_name ? ref->se_name : "";
  Entry *e = d->illrl_symHdrs[ZOT_ILLibRanlib_HashFromName(name) & (d->illrl_nSymHdrs - 1)];
  while (e && strcmp(e->rlse_ran.ran_name, name) != 0) e = e->rlse_next;
  if (!e) {
    if (member) *member = nullptr;
    return -ESRCH;
  }
  // A null member asks only whether the archive defines the name.
  if (!member) return 0;
  // ran_off is the place of the member's header, so the contents begin kArHdrBytes later. The 1 is
  // readSoon: a file source opens the copy at once, which brings an open error out here and not at
  // the first read.
  r = ZOT_DataSource_Dup(self->ill_ds, (unsigned long)e->rlse_ran.ran_off + kArHdrBytes, 1,
                         member, sigMask, wakeup);
  if (r < 0) return r;
  if (memberRdrID) *memberRdrID = 0;
  if (memberRdrArg) *memberRdrArg = nullptr;
  return 0;
}

}  // extern "C"
