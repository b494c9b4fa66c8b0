// The shared-object reader ("SunE"), the export reader: it enters the
// running program and every shared object already mapped as loaded files,
// one segment per loadable segment, and loads further ELF shared objects
// through the host's dynamic linker, each load mapping a fresh private copy
// of the file.  Symbols stay with the dynamic linker and are found one name
// at a time through dlsym.
//
// Every call into the dynamic linker runs inside the system critical
// section (glibc believes it has one thread), and its error text is copied
// before the section is left.  Constructors and destructors of the objects
// run inside those calls, in the thread that holds the load-state lock: for
// as long as they run, ZOT_IL_Lock from that thread answers -EDEADLK at once
// instead of waiting for the lock its own thread holds.  Constructors must
// not wait either: a thread switch in the middle of dlopen would let another
// thread into the dynamic linker.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include "il/rdr_so_pvt.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// The program's dynamic section (<link.h>); a program without one has no
// run-time linker to ask.
#pragma weak _DYNAMIC

extern "C" {
// File sources and descriptors come with the I/O layer; without it no file
// can be read and nothing loads.
ZOT_WEAK ZOT_ERes ZOT_IO_Open(const char *path, int oflag, unsigned long mode,
                              const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_WEAK ZOT_ERes ZOT_IO_Read(int fildes, void *buf, size_t nbyte, const ZOT_sigset_t *sigMask,
                              ZOT_Msec wakeup);
ZOT_WEAK ZOT_ERes ZOT_IO_Close(int fildes, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_WEAK ZOT_IOGbl_DEPtr ZOT_IOGbl_DEPtr_FromFD(int fd);
ZOT_WEAK extern const ZOT_IOGbl_DEProcsRep ZOT_IOGblUFSImpl_methods;
ZOT_WEAK ZOT_ERes ZOT_DataSource_FromFileName(const char *fileName, unsigned long fOffset,
                                              ZOT_Bool eager, ZOT_Bool mapOK,
                                              ZOT_DataSource_ObjPtr *resultp,
                                              const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
}

namespace {

using Data = ZOT_ILRdrDLOpenImpl_DataRep;
using PLF = ZOT_ILPvt_LoadedFileRep;

constexpr ZOT_ILRdr_ID kID = ZOT_ILRdrPvt_idSunE;
constexpr long kUniqueBufBytes = 1057;
constexpr long kUniqueNameLimit = 1024;
constexpr unsigned long kCopyChunk = 16384;
// What the kernel copies in one go inside the critical section.
constexpr size_t kSendSlice = 1 << 20;
// Link-map entries collected in one pass of the critical section.
constexpr int kBatch = 32;

const char kUniqueError[] = "unique filename error";
const char kFormatError[] = "file format error";
const char kCopyError[] = "private copy error";

char dlerrorBuf[ZOT_ILPvt_msgBytes];
struct link_map *firstAfterProgram;  // cached
struct link_map *programLM;          // cached
uintptr_t vdsoBase;
long pid;

// Inside the critical section.
long processID() {
  if (!pid) pid = getpid();
  return pid;
}

bool failed() { return ZOT_IL_IsError(); }

// The dynamic linker's calls: inside the critical section, and marked as
// the place where constructors and destructors run.
struct InLinker {
  ZOT_Th_TPtr saved;
  InLinker() {
    ZOT_ILPvt_EnterSys();
    saved = ZOT_ILPvt_ctorThread;
    if (ZOT_ILPvt_HaveThread()) ZOT_ILPvt_ctorThread = ZOT_Th_CurrThread();
  }
  ~InLinker() {
    ZOT_ILPvt_ctorThread = saved;
    ZOT_ILPvt_ExitSys();
  }
};

// Inside the critical section: keeps the linker's text, if any, as the
// pending one.
void keepDLError() {
  const char *e = dlerror();
  if (!e) return;
  size_t n = strlen(e);
  if (n >= sizeof dlerrorBuf) n = sizeof dlerrorBuf - 1;
  memcpy(dlerrorBuf, e, n);
  dlerrorBuf[n] = 0;
  ZOT_ILRdrDLOpenImpl_dlerrorMsg = dlerrorBuf;
}

void putDecimal(char *&p, long v) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *p++ = tmp[--n];
}

// The name under which the linker maps the private copy fd: /proc/<pid>/fd/
// <fd> names the file from outside the process too (a debugger reads it).
void procName(char *buf, long id, int fd) {
  char *p = buf;
  memcpy(p, "/proc/", 6);
  p += 6;
  putDecimal(p, id);
  memcpy(p, "/fd/", 4);
  p += 4;
  putDecimal(p, fd);
  *p = 0;
}

// Reads up to n bytes (fewer only at the end of the file or on an error).
ZOT_ERes readFully(int fd, void *buf, unsigned long n) {
  unsigned long got = 0;
  while (got < n) {
    ZOT_ERes r = ZOT_IO_Read(fd, (char *)buf + got, n - got, ZOT_ILRdrDLOpenImpl_sigMask,
                             ZOT_ILRdrDLOpenImpl_wakeup);
    if (r < 0) return r;
    if (r == 0) break;
    got += (unsigned long)r;
  }
  return (ZOT_ERes)got;
}

// Inside the critical section.
bool writeAll(int fd, const void *buf, unsigned long n) {
  const char *p = (const char *)buf;
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= (unsigned long)w;
  }
  return true;
}

bool headerFits(const Elf64_Ehdr *h) {
  return h->e_ident[EI_MAG0] == ELFMAG0 && h->e_ident[EI_MAG1] == ELFMAG1 &&
         h->e_ident[EI_MAG2] == ELFMAG2 && h->e_ident[EI_MAG3] == ELFMAG3 &&
         h->e_ident[EI_CLASS] == ELFCLASS64 && h->e_ident[EI_DATA] == ELFDATA2LSB &&
         h->e_machine == EM_X86_64;
}

// The host descriptor behind a descriptor of the I/O layer's file
// provider, or -1.
int hostFileOf(int fd) {
  if (!ZOT_IOGbl_DEPtr_FromFD || !&ZOT_IOGblUFSImpl_methods) return -1;
  ZOT_IOGbl_DEPtr gde = ZOT_IOGbl_DEPtr_FromFD(fd);
  if (!gde || gde->gde_gdep != &ZOT_IOGblUFSImpl_methods) return -1;
  return (int)gde->gde_data[0];
}

// A private copy of the file behind fd (its first bytes, hdr, already
// read) in a new memory file; -1 on failure.  The kernel copies a plain
// file, a slice at a time; any other is read through the I/O layer.
int privateCopy(int fd, const char *name, const void *hdr, unsigned long hdrBytes) {
  const char *base = strrchr(name, '/');
  base = base ? base + 1 : name;
  char memName[200];
  size_t n = strlen(base);
  if (n >= sizeof memName) n = sizeof memName - 1;
  memcpy(memName, base, n);
  memName[n] = 0;

  ZOT_ILPvt_EnterSys();
  int mfd = memfd_create(memName, MFD_CLOEXEC | MFD_EXEC);
  if (mfd < 0 && errno == EINVAL) mfd = memfd_create(memName, MFD_CLOEXEC);
  bool ok = mfd >= 0 && writeAll(mfd, hdr, hdrBytes);
  ZOT_ILPvt_ExitSys();
  int hfd = ok ? hostFileOf(fd) : -1;
  bool copied = false;
  for (off_t off = (off_t)hdrBytes; ok && hfd >= 0;) {
    ZOT_ILPvt_EnterSys();
    ssize_t w = sendfile(mfd, hfd, &off, kSendSlice);
    int err = errno;
    ZOT_ILPvt_ExitSys();
    if (w == 0) {
      copied = true;
      break;
    }
    if (w < 0 && err != EINTR) {
      // Not for this file: the other way, unless it got under way.
      ok = off == (off_t)hdrBytes && (err == EINVAL || err == ENOSYS);
      break;
    }
  }
  char *buf = ok && !copied ? (char *)ZOT_MM_Alloc(kCopyChunk, 1, 0) : nullptr;
  if (ok && !copied && !buf) ok = false;
  while (ok && !copied) {
    ZOT_ERes r = ZOT_IO_Read(fd, buf, kCopyChunk, ZOT_ILRdrDLOpenImpl_sigMask,
                             ZOT_ILRdrDLOpenImpl_wakeup);
    if (r <= 0) {
      ok = r == 0;
      break;
    }
    ZOT_ILPvt_EnterSys();
    ok = writeAll(mfd, buf, (unsigned long)r);
    ZOT_ILPvt_ExitSys();
  }
  ZOT_MM_Free(buf);
  if (!ok && mfd >= 0) {
    ZOT_ILPvt_EnterSys();
    close(mfd);
    ZOT_ILPvt_ExitSys();
    mfd = -1;
  }
  return mfd;
}

// SafeDLOpen; *fdp receives the private copy's descriptor (or -1).
void *dlOpen(const char *name, int flags, int *fdp) {
  ZOT_ILRdrDLOpenImpl_dlerrorMsg = nullptr;
  *fdp = -1;
  bool fresh = (flags & ZOT_ILRdrDLOpenImpl_uniqueFlag) != 0;
  flags &= ~ZOT_ILRdrDLOpenImpl_uniqueFlag;
  char *unique = nullptr;
  if (name && fresh) {
    unique = (char *)ZOT_MM_Alloc(kUniqueBufBytes, 1, 0);
    if (!unique || ZOT_ILRdrDLOpenImpl_UniqueifyName(name, unique, kUniqueBufBytes) < 0) {
      ZOT_MM_Free(unique);
      ZOT_ILRdrDLOpenImpl_dlerrorMsg = kUniqueError;
      return nullptr;
    }
    name = unique;
  }
  // An object asked for with RTLD_NOLOAD is one already mapped: no file
  // is read for it.
  int mfd = -1;
  if (name && !(flags & RTLD_NOLOAD)) {
    const char *why = kFormatError;
    ZOT_ERes fd = ZOT_IO_Open ? ZOT_IO_Open(name, O_RDONLY, 0, ZOT_ILRdrDLOpenImpl_sigMask,
                                            ZOT_ILRdrDLOpenImpl_wakeup)
                              : -ENOSYS;
    if (fd >= 0) {
      Elf64_Ehdr hdr;
      if (readFully((int)fd, &hdr, sizeof hdr) == (ZOT_ERes)sizeof hdr && headerFits(&hdr)) {
        why = nullptr;
        if (fresh && (mfd = privateCopy((int)fd, name, &hdr, sizeof hdr)) < 0) why = kCopyError;
      }
      (void)ZOT_IO_Close((int)fd, ZOT_ILRdrDLOpenImpl_sigMask, ZOT_ILRdrDLOpenImpl_wakeup);
    }
    if (why) {
      ZOT_MM_Free(unique);
      ZOT_ILRdrDLOpenImpl_dlerrorMsg = why;
      return nullptr;
    }
  }
  void *h;
  {
    InLinker in;
    char path[48];
    if (mfd >= 0) procName(path, processID(), mfd);
    h = dlopen(mfd >= 0 ? path : name, flags);
    if (!h) {
      keepDLError();
      if (mfd >= 0) close(mfd);
      mfd = -1;
    }
  }
  ZOT_MM_Free(unique);
  *fdp = mfd;
  return h;
}

// A file that could not be made whole leaves its object to the caller.
ZOT_IL_LoadedFile *disown(Data *d) {
  d->dlod_handle = nullptr;
  d->dlod_fd = -1;
  return nullptr;
}

struct link_map *linkMapOf(void *h) {
  struct link_map *lm = nullptr;
  InLinker in;
  if (dlinfo(h, RTLD_DI_LINKMAP, &lm) != 0) {
    keepDLError();
    lm = nullptr;
  }
  return lm;
}

// The program's own entry, the head of the linker's list (null when the
// program has no dynamic section or no debug entry).
struct link_map *listHead() {
  if (programLM || !_DYNAMIC) return programLM;
  for (ElfW(Dyn) *d = _DYNAMIC; d->d_tag != DT_NULL; d++) {
    if (d->d_tag != DT_DEBUG) continue;
    struct r_debug *rd = (struct r_debug *)d->d_un.d_ptr;
    if (rd) programLM = rd->r_map;
    break;
  }
  return programLM;
}

// Gives an object back: its handle, and the private copy once the object
// is really gone (an object that stays mapped keeps its copy and so its
// name in the linker's list).
void releaseObject(void *h, struct link_map *lm, int fd) {
  ZOT_ILRdrDLOpenImpl_dlerrorMsg = nullptr;
  if (!h) return;
  InLinker in;
  if (dlclose(h) != 0) keepDLError();
  if (fd < 0) return;
  bool gone;
  struct link_map *head = lm ? listHead() : nullptr;
  if (head) {
    // An entry at lm's address after the dlclose is lm itself, unless a
    // destructor mapped something there: then the copy merely stays open.
    struct link_map *p = head;
    while (p && p != lm) p = p->l_next;
    gone = p == nullptr;
  } else {
    char path[48];
    procName(path, processID(), fd);
    void *still = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (still) dlclose(still);
    (void)dlerror();
    gone = still == nullptr;
  }
  if (gone) close(fd);
}

// Gives back the objects of the files newer than `before`, newest first.
void releaseFilesAfter(ZOT_IL_LoadedFile *before) {
  for (ZOT_IL_LoadedFile *lf = ZOT_IL_GetLastLoadedFile(); lf && lf != before; lf = lf->lf_prev) {
    if (lf->lf_rdrID != kID || !lf->lf_rdrData) continue;
    Data *d = (Data *)lf->lf_rdrData;
    releaseObject(d->dlod_handle, d->dlod_lm, d->dlod_fd);
    d->dlod_handle = nullptr;
    d->dlod_fd = -1;
  }
}

bool fileHoldsOwn(ZOT_IL_LoadedFile *before, void *h) {
  for (ZOT_IL_LoadedFile *lf = ZOT_IL_GetLastLoadedFile(); lf && lf != before; lf = lf->lf_prev)
    if (lf->lf_rdrID == kID && lf->lf_rdrData && ((Data *)lf->lf_rdrData)->dlod_handle == h)
      return true;
  return false;
}

bool isVDSO(const struct link_map *lm) {
  return (vdsoBase && lm->l_addr == vdsoBase) || !lm->l_name || !strchr(lm->l_name, '/');
}

// 1 when a loaded file of this reader holds lm, 0 if none, -1 when one of
// them has no data.
int heldByFile(const struct link_map *lm) {
  for (PLF *f = ZOT_ILPvt_symTab->pst_plfFirst; f; f = (PLF *)f->plf_lf.lf_next) {
    if (f->plf_lf.lf_rdrID != kID) continue;
    Data *d = (Data *)f->plf_lf.lf_rdrData;
    if (!d) return -1;
    if (d->dlod_lm == lm) return 1;
  }
  return 0;
}

// ---- program headers, from memory

struct PhdrQuery {
  const struct link_map *lm;  // null: the program, the first object listed
  const ElfW(Phdr) *phdr;
  ElfW(Half) phnum;
  ElfW(Addr) base;
  bool found;
};

int phdrCallback(struct dl_phdr_info *info, size_t, void *data) {
  PhdrQuery *q = (PhdrQuery *)data;
  if (q->lm && info->dlpi_addr != q->lm->l_addr) return 0;
  q->phdr = info->dlpi_phdr;
  q->phnum = info->dlpi_phnum;
  q->base = info->dlpi_addr;
  q->found = true;
  return 1;
}

bool findPhdrs(PhdrQuery *q) {
  ZOT_ILPvt_EnterSys();
  dl_iterate_phdr(phdrCallback, q);
  ZOT_ILPvt_ExitSys();
  return q->found && q->phdr;
}

// ---- the reader's vector

long rdrFree(ZOT_ILRdr_TPtr) { return 0; }
ZOT_ILRdr_ID rdrGetID(ZOT_ILRdr_TPtr) { return kID; }

void saveCall(ZOT_Ref rdrArg, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_ILRdrDLOpenImpl_sigMask = sigMask;
  ZOT_ILRdrDLOpenImpl_wakeup = wakeup;
  ZOT_ILRdrDLOpenImpl_thisRdrArg = rdrArg;
}

void rdrExport(ZOT_ILRdr_TPtr, ZOT_DataSource_ObjPtr objFile, ZOT_Bool, ZOT_Ref rdrArg,
               const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  // Symbols are always found through dlsym, so an export with symbols
  // after one without has nothing to add.
  if (ZOT_IL_GetFirstLoadedFile()) return;
  saveCall(rdrArg, sigMask, wakeup);
  void *h = ZOT_ILRdrDLOpenImpl_SafeDLOpen(nullptr, RTLD_LAZY);
  if (!h) {
    ZOT_ILRdr_SetError(EAGAIN, 0, "Bad format for symbol file");
    return;
  }
  if (!ZOT_ILRdrDLOpenImpl_MkLFEAndLSEs(objFile, h, nullptr, -1)) {
    (void)ZOT_ILRdrDLOpenImpl_SafeDLClose(h);
    return;
  }
  ZOT_ILRdrDLOpenImpl_ProcessNewFiles(nullptr, nullptr, -1, nullptr);
  // The driver unlinks the files of a failed attempt without asking their
  // reader: give their objects back here.
  if (failed()) releaseFilesAfter(nullptr);
}

void rdrLoad(ZOT_ILRdr_TPtr, ZOT_DataSource_ObjPtr objFile, ZOT_Ref rdrArg,
             ZOT_ILSym_EntryPtr demandedSym, ZOT_IL_LibList, const ZOT_sigset_t *sigMask,
             ZOT_Msec wakeup) {
  if (!ZOT_IL_GetFirstLoadedFile()) {
    ZOT_ILRdr_SetError(EINVAL, 1, "Internal error -- load before export");
    return;
  }
  if (demandedSym) {
    ZOT_ILRdr_SetError(ENOSYS, 0, "DLOpen load by demanded sym not supported");
    return;
  }
  saveCall(rdrArg, sigMask, wakeup);
  long len = objFile ? ZOT_DataSource_GetName(objFile, nullptr, 0, nullptr) : 0;
  if (len <= 0) {
    ZOT_ILRdr_SetError(EINVAL, 1, "Internal error: unnamed symbol file");
    return;
  }
  char *name = (char *)ZOT_MM_Alloc((size_t)len + 1, 1, 0);
  if (!name) {
    ZOT_ILRdr_SetNoMemError();
    return;
  }
  (void)ZOT_DataSource_GetName(objFile, name, len + 1, nullptr);
  name[len] = 0;

  int fd;
  void *h = dlOpen(name, ZOT_ILRdrDLOpenImpl_uniqueFlag | RTLD_LAZY, &fd);
  struct link_map *own = h ? linkMapOf(h) : nullptr;
  if (!own) {
    const char *why = ZOT_ILRdrDLOpenImpl_SafeDLError();
    ZOT_ILRdr_SetError(EINVAL, 0, "Cannot load %s (%s)", name, why ? why : "");
    if (h) releaseObject(h, nullptr, fd);
  } else {
    ZOT_IL_LoadedFile *before = ZOT_IL_GetLastLoadedFile();
    ZOT_ILRdrDLOpenImpl_ProcessNewFiles(objFile, h, fd, own);
    if (failed()) {
      // The driver unlinks the files of a failed attempt without asking
      // their reader: give their objects back here.
      bool inFile = fileHoldsOwn(before, h);
      releaseFilesAfter(before);
      if (!inFile) releaseObject(h, own, fd);
    }
  }
  ZOT_MM_Free(name);
}

void rdrAbort(ZOT_ILRdr_TPtr, ZOT_IL_LoadedFile *lf, const ZOT_sigset_t *, ZOT_Msec) {
  Data *d = (Data *)lf->lf_rdrData;
  if (!d || !d->dlod_handle) return;
  releaseObject(d->dlod_handle, d->dlod_lm, d->dlod_fd);
  d->dlod_handle = nullptr;
  d->dlod_fd = -1;
}

long rdrGetEntries(ZOT_ILRdr_TPtr, ZOT_IL_LoadedFile *lf, const char *pattern,
                   ZOT_Bool caseSensitive, ZOT_ILSym_GetEntriesCallbackProc proc, ZOT_Ref data) {
  if (!caseSensitive || strchr(pattern, '*')) return -ENOSYS;
  Data *d = (Data *)lf->lf_rdrData;
  if (!d || !d->dlod_handle) return -EINVAL;
  void *addr = ZOT_ILRdrDLOpenImpl_SafeDLSym(d->dlod_handle, pattern);
  if (!addr) return 0;
  ZOT_IL_LoadedSegment *ls = ZOT_IL_GetLoadedSegmentFromAddress((ZOT_Any)addr);
  // A definition of another file is offered in that file's turn.
  if (ls && ls->ls_lf != lf) return 0;
  auto *se = (ZOT_ILSym_EntryPtr)ZOT_ILRdr_Malloc(sizeof(ZOT_ILSym_EntryRep));
  if (!se) return -ENOMEM;
  se->se_info = ls ? 0x0221 : 0x0021;
  se->se_name = (char *)pattern;
  se->se_nameQualifier = nullptr;
  se->se_size = 0;
  se->se_value.sv_rel = addr;
  se->se_src = ls ? ls : lf->lf_lsAbsolute;
  return proc(se, data);
}

}  // namespace

extern "C" {

ZOT_ILRdr_TProcsRep ZOT_ILRdrDLOpenImpl_tProcs = {
    rdrFree, rdrGetID, rdrLoad, rdrExport, ZOT_ILRdrCommitProc_Null, rdrAbort, rdrGetEntries,
};
ZOT_ILRdr_TRep ZOT_ILRdrDLOpenImpl_rdr = {&ZOT_ILRdrDLOpenImpl_tProcs};

const ZOT_sigset_t *ZOT_ILRdrDLOpenImpl_sigMask;
ZOT_Msec ZOT_ILRdrDLOpenImpl_wakeup = 0xFFFFFFFFu;  // for ever
ZOT_Ref ZOT_ILRdrDLOpenImpl_thisRdrArg;
const char *ZOT_ILRdrDLOpenImpl_dlerrorMsg;
unsigned short ZOT_ILRdrDLOpenImpl_uniqueCounter;

ZOT_ERes ZOT_ILRdrDLOpenImpl_Setup(void) {
  ZOT_ILRdrGlue_exportRdrID = kID;
  vdsoBase = (uintptr_t)getauxval(AT_SYSINFO_EHDR);
  return 0;
}

ZOT_ERes ZOT_ILRdrDLOpenImpl_Run(void) { return ZOT_ILRdr_RegisterReader(&ZOT_ILRdrDLOpenImpl_rdr); }

long ZOT_ILRdrDLOpenImpl_UniqueifyName(const char *fn, char *buf, long bufLen) {
  unsigned u = ZOT_ILRdrDLOpenImpl_uniqueCounter++;
  const char *slash = strrchr(fn, '/');
  if (!slash) return -EINVAL;
  long need = (long)strlen(fn) + 33;
  if (need > bufLen) return -EFAULT;
  if (need >= kUniqueNameLimit) return -ENAMETOOLONG;
  size_t dir = (size_t)(slash + 1 - fn);
  char *p = buf;
  memcpy(p, fn, dir);
  p += dir;
  for (; u; u >>= 1) {
    if (u & 1) *p++ = '.';
    *p++ = '/';
  }
  size_t rest = strlen(slash + 1);
  memcpy(p, slash + 1, rest + 1);
  return (long)(p + rest - buf);
}

void *ZOT_ILRdrDLOpenImpl_SafeDLOpen(const char *name, int flags) {
  // A private copy opened here stays open: the object may be mapped from
  // it for as long as the process lives.
  int fd;
  return dlOpen(name, flags, &fd);
}

long ZOT_ILRdrDLOpenImpl_SafeDLClose(void *handle) {
  ZOT_ILRdrDLOpenImpl_dlerrorMsg = nullptr;
  if (!handle) return 0;
  InLinker in;
  int r = dlclose(handle);
  if (r) keepDLError();
  return r;
}

void *ZOT_ILRdrDLOpenImpl_SafeDLSym(void *handle, const char *name) {
  ZOT_ILRdrDLOpenImpl_dlerrorMsg = nullptr;
  InLinker in;
  void *p = dlsym(handle, name);
  if (!p) keepDLError();
  return p;
}

const char *ZOT_ILRdrDLOpenImpl_SafeDLError(void) {
  const char *m = ZOT_ILRdrDLOpenImpl_dlerrorMsg;
  ZOT_ILRdrDLOpenImpl_dlerrorMsg = nullptr;
  if (m) return m;
  ZOT_ILPvt_EnterSys();
  keepDLError();
  ZOT_ILPvt_ExitSys();
  m = ZOT_ILRdrDLOpenImpl_dlerrorMsg;
  ZOT_ILRdrDLOpenImpl_dlerrorMsg = nullptr;
  return m;
}

struct link_map *ZOT_ILRdrDLOpenImpl_FirstDLOpenedLinkMap(void) {
  if (!_DYNAMIC) {
    ZOT_ILRdr_SetError(EINVAL, 0, "Dynamic shared objects not supported");
    return nullptr;
  }
  if (firstAfterProgram) return firstAfterProgram;
  ZOT_ILPvt_EnterSys();
  struct link_map *head = listHead();
  if (head) firstAfterProgram = head->l_next;
  ZOT_ILPvt_ExitSys();
  return firstAfterProgram;
}

ZOT_IL_LoadedFile *ZOT_ILRdrDLOpenImpl_MkLFEAndLSEs(ZOT_DataSource_ObjPtr ds,
                                                    void *dlopenHandle,
                                                    struct link_map *linkMap, int fd) {
  Data *d = (Data *)ZOT_ILRdr_Malloc(sizeof(Data));
  if (!d) {
    ZOT_ILRdr_SetNoMemError();
    return nullptr;
  }
  d->dlod_handle = dlopenHandle;
  d->dlod_lm = linkMap;
  d->dlod_fd = fd;
  ZOT_IL_LoadedFile *lf =
      ZOT_ILRdr_CreateAndLinkLoadedFile(ds, &ZOT_ILRdrDLOpenImpl_rdr, ZOT_ILRdrDLOpenImpl_thisRdrArg);
  if (!lf) {
    if (ds) (void)ZOT_DataSource_Free(ds, &ZOT_sigset_t_readonlyFull, ZOT_Msec_waitForever);
    ZOT_ILRdr_SetNoMemError();
    return nullptr;
  }
  lf->lf_rdrData = d;

  // The headers as the linker mapped them; addresses are the load bias
  // plus p_vaddr (absolute for the program, which is not position
  // independent).
  PhdrQuery q = {linkMap, nullptr, 0, 0, false};
  if (!findPhdrs(&q)) {
    ZOT_ILRdr_SetError(EINVAL, 1, "Cannot read symbols file for export");
    return disown(d);
  }
  for (ElfW(Half) i = 0; i < q.phnum; i++) {
    const ElfW(Phdr) *ph = &q.phdr[i];
    if (ph->p_type != PT_LOAD) continue;
    ZOT_IL_SegFlags fl = ph->p_filesz ? ZOT_IL_SegFlags_memRead : ZOT_IL_SegFlags_memCleared;
    if (ph->p_flags & PF_R) fl |= ZOT_IL_SegFlags_read;
    if (ph->p_flags & PF_W) fl |= ZOT_IL_SegFlags_write | ZOT_IL_SegFlags_roots;
    if (ph->p_flags & PF_X) fl |= ZOT_IL_SegFlags_execute;
    const char *segName;
    ZOT_IL_SegID id;
    if ((ph->p_flags & PF_X) && !(ph->p_flags & PF_W) && ph->p_memsz == ph->p_filesz) {
      segName = ZOT_IL_SegName_text;
      id = ZOT_IL_SegID_text;
    } else if (ph->p_flags & PF_W) {
      segName = ZOT_IL_SegName_data;
      id = ZOT_IL_SegID_data;
    } else {
      segName = ZOT_IL_SegName_rdata;
      id = ZOT_IL_SegID_rdata;
    }
    ZOT_IL_LoadedSegment *ls = ZOT_ILRdr_AllocSegment(segName, id, fl, 0, 0,
                                                      ZOT_ILRdrDLOpenImpl_sigMask,
                                                      ZOT_ILRdrDLOpenImpl_wakeup);
    if (!ls) return disown(d);
    ls->ls_addr = (ZOT_Any)(q.base + ph->p_vaddr);
    ls->ls_bytes = ph->p_memsz;
  }
  return lf;
}

void ZOT_ILRdrDLOpenImpl_ProcessNewFiles(ZOT_DataSource_ObjPtr ds, void *handle, int fd,
                                         struct link_map *own) {
  struct link_map *start = own;
  if (!start) {
    start = ZOT_ILRdrDLOpenImpl_FirstDLOpenedLinkMap();
    if (failed() || !start) return;
  }
  // The linker appends what a dlopen maps at the end of its list, the
  // object itself first: the new ones are those from `start` on that no
  // loaded file holds.  What the host C library mapped for itself between
  // loads (name services, character sets, the unwinder) lies before it.
  // The list is read inside the critical section, a batch at a time; the
  // last entry of a batch is held once it is entered, so the walk can go
  // on from it.
  struct link_map *resume = nullptr;
  for (bool more = true; more;) {
    struct link_map *batch[kBatch];
    int n = 0;
    bool noData = false;
    ZOT_ILPvt_EnterSys();
    struct link_map *lm = resume ? resume->l_next : start;
    for (; lm && n < kBatch; lm = lm->l_next) {
      if (lm != own && isVDSO(lm)) continue;
      int held = heldByFile(lm);
      if (held < 0) {
        noData = true;
        break;
      }
      if (held == 0) batch[n++] = lm;
    }
    more = lm != nullptr;
    ZOT_ILPvt_ExitSys();
    if (noData) {
      ZOT_ILRdr_SetError(EINVAL, 1, "Internal error: no dlopen data");
      return;
    }
    for (int i = 0; i < n; i++) {
      lm = batch[i];
      if (lm == own) {
        // On failure the load gives its own handle back.
        if (!ZOT_ILRdrDLOpenImpl_MkLFEAndLSEs(ds, handle, own, fd)) return;
        continue;
      }
      ZOT_DataSource_ObjPtr lds = nullptr;
      ZOT_ERes r = ZOT_DataSource_FromFileName
                       ? ZOT_DataSource_FromFileName(lm->l_name, 0, 0, 1, &lds,
                                                     ZOT_ILRdrDLOpenImpl_sigMask,
                                                     ZOT_ILRdrDLOpenImpl_wakeup)
                       : -ENOSYS;
      if (r < 0 || !lds) {
        ZOT_ILRdr_SetError(EIO, 1, "Cannot open %s", lm->l_name);
        return;
      }
      void *lh = ZOT_ILRdrDLOpenImpl_SafeDLOpen(lm->l_name, RTLD_LAZY | RTLD_NOLOAD);
      if (!lh) {
        ZOT_ILRdr_SetError(EINVAL, 1, "Internal error: dlopen(\"%s\" failed", lm->l_name);
        return;
      }
      if (!ZOT_ILRdrDLOpenImpl_MkLFEAndLSEs(lds, lh, lm, -1)) {
        (void)ZOT_ILRdrDLOpenImpl_SafeDLClose(lh);
        return;
      }
    }
    if (more) resume = batch[n - 1];
  }
}

}  // extern "C"
