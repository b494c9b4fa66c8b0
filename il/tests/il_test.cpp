// The fixtures of il_test.h.
#include "il/tests/il_test.h"

#include <string.h>

namespace iltest {

// ---- counting provider

ZOT_MM_ProcsRep CountingProvider::procs;
// Blocks handed out and not yet freed, each with the size asked for. countRealloc also needs that
// size to know how much to copy.
std::unordered_map<void *, size_t> CountingProvider::live;
// failAt counts from 1 and 0 turns it off; failures tells a test whether the chosen allocation was
// ever reached.
long CountingProvider::allocs, CountingProvider::failAt, CountingProvider::failures;
ZOT_MM_ProcsPtr CountingProvider::prev;

namespace {

ZOT_Ref countAlloc(size_t size, ZOT_Bool ptrFree, ZOT_Bool clear) {
  // Counted before the check, so failAt = 3 makes the third request fail. Later requests have
  // higher numbers and succeed, so one setting fails just one request.
  long n = ++CountingProvider::allocs;
  if (CountingProvider::failAt && n == CountingProvider::failAt) {
    CountingProvider::failures++;
    return nullptr;
  }
  ZOT_Ref p = ZOT_MMImpl_DefaultAllocProc(size, ptrFree, clear);
  if (p) CountingProvider::live[p] = size;
  return p;
}

void countFree(ZOT_Ref p) {
  if (!p) return;
  CountingProvider::live.erase(p);
  ZOT_MMImpl_DefaultFreeProc(p);
}

// Built from an allocation, a copy and a free, so a resize counts as one allocation and can be
// made to fail too. On failure the old block stays valid and recorded.
ZOT_Ref countRealloc(ZOT_Ref p, size_t size) {
  ZOT_Ref q = countAlloc(size, 0, 1);
  if (!q) return nullptr;
  if (p) {
    auto it = CountingProvider::live.find(p);
    size_t old = it == CountingProvider::live.end() ? 0 : it->second;
    // Copies the smaller of both sizes: 100 to 40 copies 40 bytes, 40 to 100 also copies 40, and
    // the rest is zero because the new block was asked for cleared.
    memcpy(q, p, old < size ? old : size);
    countFree(p);
  }
  return q;
}

// Stands in for the default shutdown, so that shutting down this provider does not shut down the
// default one it draws its memory from.
void noShutdown() {}

}  // namespace

void CountingProvider::install() {
  // Starts from the whole default table, so the slots not replaced below keep working as before.
  procs = ZOT_MMImpl_defaultProcs;
  procs.mmp_magic = 0x434e54;
  procs.mmp_alloc = countAlloc;
  procs.mmp_free = countFree;
  procs.mmp_unsafeFree = countFree;
  procs.mmp_realloc = countRealloc;
  procs.mmp_shutdown = noShutdown;
  // Reset before the table is installed, so that the first request through it is number 1. Numbers
  // for failAt therefore count from this call, and failAt has to be set after it.
  live.clear();
  allocs = failAt = failures = 0;
  ZOT_MM_Install(&procs, &prev);
}

// Needs an earlier install, which stored prev. The counters and the live map are kept, so a test
// can still look at them afterwards.
void CountingProvider::uninstall() { ZOT_MM_Install(prev, nullptr); }

size_t CountingProvider::liveBytes() {
  size_t n = 0;
  for (auto &kv : live) n += kv.second;
  return n;
}

// ---- test objects

ZOT_DataSource_ObjPtr TObj::source() {
  // The object's content is a mark at byte 0 and the address of this TObj at byte 8, which readObj
  // turns back into a pointer. The TObj therefore has to stay in place for as long as the source
  // may be read.
  memcpy(bytes, "TOBJ", 4);
  TObj *self = this;
  memcpy(bytes + 8, &self, sizeof self);
  ZOT_DataSource_ObjPtr ds = nullptr;
  if (ZOT_DataSource_FromMem(name.c_str(), bytes, sizeof bytes, &ds) < 0) return nullptr;
  return ds;
}

// ---- the reader

namespace {

ZOT_ILRdr_ID tGetID(ZOT_ILRdr_TPtr self) { return TReader::of(self)->id; }
long tFree(ZOT_ILRdr_TPtr) { return 0; }

long firstUndefined(ZOT_ILSym_EntryPtr r, ZOT_Ref data) {
  *(ZOT_ILSym_EntryPtr *)data = r;
  // The nonzero result is there to end the walk, so that data keeps the first undefined entry and
  // not the last.
  return -ESRCH;
}

// Reads the script an object carries; false after recording why not.
TObj *readObj(ZOT_DataSource_ObjPtr objFile, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  char buf[16];
  // A null source counts as 0 bytes read and so takes the same refusal as a short read or a wrong
  // mark.
  ZOT_ERes n = objFile ? ZOT_DataSource_GetData(objFile, buf, sizeof buf, sigMask, wakeup) : 0;
  if (n != (ZOT_ERes)sizeof buf || memcmp(buf, "TOBJ", 4) != 0) {
    ZOT_ILRdr_SetError(ENOEXEC, 0, "not a test object");
    return nullptr;
  }
  TObj *o;
  // Copied out bytewise, since a char array need not be aligned for a pointer.
  memcpy(&o, buf + 8, sizeof o);
  return o;
}

void tLoad(ZOT_ILRdr_TPtr self, ZOT_DataSource_ObjPtr objFile, ZOT_Ref rdrArg,
           ZOT_ILSym_EntryPtr demandedSym, ZOT_IL_LibList libs, const ZOT_sigset_t *sigMask,
           ZOT_Msec wakeup) {
  // The depth is noted before anything can refuse the load, so refused loads count towards the
  // maximum as well.
  TReader *t = TReader::of(self);
  if (ZOT_ILPvt_symTab->pst_loadDepth > t->maxLoadDepth)
    t->maxLoadDepth = ZOT_ILPvt_symTab->pst_loadDepth;
  // Comes before the object is read, so a set refusal wins even over a source that is not a test
  // object.
  if (t->refuseErr) {
    ZOT_ILRdr_SetError(t->refuseErr, t->refuseFatal, "%s", t->refuseMsg.c_str());
    return;
  }
  TObj *o = readObj(objFile, sigMask, wakeup);
  if (!o) return;
  // The file has to be linked before the body runs, because the segments and symbols the body
  // makes belong to the file being loaded.
  if (!ZOT_ILRdr_CreateAndLinkLoadedFile(objFile, self, rdrArg)) return;
  if (o->body) o->body();
  // An error recorded by the body ends the load here; no library is searched for a load that has
  // already failed.
  if (ZOT_IL_IsError() || !t->pull) return;
  ZOT_ILSym_EntryPtr missing = nullptr;
  ZOT_ILRdr_CheckUndefinedRefs(firstUndefined, &missing);
  if (missing) {
    // The source is reset before the nested load. LibLoad can come back into tLoad for the member
    // it finds, and that call looks for the next undefined symbol, so a chain of members is pulled
    // in one level deeper each time.
    ZOT_DataSource_Reset(objFile, 0, sigMask, wakeup);
    ZOT_ILRdr_LibLoad(missing, libs, sigMask, wakeup);
  }
}

void tExport(ZOT_ILRdr_TPtr self, ZOT_DataSource_ObjPtr objFile, ZOT_Bool, ZOT_Ref rdrArg,
             const ZOT_sigset_t *, ZOT_Msec) {
  if (ZOT_IL_GetFirstLoadedFile()) return;  // exported before: nothing new
  if (!ZOT_ILRdr_CreateAndLinkLoadedFile(objFile, self, rdrArg)) return;
  // The program's text: memory elsewhere, described by address and size.
  ZOT_IL_LoadedSegment *ls = ZOT_ILRdr_AllocSegment("text", -4, 0x25, 0, 0, nullptr, 0);
  if (!ls) return;
  // The segment was asked for with 0 bytes, so its range is filled in by hand: from 0x400000 up
  // to, but not including, 0x500000.
  ls->ls_addr = 0x400000;
  ls->ls_bytes = 0x100000;
  TReader *t = TReader::of(self);
  // Runs last, so that it can define symbols in the text segment set up above.
  if (t->exportBody) t->exportBody();
}

void tCommit(ZOT_ILRdr_TPtr self, ZOT_IL_LoadedFile *, const ZOT_sigset_t *, ZOT_Msec) {
  TReader::of(self)->commits++;
  ZOT_ILRdr_ClearError();
}

void tAbort(ZOT_ILRdr_TPtr self, ZOT_IL_LoadedFile *, const ZOT_sigset_t *, ZOT_Msec) {
  TReader::of(self)->aborts++;
}

// Offers a program symbol as the shared-object reader does: a fresh public
// entry for an exact, case-sensitive name.
long tGetEntries(ZOT_ILRdr_TPtr self, ZOT_IL_LoadedFile *lf, const char *pattern,
                 ZOT_Bool caseSensitive, ZOT_ILSym_GetEntriesCallbackProc proc, ZOT_Ref data) {
  TReader *t = TReader::of(self);
  // -ENOSYS says that this kind of search cannot be done, while the 0 below says that it was done
  // and found nothing. A pattern with a star is such a search, as the map only finds exact names.
  if (t->getEntriesCannot || !caseSensitive || strchr(pattern, '*')) return -ENOSYS;
  auto it = t->programSyms.find(pattern);
  if (it == t->programSyms.end()) return 0;
  auto *se = (ZOT_ILSym_EntryPtr)ZOT_ILRdr_Malloc(sizeof(ZOT_ILSym_EntryRep));
  if (!se) return -ENOMEM;
  memset(se, 0, sizeof *se);
  se->se_info = 0x0221;
  // The entry points at the caller's string and does not copy it.
  se->se_name = (char *)pattern;
  se->se_value.sv_any = it->second;
  se->se_src = lf->lf_ls;
  // The callback's answer is passed on unchanged, so a callback that wants to stop is heard.
  return proc(se, data);
}

}  // namespace

TReader::TReader(bool withGetEntries) {
  // The export slot starts as the null procedure; exportProgram puts tExport there for the one
  // reader that is to export. A null last slot stands for a reader that cannot list entries.
  procs = {tFree, tGetID, tLoad, ZOT_ILRdrExportProc_Null, tCommit, tAbort,
           withGetEntries ? tGetEntries : nullptr};
  rdr.rdr_rdrp = &procs;
}

// ---- the library

namespace {

ZOT_ERes lLookup(ZOT_ILLib_ObjPtr self, ZOT_ILSym_EntryPtr r, ZOT_DataSource_ObjPtr *member,
                 ZOT_ILRdr_ID *memberRdrID, ZOT_Ref *memberRdrArg, const ZOT_sigset_t *,
                 ZOT_Msec) {
  // The cast holds only while lib is the first member of TLib.
  TLib *l = (TLib *)self;
  l->lookups++;
  // Reports success but leaves the outputs untouched, to show what the caller does with a library
  // that names no member.
  if (l->succeedWithoutMember) return 0;
  auto it = l->members.find(r->se_name);
  if (it == l->members.end()) return -ESRCH;
  // member may be null when the caller only asks whether the symbol is there; then no source is
  // made.
  if (member && !(*member = it->second->source())) return -ENOMEM;
  if (memberRdrID) *memberRdrID = 0;
  if (memberRdrArg) *memberRdrArg = nullptr;
  return 0;
}

ZOT_ERes lFree(ZOT_ILLib_ObjPtr, const ZOT_sigset_t *, ZOT_Msec) { return 0; }
ZOT_ERes lReset(ZOT_ILLib_ObjPtr, ZOT_Bool, const ZOT_sigset_t *, ZOT_Msec) { return 0; }
ZOT_ERes lGetName(ZOT_ILLib_ObjPtr, char *, long, unsigned long *) { return -ENOSYS; }
ZOT_ILLib_ProcsRep libProcs = {lFree, lReset, lLookup, lGetName};

}  // namespace

TLib::TLib() {
  lib.ill_procs = &libProcs;
  lib.ill_ds = nullptr;
  lib.ill_data = nullptr;
}

// ---- the load state

TReader *gExporter;

// Call this before registerReader and exportProgram: it empties the list of readers and forgets
// the export source and the exporter's id.
void freshState() {
  ZOT_ILPvt_registeredReaders = nullptr;
  ZOT_ILImpl_symsExported = 0;
  ZOT_ILImpl_exportDataSourcePtr = nullptr;
  ZOT_ILRdrGlue_exportRdrID = 0;
  ASSERT_EQ(ZOT_ILPvt_CreateSymTab(), 0);
}

void registerReader(TReader *r) { ASSERT_EQ(ZOT_ILRdr_RegisterReader(&r->rdr), 0); }

void exportProgram(TReader *exporter, ZOT_Bool needSyms) {
  exporter->procs.rdrp_export = tExport;
  ZOT_ILRdrGlue_exportRdrID = exporter->id;
  // Static because the export source stays set after this function returns, and its content holds
  // the address of prog.
  static TObj prog{"/bin/prog", nullptr, {}};
  ASSERT_EQ(ZOT_IL_SetExportSource(prog.source()), 0);
  // The export runs inside this call; the lock is given back at once, so that tests start with the
  // program exported and the lock free.
  ASSERT_EQ(ZOT_IL_Lock(needSyms, nullptr, ZOT_Msec_waitForever), 0);
  ASSERT_EQ(ZOT_IL_Unlock(), 0);
}

// Leaves the new files pending; a test ends the group with commit() or abortLoads().
ZOT_ERes load(TObj &o, ZOT_IL_LibList libs) {
  return ZOT_IL_Load(o.source(), 0, nullptr, libs, nullptr, nullptr, ZOT_Msec_waitForever);
}
ZOT_ERes commit() { return ZOT_IL_CommitLoads(nullptr, ZOT_Msec_waitForever); }
ZOT_ERes abortLoads() { return ZOT_IL_AbortLoads(nullptr, ZOT_Msec_waitForever); }

ZOT_ILSym_EntryPtr def(const std::string &name, unsigned long info, ZOT_Any value,
                       ZOT_IL_LoadedSegment *src) {
  return ZOT_ILSym_SetDefined(info, name.c_str(), (ZOT_ILSym_EntryPtr)1, 0, value, src);
}

ZOT_ILSym_EntryPtr ref(const std::string &name, unsigned long info, unsigned long size) {
  return ZOT_ILSym_SetReferenced(info, name.c_str(), nullptr, size);
}

ZOT_IL_LoadedSegment *seg(const char *name, long id, unsigned long flags, unsigned long bytes) {
  return ZOT_ILRdr_AllocSegment(name, id, flags, bytes, 0, nullptr, ZOT_Msec_waitForever);
}

// An empty result means a file without a data source, and "?" one whose name could not be copied.
// The copied name belongs to the caller, hence the free.
std::string fileName(ZOT_IL_LoadedFile *lf) {
  if (!lf->lf_ds) return "";
  char *n = ZOT_DataSource_GetCopyOfName(lf->lf_ds);
  std::string s = n ? n : "?";
  ZOT_MM_Free(n);
  return s;
}

std::vector<std::string> fileNames() {
  std::vector<std::string> v;
  for (ZOT_IL_LoadedFile *f = ZOT_IL_GetFirstLoadedFile(); f; f = f->lf_next)
    v.push_back(fileName(f));
  return v;
}

namespace {

long collect(ZOT_ILSym_EntryPtr se, ZOT_Ref data) {
  ((std::vector<ZOT_ILSym_EntryPtr> *)data)->push_back(se);
  // Zero keeps the walk going, so every entry offered is gathered.
  return 0;
}

}  // namespace

// Entries and blocks are kept as bare addresses, so snapshots compare well only within one load
// state, such as before a load and after its abort.
Snapshot snapshot() {
  ZOT_ILPvt_SymTabRep *s = ZOT_ILPvt_symTab;
  Snapshot n;
  for (ZOT_IL_LoadedFile *f = ZOT_IL_GetFirstLoadedFile(); f; f = f->lf_next) {
    n.files.push_back(f->lf_seqNum);
    n.commitPoints.push_back(f->lf_commitPoint);
  }
  n.numEntries = s->pst_numEntries;
  n.cache = s->pst_committedSeqNumCache;
  n.maxHeight = s->pst_maxHeight;
  ZOT_ILPvt_SymEntryRep *prev = nullptr;
  for (ZOT_ILPvt_SymEntryRep *e = s->pst_newSymsHd; e;) {
    n.newSyms.push_back(&e->pse_se);
    // Finding the next entry takes both the current one and the one before it, so next is worked
    // out before prev moves on.
    ZOT_ILPvt_SymEntryRep *next = ZOT_ILPvt_NewSymsNext(prev, e);
    prev = e;
    e = next;
  }
  ZOT_ILSym_GetEntriesByValue(0, collect, &n.byValue);
  // The order of this list fixes the index of each zone in smalls and larges, and so the order in
  // which describe prints them.
  for (ZOT_ILZone_TPtr z : {s->pst_zonePerFile, s->pst_zonePerCommit, s->pst_zone,
                            s->pst_zonePtrFree, s->pst_zoneSegments}) {
    auto *pz = (ZOT_ILZonePvt_TRep *)z;
    // Each small block is stored with its used bytes: a size of 1000 with 300 free gives 700. A
    // change inside an existing block thus shows, not only a new block.
    std::vector<std::pair<void *, unsigned long>> sm;
    for (auto *b = pz->pz_pzsb; b; b = b->pzsb_next)
      sm.push_back({b->pzsb_buf, pz->pz_smallBlockSize - b->pzsb_freeBytes});
    std::vector<void *> lg;
    for (auto *b = pz->pz_pzlb; b; b = b->pzlb_next) lg.push_back(b->pzlb_buf);
    n.smalls.push_back(sm);
    n.larges.push_back(lg);
  }
  ZOT_ILArenaPvt_StatsRep as;
  ZOT_ILArenaPvt_GetStats(&as);
  n.arenaBytes = as.as_bytesInUse;
  return n;
}

// maxHeight is recorded but not compared, so states that differ in it alone count as equal. The
// vectors compare element by element, so a changed order of files or entries makes a difference.
bool Snapshot::operator==(const Snapshot &o) const {
  return files == o.files && commitPoints == o.commitPoints && numEntries == o.numEntries &&
         cache == o.cache && newSyms == o.newSyms &&
         byValue == o.byValue && smalls == o.smalls && larges == o.larges &&
         arenaBytes == o.arenaBytes;
}

// Prints counts for the entry lists and leaves out the commit points, so two unequal snapshots can
// give the same text.
std::string describe(const Snapshot &s) {
  std::string r = "files";
  for (auto f : s.files) r += " " + std::to_string(f);
  r += "; entries " + std::to_string(s.numEntries) + "; cache " + std::to_string(s.cache) +
       "; new " + std::to_string(s.newSyms.size()) + "; byValue " +
       std::to_string(s.byValue.size()) + "; zones";
  for (size_t i = 0; i < s.smalls.size(); i++) {
    // Adds up the used bytes of one zone: small blocks with 700 and 200 used and no large block
    // print as "[2 small 900 used, 0 large]".
    unsigned long used = 0;
    for (auto &b : s.smalls[i]) used += b.second;
    r += " [" + std::to_string(s.smalls[i].size()) + " small " + std::to_string(used) +
         " used, " + std::to_string(s.larges[i].size()) + " large]";
  }
  r += "; arena " + std::to_string(s.arenaBytes);
  return r;
}

}  // namespace iltest
