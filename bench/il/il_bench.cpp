// Loader benchmarks (see CMakeLists.txt).  Runs in the initial runtime
// thread on a load state of its own, with a small scripted reader.
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <time.h>

#include "il/il_pvt.h"
#include "zot/base.h"

namespace {

// The clock is monotonic, so a change of the wall time cannot bend a measured span. The host call
// sits inside the critical section, as dlopen and dlsym do below.
double seconds() {
  struct timespec ts;
  ZOT_ThCrSec_EnterSys();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ZOT_ThCrSec_ExitSys();
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// ---- a reader whose objects are a number in a memory source

int gNextDefs;  // definitions of the lookup table (0: a small object)

// Keeps only the low 32 bits of the sum; the benchmarks never read the word back.
void relocWord(ZOT_Any addr, unsigned long, long addend, ZOT_ILSym_EntryPtr se) {
  *(uint32_t *)addr = (uint32_t)(se->se_value.sv_abs + addend);
}

ZOT_ILRdr_ID rdrID(ZOT_ILRdr_TPtr) { return 0x42454e43; }  // "BENC"
long rdrFree(ZOT_ILRdr_TPtr) { return 0; }

void rdrExport(ZOT_ILRdr_TPtr self, ZOT_DataSource_ObjPtr ds, ZOT_Bool, ZOT_Ref arg,
               const ZOT_sigset_t *, ZOT_Msec) {
  // Links a file only while the loaded list is empty, so a repeated export adds no second one.
  if (!ZOT_IL_GetFirstLoadedFile()) ZOT_ILRdr_CreateAndLinkLoadedFile(ds, self, arg);
}

char gName[64];

// A small object: a text segment, five definitions, three references to
// definitions of earlier objects and two relocations against them; or, for
// the lookup table, gNextDefs definitions.
void rdrLoad(ZOT_ILRdr_TPtr self, ZOT_DataSource_ObjPtr ds, ZOT_Ref arg, ZOT_ILSym_EntryPtr,
             ZOT_IL_LibList, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  long idx;
  // The whole content of an object is its number, a long. A short read is refused before any
  // loaded file is linked.
  if (ZOT_DataSource_GetData(ds, &idx, sizeof idx, sigMask, wakeup) != sizeof idx) {
    ZOT_ILRdr_SetError(ENOEXEC, 0, "not a bench object");
    return;
  }
  if (!ZOT_ILRdr_CreateAndLinkLoadedFile(ds, self, arg)) return;
  ZOT_IL_LoadedSegment *text =
      ZOT_ILRdr_AllocSegment("text", -4, 0x15, 64, 0, sigMask, wakeup);
  if (!text) return;
  int n = gNextDefs ? gNextDefs : 5;
  for (int i = 0; i < n; i++) {
    if (gNextDefs)
      ZOT_Base_sprintf(gName, "il_bench_sym_%d", i);
    else
      ZOT_Base_sprintf(gName, "o%ld_f%d", idx, i);
    if (!ZOT_ILSym_SetDefined(0x0221, gName, (ZOT_ILSym_EntryPtr)1, 0, text->ls_addr + 4 * i,
                              text))
      return;
  }
  // Object 0 has no earlier object to refer to, and the remainder below would divide by zero.
  if (gNextDefs || idx == 0) return;
  for (int i = 0; i < 3; i++) {
    // The remainder is below idx, so the name belongs to an object loaded before: for idx 5, 35,
    // 36 and 37 give o0_f0, o1_f1 and o2_f2.
    ZOT_Base_sprintf(gName, "o%ld_f%d", (idx * 7 + i) % idx, i);
    ZOT_ILSym_EntryPtr r = ZOT_ILSym_SetReferenced(0x20, gName, nullptr, 0);
    if (!r) return;
    if (i < 2) ZOT_ILRdr_Relocate(r, relocWord, text->ls_addr + 4 * i, 2, 0);
  }
  ZOT_ILRdr_CheckUndefinedRefs(nullptr, nullptr);
}

ZOT_ILRdr_TProcsRep procs = {rdrFree, rdrID, rdrLoad, rdrExport, ZOT_ILRdrCommitProc_Null,
                             ZOT_ILRdrAbortProc_Null, nullptr};
ZOT_ILRdr_TRep rdr = {&procs};

// Backing store of the memory sources. With 1100 slots, the 1000 loads of the commit benchmark
// each have their own.
long gIdx[1100];

// Each benchmark calls this first, so with "all" the second starts on a new symbol table. The
// reader is registered and its ID set for exports before the export source is given, and the lock
// is left held for the loads that follow.
int setUp() {
  if (ZOT_ILPvt_CreateSymTab() < 0) return -1;
  ZOT_ILPvt_registeredReaders = nullptr;
  ZOT_ILImpl_symsExported = 0;
  ZOT_ILRdrGlue_exportRdrID = rdrID(nullptr);
  ZOT_ILRdr_RegisterReader(&rdr);
  ZOT_DataSource_ObjPtr prog = nullptr;
  ZOT_DataSource_FromMem("/bin/il_bench", "", 0, &prog);
  ZOT_IL_SetExportSource(prog);
  return ZOT_IL_Lock(1, nullptr, ZOT_Msec_waitForever) < 0 ? -1 : 0;
}

// Commits only if the load succeeded; a negative result is the error of whichever step failed.
ZOT_ERes loadObj(long idx) {
  gIdx[idx % 1100] = idx;
  char name[32];
  ZOT_Base_sprintf(name, "obj%ld.o", idx);
  ZOT_DataSource_ObjPtr ds = nullptr;
  ZOT_DataSource_FromMem(name, &gIdx[idx % 1100], sizeof(long), &ds);
  ZOT_ERes r = ZOT_IL_Load(ds, 0, nullptr, nullptr, nullptr, nullptr, ZOT_Msec_waitForever);
  if (r >= 0) r = ZOT_IL_CommitLoads(nullptr, ZOT_Msec_waitForever);
  return r;
}

int benchLookup() {
  const int n = IL_BENCH_N, rounds = 20;
  if (setUp() < 0) return 1;
  gNextDefs = n;
  if (loadObj(0) < 0) {
    ZOT_Base_Msg("load failed: %s\n", ZOT_IL_GetErrorMsg());
    return 1;
  }
  // Back to small objects, which benchCommit needs when it runs after this.
  gNextDefs = 0;
  char name[32];
  long found = 0;
  double t0 = seconds();
  for (int r = 0; r < rounds; r++)
    for (int i = 0; i < n; i++) {
      // Steps through the names out of order: with n = 1000, i = 0, 1, 2 give 0, 919, 838. Each
      // name comes up once a round as long as n is not a multiple of 7919.
      ZOT_Base_sprintf(name, "il_bench_sym_%d", (i * 7919) % n);
      ZOT_ILSym_EntryPtr e = nullptr;
      ZOT_ILSym_GetEntriesByPattern(name, 1, ZOT_ILSym_GetEntriesCallbackProc_global, &e);
      found += e != nullptr;
    }
  double tl = seconds() - t0;

  ZOT_ThCrSec_EnterSys();
  void *h = dlopen(IL_BENCH_LIB, RTLD_NOW);
  ZOT_ThCrSec_ExitSys();
  if (!h) {
    ZOT_Base_Msg("cannot open %s\n", IL_BENCH_LIB);
    return 1;
  }
  long foundDl = 0;
  t0 = seconds();
  for (int r = 0; r < rounds; r++)
    for (int i = 0; i < n; i++) {
      // Same names in the same order, formatted inside the timed loop here too, so that cost falls
      // on both sides.
      ZOT_Base_sprintf(name, "il_bench_sym_%d", (i * 7919) % n);
      ZOT_ThCrSec_EnterSys();
      void *p = dlsym(h, name);
      ZOT_ThCrSec_ExitSys();
      foundDl += p != nullptr;
    }
  double td = seconds() - t0;
  // Turns total seconds into nanoseconds per lookup: with n = 1000 there are 20000 lookups, the
  // factor is 50000, and 0.002 s becomes 100 ns.
  double per = 1e9 / ((double)rounds * n);
  ZOT_Base_Msg("lookup of %d names among %d: loader %d ns, dlsym %d ns (found %ld, %ld)\n", n, n,
               (int)(tl * per), (int)(td * per), found, foundDl);
  // A single miss on either side makes the benchmark fail, since its time would not be that of a
  // successful lookup.
  return found == (long)rounds * n && foundDl == found ? 0 : 1;
}

// Shows whether a load gets dearer as more objects are present, by timing blocks of 100 loads.
int benchCommit() {
  if (setUp() < 0) return 1;
  const int n = 1000, block = 100;
  double first = 0, last = 0, t0 = seconds();
  for (int i = 0; i < n; i++) {
    if (loadObj(i) < 0) {
      ZOT_Base_Msg("load %d failed: %s\n", i, ZOT_IL_GetErrorMsg());
      return 1;
    }
    if ((i + 1) % block == 0) {
      double t = seconds(), ns = (t - t0) * 1e9 / block;
      ZOT_Base_Msg("loads %d-%d: %d ns per load and commit\n", i + 1 - block, i, (int)ns);
      if (i + 1 == block) first = ns;
      last = ns;
      t0 = t;
    }
  }
  // About 100% means a flat cost; 2000 ns in the first block and 2500 ns in the last give 125%.
  ZOT_Base_Msg("last block / first block: %d%%\n", (int)(100 * last / first));
  return 0;
}

// Without an argument both benchmarks run, and a failure of the first does not stop the second. An
// unknown word runs neither and returns 0.
int benchMain(int nArgs, char **args) {
  const char *what = nArgs > 0 ? args[0] : "all";
  int r = 0;
  if (!strcmp(what, "lookup") || !strcmp(what, "all")) r |= benchLookup();
  if (!strcmp(what, "commit") || !strcmp(what, "all")) r |= benchCommit();
  return r;
}

}  // namespace

extern "C" {
ZOT_Base_MainProc ZOT_main = benchMain;
}
