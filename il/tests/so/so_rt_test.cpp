// The shared-object reader inside the running runtime: the export of the
// program and its libraries, fresh copies, dependencies, abort, objects the
// host maps between loads, refusals, unique names and constructors.  The
// oracles are the dynamic linker's own views: dl_iterate_phdr, dlsym,
// dlinfo, RTLD_NOLOAD and /proc/self/maps.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "il/rdr_so_pvt.h"
#include "testing/zt.h"

namespace {

const ZOT_Msec kForever = 0xFFFFFFFFu;

struct Sys {
  Sys() { ZOT_ThCrSec_EnterSys(); }
  ~Sys() { ZOT_ThCrSec_ExitSys(); }
};

// The load-state lock, held with all runtime signals masked.
ZOT_sigset_t savedMask;
void lock() {
  ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &savedMask);
  ZT_CHECK_EQ(ZOT_IL_Lock(1, nullptr, kForever), 0);
}
void unlock() {
  ZT_CHECK_EQ(ZOT_IL_Unlock(), 0);
  ZOT_Th_SetSigMask(&savedMask, nullptr);
}

using Data = ZOT_ILRdrDLOpenImpl_DataRep;
Data *dataOf(ZOT_IL_LoadedFile *lf) { return (Data *)lf->lf_rdrData; }

long countFiles() {
  long n = 0;
  for (ZOT_IL_LoadedFile *f = ZOT_IL_GetFirstLoadedFile(); f; f = f->lf_next) n++;
  return n;
}

ZOT_ERes load(const char *path, ZOT_IL_LoadedFile **lfp, ZOT_DataSource_ObjPtr *dsp = nullptr) {
  ZOT_DataSource_ObjPtr ds = nullptr;
  ZOT_ERes r = ZOT_DataSource_FromFileName(path, 0, 0, 1, &ds, nullptr, kForever);
  if (r < 0) return r;
  if (dsp) *dsp = ds;
  return ZOT_IL_Load(ds, 0, nullptr, nullptr, lfp, nullptr, kForever);
}

// The outcome of this reader's attempt in the last operation.
struct Outcome {
  bool seen;
  ZOT_ERes eRes;
  ZOT_Bool fatal;
  char msg[512];
};
long outcomeProc(ZOT_ILRdr_ID id, ZOT_ERes eRes, ZOT_Bool fatal, const char *msg, char **, long,
                 ZOT_Ref data) {
  Outcome *o = (Outcome *)data;
  if (id != ZOT_ILRdrPvt_idSunE || o->seen) return 0;
  o->seen = true;
  o->eRes = eRes;
  o->fatal = fatal;
  strncpy(o->msg, msg, sizeof o->msg - 1);
  return 0;
}
Outcome readerOutcome() {
  Outcome o = {};
  EnumerateErrorDetails(outcomeProc, &o);
  return o;
}

// ---- the dynamic linker's view

struct Obj {
  uintptr_t base;
  const char *name;
  const ElfW(Phdr) *phdr;
  int phnum;
};
struct ObjList {
  Obj objs[256];
  int n;
};
int listCallback(struct dl_phdr_info *info, size_t, void *data) {
  ObjList *l = (ObjList *)data;
  if (info->dlpi_addr && info->dlpi_addr == getauxval(AT_SYSINFO_EHDR)) return 0;  // vDSO
  if (l->n < 256) l->objs[l->n++] = {info->dlpi_addr, info->dlpi_name, info->dlpi_phdr,
                                     info->dlpi_phnum};
  return 0;
}
ObjList *listObjects() {
  static ObjList l;
  l.n = 0;
  Sys s;
  dl_iterate_phdr(listCallback, &l);
  return &l;
}
bool objectAt(uintptr_t base) {
  ObjList *l = listObjects();
  for (int i = 0; i < l->n; i++)
    if (l->objs[i].base == base) return true;
  return false;
}

// The loaded file's segments against the object's program headers.
void checkSegments(ZOT_IL_LoadedFile *lf, const Obj &o) {
  int nLoad = 0;
  for (int i = 0; i < o.phnum; i++) {
    const ElfW(Phdr) *ph = &o.phdr[i];
    if (ph->p_type != PT_LOAD) continue;
    nLoad++;
    uintptr_t addr = o.base + ph->p_vaddr;
    ZOT_IL_LoadedSegment *ls = lf->lf_ls;
    while (ls && (uintptr_t)ls->ls_addr != addr) ls = ls->ls_next;
    ZT_CHECK(ls != nullptr);
    if (!ls) continue;
    ZT_CHECK_EQ(ls->ls_bytes, ph->p_memsz);
    ZT_CHECK(ls->ls_lf == lf);
    unsigned long want = ph->p_filesz ? 0x20 : 0x10;
    if (ph->p_flags & PF_R) want |= 4;
    if (ph->p_flags & PF_W) want |= 0xa;  // written, so scanned as roots
    if (ph->p_flags & PF_X) want |= 1;
    ZT_CHECK_EQ(ls->ls_flags, want);
    bool text = (ph->p_flags & PF_X) && !(ph->p_flags & PF_W) && ph->p_memsz == ph->p_filesz;
    ZT_CHECK_EQ(ls->ls_id, text ? ZOT_IL_SegID_text
                                : (ph->p_flags & PF_W) ? ZOT_IL_SegID_data : ZOT_IL_SegID_rdata);
    ZT_CHECK_STREQ(ls->ls_name, text ? "text" : (ph->p_flags & PF_W) ? "data" : "rdata");
  }
  int nSeg = 0;
  for (ZOT_IL_LoadedSegment *ls = lf->lf_ls; ls; ls = ls->ls_next) nSeg++;
  ZT_CHECK_EQ(nSeg, nLoad);
}

// /proc/self/maps, read afresh.
struct MapLine {
  uintptr_t lo, hi;
  char perms[5];
  const char *name;
};
struct Maps {
  char *text;
  MapLine lines[4096];
  int n;
};
Maps *readMaps() {
  static Maps m;
  static char buf[1 << 20];
  m.text = buf;
  m.n = 0;
  long len = 0;
  {
    Sys s;
    int fd = open("/proc/self/maps", O_RDONLY);
    if (fd >= 0) {
      ssize_t r;
      while (len < (long)sizeof buf - 1 && (r = read(fd, buf + len, sizeof buf - 1 - len)) > 0)
        len += r;
      close(fd);
    }
  }
  buf[len] = 0;
  for (char *p = buf; *p && m.n < 4096;) {
    char *eol = strchr(p, '\n');
    if (eol) *eol = 0;
    MapLine &l = m.lines[m.n++];
    char *q;
    l.lo = strtoul(p, &q, 16);
    l.hi = strtoul(q + 1, &q, 16);
    memcpy(l.perms, q + 1, 4);
    l.perms[4] = 0;
    // The name follows five fields.
    for (int f = 0; f < 4 && q; f++) q = strchr(q + 1, ' ');
    while (q && *q == ' ') q++;
    l.name = q ? q : "";
    p = eol ? eol + 1 : p + strlen(p);
  }
  return &m;
}
const MapLine *mapOf(Maps *m, uintptr_t a) {
  for (int i = 0; i < m->n; i++)
    if (m->lines[i].lo <= a && a < m->lines[i].hi) return &m->lines[i];
  return nullptr;
}
// Every page of the segment is mapped, executable when the segment is;
// its first page is in a mapping whose name contains nameSub, when given.
void checkMapped(Maps *m, ZOT_IL_LoadedSegment *ls, const char *nameSub) {
  uintptr_t lo = (uintptr_t)ls->ls_addr & ~(uintptr_t)4095, hi = (uintptr_t)ls->ls_addr + ls->ls_bytes;
  bool ok = true, exec = true;
  for (uintptr_t a = lo; a < hi; a += 4096) {
    const MapLine *l = mapOf(m, a);
    if (!l) ok = false;
    else if (l->perms[2] != 'x') exec = false;
  }
  ZT_CHECK(ok);
  if (ls->ls_flags & ZOT_IL_SegFlags_execute) ZT_CHECK(exec);
  if (nameSub) {
    const MapLine *first = mapOf(m, (uintptr_t)ls->ls_addr);
    ZT_CHECK(first && strstr(first->name, nameSub));
  }
}

// ---- entries offered by enumerations

struct Offers {
  ZOT_ILSym_EntryPtr e[8];
  int n;
};
long collect(ZOT_ILSym_EntryPtr se, ZOT_Ref data) {
  Offers *o = (Offers *)data;
  if (o->n < 8) o->e[o->n] = se;
  o->n++;
  return 0;
}
Offers offersOf(ZOT_IL_LoadedFile *lf, const char *name) {
  Offers o = {};
  ZT_CHECK_EQ(ZOT_ILRdrDLOpenImpl_tProcs.rdrp_getEntries(&ZOT_ILRdrDLOpenImpl_rdr, lf, name, 1,
                                                         collect, &o),
              0);
  return o;
}
void *dlsymIn(void *h, const char *name) {
  Sys s;
  void *p = dlsym(h, name);
  (void)dlerror();
  return p;
}
void *noLoad(const char *path) {
  Sys s;
  void *h = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
  if (h) dlclose(h);
  (void)dlerror();
  return h;
}
bool sameFile(const char *a, const char *b) {
  struct stat sa, sb;
  Sys s;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
ZOT_IL_LoadedFile *fileOfLinkMap(const struct link_map *lm) {
  for (ZOT_IL_LoadedFile *f = ZOT_IL_GetFirstLoadedFile(); f; f = f->lf_next)
    if (f->lf_rdrID == ZOT_ILRdrPvt_idSunE && f->lf_rdrData && dataOf(f)->dlod_lm == lm) return f;
  return nullptr;
}
char *nameOf(ZOT_IL_LoadedFile *lf) { return ZOT_DataSource_GetCopyOfName(lf->lf_ds); }

}  // namespace

// The first lock enters the program and every object the linker lists
// (but the vDSO), in the linker's order, one segment per loadable segment,
// as the first commit group.
ZT_CASE(so_export) {
  ZT_CHECK(ZOT_IL_GetFirstLoadedFile() == nullptr);
  lock();
  ObjList *l = listObjects();
  ZT_CHECK_EQ(countFiles(), l->n);
  ZOT_IL_LoadedFile *lf = ZOT_IL_GetFirstLoadedFile();
  char exe[4096];
  ssize_t n;
  {
    Sys s;
    n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  }
  exe[n > 0 ? n : 0] = 0;
  Maps *m = readMaps();
  for (int i = 0; i < l->n && lf; i++, lf = lf->lf_next) {
    ZT_CHECK_EQ(lf->lf_rdrID, ZOT_ILRdrPvt_idSunE);
    ZT_CHECK_EQ(lf->lf_seqNum, (unsigned long)i + 1);
    Data *d = dataOf(lf);
    ZT_CHECK(d && d->dlod_handle);
    if (!d) continue;
    char *name = nameOf(lf);
    if (i == 0) {
      ZT_CHECK(d->dlod_lm == nullptr);
      ZT_CHECK_STREQ(name, exe);
      ZT_CHECK_EQ(l->objs[0].base, 0);  // not position independent
    } else {
      ZT_CHECK(d->dlod_lm != nullptr);
      ZT_CHECK_EQ(d->dlod_lm->l_addr, l->objs[i].base);
      ZT_CHECK_STREQ(name, l->objs[i].name);
    }
    ZT_CHECK_EQ(d->dlod_fd, -1);
    checkSegments(lf, l->objs[i]);
    for (ZOT_IL_LoadedSegment *ls = lf->lf_ls; ls; ls = ls->ls_next) checkMapped(m, ls, nullptr);
    ZT_CHECK_EQ(lf->lf_commitPoint, lf->lf_next == nullptr);
  }
  // The program's own data is a root segment of the program's file.
  static int aDatum = 1;
  ZOT_IL_LoadedSegment *ls = ZOT_IL_GetLoadedSegmentFromAddress((ZOT_Any)&aDatum);
  ZT_CHECK(ls && ls->ls_lf == ZOT_IL_GetFirstLoadedFile());
  ZT_CHECK(ls && (ls->ls_flags & ZOT_IL_SegFlags_roots));
  unlock();
}

// Entries come from dlsym, one name at a time, for the file whose segment
// holds the address; the reader cannot enumerate patterns.
ZT_CASE(so_export_symbols) {
  lock();
  // A runtime operation: the program's own text.
  Offers o = {};
  ZT_CHECK_EQ(ZOT_ILSym_GetEntriesByPattern("ZOT_IL_Lock", 1, collect, &o), 0);
  ZT_CHECK_EQ(o.n, 1);
  if (o.n == 1) {
    ZT_CHECK_EQ(o.e[0]->se_value.sv_any, (ZOT_Any)&ZOT_IL_Lock);
    ZT_CHECK_EQ(o.e[0]->se_info, 0x0221);
    ZT_CHECK_STREQ(o.e[0]->se_name, "ZOT_IL_Lock");
    ZT_CHECK(o.e[0]->se_src->ls_lf == ZOT_IL_GetFirstLoadedFile());
    ZT_CHECK_EQ(o.e[0]->se_src->ls_id, ZOT_IL_SegID_text);
  }
  // A host library's operation: found through the program's handle too,
  // but offered only for the library's own file.
  o = {};
  ZT_CHECK_EQ(ZOT_ILSym_GetEntriesByPattern("getpid", 1, collect, &o), 0);
  ZT_CHECK_EQ(o.n, 1);
  ZT_CHECK(offersOf(ZOT_IL_GetFirstLoadedFile(), "getpid").n == 0);
  if (o.n == 1) {
    ZOT_IL_LoadedFile *libc = o.e[0]->se_src->ls_lf;
    ZT_CHECK(libc != ZOT_IL_GetFirstLoadedFile());
    ZT_CHECK_EQ(o.e[0]->se_value.sv_any, (ZOT_Any)dlsymIn(dataOf(libc)->dlod_handle, "getpid"));
  }
  ZT_CHECK_EQ(offersOf(ZOT_IL_GetFirstLoadedFile(), "no_such_name_anywhere").n, 0);
  // The binding rule sees it.
  ZT_CHECK_EQ(ZOT_ILSym_GetEntriesByPattern("ZOT_IL_Lock", 0, collect, &o), -ENOSYS);
  ZT_CHECK_EQ(ZOT_ILSym_GetEntriesByPattern("ZOT_IL_Lo*", 1, collect, &o), -ENOSYS);
  ZOT_IL_LoadedFile *prog = ZOT_IL_GetFirstLoadedFile();
  ZT_CHECK_EQ(ZOT_ILRdrDLOpenImpl_tProcs.rdrp_getEntries(&ZOT_ILRdrDLOpenImpl_rdr, prog,
                                                         "ZOT_IL_Lock", 0, collect, &o),
              -ENOSYS);
  ZT_CHECK_EQ(ZOT_ILRdrDLOpenImpl_tProcs.rdrp_getEntries(&ZOT_ILRdrDLOpenImpl_rdr, prog, "ZOT_*",
                                                         1, collect, &o),
              -ENOSYS);
  unlock();
}

// An aborted load is unloaded, with the dependency that came with it, and
// the next load is not misled by what the aborted one left.
ZT_CASE(so_abort_unloads) {
  lock();
  long before = countFiles();
  ZOT_IL_LoadedFile *lf = nullptr;
  ZOT_DataSource_ObjPtr ds = nullptr;
  ZT_CHECK_EQ(load(SOFX_DEP_TOP, &lf, &ds), 0);
  ZT_CHECK_EQ(countFiles(), before + 2);
  ZT_CHECK(lf && lf->lf_ds == ds && lf->lf_next);
  char topName[64] = "", baseName[4096] = "";
  uintptr_t topBase = 0, baseBase = 0;
  if (lf && lf->lf_next) {
    strncpy(topName, dataOf(lf)->dlod_lm->l_name, sizeof topName - 1);
    strncpy(baseName, dataOf(lf->lf_next)->dlod_lm->l_name, sizeof baseName - 1);
    topBase = dataOf(lf)->dlod_lm->l_addr;
    baseBase = dataOf(lf->lf_next)->dlod_lm->l_addr;
    ZT_CHECK(sameFile(baseName, SOFX_DEP_BASE));
  }
  ZT_CHECK(noLoad(topName) != nullptr);
  ZT_CHECK(objectAt(topBase) && objectAt(baseBase));
  ZT_CHECK_EQ(ZOT_IL_AbortLoads(nullptr, kForever), 0);
  ZT_CHECK_EQ(countFiles(), before);
  ZT_CHECK(noLoad(topName) == nullptr);
  ZT_CHECK(noLoad(baseName) == nullptr);
  ZT_CHECK(!objectAt(topBase) && !objectAt(baseBase));

  ZT_CHECK_EQ(load(SOFX_COUNTER, &lf, &ds), 0);
  ZT_CHECK_EQ(countFiles(), before + 1);
  if (lf) {
    ZT_CHECK(lf->lf_ds == ds);
    struct link_map *lm = nullptr;
    {
      Sys s;
      dlinfo(dataOf(lf)->dlod_handle, RTLD_DI_LINKMAP, &lm);
    }
    ZT_CHECK(lm && dataOf(lf)->dlod_lm == lm);
  }
  ZT_CHECK_EQ(ZOT_IL_CommitLoads(nullptr, kForever), 0);
  unlock();
}

// Each load maps a fresh copy with its own data, under a name of its own,
// seen as such by the linker, by dlsym and in the memory map.
ZT_CASE(so_fresh_copies) {
  lock();
  ZOT_IL_LoadedFile *lf[2] = {};
  char prefix[32];
  {
    Sys s;
    strcpy(prefix, "/proc/");
    char *p = prefix + 6;
    long pid = getpid(), div = 1;
    while (pid / div >= 10) div *= 10;
    for (; div; div /= 10) *p++ = (char)('0' + pid / div % 10);
    strcpy(p, "/fd/");
  }
  for (int i = 0; i < 2; i++) {
    ZT_CHECK_EQ(load(SOFX_COUNTER, &lf[i]), 0);
    ZT_CHECK(lf[i] != nullptr);
    if (!lf[i]) {
      unlock();
      return;
    }
    ZT_CHECK(strncmp(dataOf(lf[i])->dlod_lm->l_name, prefix, strlen(prefix)) == 0);
    ZT_CHECK(dataOf(lf[i])->dlod_fd >= 0);
  }
  ZT_CHECK_EQ(ZOT_IL_CommitLoads(nullptr, kForever), 0);
  ZT_CHECK(lf[1]->lf_commitPoint && !lf[0]->lf_commitPoint);
  ZT_CHECK(dataOf(lf[0])->dlod_lm->l_addr != dataOf(lf[1])->dlod_lm->l_addr);
  ZT_CHECK(strcmp(dataOf(lf[0])->dlod_lm->l_name, dataOf(lf[1])->dlod_lm->l_name) != 0);

  ObjList *l = listObjects();
  Maps *m = readMaps();
  typedef int (*Bump)(void);
  Bump bump[2] = {};
  for (int i = 0; i < 2; i++) {
    int k = 0;
    while (k < l->n && l->objs[k].base != dataOf(lf[i])->dlod_lm->l_addr) k++;
    ZT_CHECK(k < l->n);
    if (k < l->n) checkSegments(lf[i], l->objs[k]);
    for (ZOT_IL_LoadedSegment *ls = lf[i]->lf_ls; ls; ls = ls->ls_next)
      checkMapped(m, ls, "/memfd:libsofx_counter.so");
    void *h = dataOf(lf[i])->dlod_handle;
    Offers o = offersOf(lf[i], "sofx_counter_bump");
    ZT_CHECK_EQ(o.n, 1);
    if (o.n == 1) {
      ZT_CHECK_EQ(o.e[0]->se_value.sv_any, (ZOT_Any)dlsymIn(h, "sofx_counter_bump"));
      ZT_CHECK(o.e[0]->se_src->ls_lf == lf[i] && o.e[0]->se_src->ls_id == ZOT_IL_SegID_text);
      bump[i] = (Bump)o.e[0]->se_value.sv_any;
    }
    // Initialised data and bss lie in the copy's root segment.
    static const char *const data[] = {"sofx_counter_total", "sofx_counter_scratch"};
    for (const char *datum : data) {
      o = offersOf(lf[i], datum);
      ZT_CHECK_EQ(o.n, 1);
      if (o.n == 1) {
        ZT_CHECK_EQ(o.e[0]->se_value.sv_any, (ZOT_Any)dlsymIn(h, datum));
        ZT_CHECK(o.e[0]->se_src->ls_id == ZOT_IL_SegID_data);
        ZT_CHECK(o.e[0]->se_src->ls_flags & ZOT_IL_SegFlags_roots);
      }
    }
  }
  // The pattern enumeration offers every copy loaded, in load order.
  Offers all = {};
  ZT_CHECK_EQ(ZOT_ILSym_GetEntriesByPattern("sofx_counter_bump", 1, collect, &all), 0);
  int copies = 0;
  for (ZOT_IL_LoadedFile *f = ZOT_IL_GetFirstLoadedFile(); f; f = f->lf_next)
    if (offersOf(f, "sofx_counter_bump").n) copies++;
  ZT_CHECK(copies >= 2 && copies <= 8);
  ZT_CHECK_EQ(all.n, copies);
  for (int i = 1; i < all.n && i < 8; i++)
    ZT_CHECK(all.e[i - 1]->se_src->ls_lf->lf_seqNum < all.e[i]->se_src->ls_lf->lf_seqNum);
  if (all.n >= 2 && all.n <= 8)
    ZT_CHECK(all.e[all.n - 2]->se_src->ls_lf == lf[0] && all.e[all.n - 1]->se_src->ls_lf == lf[1]);
  unlock();
  if (bump[0] && bump[1]) {
    ZT_CHECK_EQ(bump[0](), 1);
    ZT_CHECK_EQ(bump[0](), 2);
    ZT_CHECK_EQ(bump[1](), 1);
  }
}

// A dependency comes in as a file of its own, with its symbols; a second
// copy of the object shares the dependency already loaded.
ZT_CASE(so_dependency) {
  lock();
  long before = countFiles();
  ZOT_IL_LoadedFile *top = nullptr;
  ZOT_DataSource_ObjPtr ds = nullptr;
  ZT_CHECK_EQ(load(SOFX_DEP_TOP, &top, &ds), 0);
  ZT_CHECK_EQ(countFiles(), before + 2);
  ZOT_IL_LoadedFile *base = top ? top->lf_next : nullptr;
  ZT_CHECK(top && top->lf_ds == ds && base);
  if (!base) {
    unlock();
    return;
  }
  char *baseName = nameOf(base);
  ZT_CHECK(sameFile(baseName, SOFX_DEP_BASE));
  ZT_CHECK_STREQ(baseName, dataOf(base)->dlod_lm->l_name);
  // The dependency's operation lies in its own file, not in top's.
  ZT_CHECK_EQ(offersOf(top, "sofx_base_twice").n, 0);
  Offers o = offersOf(base, "sofx_base_twice");
  ZT_CHECK_EQ(o.n, 1);
  o = offersOf(top, "sofx_top_call");
  ZT_CHECK_EQ(o.n, 1);
  ZT_CHECK_EQ(ZOT_IL_CommitLoads(nullptr, kForever), 0);
  typedef int (*Call)(int);
  Call call = o.n == 1 ? (Call)o.e[0]->se_value.sv_any : nullptr;

  ZOT_IL_LoadedFile *top2 = nullptr;
  ZT_CHECK_EQ(load(SOFX_DEP_TOP, &top2), 0);
  ZT_CHECK_EQ(countFiles(), before + 3);
  ZT_CHECK(top2 && top2->lf_next == nullptr);
  ZT_CHECK_EQ(ZOT_IL_CommitLoads(nullptr, kForever), 0);
  unlock();
  if (call) ZT_CHECK_EQ(call(5), 52);
}

// What the host maps between loads, for the client or for the C library
// itself, is none of the next load's files.
ZT_CASE(so_between_loads) {
  lock();
  long before = countFiles();
  void *hostCopy;
  iconv_t cd;
  {
    Sys s;
    hostCopy = dlopen(SOFX_COUNTER, RTLD_LAZY);
    cd = iconv_open("UTF-16", "ISO-8859-2");  // maps a character-set module
  }
  ZT_CHECK(hostCopy != nullptr);
  struct link_map *hostLM = nullptr;
  {
    Sys s;
    if (hostCopy) dlinfo(hostCopy, RTLD_DI_LINKMAP, &hostLM);
  }
  ZOT_IL_LoadedFile *lf = nullptr;
  ZT_CHECK_EQ(load(SOFX_COUNTER, &lf), 0);
  ZT_CHECK_EQ(countFiles(), before + 1);
  ZT_CHECK(lf && dataOf(lf)->dlod_lm != hostLM);
  ZT_CHECK(fileOfLinkMap(hostLM) == nullptr);
  // No file for anything the character-set conversion mapped (where the
  // host has such modules at all).
  if (cd != (iconv_t)-1) {
    bool mapped = false;
    ObjList *l = listObjects();
    for (int i = 0; i < l->n; i++) mapped |= strstr(l->objs[i].name, "/gconv/") != nullptr;
    ZT_CHECK(mapped);
  }
  for (ZOT_IL_LoadedFile *f = ZOT_IL_GetFirstLoadedFile(); f; f = f->lf_next) {
    char *name = nameOf(f);
    ZT_CHECK(name && !strstr(name, "/gconv/"));
  }
  ZT_CHECK_EQ(ZOT_IL_CommitLoads(nullptr, kForever), 0);
  unlock();
  Sys s;
  if (cd != (iconv_t)-1) iconv_close(cd);
  if (hostCopy) dlclose(hostCopy);
}

// The linker's refusal is this reader's (not fatal) failure, with its text;
// nothing stays mapped or entered.
ZT_CASE(so_unresolved) {
  lock();
  long before = countFiles();
  int nObjs = listObjects()->n;
  ZT_CHECK(load(SOFX_UNRESOLVED, nullptr) < 0);
  Outcome o = readerOutcome();
  ZT_CHECK(o.seen);
  ZT_CHECK_EQ(o.eRes, -EINVAL);
  ZT_CHECK_EQ(o.fatal, 0);
  ZT_CHECK(strncmp(o.msg, "Cannot load ", 12) == 0);
  ZT_CHECK(strstr(o.msg, "libsofx_unresolved.so (") != nullptr);
  ZT_CHECK(strstr(o.msg, "sofx_missing_data") != nullptr);
  ZT_CHECK_EQ(countFiles(), before);
  ZT_CHECK_EQ(listObjects()->n, nObjs);
  unlock();
}

// Only this host's objects are given to the linker: ELF64, little-endian,
// x86-64, with a whole header.
ZT_CASE(so_format_errors) {
  static char dir[] = "/tmp/kwzot-so-XXXXXX";
  {
    Sys s;
    ZT_CHECK(mkdtemp(dir) != nullptr);
  }
  Elf64_Ehdr good = {};
  memcpy(good.e_ident, ELFMAG, SELFMAG);
  good.e_ident[EI_CLASS] = ELFCLASS64;
  good.e_ident[EI_DATA] = ELFDATA2LSB;
  good.e_ident[EI_VERSION] = EV_CURRENT;
  good.e_type = ET_DYN;
  good.e_machine = EM_X86_64;
  struct Case {
    const char *name;
    void (*edit)(unsigned char *h, long *len);
  } cases[] = {
      {"sparc", [](unsigned char *h, long *) {
         // A SPARC object: 32-bit, big-endian, machine 2.
         h[EI_CLASS] = ELFCLASS32;
         h[EI_DATA] = ELFDATA2MSB;
         h[18] = 0;
         h[19] = EM_SPARC;
       }},
      {"i386", [](unsigned char *h, long *) {
         h[EI_CLASS] = ELFCLASS32;
         h[18] = EM_386;
         h[19] = 0;
       }},
      {"bigendian", [](unsigned char *h, long *) { h[EI_DATA] = ELFDATA2MSB; }},
      {"aarch64", [](unsigned char *h, long *) { h[18] = EM_AARCH64; }},
      {"short", [](unsigned char *, long *len) { *len = 63; }},
      {"text", [](unsigned char *h, long *len) {
         memcpy(h, "hello, world\n", 13);
         *len = 13;
       }},
  };
  char path[128];
  for (const Case &c : cases) {
    unsigned char bytes[128] = {};
    memcpy(bytes, &good, sizeof good);
    long len = sizeof bytes;
    c.edit(bytes, &len);
    strcpy(path, dir);
    strcat(path, "/");
    strcat(path, c.name);
    {
      Sys s;
      int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ZT_CHECK(fd >= 0 && write(fd, bytes, len) == len);
      close(fd);
    }
    ZT_CHECK(ZOT_ILRdrDLOpenImpl_SafeDLOpen(path, ZOT_ILRdrDLOpenImpl_uniqueFlag | RTLD_LAZY) ==
             nullptr);
    const char *why = ZOT_ILRdrDLOpenImpl_SafeDLError();
    if (!why || strcmp(why, "file format error") != 0) ZT_FAIL_AT("%s: %s", c.name, why);
    ZT_CHECK(ZOT_ILRdrDLOpenImpl_SafeDLError() == nullptr);  // taken
  }
  // A missing file, too.
  ZT_CHECK(ZOT_ILRdrDLOpenImpl_SafeDLOpen("/nonexistent/libx.so", RTLD_LAZY) == nullptr);
  ZT_CHECK_STREQ(ZOT_ILRdrDLOpenImpl_SafeDLError(), "file format error");

  // Through the driver: this reader's failure, not fatal.
  lock();
  long before = countFiles();
  strcpy(path, dir);
  strcat(path, "/sparc");
  ZT_CHECK(load(path, nullptr) < 0);
  Outcome o = readerOutcome();
  ZT_CHECK(o.seen);
  ZT_CHECK_EQ(o.eRes, -EINVAL);
  ZT_CHECK_EQ(o.fatal, 0);
  char want[256];
  strcpy(want, "Cannot load ");
  strcat(want, path);
  strcat(want, " (file format error)");
  ZT_CHECK_STREQ(o.msg, want);
  ZT_CHECK_EQ(countFiles(), before);
  unlock();
  Sys s;
  for (const Case &c : cases) {
    strcpy(path, dir);
    strcat(path, "/");
    strcat(path, c.name);
    unlink(path);
  }
  rmdir(dir);
}

// Unique names: the counter's bits as "./" (1) and "/" (0) after the last
// '/', lowest first; the same file whatever the value.
ZT_CASE(so_unique_names) {
  struct Case {
    unsigned short u;
    const char *in;
    long bufLen;
    const char *out;
    long res;
  } cases[] = {
      {0, "/a/b/libx.so", 1057, "/a/b/libx.so", 12},
      {1, "/a/b/libx.so", 1057, "/a/b/./libx.so", 14},
      {2, "/a/b/libx.so", 1057, "/a/b//./libx.so", 15},
      {5, "/libx.so", 1057, "/.//./libx.so", 13},
      {0xffff, "/l", 1057, "/././././././././././././././././l", 34},
      {0, "libx.so", 1057, nullptr, -EINVAL},
      {0, "/a/b/libx.so", 44, nullptr, -EFAULT},
      {0, "/a/b/libx.so", 45, "/a/b/libx.so", 12},
  };
  char buf[1057];
  for (const Case &c : cases) {
    ZOT_ILRdrDLOpenImpl_uniqueCounter = c.u;
    long r = ZOT_ILRdrDLOpenImpl_UniqueifyName(c.in, buf, c.bufLen);
    ZT_CHECK_EQ(r, c.res);
    if (c.out && r == c.res) ZT_CHECK_STREQ(buf, c.out);
    ZT_CHECK_EQ(ZOT_ILRdrDLOpenImpl_uniqueCounter, (unsigned short)(c.u + 1));
  }
  // Names of 991 characters and more cannot be made unique.
  static char longName[1100];
  static const long lens[] = {990, 991};
  for (long len : lens) {
    memset(longName, 'x', len);
    longName[0] = '/';
    longName[len] = 0;
    ZOT_ILRdrDLOpenImpl_uniqueCounter = 0;
    ZT_CHECK_EQ(ZOT_ILRdrDLOpenImpl_UniqueifyName(longName, buf, sizeof buf),
                len == 990 ? 990 : -ENAMETOOLONG);
  }
  ZT_CHECK(ZOT_ILRdrDLOpenImpl_SafeDLOpen(longName, ZOT_ILRdrDLOpenImpl_uniqueFlag | RTLD_LAZY) ==
           nullptr);
  ZT_CHECK_STREQ(ZOT_ILRdrDLOpenImpl_SafeDLError(), "unique filename error");
  // The forms name the same file.
  static const unsigned short us[] = {1, 2, 6, 300};
  for (unsigned short u : us) {
    ZOT_ILRdrDLOpenImpl_uniqueCounter = u;
    ZT_CHECK(ZOT_ILRdrDLOpenImpl_UniqueifyName(SOFX_COUNTER, buf, sizeof buf) > 0);
    ZT_CHECK(strcmp(buf, SOFX_COUNTER) != 0 && sameFile(buf, SOFX_COUNTER));
  }
}

// A constructor runs while its thread holds the load-state lock: its call
// back into the loader is refused at once instead of waiting for ever.
ZT_CASE(so_ctor_callback) {
  lock();
  ZOT_IL_LoadedFile *lf = nullptr;
  ZT_CHECK_EQ(load(SOFX_CTOR, &lf), 0);
  if (lf) {
    Offers o = offersOf(lf, "sofx_ctor_lockResult");
    ZT_CHECK_EQ(o.n, 1);
    if (o.n == 1) ZT_CHECK_EQ(*(long *)o.e[0]->se_value.sv_any, -EDEADLK);
    o = offersOf(lf, "sofx_ctor_runs");
    if (o.n == 1) ZT_CHECK_EQ(*(int *)o.e[0]->se_value.sv_any, 1);
  }
  ZT_CHECK(ZOT_ILPvt_ctorThread == nullptr);
  ZT_CHECK_EQ(ZOT_IL_CommitLoads(nullptr, kForever), 0);
  unlock();
  // Outside the loader the lock is had as ever.
  lock();
  unlock();
}
