// The a.out reader inside the runtime: objects and archives read through
// file sources, bound to the running program through its export, the
// debugger symbols file's lines after a commit, and the refusals the reader
// search goes through.  The first case also dumps the loaded segments, with
// the addresses the loader chose, for the linker oracle (il_aout_oracle).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "il/aout_pvt.h"
#include "testing/zt.h"
#include "zot/io.h"

// What the fixtures bind to in the running program.
extern "C" {
int fx_host_value = 42;
int fx_host_proc(int x) { return x + 1; }
}

namespace {

const ZOT_Msec kForever = 0xFFFFFFFFu;

ZOT_sigset_t savedMask;
void lock() {
  ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &savedMask);
  ZT_CHECK_EQ(ZOT_IL_Lock(1, nullptr, kForever), 0);
}
void unlock() {
  ZT_CHECK_EQ(ZOT_IL_Unlock(), 0);
  ZOT_Th_SetSigMask(&savedMask, nullptr);
}

ZOT_DataSource_ObjPtr fileSource(const char *path) {
  ZOT_DataSource_ObjPtr ds = nullptr;
  ZT_CHECK_EQ(ZOT_DataSource_FromFileName(path, 0, 0, 1, &ds, nullptr, kForever), 0);
  return ds;
}

void fxPath(char *buf, const char *rel) { ZOT_Base_sprintf(buf, "%s/%s", AOUT_FX_DIR, rel); }

ZOT_ERes loadPath(const char *rel, ZOT_IL_LoadedFile **lfp, ZOT_IL_LibList libs = nullptr) {
  char path[512];
  fxPath(path, rel);
  return ZOT_IL_Load(fileSource(path), 0, nullptr, libs, lfp, nullptr, kForever);
}

ZOT_IL_LoadedSegment *segment(ZOT_IL_LoadedFile *lf, long id) {
  for (ZOT_IL_LoadedSegment *ls = lf->lf_ls; ls; ls = ls->ls_next)
    if (ls->ls_id == id) return ls;
  return nullptr;
}
unsigned long segAddr(ZOT_IL_LoadedFile *lf, long id) {
  ZOT_IL_LoadedSegment *ls = segment(lf, id);
  return ls ? (unsigned long)ls->ls_addr : 0;
}

long countFiles() {
  long n = 0;
  for (ZOT_IL_LoadedFile *f = ZOT_IL_GetFirstLoadedFile(); f; f = f->lf_next) n++;
  return n;
}

void writeFile(const char *path, const void *bytes, unsigned long n) {
  ZOT_ERes fd = ZOT_IO_Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, nullptr, kForever);
  ZT_CHECK(fd >= 0);
  if (fd < 0) return;
  ZT_CHECK_EQ(ZOT_IO_Write((int)fd, bytes, n, nullptr, kForever), (long)n);
  ZOT_IO_Close((int)fd, nullptr, kForever);
}

// The symbols file as it stands (NUL-terminated; at most 64 KiB).
char symText[65536];
const char *readSymbolsFile() {
  symText[0] = 0;
  ZOT_ERes fd = ZOT_IO_Open(ILsymtabName, O_RDONLY, 0, nullptr, kForever);
  ZT_CHECK(fd >= 0);
  if (fd < 0) return symText;
  long got = 0;
  for (ZOT_ERes r; (r = ZOT_IO_Read((int)fd, symText + got, sizeof symText - 1 - got, nullptr,
                                    kForever)) > 0;)
    got += r;
  symText[got] = 0;
  ZOT_IO_Close((int)fd, nullptr, kForever);
  return symText;
}

bool hasLine(const char *text, const char *line) {
  size_t n = strlen(line);
  for (const char *p = text; (p = strstr(p, line)); p++)
    if ((p == text || p[-1] == '\n') && p[n - 1] == '\n') return true;
  return false;
}

// The "F:" line a commit writes for a file.
void fLine(char *buf, ZOT_IL_LoadedFile *lf) {
  char name[512];
  unsigned long off = 0;
  long n = ZOT_DataSource_GetName(lf->lf_ds, name, sizeof name - 1, &off);
  name[n] = 0;
  ZOT_Base_sprintf(buf, "F: %lx %lx %lx %lx %s\n", segAddr(lf, ZOT_IL_SegID_text),
                   segAddr(lf, ZOT_IL_SegID_data), segAddr(lf, ZOT_IL_SegID_bss), off, name);
}

struct Outcome {
  bool seen;
  ZOT_ERes res;
  char msg[512];
};
Outcome outcomeOf(ZOT_ILRdr_ID id) {
  struct Q {
    ZOT_ILRdr_ID id;
    Outcome o;
  } q = {id, {}};
  EnumerateErrorDetails(
      [](ZOT_ILRdr_ID rid, ZOT_ERes res, ZOT_Bool, const char *msg, char **, long,
         ZOT_Ref data) -> long {
        Q *q = (Q *)data;
        if (rid != q->id || q->o.seen) return 0;
        q->o.seen = true;
        q->o.res = res;
        strncpy(q->o.msg, msg, sizeof q->o.msg - 1);
        return 0;
      },
      &q);
  return q.o;
}

struct CommonList {
  unsigned long end;
  char *args;
  int count;
};

// ---- the objects that use every relocation type, for the oracle

ZT_CASE(ObjectsOfEveryRelocationTypeCommitAndDump) {
  ZT_CHECK(ILsymtab >= 0);
  // Each object after those it needs: a load leaves no reference unbound.
  static const char *const names[] = {"fx_data", "fx_calls", "fx_abs", "fx_relkinds"};
  ZOT_IL_LoadedFile *lfs[4] = {};
  lock();
  for (int i = 0; i < 4; i++) {
    char rel[64];
    ZOT_Base_sprintf(rel, "aout/%s.o", names[i]);
    ZT_CHECK_EQ(loadPath(rel, &lfs[i]), 0);
    ZT_CHECK(lfs[i] != nullptr);
  }
  ZT_CHECK_EQ(ZOT_IL_CommitLoads(nullptr, kForever), 0);
  if (ZOT_IL_IsError()) ZOT_Base_Msg("commit: %s\n", ZOT_IL_GetErrorMsg());

  // The oracle's arguments: each ELF object at its segments' addresses,
  // then where the externals that none of them defines were bound.
  static char args[16384];
  char *p = args;
  ZOT_IO_MkDir(AOUT_DUMP_DIR, 0755, nullptr, kForever);
  for (int i = 0; i < 4 && lfs[i]; i++) {
    p += ZOT_Base_sprintf(p, "%s/elf/%s.o=0x%lx,0x%lx,0x%lx\n", AOUT_FX_DIR, names[i],
                          segAddr(lfs[i], ZOT_IL_SegID_text), segAddr(lfs[i], ZOT_IL_SegID_data),
                          segAddr(lfs[i], ZOT_IL_SegID_bss));
    static const long kDumped[] = {ZOT_IL_SegID_text, ZOT_IL_SegID_data};
    for (long id : kDumped) {
      ZOT_IL_LoadedSegment *ls = segment(lfs[i], id);
      char path[512];
      ZOT_Base_sprintf(path, "%s/o%d.%s", AOUT_DUMP_DIR, i, id == ZOT_IL_SegID_text ? "text" : "data");
      writeFile(path, ls ? (const void *)ls->ls_addr : "", ls ? ls->ls_bytes : 0);
    }
  }
  p += ZOT_Base_sprintf(p, "--sym\nfx_host_proc=0x%lx\n--sym\nfx_host_value=0x%lx\n",
                        (unsigned long)&fx_host_proc, (unsigned long)&fx_host_value);
  // The commons live in the newest file's common segment.
  ZOT_IL_LoadedSegment *com = lfs[3] ? segment(lfs[3], ZOT_IL_SegID_com) : nullptr;
  ZT_CHECK(com != nullptr);
  const char *sym = readSymbolsFile();
  if (com) {
    CommonList cl = {(unsigned long)com->ls_addr + com->ls_bytes, p, 0};
    ZOT_ILSym_GetEntriesByValue(
        com->ls_addr,
        [](ZOT_ILSym_EntryPtr se, ZOT_Ref data) -> long {
          auto *cl = (CommonList *)data;
          if (se->se_value.sv_abs >= cl->end) return 1;
          cl->args += ZOT_Base_sprintf(cl->args, "--sym\n%s=0x%lx\n", se->se_name, se->se_value.sv_abs);
          char line[256];
          ZOT_Base_sprintf(line, "C: %lx %s\n", se->se_value.sv_abs, se->se_name);
          ZT_CHECK(hasLine(symText, line));
          cl->count++;
          return 0;
        },
        &cl);
    p = cl.args;
    ZT_CHECK_EQ(cl.count, 5);  // fx_buf, fx_flag, fx_half, fx_three, fx_dbl
  }
  char path[512];
  ZOT_Base_sprintf(path, "%s/oracle.args", AOUT_DUMP_DIR);
  writeFile(path, args, p - args);

  // One "F:" line per file, oldest first; the commons' lines come with the
  // file that holds their segment, before its "F:" line.
  const char *prev = sym;
  for (int i = 0; i < 4 && lfs[i]; i++) {
    char line[1024];
    fLine(line, lfs[i]);
    ZT_CHECK(hasLine(sym, line));
    const char *at = strstr(sym, line);
    ZT_CHECK(at && at >= prev);
    if (i == 3) {
      const char *c = strstr(sym, "C: ");
      ZT_CHECK(c && c > prev && c < at);
    }
    if (at) prev = at;
  }

  // The code runs nowhere, but what it reaches is where the program has it.
  ZOT_ILSym_EntryPtr se = nullptr;
  ZOT_ILSym_GetEntriesByPattern("fx_ptr_host", 1, ZOT_ILSym_GetEntriesCallbackProc_global, &se);
  ZT_CHECK(se != nullptr);
  if (se) {
    const unsigned char *w = (const unsigned char *)se->se_value.sv_any;
    unsigned long v = ((unsigned long)w[0] << 24) | (w[1] << 16) | (w[2] << 8) | w[3];
    ZT_CHECK_EQ(v, (unsigned long)&fx_host_value);
  }
  unlock();
}

ZT_CASE(TheSymbolsFileIsReadOnlyAndOurs) {
  ZT_CHECK(ILsymtab >= 0);
  char want[64];
  ZOT_Base_sprintf(want, "/tmp/ILsymtab.pid%d", (int)getpid());
  ZT_CHECK_STREQ(ILsymtabName, want);
  struct stat st;
  ZOT_ThCrSec_EnterSys();
  int r = lstat(ILsymtabName, &st);
  ZOT_ThCrSec_ExitSys();
  ZT_CHECK_EQ(r, 0);
  ZT_CHECK(S_ISREG(st.st_mode));
  ZT_CHECK_EQ(st.st_mode & 0777, 0444);
}

// ---- libraries from files

ZT_CASE(ArchiveMembersFromAFile) {
  char path[512];
  fxPath(path, "libchain.a");
  ZOT_ILLib_ObjPtr lib = nullptr;
  ZT_CHECK_EQ(ZOT_ILLibRanlib_Create(fileSource(path), &lib, 0, nullptr, kForever), 0);
  ZOT_ILLib_ObjPtr libs[] = {lib, nullptr};
  lock();
  long before = countFiles();
  ZOT_IL_LoadedFile *lf = nullptr;
  ZT_CHECK_EQ(loadPath("aout/chain1.o", &lf, libs), 0);
  ZT_CHECK_EQ(countFiles() - before, 3);
  ZT_CHECK_EQ(ZOT_IL_CommitLoads(nullptr, kForever), 0);
  // The members' lines name the archive and their offsets in it.
  const char *sym = readSymbolsFile();
  int members = 0;
  for (ZOT_IL_LoadedFile *f = lf->lf_next; f; f = f->lf_next) {
    char line[1024];
    fLine(line, f);
    ZT_CHECK(hasLine(sym, line));
    unsigned long off = 0;
    ZOT_DataSource_GetName(f->lf_ds, nullptr, 0, &off);
    ZT_CHECK(off > 68);
    members++;
  }
  ZT_CHECK_EQ(members, 2);
  unlock();
  ZT_CHECK_EQ(lib->ill_procs->illp_free(lib, nullptr, kForever), 0);
}

ZT_CASE(ALazyLibraryOverAMissingFile) {
  ZOT_ILLib_ObjPtr lib = nullptr;
  ZT_CHECK_EQ(ZOT_ILLibRanlib_Create(fileSource("/nonexistent/libnone.a"), &lib, 1, nullptr,
                                     kForever),
              1);
  ZT_CHECK(lib != nullptr);
  ZOT_ILSym_EntryRep ref = {};
  ref.se_name = (char *)"anything";
  ZOT_DataSource_ObjPtr member = nullptr;
  for (int i = 0; i < 2; i++)
    ZT_CHECK_EQ(lib->ill_procs->illp_lookup(lib, &ref, &member, nullptr, nullptr, nullptr,
                                            kForever),
                -ENOENT);
}

// ---- what is not an a.out object

ZT_CASE(TextAndShortFilesGoThroughBothReaders) {
  char path[128];
  ZOT_Base_sprintf(path, "/tmp/il_aout_rt_text.%d", (int)getpid());
  char text[300];
  for (int i = 0; i < 299; i++) text[i] = (char)('a' + i % 26);
  text[299] = '\n';
  struct {
    unsigned long bytes;
    ZOT_ERes loadRes, aoutRes;
    const char *aoutMsg;
  } cases[] = {{300, -ENOEXEC, -ENOEXEC, "file not a.out 1"},
               {20, -EINVAL, -EIO, "I/O error"}};
  lock();
  for (auto &c : cases) {
    writeFile(path, text, c.bytes);
    long before = countFiles();
    ZT_CHECK_EQ(ZOT_IL_Load(fileSource(path), 0, nullptr, nullptr, nullptr, nullptr, kForever),
                c.loadRes);
    ZT_CHECK_EQ(countFiles(), before);
    Outcome a = outcomeOf(ZOT_ILRdrPvt_idSunA), e = outcomeOf(ZOT_ILRdrPvt_idSunE);
    ZT_CHECK(a.seen && e.seen);
    ZT_CHECK_EQ(a.res, c.aoutRes);
    ZT_CHECK_STREQ(a.msg, c.aoutMsg);
    ZT_CHECK_EQ(e.res, -EINVAL);
  }
  unlock();
  ZOT_IO_Unlink(path, nullptr, kForever);
}

}  // namespace
