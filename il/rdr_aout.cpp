// The a.out reader ("SunA"): relocatable SPARC objects in the SunOS 4 a.out
// format are copied into loader memory (text and data read, bss cleared),
// their symbols entered, their relocations kept until commit and then
// applied; a reference that nothing defines pulls the library member that
// defines it.  It also keeps the debugger symbols file, to which each commit
// appends where the committed files and common symbols were placed.
//
// SPARC code is loaded, relocated and inspected here, never run: segments
// lie in the loader's low arena, below 2 GiB, so that 32-bit fields can
// hold their addresses.  Every index the object holds (name offsets, symbol
// indices, field addresses) is checked before it is used: a corrupt object
// is refused with ENOEXEC and never written outside its own segments.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "il/aout_pvt.h"

using namespace zot_aout;

extern "C" {
// The I/O layer and the process id come with their modules; without them
// there is no symbols file.
ZOT_WEAK ZOT_ERes ZOT_IO_Open(const char *path, int oflag, unsigned long mode,
                              const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_WEAK ZOT_ERes ZOT_IO_GlobalFDFromFD(int fildes);
ZOT_WEAK ZOT_ERes ZOT_IO_Close(int fildes, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_WEAK ZOT_ERes ZOT_IO_Write(int fildes, const void *buf, size_t nbyte,
                               const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_WEAK ZOT_ERes ZOT_IO_FSync(int fildes, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_WEAK ZOT_ERes ZOT_IO_Unlink(const char *path, const ZOT_sigset_t *sigMask,
                                ZOT_Msec wakeup);
ZOT_WEAK int ZOT_getpid(void);
}

namespace {

using Data = ZOT_ILRdrADotOutPvt_DataRep;
using PLF = ZOT_ILPvt_LoadedFileRep;

constexpr ZOT_ILRdr_ID kID = ZOT_ILRdrPvt_idSunA;
constexpr unsigned long kSymInfoExt = 0x20;
constexpr long kLineBytes = 1024;

// Names that keep their leading '_'.
const char *const kNamesKeptWhole[] = {"__ftou"};

bool failed() { return ZOT_IL_IsError(); }
PLF *plfOf(ZOT_IL_LoadedFile *lf) { return (PLF *)lf; }

// ---- reading

// Exactly n bytes at pos; false after recording "I/O error".
bool readAt(Data *d, unsigned long pos, void *buf, unsigned long n) {
  ZOT_ERes r = ZOT_DataSource_SetPos(d->aod_ds, pos, d->aod_sigMask, d->aod_wakeup);
  for (unsigned long got = 0; r >= 0 && got < n; got += (unsigned long)r) {
    r = ZOT_DataSource_GetData(d->aod_ds, (char *)buf + got, n - got, d->aod_sigMask,
                               d->aod_wakeup);
    if (r == 0) r = -EIO;
  }
  if (r < 0) {
    ZOT_ILRdr_SetIOError();
    return false;
  }
  return true;
}

// Calls proc(record, k) for nRecords records of `bytes` bytes from pos on,
// read in chunks; false when reading or proc failed.
template <typename F>
bool forRecords(Data *d, unsigned long pos, unsigned long nRecords, unsigned long bytes, F proc) {
  unsigned long total = nRecords * bytes, done = 0;
  while (done < total) {
    unsigned long rest = total - done;
    unsigned long n = rest < ZOT_ILRdrADotOutPvt_rdBufBytes ? rest : ZOT_ILRdrADotOutPvt_chunkBytes;
    if (!readAt(d, pos + done, d->aod_rdBuf, n)) return false;
    for (unsigned long off = 0; off < n; off += bytes)
      if (!proc(d->aod_rdBuf + off, (done + off) / bytes)) return false;
    done += n;
  }
  return true;
}

Data *newData(ZOT_DataSource_ObjPtr ds, ZOT_Bool exporting, const ZOT_sigset_t *sigMask,
              ZOT_Msec wakeup) {
  auto *d = (Data *)ZOT_ILRdr_MallocTmp(sizeof(Data));
  if (!d) {
    ZOT_ILRdr_SetNoMemError();
    return nullptr;
  }
  memset(d, 0, offsetof(Data, aod_rdBuf));
  d->aod_sigMask = sigMask;
  d->aod_wakeup = wakeup;
  d->aod_exporting = exporting;
  d->aod_ds = ds;
  return d;
}

bool readHeader(Data *d, bool needSyms) {
  uint8_t b[kExecBytes];
  if (!d->aod_ds || !readAt(d, 0, b, kExecBytes)) {
    if (!d->aod_ds) ZOT_ILRdr_SetIOError();
    return false;
  }
  exec &h = d->aod_exec;
  DecodeExec(b, kExecBytes, &h);
  if (!IsKnownMagic(h.a_magic)) {
    ZOT_ILRdr_SetError(ENOEXEC, 0, "file not a.out 1");
    return false;
  }
  if (needSyms && h.a_syms == 0 && h.a_trsize == 0 && h.a_drsize == 0) {
    ZOT_ILRdr_SetError(ENOEXEC, 0, "file appears stripped");
    return false;
  }
  d->aod_layout = LayoutOf(h);
  d->aod_nSyms = h.a_syms / kNListBytes;
  return true;
}

// Read before any segment memory is taken: a file that ends before its
// string table does is refused without allocating what its header claims.
bool readStrings(Data *d) {
  unsigned long pos = d->aod_layout.strOff;
  uint8_t w[4];
  if (!readAt(d, pos, w, 4)) return false;
  uint32_t len = LoadBE32(w);
  if (len < 4) {
    ZOT_ILRdr_SetError(ENOEXEC, 0, "String table format error");
    return false;
  }
  if (len > 4 && !readAt(d, pos + len - 1, w, 1)) return false;
  auto *t = (uint8_t *)ZOT_ILRdr_MallocTmp(len);
  if (!t) {
    ZOT_ILRdr_SetNoMemError();
    return false;
  }
  if (!readAt(d, pos, t, len)) return false;
  if (CheckStringTable(t, len) != StrCheck::ok) {
    ZOT_ILRdr_SetError(ENOEXEC, 0, "String table format error");
    return false;
  }
  d->aod_strings = t;
  d->aod_stringBytes = len;
  return true;
}

bool makeLoadSegments(Data *d) {
  const exec &h = d->aod_exec;
  unsigned long textOff = d->aod_layout.textOff;
  d->aod_lsText = ZOT_ILRdr_AllocSegment(ZOT_IL_SegName_text, ZOT_IL_SegID_text, 0x25, h.a_text,
                                         textOff, d->aod_sigMask, d->aod_wakeup);
  if (!d->aod_lsText) return false;
  d->aod_shiftText = 0;
  d->aod_lsData = ZOT_ILRdr_AllocSegment(ZOT_IL_SegName_data, ZOT_IL_SegID_data, 0x2f, h.a_data,
                                         textOff + h.a_text, d->aod_sigMask, d->aod_wakeup);
  if (!d->aod_lsData) return false;
  d->aod_shiftData = h.a_text;
  d->aod_lsBss = ZOT_ILRdr_AllocSegment(ZOT_IL_SegName_bss, ZOT_IL_SegID_bss, 0x1f, h.a_bss, 0,
                                        d->aod_sigMask, d->aod_wakeup);
  if (!d->aod_lsBss) return false;
  d->aod_shiftBss = (unsigned long)h.a_text + h.a_data;
  return true;
}

ZOT_IL_LoadedSegment *segmentWithID(ZOT_IL_LoadedFile *lf, ZOT_IL_SegID id) {
  for (ZOT_IL_LoadedSegment *ls = lf->lf_ls; ls; ls = ls->ls_next)
    if (ls->ls_id == id) return ls;
  return nullptr;
}

// The segments of an executable at the addresses it was linked for, whose
// memory lies elsewhere; the shifts equal the addresses, so that symbol
// values stay as they are.
bool makeExportSegments(Data *d) {
  ZOT_IL_LoadedFile *lf = d->aod_lf;
  ZOT_IL_LoadedSegment *t = segmentWithID(lf, ZOT_IL_SegID_text);
  ZOT_IL_LoadedSegment *da = segmentWithID(lf, ZOT_IL_SegID_data);
  ZOT_IL_LoadedSegment *b = segmentWithID(lf, ZOT_IL_SegID_bss);
  if (!t || !da || !b) {
    const exec &h = d->aod_exec;
    unsigned long page = h.a_machtype == 0 ? 2048 : 8192;
    unsigned long segSize = h.a_machtype == 0 ? 32768 : 8192;
    unsigned long textAddr = (h.a_magic == kMagicDemandPaged && h.a_entry < page) ? 0
                             : h.a_machtype == 0                                  ? 32768
                                                                                  : page;
    unsigned long dataAddr = textAddr + h.a_text;
    if (h.a_magic != kMagicImpure) dataAddr = (dataAddr + segSize - 1) & ~(segSize - 1);
    unsigned long bssAddr = dataAddr + h.a_data;
    struct {
      const char *name;
      ZOT_IL_SegID id;
      unsigned long flags, addr, bytes;
      ZOT_IL_LoadedSegment **ls;
    } segs[] = {{ZOT_IL_SegName_text, ZOT_IL_SegID_text, 0x25, textAddr, h.a_text, &t},
                {ZOT_IL_SegName_data, ZOT_IL_SegID_data, 0x2f, dataAddr, h.a_data, &da},
                {ZOT_IL_SegName_bss, ZOT_IL_SegID_bss, 0x1f, bssAddr, h.a_bss, &b}};
    for (auto &s : segs) {
      *s.ls = ZOT_ILRdr_AllocSegment(s.name, s.id, s.flags, 0, 0, d->aod_sigMask, d->aod_wakeup);
      if (!*s.ls) return false;
      (*s.ls)->ls_addr = (ZOT_Any)s.addr;
      (*s.ls)->ls_bytes = s.bytes;
    }
  }
  d->aod_lsText = t;
  d->aod_shiftText = (unsigned long)t->ls_addr;
  d->aod_lsData = da;
  d->aod_shiftData = (unsigned long)da->ls_addr;
  d->aod_lsBss = b;
  d->aod_shiftBss = (unsigned long)b->ls_addr;
  return true;
}

// ---- symbols

// Alignment mask of a common of `size` bytes: the largest power of two not
// above min(size, 8), less one.
unsigned long commonAlignMask(unsigned long size) {
  unsigned long a = 1;
  while (a * 2 <= size && a < 8) a *= 2;
  return a - 1;
}

bool processSym(Data *d, const uint8_t *p, unsigned long k) {
  nlist s;
  DecodeNList(p, &s);
  d->aod_symIndex[k] = nullptr;
  if (s.n_type & kNStabMask) return true;
  const char *raw = NameAt(d->aod_strings, (uint32_t)d->aod_stringBytes, s.n_strx);
  if (!raw) {
    ZOT_ILRdr_SetError(ENOEXEC, 0, "Symbol %d: name offset 0x%x past string table", (int)k,
                       (unsigned)s.n_strx);
    return false;
  }
  unsigned type = s.n_type & kNTypeMask;
  bool ext = (s.n_type & kNExt) != 0;
  if (type != kNUndf && type != kNAbs && type != kNText && type != kNData && type != kNBss)
    return true;
  if (!ext && type != kNText && type != kNUndf) return true;
  const char *name = ZOT_ILRdrADotOutImpl__FixSym(raw);
  if (!name) {
    ZOT_ILRdr_SetNoMemError();
    return false;
  }
  ZOT_ILSym_EntryPtr e = nullptr;
  if (type == kNUndf) {
    if (d->aod_exporting) {
      ZOT_ILRdr_SetError(ENOEXEC, 0, "Undefined symbol encountered while exporting");
      return false;
    }
    unsigned long info = ext ? kSymInfoExt : 0;
    if (s.n_value)
      info |= ZOT_ILSym_Info_kindCommon | (commonAlignMask(s.n_value) << ZOT_ILSym_Info_alignShift);
    e = ZOT_ILSym_SetReferenced(info, name, nullptr, s.n_value);
  } else if (type == kNAbs) {
    e = ZOT_ILSym_SetDefined(0x0121, name, (ZOT_ILSym_EntryPtr)1, 0, (ZOT_Any)s.n_value,
                             (ZOT_IL_LoadedSegment *)1);
  } else {
    if (type == kNText && !ext) {
      ZOT_Bool noMem = 0;
      char *mod = ZOT_ILRdrADotOutImpl_NameAsModuleName(raw, &noMem);
      if (noMem) {
        ZOT_ILRdr_SetNoMemError();
        return false;
      }
      if (mod) {
        ZOT_ILSym_EntryPtr me =
            ZOT_ILSym_SetDefined(0x8320, mod, nullptr, 0, 0, (ZOT_IL_LoadedSegment *)1);
        if (!me) return false;
        plfOf(d->aod_lf)->plf_pseModule = (ZOT_ILPvt_SymEntryRep *)me;
      }
    }
    ZOT_IL_LoadedSegment *ls = type == kNText ? d->aod_lsText
                               : type == kNData ? d->aod_lsData
                                                : d->aod_lsBss;
    unsigned long shift = type == kNText ? d->aod_shiftText
                          : type == kNData ? d->aod_shiftData
                                           : d->aod_shiftBss;
    ZOT_Any value = (ZOT_Any)((unsigned long)ls->ls_addr + (s.n_value - shift));
    e = ZOT_ILSym_SetDefined(ext ? 0x0221 : 0x0201, name, (ZOT_ILSym_EntryPtr)1, 0, value, ls);
  }
  if (!e) return false;
  d->aod_symIndex[k] = e;
  return true;
}

bool processNList(Data *d) {
  unsigned long n = d->aod_nSyms;
  d->aod_symIndex = (ZOT_ILSym_EntryPtr *)ZOT_ILRdr_MallocTmp((n ? n : 1) * sizeof(void *));
  if (!d->aod_symIndex) {
    ZOT_ILRdr_SetNoMemError();
    return false;
  }
  return forRecords(d, d->aod_layout.symOff, n, kNListBytes,
                    [d](const uint8_t *p, unsigned long k) { return processSym(d, p, k); });
}

// ---- relocations

ZOT_ILSym_EntryPtr segmentTarget(Data *d, unsigned index, long *addend) {
  switch (index) {
    case kNAbs:
      return ZOT_ILRdr_GetSegmentEntry(d->aod_lf->lf_lsAbsolute);
    case kNText:
      *addend -= (long)d->aod_shiftText;
      return ZOT_ILRdr_GetSegmentEntry(d->aod_lsText);
    case kNData:
      *addend -= (long)d->aod_shiftData;
      return ZOT_ILRdr_GetSegmentEntry(d->aod_lsData);
    default:
      *addend -= (long)d->aod_shiftBss;
      return ZOT_ILRdr_GetSegmentEntry(d->aod_lsBss);
  }
}

bool processReloc(Data *d, const uint8_t *p, bool text) {
  reloc_info_sparc r;
  DecodeReloc(p, &r);
  ZOT_IL_LoadedSegment *ls = text ? d->aod_lsText : d->aod_lsData;
  unsigned long shift = text ? d->aod_shiftText : d->aod_shiftData;
  switch (CheckReloc(r, ls->ls_bytes, d->aod_nSyms)) {
    case RelocCheck::ok:
      break;
    case RelocCheck::badType:
      ZOT_ILRdr_SetError(ENOEXEC, 0, "Unknown reloc type");
      return false;
    case RelocCheck::addressPastSeg:
      ZOT_ILRdr_SetError(ENOEXEC, 0, "Reloc: address 0x%x past its %s segment",
                         (unsigned)r.r_address, text ? "text" : "data");
      return false;
    case RelocCheck::indexPastSymbols:
      ZOT_ILRdr_SetError(ENOEXEC, 0, "Reloc: symbol index %d past the symbol table",
                         (int)r.r_index);
      return false;
  }
  ZOT_Any addr = (ZOT_Any)((unsigned long)ls->ls_addr + r.r_address);
  long addend = r.r_addend;
  if (RelocIsPCRelative(r.r_type)) addend += (long)shift - (long)ls->ls_addr;
  ZOT_ILSym_EntryPtr target;
  if (r.r_extern) {
    target = d->aod_symIndex[r.r_index];
  } else if (r.r_index == kNAbs || r.r_index == kNText || r.r_index == kNData ||
             r.r_index == kNBss) {
    target = segmentTarget(d, r.r_index, &addend);
  } else {
    ZOT_ILRdr_SetError(ENOEXEC, 0, "Reloc: internal bad seg index %d", (int)r.r_index);
    return false;
  }
  if (!target) {
    ZOT_ILRdr_SetError(ENOEXEC, 0, "Reloc: cannot find sym entry");
    return false;
  }
  ZOT_ILRdr_Relocate(target, ZOT_ILRdrADotOutImpl_RelocateProc, addr, r.r_type, addend);
  return !failed();
}

bool processRelocs(Data *d) {
  const exec &h = d->aod_exec;
  if (d->aod_exporting) {
    if (h.a_trsize || h.a_drsize) {
      ZOT_ILRdr_SetError(ENOEXEC, 1, "Error -- reloc info encountered during export");
      return false;
    }
    return true;
  }
  // Text and data records are read as one sequence: those within the first
  // a_trsize bytes belong to the text.
  unsigned long nRecords = ((unsigned long)h.a_trsize + h.a_drsize) / kRelocBytes;
  unsigned long trsize = h.a_trsize;
  return forRecords(d, d->aod_layout.trelOff, nRecords, kRelocBytes,
                    [d, trsize](const uint8_t *p, unsigned long k) {
                      return processReloc(d, p, k * kRelocBytes < trsize);
                    });
}

// ---- binding and libraries

long keepFirstUndefined(ZOT_ILSym_EntryPtr ref, ZOT_Ref data) {
  *(ZOT_ILSym_EntryPtr *)data = ref;
  return -ESRCH;
}

// Takes back the entries that a failed export added to an export file that
// existed before it (the driver only unlinks files an attempt created).
void dropNewEntriesOf(ZOT_IL_LoadedFile *lf) {
  ZOT_ILPvt_SymTabRep *s = ZOT_ILPvt_symTab;
  while (ZOT_ILPvt_SymEntryRep *e = s->pst_newSymsTl) {
    if (ZOT_ILPvt_FileOfEntry(&e->pse_se) != plfOf(lf)) break;
    ZOT_ILPvt_NewSymsPopTail();
    ZOT_ILPvt_DeleteSymEntry(e);
  }
}

// ---- the symbols file

// Writes one line, cut to its 1023 characters.
void symLine(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup, const char *fmt, ...)
    ZOT_PRINTF_LIKE(3, 4);
void symLine(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup, const char *fmt, ...) {
  char line[kLineBytes];
  va_list ap;
  va_start(ap, fmt);
  int n = ZOT_BaseImpl_vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = strnlen(line, sizeof line);
  (void)ZOT_IO_Write(ILsymtab, line, len, sigMask, wakeup);
  (void)ZOT_IO_FSync(ILsymtab, sigMask, wakeup);
}

struct CommonWalk {
  unsigned long end;
};

long commonLine(ZOT_ILSym_EntryPtr se, ZOT_Ref data) {
  auto *w = (CommonWalk *)data;
  if (se->se_value.sv_abs >= w->end) return 1;
  symLine(nullptr, ZOT_Msec_waitForever, "C: %lx %s\n", se->se_value.sv_abs, se->se_name);
  return 0;
}

// The process that made the file; a child that inherited the at-exit list
// leaves the file to it.
int symbolsFilePid;

int hostPid() {
  ZOT_ILPvt_EnterSys();
  int pid = (int)getpid();
  ZOT_ILPvt_ExitSys();
  return pid;
}

// At exit, which may follow a panic or come from a signal handler while
// the I/O layer's locks are held: the host's unlink, inside the critical
// section (the name is absolute, so nothing of the working directory is
// needed).
void removeSymbolsFile(ZOT_Ref) {
  ZOT_ILPvt_EnterSys();
  if ((int)getpid() == symbolsFilePid) (void)unlink(ILsymtabName);
  ZOT_ILPvt_ExitSys();
}

// A file left at the name by an earlier process with the same id: a
// regular file of this user (not followed when it is a link).
bool isOwnStaleFile(const char *path) {
  struct stat st;
  ZOT_ILPvt_EnterSys();
  int r = lstat(path, &st);
  uid_t me = geteuid();
  ZOT_ILPvt_ExitSys();
  return r == 0 && S_ISREG(st.st_mode) && st.st_uid == me;
}

void makeSymbolsFile() {
  ILsymtab = -1;
  if (!ZOT_IO_Open || !ZOT_IO_GlobalFDFromFD || !ZOT_IO_Close || !ZOT_ILPvt_HaveThread()) return;
  int pid = ZOT_getpid ? ZOT_getpid() : hostPid();
  ZOT_Base_sprintf(ILsymtabName, "/tmp/ILsymtab.pid%d", pid);
  ZOT_sigset_t old;
  ZOT_ILPvt_MaskAll(&old);
  // Never through a link, never into a file that someone else made.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  ZOT_ERes fd = ZOT_IO_Open(ILsymtabName, flags, 0444, nullptr, ZOT_Msec_waitForever);
  if (fd == -EEXIST && ZOT_IO_Unlink && isOwnStaleFile(ILsymtabName) &&
      ZOT_IO_Unlink(ILsymtabName, nullptr, ZOT_Msec_waitForever) == 0)
    fd = ZOT_IO_Open(ILsymtabName, flags, 0444, nullptr, ZOT_Msec_waitForever);
  if (fd >= 0) {
    symbolsFilePid = hostPid();
    ZOT_Base_AtExit(removeSymbolsFile, nullptr);
    ZOT_ERes g = ZOT_IO_GlobalFDFromFD((int)fd);
    (void)ZOT_IO_Close((int)fd, nullptr, ZOT_Msec_waitForever);
    if (g >= 0) ILsymtab = (int)g;
  }
  ZOT_ILPvt_RestoreMask(&old);
}

// ---- the vector

long aoutFree(ZOT_ILRdr_TPtr) { return 0; }
ZOT_ILRdr_ID aoutGetID(ZOT_ILRdr_TPtr) { return kID; }
void aoutAbort(ZOT_ILRdr_TPtr, ZOT_IL_LoadedFile *, const ZOT_sigset_t *, ZOT_Msec) {}

}  // namespace

extern "C" {

ZOT_ILRdrADotOutPvt_DataRep *ZOT_ILRdrADotOutImpl_dataPtr;
char ILsymtabName[1024];
int ILsymtab = -1;

ZOT_ILRdr_TProcsRep ZOT_ILRdrADotOutImpl_tProcs = {
    aoutFree, aoutGetID, ZOT_ILRdrADotOutImpl_Load, ZOT_ILRdrADotOutImpl_Export,
    ZOT_ILRdrADotOutImpl_Commit, aoutAbort, nullptr};
ZOT_ILRdr_TRep ZOT_ILRdrADotOutImpl_rdr = {&ZOT_ILRdrADotOutImpl_tProcs};

const char *ZOT_ILRdrADotOutImpl__FixSym(const char *name) {
  if (name[0] == '_') {
    for (const char *kept : kNamesKeptWhole)
      if (strcmp(name, kept) == 0) return name;
    return name + 1;
  }
  if (name[0] == '.' || name[0] == 0) return name;
  size_t len = strlen(name);
  char *c = (char *)ZOT_ILRdr_MallocTmp(len + 2);
  if (!c) return nullptr;
  c[0] = '.';
  memcpy(c + 1, name, len + 1);
  return c;
}

char *ZOT_ILRdrADotOutImpl_NameAsModuleName(const char *name, ZOT_Bool *noMem) {
  size_t len = strlen(name);
  const char *start = name;
  const char *end = name + len;
  bool changed = false;
  if (len >= 2 && end[-2] == '.' && end[-1] == 'o') {
    end -= 2;
    changed = true;
  }
  if (end - start >= 5 && strncmp(start, "FILE-", 5) == 0) {
    start += 5;
    while (start < end && *start >= '0' && *start <= '9') start++;
    if (start < end && *start == '-') start++;
    changed = true;
  }
  if (!changed) return nullptr;
  size_t n = (size_t)(end - start);
  char *m = (char *)ZOT_ILRdr_MallocTmp(n + 1);
  if (!m) {
    if (noMem) *noMem = 1;
    return nullptr;
  }
  memcpy(m, start, n);
  m[n] = 0;
  return m;
}

void ZOT_ILRdrADotOutImpl_RelocateProc(ZOT_Any addr, unsigned long relocType, long addend,
                                       ZOT_ILSym_EntryPtr se) {
  unsigned long kind = se ? se->se_info & ZOT_ILSym_Info_kindMask : ~0ul;
  unsigned long base;
  if (kind == ZOT_ILSym_Info_kindAbs || kind == ZOT_ILSym_Info_kindRel ||
      kind == ZOT_ILSym_Info_kindCommon) {
    base = se->se_value.sv_abs;
  } else if (kind == ZOT_ILSym_Info_kindSegment && se->se_src) {
    base = (unsigned long)se->se_src->ls_addr;
  } else {
    ZOT_ILRdr_SetError(EINVAL, 0, "Internal err: bad reloc sym type");
    return;
  }
  int64_t v = (int64_t)addend + (int64_t)base;
  switch (ApplyReloc((uint8_t *)addr, (unsigned)relocType, v)) {
    case RelocApply::ok:
      break;
    case RelocApply::overflow:
      // The field holds the value cut to its width; SPARC code is never
      // run here, so the load goes on.
      ZOT_Base_Msg("Warning: reloc value 0x%lx of %s does not fit its %d-bit field at 0x%lx\n",
                   (unsigned long)v, se->se_name ? se->se_name : "", (int)RelocFieldBits(relocType),
                   (unsigned long)addr);
      break;
    case RelocApply::badType:
      ZOT_ILRdr_SetError(ENOEXEC, 0, "Unknown reloc type");
      break;
  }
}

ZOT_ERes ZOT_ILRdrADotOutImpl_Setup(void) { return 0; }

ZOT_ERes ZOT_ILRdrADotOutImpl_Run(void) {
  makeSymbolsFile();
  return ZOT_ILRdr_RegisterReader(&ZOT_ILRdrADotOutImpl_rdr);
}

void ZOT_ILRdrADotOutImpl_Load(ZOT_ILRdr_TPtr self, ZOT_DataSource_ObjPtr objFile,
                               ZOT_Ref rdrArg, ZOT_ILSym_EntryPtr demandedSym,
                               ZOT_IL_LibList libs, const ZOT_sigset_t *sigMask,
                               ZOT_Msec wakeup) {
  Data *saved = ZOT_ILRdrADotOutImpl_dataPtr;
  Data *d = newData(objFile, 0, sigMask, wakeup);
  if (!d) return;
  ZOT_ILRdrADotOutImpl_dataPtr = d;
  d->aod_lf = ZOT_ILRdr_CreateAndLinkLoadedFile(objFile, self, rdrArg);
  bool ok = d->aod_lf && readHeader(d, true) && readStrings(d) && makeLoadSegments(d) &&
            processNList(d) && processRelocs(d);
  if (ok && demandedSym && !ZOT_ILRdr_LookupDef(demandedSym)) {
    ZOT_ILRdr_SetError(ESRCH, 1, "Sym %s in library directory but undefined",
                       demandedSym->se_name);
    ok = false;
  }
  ZOT_ILSym_EntryPtr missing = nullptr;
  if (ok) ZOT_ILRdr_CheckUndefinedRefs(keepFirstUndefined, &missing);
  // The scratch memory, this record with it, is not touched again: a library
  // load empties it.
  ZOT_ILRdrADotOutImpl_dataPtr = saved;
  if (missing) {
    ZOT_DataSource_Reset(objFile, 0, sigMask, wakeup);
    ZOT_ILRdr_LibLoad(missing, libs, sigMask, wakeup);
  }
}

void ZOT_ILRdrADotOutImpl_Export(ZOT_ILRdr_TPtr self, ZOT_DataSource_ObjPtr objFile,
                                 ZOT_Bool needSyms, ZOT_Ref rdrArg,
                                 const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  Data *saved = ZOT_ILRdrADotOutImpl_dataPtr;
  Data *d = newData(objFile, 1, sigMask, wakeup);
  if (!d) return;
  ZOT_ILRdrADotOutImpl_dataPtr = d;
  // Exported before (without symbols): the export file is taken up again.
  ZOT_IL_LoadedFile *last = ZOT_IL_GetLastLoadedFile();
  bool again = last && last->lf_ds == objFile && last->lf_rdrID == kID;
  d->aod_lf = again ? last : ZOT_ILRdr_CreateAndLinkLoadedFile(objFile, self, rdrArg);
  bool ok = d->aod_lf && readHeader(d, needSyms) && makeExportSegments(d);
  if (ok && needSyms) {
    ok = readStrings(d) && processNList(d) && processRelocs(d);
    if (ok) ZOT_ILRdr_CheckUndefinedRefs(nullptr, nullptr);
  }
  if (failed() && again) dropNewEntriesOf(last);
  ZOT_ILRdrADotOutImpl_dataPtr = saved;
}

void ZOT_ILRdrADotOutImpl_Commit(ZOT_ILRdr_TPtr, ZOT_IL_LoadedFile *lf,
                                 const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  if (ILsymtab >= 0 && ZOT_IO_Write && ZOT_IO_FSync) {
    char name[kLineBytes];
    unsigned long fOffset = 0;
    long n = lf->lf_ds ? ZOT_DataSource_GetName(lf->lf_ds, name, sizeof name - 1, &fOffset) : 0;
    name[n < 0 ? 0 : n < (long)sizeof name - 1 ? n : (long)sizeof name - 1] = 0;
    unsigned long text = 0, data = 0, bss = 0;
    for (ZOT_IL_LoadedSegment *ls = lf->lf_ls; ls; ls = ls->ls_next) {
      if (strcmp(ls->ls_name, ZOT_IL_SegName_text) == 0) {
        text = (unsigned long)ls->ls_addr;
      } else if (strcmp(ls->ls_name, ZOT_IL_SegName_data) == 0) {
        data = (unsigned long)ls->ls_addr;
      } else if (strcmp(ls->ls_name, ZOT_IL_SegName_bss) == 0) {
        bss = (unsigned long)ls->ls_addr;
      } else if (strcmp(ls->ls_name, ZOT_IL_SegName_com) == 0) {
        CommonWalk w = {(unsigned long)ls->ls_addr + ls->ls_bytes};
        (void)ZOT_ILSym_GetEntriesByValue(ls->ls_addr, commonLine, &w);
      }
    }
    symLine(sigMask, wakeup, "F: %lx %lx %lx %lx %s\n", text, data, bss, fOffset, name);
  }
  // The symbols file never makes a commit fail.
  ZOT_ILRdr_ClearError();
}

}  // extern "C"
