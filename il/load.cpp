// The load driver: the load state and its lock, the export of the running
// program, loads tried reader by reader, library loading, the binding pass,
// commit and abort of load groups, and the load summary.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "il/il_pvt.h"

// The readers' phase procedures; a reader that is not part of the program
// leaves its hook empty.
extern "C" {
ZOT_WEAK ZOT_ERes ZOT_ILRdrADotOutImpl_Setup(void);
ZOT_WEAK ZOT_ERes ZOT_ILRdrADotOutImpl_Run(void);
ZOT_WEAK ZOT_ERes ZOT_ILRdrDLOpenImpl_Setup(void);
ZOT_WEAK ZOT_ERes ZOT_ILRdrDLOpenImpl_Run(void);
// File sources exist only in builds with the I/O layer, and host-side tests
// do without them; where they are missing the export has no source of its
// own (-ENOSYS) unless one was set with ZOT_IL_SetExportSource.
ZOT_WEAK ZOT_ERes ZOT_DataSource_FromFileName(const char *fileName, unsigned long fOffset,
                                              ZOT_Bool eager, ZOT_Bool mapOK,
                                              ZOT_DataSource_ObjPtr *resultp,
                                              const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
}

namespace {

using PSE = ZOT_ILPvt_SymEntryRep;
using PLF = ZOT_ILPvt_LoadedFileRep;

ZOT_ILPvt_SymTabRep *st() { return ZOT_ILPvt_symTab; }
// This is the head of a chain that can change during a load: ZOT_IL_LoadOrExport puts a fresh
// summary in front after a failed attempt. Fetch it again after calling a reader instead of
// keeping the pointer.
ZOT_ILPvt_LoadSummaryRep *pls() { return st()->pst_pls; }
bool isError() { return pls()->pls_eRes < 0; }
// The cast from the public record to the private one holds only while plf_lf is the first member
// of the private record.
PLF *prevOf(PLF *f) { return (PLF *)f->plf_lf.lf_prev; }
PLF *nextOf(PLF *f) { return (PLF *)f->plf_lf.lf_next; }
bool isDefined(const PSE *e) { return (e->pse_se.se_info & ZOT_ILSym_Info_defined) != 0; }
unsigned long kindOf(const PSE *e) { return e->pse_se.se_info & ZOT_ILSym_Info_kindMask; }

// Without threads nothing is locked and 0 is returned, the same result that callers take as having
// the lock.
ZOT_ERes testAndLock(ZOT_Th_ML *ml, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  if (!ZOT_ILPvt_HaveThread()) return 0;
  return ZOT_Th_ML_TestAndLock(ml, sigMask, wakeup);
}

ZOT_ILPvt_RegisteredReaderRep *readersHead() {
  ZOT_sigset_t old;
  ZOT_ILPvt_MaskAll(&old);
  ZOT_ILPvt_Acquire(&ZOT_ILPvt_registeredReadersML);
  // Registrations are only ever pushed at the head: the list from here on
  // stays as it is.
  ZOT_ILPvt_RegisteredReaderRep *h = ZOT_ILPvt_registeredReaders;
  ZOT_ILPvt_Release(&ZOT_ILPvt_registeredReadersML);
  ZOT_ILPvt_RestoreMask(&old);
  return h;
}

// Unlinks newest first until f is the tail again. A null f empties the whole list, so f must be
// the tail remembered before the attempt, or null if there was none.
void unlinkBackTo(PLF *f) {
  while (st()->pst_plfLast && st()->pst_plfLast != f) ZOT_ILPvt_UnlinkNewestFile();
}

// Removes every pending file; the error stays as it is.
void abortPending(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_ILPvt_SymTabRep *s = st();
  PLF *f;
  // Goes from the newest file back to the last commit point. The reader's abort runs while its
  // file is still linked, and the file records lie in pst_zone, so the zones may be reverted only
  // after this loop.
  while ((f = s->pst_plfLast) && !f->plf_lf.lf_commitPoint) {
    ZOT_ILRdr_TPtr r = ZOT_ILPvt_ReaderOfFile(f);
    if (r) r->rdr_rdrp->rdrp_abort(r, &f->plf_lf, sigMask, wakeup);
    ZOT_ILPvt_UnlinkNewestFile();
  }
  ZOT_ILZone_Revert(s->pst_zonePerFile, ZOT_ILZone_RevertInfo_freeEverything);
  ZOT_ILZone_Revert(s->pst_zonePerCommit, ZOT_ILZone_RevertInfo_freeEverything);
  // The newest remaining file is a commit point and holds the zone marks that its commit stored.
  // Going back to them frees what the pending group allocated and keeps what was committed; with
  // no file left, the zones are emptied.
  if ((f = s->pst_plfLast)) {
    ZOT_ILZone_Revert(s->pst_zone, &f->plf_revertInfo);
    ZOT_ILZone_Revert(s->pst_zonePtrFree, &f->plf_revertInfoPtrFree);
    ZOT_ILZone_Revert(s->pst_zoneSegments, &f->plf_revertInfoSegments);
  } else {
    ZOT_ILZone_Revert(s->pst_zone, ZOT_ILZone_RevertInfo_freeEverything);
    ZOT_ILZone_Revert(s->pst_zonePtrFree, ZOT_ILZone_RevertInfo_freeEverything);
    ZOT_ILZone_Revert(s->pst_zoneSegments, ZOT_ILZone_RevertInfo_freeEverything);
  }
  s->pst_newSymsKnownDefined = 0;
}

// The source of the running program: the file actually running.
ZOT_ERes programDataSource(ZOT_DataSource_ObjPtr *dsp, const ZOT_sigset_t *sigMask,
                           ZOT_Msec wakeup) {
  if (!ZOT_DataSource_FromFileName) return -ENOSYS;
  // readlink writes no terminating zero and may fill all PATH_MAX bytes, hence the extra byte for
  // path[n].
  char *path = (char *)ZOT_MM_Alloc(PATH_MAX + 1, 1, 0);
  if (!path) return -ENOMEM;
  ZOT_ILPvt_EnterSys();
  ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
  // errno is copied before ZOT_ILPvt_ExitSys, whose own work could change it.
  int err = errno;
  ZOT_ILPvt_ExitSys();
  ZOT_ERes res;
  if (n <= 0) {
    res = n < 0 ? -err : -ENOSYS;
  } else {
    path[n] = 0;
    res = ZOT_DataSource_FromFileName(path, 0, 0, 1, dsp, sigMask, wakeup);
  }
  ZOT_MM_Free(path);
  return res;
}

// Runs with the lock held by ZOT_IL_Lock. It exports and commits in one go, so that on success the
// export file is a commit point and ordinary loads can follow.
ZOT_ERes exportProgram(ZOT_Bool needSyms, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_ILPvt_SymTabRep *s = st();
  ZOT_DataSource_ObjPtr ds;
  bool made = false;
  if (s->pst_plfFirst) {
    // A second export, made to add the symbols, must pass the very source of the first one: the
    // a.out reader compares lf_ds with it to take up the existing file instead of creating
    // another.
    ds = s->pst_plfFirst->plf_lf.lf_ds;
    if (!ds) ZOT_PANIC("the export file has no data source");
  } else if (ZOT_ILImpl_exportDataSourcePtr) {
    ds = ZOT_ILImpl_exportDataSourcePtr;
  } else {
    ZOT_ERes r = programDataSource(&ds, sigMask, wakeup);
    if (r < 0) return r;
    made = true;
  }
  ZOT_ERes res = ZOT_IL_LoadOrExport(ds, 1, needSyms, 0, nullptr, nullptr, nullptr, sigMask, wakeup);
  if (res >= 0) {
    res = ZOT_IL_CommitLoads(nullptr, ZOT_Msec_waitForever);
    if (res >= 0) {
      if (needSyms) ZOT_ILImpl_symsExported = 1;
    } else {
      // The lock is given up on failure: no group may stay pending.
      abortPending(nullptr, ZOT_Msec_waitForever);
    }
  }
  // Only a source made in this call is freed. The other two belong to the first file or to
  // ZOT_ILImpl_exportDataSourcePtr. After a success the file goes on referring to the source
  // through lf_ds.
  if (res < 0 && made) ZOT_DataSource_Free(ds, nullptr, ZOT_Msec_waitForever);
  return res;
}

bool exportNeeded(ZOT_Bool needSyms) {
  return !st()->pst_plfFirst || (needSyms && !ZOT_ILImpl_symsExported);
}

// Walks the new-symbol list oldest first; proc may append entries.
template <typename F>
void forNewSyms(F proc) {
  // The successor is computed from the previous and the current entry together, so prev has to
  // trail cur by exactly one step. The step is taken after proc, which lets the walk reach entries
  // that proc appended; proc must not remove cur.
  PSE *prev = nullptr;
  for (PSE *cur = st()->pst_newSymsHd; cur;) {
    if (!proc(cur)) return;
    PSE *next = ZOT_ILPvt_NewSymsNext(prev, cur);
    prev = cur;
    cur = next;
  }
}

// Lays out the common symbols in two passes: the first gives each an aligned offset and sums up
// the size, the second turns the offsets into addresses once the segment exists. It has to run
// before applyRelocations, which reads these addresses.
void allocateCommons(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  unsigned long total = 0;
  forNewSyms([&](PSE *e) {
    if (isDefined(e) && kindOf(e) == ZOT_ILSym_Info_kindCommon) {
      unsigned long mask = (e->pse_se.se_info & ZOT_ILSym_Info_alignMask) >> ZOT_ILSym_Info_alignShift;
      // Rounds up to the symbol's alignment, where mask is the alignment less one. With total 5,
      // mask 7 and size 4, off is (5 + 7) & ~7 = 8 and total becomes 12.
      unsigned long off = (total + mask) & ~mask;
      e->pse_se.se_value.sv_abs = off;
      total = off + e->pse_se.se_size;
    }
    return true;
  });
  if (total == 0) return;
  ZOT_IL_LoadedSegment *seg =
      ZOT_ILRdr_AllocSegment(ZOT_IL_SegName_com, ZOT_IL_SegID_com, 0x1f, total, 0, sigMask, wakeup);
  if (!seg) return;
  forNewSyms([&](PSE *e) {
    if (isDefined(e) && kindOf(e) == ZOT_ILSym_Info_kindCommon) {
      e->pse_se.se_src = seg;
      // Until this line se_value held an offset within the segment, so the base may be added only
      // once for each symbol.
      e->pse_se.se_value.sv_abs += (unsigned long)seg->ls_addr;
    }
    return true;
  });
}

void applyRelocations() {
  forNewSyms([&](PSE *e) {
    // For a reference, se_value holds the definition that ZOT_ILRdr_CheckUndefinedRefs stored
    // there, so that check must have succeeded before relocations are applied.
    ZOT_ILSym_EntryPtr target =
        isDefined(e) ? &e->pse_se : (ZOT_ILSym_EntryPtr)e->pse_se.se_value.sv_any;
    for (ZOT_ILPvt_RelocItemRep *it = e->pse_pri; it; it = it->pri_next) {
      it->pri_proc(it->pri_addr, it->pri_how, it->pri_addend, target);
      if (isError()) return false;
    }
    e->pse_pri = nullptr;
    return true;
  });
}

// Empties the new-symbol list into the table for good; false (and nothing
// changed) when a definition has no kind.
bool settleNewSyms() {
  // The check is a pass of its own because popping cannot be undone: a bad entry has to be found
  // while the list is still whole.
  PSE *bad = nullptr;
  forNewSyms([&](PSE *e) {
    if (isDefined(e) && kindOf(e) == ZOT_ILSym_Info_kindNone) {
      bad = e;
      return false;
    }
    return true;
  });
  if (bad) {
    ZOT_ILRdr_SetError(EINVAL, 1, "Internal err: def sym %s type none", bad->pse_se.se_name);
    return false;
  }
  // References have served their purpose once the relocations are applied and are deleted.
  // Definitions stay; those of kind rel or common also enter the order by value, which needs their
  // final addresses and so has to follow allocateCommons.
  while (PSE *e = ZOT_ILPvt_NewSymsPopHead()) {
    if (!isDefined(e))
      ZOT_ILPvt_DeleteSymEntry(e);
    else if (kindOf(e) == ZOT_ILSym_Info_kindRel || kindOf(e) == ZOT_ILSym_Info_kindCommon)
      ZOT_ILSymImpl_InsertSymEntryByValue(e);
  }
  return true;
}

// Gives the start of the pending group, from which the commit goes forward through lf_next. The
// result is null when there is no file or the newest one is already a commit point.
PLF *oldestPending() {
  PLF *f = st()->pst_plfLast;
  if (!f || f->plf_lf.lf_commitPoint) return nullptr;
  while (prevOf(f) && !prevOf(f)->plf_lf.lf_commitPoint) f = prevOf(f);
  return f;
}

long countNames(ZOT_ILPvt_LoadSummaryRep *p) {
  // A null ends the names, but a full array has none, so the bound is tested before the slot is
  // read.
  long n = 0;
  while (n < ZOT_ILPvt_nUndefNames && p->pls_eUndef[n]) n++;
  return n;
}

}  // namespace

extern "C" {

ZOT_ILPvt_SymTabRep *ZOT_ILPvt_symTab;
ZOT_ILPvt_RegisteredReaderRep *ZOT_ILPvt_registeredReaders;
ZOT_Th_ML ZOT_ILPvt_registeredReadersML;
// Set only after an export with symbols has been committed. Until then ZOT_IL_LoadOrExport refuses
// every ordinary load.
ZOT_Bool ZOT_ILImpl_symsExported;
ZOT_DataSource_ObjPtr ZOT_ILImpl_exportDataSourcePtr;
ZOT_Th_TPtr ZOT_ILPvt_ctorThread;
// Used when an export names no reader. While it is zero, any registered reader that has an export
// procedure may be tried.
ZOT_ILRdr_ID ZOT_ILRdrGlue_exportRdrID;
// A weak function that is not linked in has a null address, so these pointers can be null and
// ZOT_IL_Setup and ZOT_IL_Run test them before calling.
ZOT_ERes (*ZOT_ILRdrGlue_setupADotOut)(void) = ZOT_ILRdrADotOutImpl_Setup;
ZOT_ERes (*ZOT_ILRdrGlue_runADotOut)(void) = ZOT_ILRdrADotOutImpl_Run;
ZOT_ERes (*ZOT_ILRdrGlue_setupDLOpen)(void) = ZOT_ILRdrDLOpenImpl_Setup;
ZOT_ERes (*ZOT_ILRdrGlue_runDLOpen)(void) = ZOT_ILRdrDLOpenImpl_Run;

const char *ZOT_IL_SegName_abs = "absolute";
const char *ZOT_IL_SegName_com = "common";
const char *ZOT_IL_SegName_scom = "scommon";
const char *ZOT_IL_SegName_text = "text";
const char *ZOT_IL_SegName_rdata = "rdata";
const char *ZOT_IL_SegName_data = "data";
const char *ZOT_IL_SegName_sdata = "sdata";
const char *ZOT_IL_SegName_sbss = "sbss";
const char *ZOT_IL_SegName_bss = "bss";
const ZOT_ILRdr_ID ZOT_ILRdr_idBSDADotOut = 0x42534441ul;       // "BSDA"
const ZOT_ILRdr_ID ZOT_ILRdr_idDLOpenSunADotOut = 0x53756E44ul; // "SunD"

ZOT_ERes ZOT_ILPvt_CreateSymTab(void) {
  auto *s = (ZOT_ILPvt_SymTabRep *)ZOT_MM_Alloc(sizeof(ZOT_ILPvt_SymTabRep), 0, 1);
  if (!s) return -ENOMEM;
  s->pst_zonePerFile = ZOT_ILZone_Create(0);
  s->pst_zonePerCommit = ZOT_ILZone_Create(0);
  s->pst_zone = ZOT_ILZone_Create(0);
  s->pst_zonePtrFree = ZOT_ILZone_Create(1);
  s->pst_zoneSegments = ZOT_ILZonePvt_CreateLow();
  s->pst_numHdrs = 4096;
  s->pst_hdrs = (PSE **)ZOT_MM_Alloc(s->pst_numHdrs * sizeof(PSE *), 0, 1);
  // The head entry is followed by room for ZOT_ILPvt_maxHeight pointers, matching the pse_height
  // it is given below.
  size_t headBytes = sizeof(PSE) + ZOT_ILPvt_maxHeight * sizeof(PSE *);
  s->pst_leftmost = (PSE *)ZOT_MM_Alloc(headBytes, 0, 1);
  s->pst_pls = (ZOT_ILPvt_LoadSummaryRep *)ZOT_MM_Alloc(sizeof(ZOT_ILPvt_LoadSummaryRep), 0, 1);
  if (!s->pst_zonePerFile || !s->pst_zonePerCommit || !s->pst_zone || !s->pst_zonePtrFree ||
      !s->pst_zoneSegments || !s->pst_hdrs || !s->pst_leftmost || !s->pst_pls) {
    ZOT_MM_Free(s->pst_zonePerFile);
    ZOT_MM_Free(s->pst_zonePerCommit);
    ZOT_MM_Free(s->pst_zone);
    ZOT_MM_Free(s->pst_zonePtrFree);
    ZOT_MM_Free(s->pst_zoneSegments);
    ZOT_MM_Free(s->pst_hdrs);
    ZOT_MM_Free(s->pst_leftmost);
    ZOT_MM_Free(s->pst_pls);
    ZOT_MM_Free(s);
    return -ENOMEM;
  }
  s->pst_leftmost->pse_height = ZOT_ILPvt_maxHeight;
  // The table is published only when all its parts exist, so a failure leaves the global pointer
  // as it was.
  ZOT_ILPvt_symTab = s;
  return 0;
}

ZOT_ERes ZOT_IL_Setup(void) {
  if (ZOT_ILRdrGlue_setupADotOut) {
    ZOT_ERes r = ZOT_ILRdrGlue_setupADotOut();
    if (r < 0) return r;
  }
  return ZOT_ILRdrGlue_setupDLOpen ? ZOT_ILRdrGlue_setupDLOpen() : 0;
}

// Creates the table before the readers' run hooks, and the first failure stops the sequence. Since
// registration pushes at the head, a reader registered later is tried earlier by
// ZOT_IL_LoadOrExport.
ZOT_ERes ZOT_IL_Run(void) {
  ZOT_sigset_t old;
  ZOT_ILPvt_MaskAll(&old);
  ZOT_ERes res = ZOT_ILPvt_CreateSymTab();
  if (res >= 0 && ZOT_ILRdrGlue_runADotOut) res = ZOT_ILRdrGlue_runADotOut();
  if (res >= 0 && ZOT_ILRdrGlue_runDLOpen) res = ZOT_ILRdrGlue_runDLOpen();
  ZOT_ILPvt_RestoreMask(&old);
  return res;
}

// ---- loaded files

void ZOT_ILPvt_FileGainsGetEntries(ZOT_ILPvt_LoadedFileRep *plf) {
  // Appends at the tail. ZOT_ILPvt_UnlinkNewestFile checks only the tail of this list, so its
  // files must stand in the same order as in the main file list.
  ZOT_ILPvt_SymTabRep *s = st();
  plf->plf_prevWithGetEntries = s->pst_plfLastWithGetEntries;
  plf->plf_nextWithGetEntries = nullptr;
  if (s->pst_plfLastWithGetEntries)
    s->pst_plfLastWithGetEntries->plf_nextWithGetEntries = plf;
  else
    s->pst_plfFirstWithGetEntries = plf;
  s->pst_plfLastWithGetEntries = plf;
}

// Undoes the linking of the newest file: its new symbols go first, then its places in both file
// lists, then the cached sequence number is set back. The record's memory is not released here;
// that happens when its zone is reverted.
void ZOT_ILPvt_UnlinkNewestFile(void) {
  ZOT_ILPvt_SymTabRep *s = st();
  PLF *f = s->pst_plfLast;
  if (!f) return;
  // An entry without a segment was made while this file was current.
  while (PSE *e = s->pst_newSymsTl) {
    PLF *ef = ZOT_ILPvt_FileOfEntry(&e->pse_se);
    // New symbols are listed in the order they were made, so those of this file form the tail and
    // the first entry of another file ends the loop.
    if (ef && ef != f) break;
    ZOT_ILPvt_NewSymsPopTail();
    ZOT_ILPvt_DeleteSymEntry(e);
  }
  PLF *prev = prevOf(f);
  s->pst_plfLast = prev;
  if (prev)
    prev->plf_lf.lf_next = nullptr;
  else
    s->pst_plfFirst = nullptr;
  if (f == s->pst_plfLastWithGetEntries) {
    PLF *p = f->plf_prevWithGetEntries;
    s->pst_plfLastWithGetEntries = p;
    if (p)
      p->plf_nextWithGetEntries = nullptr;
    else
      s->pst_plfFirstWithGetEntries = nullptr;
  }
  // The last pending file is gone, so the most recent group is again the one that ends at prev,
  // and the cache must name the commit point before it. With commit points 1 and 3 and pending
  // file 4 the cache is 3; unlinking 4 sets it to 1, or to 0 if there were no earlier commit
  // point.
  if (prev && prev->plf_lf.lf_commitPoint) {
    PLF *q = prevOf(prev);
    while (q && !q->plf_lf.lf_commitPoint) q = prevOf(q);
    s->pst_committedSeqNumCache = q ? q->plf_lf.lf_seqNum : 0;
  }
}

ZOT_IL_LoadedFile *ZOT_ILRdr_CreateAndLinkLoadedFile(ZOT_DataSource_ObjPtr objFile,
                                                     ZOT_ILRdr_TPtr rdr, ZOT_Ref rdrArg) {
  ZOT_sigset_t old;
  ZOT_ILPvt_MaskAll(&old);
  ZOT_ILPvt_SymTabRep *s = st();
  // The file keeps its reader's registration, through which abort and commit later find the
  // reader's procedures, so a reader that was never registered is refused.
  ZOT_ILPvt_RegisteredReaderRep *prr = readersHead();
  while (prr && prr->prr_rdr != rdr) prr = prr->prr_next;
  if (!prr) {
    ZOT_ILRdr_SetError(EINVAL, 0, "internal error -- bad reader id for CreateAndLinkLoadedFile");
    ZOT_ILPvt_RestoreMask(&old);
    return nullptr;
  }
  auto *plf = (PLF *)ZOT_ILZone_Alloc(s->pst_zone, sizeof(PLF));
  auto *abs = (ZOT_ILPvt_LoadedSegmentRep *)ZOT_ILZone_Alloc(s->pst_zone,
                                                             sizeof(ZOT_ILPvt_LoadedSegmentRep));
  if (!plf || !abs) {
    ZOT_ILRdr_SetNoMemError();
    ZOT_ILPvt_RestoreMask(&old);
    return nullptr;
  }
  memset(plf, 0, sizeof *plf);
  memset(abs, 0, sizeof *abs);
  plf->plf_prr = prr;
  // Numbers only go up. Unlinking a file does not give its number back, so gaps can occur but the
  // order stays that of linking.
  plf->plf_lf.lf_seqNum = ++s->pst_seqNum;
  plf->plf_lf.lf_ds = objFile;
  plf->plf_lf.lf_rdrID = rdr->rdr_rdrp->rdrp_getID(rdr);
  plf->plf_lf.lf_rdrArg = rdrArg;
  abs->plsg_ls.ls_lf = &plf->plf_lf;
  abs->plsg_ls.ls_id = ZOT_IL_SegID_abs;
  abs->plsg_ls.ls_name = (char *)ZOT_IL_SegName_abs;
  // The absolute segment hangs on its own pointer and is not put on the lf_ls list here.
  plf->plf_lf.lf_lsAbsolute = &abs->plsg_ls;

  PLF *prev = s->pst_plfLast;
  plf->plf_lf.lf_prev = prev ? &prev->plf_lf : nullptr;
  if (prev) {
    prev->plf_lf.lf_next = &plf->plf_lf;
    if (prev->plf_lf.lf_commitPoint) s->pst_committedSeqNumCache = prev->plf_lf.lf_seqNum;
  } else {
    s->pst_plfFirst = plf;
  }
  // The file is linked before its symbols are made, so that ZOT_ILPvt_UnlinkNewestFile can take
  // back both the file and the entries if one of the definitions fails.
  s->pst_plfLast = plf;
  if (rdr->rdr_rdrp->rdrp_getEntries) ZOT_ILPvt_FileGainsGetEntries(plf);

  char *name = objFile ? ZOT_DataSource_GetCopyOfName(objFile) : nullptr;
  // A file without a source gets an empty name, allocated as well so that the code below can cut
  // and free either kind alike.
  if (!objFile && (name = (char *)ZOT_MM_Alloc(1, 1, 0))) name[0] = 0;
  bool ok = name != nullptr;
  if (ok) {
    char *base = strrchr(name, '/');
    base = base ? base + 1 : name;
    ZOT_ILSym_EntryPtr fe = ZOT_ILSym_SetDefined(0x8220, base, nullptr, 0, (ZOT_Any)plf,
                                                 &abs->plsg_ls);
    // The file entry takes the name with its suffix and the module entry the name without it, so
    // the cut must come between the two. "/lib/a.b.o" gives the file "a.b.o" and the module "a.b";
    // with no dot both names are the same.
    char *dot = strrchr(base, '.');
    if (dot) *dot = 0;
    ZOT_ILSym_EntryPtr me =
        fe ? ZOT_ILSym_SetDefined(0x8320, base, nullptr, 0, (ZOT_Any)plf, &abs->plsg_ls) : nullptr;
    plf->plf_pseFile = (PSE *)fe;
    plf->plf_pseModule = (PSE *)me;
    ZOT_ILSym_EntryPtr se = me ? ZOT_ILSym_SetDefined(0x8120, ZOT_IL_SegName_abs,
                                                      (ZOT_ILSym_EntryPtr)1, 0, 0, &abs->plsg_ls)
                               : nullptr;
    abs->plsg_pse = (PSE *)se;
    ok = se != nullptr;
    ZOT_MM_Free(name);
  }
  if (!ok) {
    ZOT_ILRdr_SetNoMemError();
    ZOT_ILPvt_UnlinkNewestFile();
    ZOT_ILPvt_RestoreMask(&old);
    return nullptr;
  }
  ZOT_ILPvt_RestoreMask(&old);
  return &plf->plf_lf;
}

// ---- lock and export

ZOT_ERes ZOT_IL_Lock(ZOT_Bool needSyms, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_ILPvt_SymTabRep *s = st();
  if (ZOT_ILPvt_ctorThread && ZOT_ILPvt_ctorThread == ZOT_Th_CurrThread()) return -EDEADLK;
  // The common case, with nothing left to export, is tested without the lock. Otherwise the test
  // is repeated once the lock is held, because another thread may have finished the export in
  // between.
  if (!exportNeeded(needSyms)) return testAndLock(&s->pst_ml, sigMask, wakeup);
  ZOT_sigset_t old;
  ZOT_ILPvt_MaskAll(&old);
  ZOT_ERes res = testAndLock(&s->pst_ml, sigMask, wakeup);
  if (res == 0 && exportNeeded(needSyms)) {
    // Unwind protection (once available): a jump out of the export must
    // release the lock.
    res = exportProgram(needSyms, sigMask, wakeup);
    // On any negative result the caller does not hold the lock, so it must not call ZOT_IL_Unlock.
    if (res < 0) ZOT_ILPvt_Release(&s->pst_ml);
  }
  ZOT_ILPvt_RestoreMask(&old);
  return res;
}

ZOT_ERes ZOT_IL_Unlock(void) {
  ZOT_ILPvt_SymTabRep *s = st();
  // The lock is kept while loads are pending or nothing has been exported: a group has to be
  // committed or aborted before others may see the list.
  if (!s->pst_plfLast || !s->pst_plfLast->plf_lf.lf_commitPoint) return -EINVAL;
  ZOT_ILPvt_Release(&s->pst_ml);
  return 0;
}

ZOT_ERes ZOT_IL_SetExportSource(ZOT_DataSource_ObjPtr ds) {
  ZOT_ILPvt_SymTabRep *s = st();
  if (ZOT_ILPvt_ctorThread && ZOT_ILPvt_ctorThread == ZOT_Th_CurrThread()) return -EDEADLK;
  ZOT_sigset_t old;
  ZOT_ILPvt_MaskAll(&old);
  ZOT_ILPvt_Acquire(&s->pst_ml);
  ZOT_ERes res = 0;
  // Once the first file exists its source is fixed. On this refusal ds is not taken over; on
  // success it is held here and freed when a later call replaces it.
  if (s->pst_plfFirst) {
    res = -EINVAL;
  } else {
    if (ZOT_ILImpl_exportDataSourcePtr)
      ZOT_DataSource_Free(ZOT_ILImpl_exportDataSourcePtr, nullptr, ZOT_Msec_waitForever);
    ZOT_ILImpl_exportDataSourcePtr = ds;
  }
  ZOT_ILPvt_Release(&s->pst_ml);
  ZOT_ILPvt_RestoreMask(&old);
  return res;
}

// ---- loads

ZOT_ERes ZOT_IL_LoadOrExport(ZOT_DataSource_ObjPtr objFile, ZOT_Bool exporting,
                             ZOT_Bool needSyms, ZOT_ILRdr_ID rdrID, ZOT_Ref rdrArg,
                             ZOT_ILSym_EntryPtr demandedSym, ZOT_IL_LibList libs,
                             const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  // Tries the registered readers in turn on one source. Each attempt starts from remembered marks
  // and is fully taken back if it fails. The outcome is left in the head summary, from which the
  // result is taken.
  ZOT_sigset_t old;
  ZOT_ILPvt_MaskAll(&old);
  ZOT_ILPvt_SymTabRep *s = st();
  s->pst_loadDepth++;
  // Cuts off the summaries that earlier calls left behind, so that the details describe only this
  // load.
  s->pst_pls->pls_next = nullptr;
  ZOT_ILRdr_ClearError();
  if (rdrArg && !rdrID) {
    ZOT_ILRdr_SetError(EINVAL, 0, "arg specified for generic reader");
  } else if (exporting ? (libs || demandedSym) : !ZOT_ILImpl_symsExported) {
    ZOT_ILRdr_SetError(EINVAL, 0, "attempt to load without exported symbols");
  } else {
    if (exporting && !rdrID) rdrID = ZOT_ILRdrGlue_exportRdrID;
    bool done = false;
    for (ZOT_ILPvt_RegisteredReaderRep *prr = readersHead(); prr && !done; prr = prr->prr_next) {
      ZOT_ILRdr_TPtr rdr = prr->prr_rdr;
      ZOT_ILRdr_TProcsRep *pp = rdr->rdr_rdrp;
      if (rdrID && pp->rdrp_getID(rdr) != rdrID) continue;
      if (exporting && pp->rdrp_export == ZOT_ILRdrExportProc_Null) continue;

      // These marks are what a failed attempt goes back to. pst_zonePerFile needs none, as it is
      // emptied after each attempt, whatever its outcome.
      PLF *lastBefore = s->pst_plfLast;
      ZOT_ILZone_RevertInfoRep mZone, mPtrFree, mPerCommit, mSegments;
      ZOT_ILZone_Remember(s->pst_zone, &mZone);
      ZOT_ILZone_Remember(s->pst_zonePtrFree, &mPtrFree);
      ZOT_ILZone_Remember(s->pst_zonePerCommit, &mPerCommit);
      ZOT_ILZone_Remember(s->pst_zoneSegments, &mSegments);
      pls()->pls_rdr = rdr;
      // Unwind protection belongs here once the signal layer offers it: the
      // reader's waits admit the caller's signals, and a handler that jumps
      // out must still see this attempt unlinked and reverted and the
      // depth counters of the driver restored.
      if (objFile) (void)ZOT_DataSource_Reset(objFile, 1, sigMask, wakeup);
      if (exporting)
        pp->rdrp_export(rdr, objFile, needSyms, rdrArg, sigMask, wakeup);
      else
        pp->rdrp_load(rdr, objFile, rdrArg, demandedSym, libs, sigMask, wakeup);
      ZOT_ILZone_Revert(s->pst_zonePerFile, ZOT_ILZone_RevertInfo_freeEverything);
      if (!isError()) {
        done = true;
        break;
      }
      // Nothing of the failed attempt stays, not even a reference that it
      // left for the running library load.
      s->pst_nextDemand = nullptr;
      // The files are unlinked before the zones are reverted, because their records and symbols
      // are still read while unlinking.
      unlinkBackTo(lastBefore);
      ZOT_ILZone_Revert(s->pst_zone, &mZone);
      ZOT_ILZone_Revert(s->pst_zonePtrFree, &mPtrFree);
      ZOT_ILZone_Revert(s->pst_zonePerCommit, &mPerCommit);
      ZOT_ILZone_Revert(s->pst_zoneSegments, &mSegments);
      ZOT_ERes r = pls()->pls_eRes;
      // These outcomes end the search: a fatal error, a file refused with ENOEXEC, or a symbol not
      // found. After any other error the next reader gets its turn.
      if (pls()->pls_fatal || r == -ENOEXEC || r == -ESRCH) {
        done = true;
        break;
      }
      auto *n = (ZOT_ILPvt_LoadSummaryRep *)ZOT_MM_Alloc(sizeof(ZOT_ILPvt_LoadSummaryRep), 0, 1);
      if (!n) {
        ZOT_ILRdr_SetError(ENOMEM, 1, "out of memory");
        done = true;
        break;
      }
      // The failed attempt's summary is kept behind a fresh one for the next reader. If two
      // readers fail, the chain ends up as "no loader succeeded", then the second reader's error,
      // then the first's.
      n->pls_next = s->pst_pls;
      s->pst_pls = n;
      ZOT_ILRdr_ClearError();
    }
    if (!done) ZOT_ILRdr_SetError(EINVAL, 0, "no loader succeeded for file");
  }
  // A library member's load runs inside the load that needs it: only the
  // outermost load takes the pending group back, once.
  if (isError() && pls()->pls_fatal && s->pst_loadDepth == 1) abortPending(sigMask, wakeup);
  if (objFile) (void)ZOT_DataSource_Reset(objFile, 0, sigMask, wakeup);
  s->pst_loadDepth--;
  ZOT_ERes res = pls()->pls_eRes;
  ZOT_ILPvt_RestoreMask(&old);
  return res;
}

ZOT_ERes ZOT_IL_Load(ZOT_DataSource_ObjPtr objFile, ZOT_ILRdr_ID rdrID, ZOT_Ref rdrArg,
                     ZOT_IL_LibList libs, ZOT_IL_LoadedFile **lfp,
                     const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_sigset_t old;
  ZOT_ILPvt_MaskAll(&old);
  ZOT_ERes res;
  if (rdrArg && !rdrID) {
    ZOT_ILRdr_SetError(EINVAL, 0, "arg specified for generic reader");
    if (objFile) (void)ZOT_DataSource_Reset(objFile, 0, sigMask, wakeup);
    res = -EINVAL;
  } else {
    res = ZOT_IL_LoadOrExport(objFile, 0, 1, rdrID, rdrArg, nullptr, libs, sigMask, wakeup);
    if (res >= 0 && lfp) {
      *lfp = nullptr;
      // Library members pulled in by this load are linked after the file itself, so the newest
      // file need not be the one asked for. The search therefore goes by data source.
      for (PLF *f = st()->pst_plfLast; f; f = prevOf(f)) {
        if (f->plf_lf.lf_ds == objFile) {
          *lfp = &f->plf_lf;
          break;
        }
      }
    }
  }
  ZOT_ILPvt_RestoreMask(&old);
  return res;
}

void ZOT_ILRdr_LibLoad(ZOT_ILSym_EntryPtr demandedSym, ZOT_IL_LibList libs,
                       const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_sigset_t old;
  ZOT_ILPvt_MaskAll(&old);
  ZOT_ILPvt_SymTabRep *s = st();
  if (s->pst_libLoading) {
    // Called by a member that the running library load is loading: that
    // load takes this reference next, once the member is in.  Members are
    // thus loaded one after the other in a loop, not by nested calls.  The
    // member's attempt succeeds here as it would once the nested load had
    // begun (which clears the outcome the reader recorded for the
    // reference); that load's own outcome comes with the next round.
    s->pst_nextDemand = demandedSym;
    s->pst_nextDemandLibs = libs;
    // The reader is saved across ZOT_ILRdr_ClearError so that the summary goes on naming the one
    // whose attempt is still running.
    ZOT_ILRdr_TPtr rdr = pls()->pls_rdr;
    ZOT_ILRdr_ClearError();
    pls()->pls_rdr = rdr;
    ZOT_ILPvt_RestoreMask(&old);
    return;
  }
  // Unwind protection (once available) must clear pst_libLoading and
  // pst_nextDemand if a jump leaves the loop.
  s->pst_libLoading = 1;
  for (ZOT_ILSym_EntryPtr sym = demandedSym; sym;) {
    // Cleared before each member, so that afterwards it is set only if this member left a new
    // reference. The loop ends when a member leaves none.
    s->pst_nextDemand = nullptr;
    ZOT_DataSource_ObjPtr member = nullptr;
    ZOT_ILRdr_ID memberID = 0;
    ZOT_Ref memberArg = nullptr;
    if (ZOT_ILRdr_LibLookup(libs, sym, &member, &memberID, &memberArg, sigMask, wakeup) < 0) {
      ZOT_ILRdr_SetError(ESRCH, 0, "Undefined: %s", sym->se_name);
      break;
    }
    if (!member) {
      ZOT_ILRdr_SetError(EINVAL, 0, "Internal error: lib lookup succeeded w/o finding sym %s",
                         sym->se_name);
      break;
    }
    // The symbol is passed on as the demanded one, which lets the reader refuse a member that does
    // not define it after all.
    ZOT_IL_LoadOrExport(member, 0, 1, memberID, memberArg, sym, libs, sigMask, wakeup);
    if (isError()) break;
    sym = s->pst_nextDemand;
    libs = s->pst_nextDemandLibs;
  }
  s->pst_nextDemand = nullptr;
  s->pst_libLoading = 0;
  ZOT_ILPvt_RestoreMask(&old);
}

// Binds each new reference to its definition and counts those that have none. With proc given, a
// negative result stops at that reference, which is how the a.out reader learns what to fetch from
// a library. Without proc the walk goes on, so that the commit can report all of them.
long ZOT_ILRdr_CheckUndefinedRefs(ZOT_ILRdr_UndefinedSymProc proc, ZOT_Ref data) {
  ZOT_ILPvt_SymTabRep *s = st();
  if (s->pst_newSymsKnownDefined) return 0;
  long count = 0, nNames = 0;
  long procRes = 0;
  ZOT_ILSym_EntryPtr procRef = nullptr;
  bool failed = false;
  forNewSyms([&](PSE *pr) {
    if (isDefined(pr)) return true;
    ZOT_ILSym_EntryPtr r = &pr->pse_se;
    ZOT_ILSym_EntryPtr d = ZOT_ILRdr_LookupDef(r);
    // A common reference may enlarge a definition only within the recent commit group: one
    // committed earlier already has its place in memory.
    if (d && (d->se_info & ZOT_ILSym_Info_defined)) {
      if ((r->se_info & ZOT_ILSym_Info_kindMask) == ZOT_ILSym_Info_kindCommon &&
          ZOT_ILSym_IsInRecentCommitGroup(d))
        ZOT_ILSymImpl_MergeCommonParams(d, r->se_info, r->se_size);
    } else if (d) {
      if (!(d = ZOT_ILSymImpl_DefineCommon(d))) {
        failed = true;
        return false;
      }
    } else if ((r->se_info & ZOT_ILSym_Info_kindMask) == ZOT_ILSym_Info_kindCommon) {
      ZOT_Base_Msg("Internal err: no def for common symbol %s\n", r->se_name);
      if (!(d = ZOT_ILSymImpl_DefineCommon(r))) {
        failed = true;
        return false;
      }
    } else {
      if (proc) {
        long pr2 = proc(r, data);
        if (pr2 < 0) {
          procRes = pr2;
          procRef = r;
          return false;
        }
      }
      if (nNames < ZOT_ILPvt_nUndefNames) {
        size_t len = strlen(r->se_name);
        // The summary needs its own copy, since the entry is deleted when the load is taken back
        // while the names can still be asked for.
        char *copy = (char *)ZOT_MM_Alloc(len + 1, 1, 0);
        if (copy) memcpy(copy, r->se_name, len + 1);
        pls()->pls_eUndef[nNames++] = copy;
        if (nNames < ZOT_ILPvt_nUndefNames) pls()->pls_eUndef[nNames] = nullptr;
      }
      // Every undefined reference is counted, while names are kept only up to
      // ZOT_ILPvt_nUndefNames, so the count can exceed the number of names.
      count++;
    }
    // applyRelocations reads the definition from here; for a reference that stays undefined this
    // is null.
    r->se_value.sv_any = (ZOT_Any)d;
    return true;
  });
  if (procRef) {
    if (!isError()) ZOT_ILRdr_SetError(-procRes, 0, "Undefined: %s", procRef->se_name);
    return procRes;
  }
  if (failed) return pls()->pls_eRes;
  if (count && !isError()) ZOT_ILRdr_SetError(EINVAL, 0, "%d undefined symbols at commit", (int)count);
  // Spares the commit a second walk when a load has just resolved everything. The flag has to be
  // dropped whenever the pending group ends, as commit and abort do.
  s->pst_newSymsKnownDefined = !isError();
  return count;
}

// Binds references, places commons, relocates, settles the symbols and lets the readers commit, in
// that order, since each step uses the results of those before it. Each step runs only if no error
// is recorded so far.
ZOT_ERes ZOT_IL_CommitLoads(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_sigset_t old;
  ZOT_ILPvt_MaskAll(&old);
  ZOT_ILPvt_SymTabRep *s = st();
  ZOT_ILRdr_ClearError();
  pls()->pls_eUndef[0] = nullptr;
  bool settled = false, abortOnError = false;
  ZOT_ILRdr_CheckUndefinedRefs(nullptr, nullptr);
  if (!isError()) allocateCommons(sigMask, wakeup);
  if (!isError()) {
    // Undefined references found earlier leave the group pending, so the caller can load what is
    // missing and commit again. Once relocation starts, segment contents change, and an error from
    // here on takes the whole group back.
    abortOnError = true;
    applyRelocations();
  }
  if (!isError()) settled = settleNewSyms();
  if (!isError()) {
    for (PLF *f = oldestPending(); f; f = nextOf(f)) {
      ZOT_ILRdr_TPtr r = ZOT_ILPvt_ReaderOfFile(f);
      if (r) r->rdr_rdrp->rdrp_commit(r, &f->plf_lf, sigMask, wakeup);
      if (isError()) break;
    }
  }
  if (!isError()) {
    if (PLF *f = s->pst_plfLast) {
      // The marks are taken after the readers' commits, so whatever those allocated in these zones
      // also counts as committed. abortPending returns to them later.
      ZOT_ILZone_Remember(s->pst_zone, &f->plf_revertInfo);
      ZOT_ILZone_Remember(s->pst_zonePtrFree, &f->plf_revertInfoPtrFree);
      ZOT_ILZone_Remember(s->pst_zoneSegments, &f->plf_revertInfoSegments);
      // Only the last file of a group is marked. After committing files 2 and 3 together only 3
      // carries the mark, and since an abort stops there, 2 is protected as well.
      f->plf_lf.lf_commitPoint = 1;
    }
    ZOT_ILZone_Revert(s->pst_zonePerCommit, ZOT_ILZone_RevertInfo_freeEverything);
  }
  s->pst_newSymsKnownDefined = 0;
  if (isError() && abortOnError) {
    pls()->pls_fatal = 1;
    // The entries have left the new-symbol list already: find them all.
    if (settled) ZOT_ILPvt_DeletePendingEntries();
    abortPending(sigMask, wakeup);
  }
  ZOT_ERes res = isError() ? pls()->pls_eRes : 0;
  ZOT_ILPvt_RestoreMask(&old);
  return res;
}

ZOT_ERes ZOT_IL_AbortLoads(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_sigset_t old;
  ZOT_ILPvt_MaskAll(&old);
  ZOT_ILRdr_ClearError();
  abortPending(sigMask, wakeup);
  ZOT_ERes res = pls()->pls_eRes;
  ZOT_ILPvt_RestoreMask(&old);
  return res;
}

// ---- the summary

ZOT_Bool ZOT_IL_IsError(void) { return isError(); }
ZOT_ERes ZOT_IL_GetERes(void) { return pls()->pls_eRes; }
ZOT_Bool ZOT_IL_GetFatal(void) { return pls()->pls_fatal; }
const char *ZOT_IL_GetErrorMsg(void) { return isError() ? pls()->pls_msg : ""; }

// Returns how many names are kept, even if the buffer takes fewer: with 5 names and nNames 3 it
// fills 3 slots and returns 5. A null buffer just asks for the number. The pointers are the
// summary's own, not copies.
long ZOT_IL_GetUndefinedNames(char **nameBuf, long nNames) {
  long n = countNames(pls());
  if (nameBuf)
    for (long i = 0; i < n && i < nNames; i++) nameBuf[i] = pls()->pls_eUndef[i];
  return n;
}

long EnumerateErrorDetails(ZOT_IL_ErrorDetailsProc proc, ZOT_Ref data) {
  if (!proc) return -EINVAL;
  // Goes from the newest summary to the oldest. A nonzero result of proc stops the walk and is
  // returned; a summary without a reader is reported with the id 0.
  for (ZOT_ILPvt_LoadSummaryRep *p = pls(); p; p = p->pls_next) {
    ZOT_ILRdr_ID id = p->pls_rdr ? p->pls_rdr->rdr_rdrp->rdrp_getID(p->pls_rdr) : 0;
    long r = proc(id, p->pls_eRes, p->pls_fatal, p->pls_msg, p->pls_eUndef, countNames(p), data);
    if (r) return r;
  }
  return 0;
}

ZOT_IL_LoadedFile *ZOT_IL_GetFirstLoadedFile(void) {
  return st()->pst_plfFirst ? &st()->pst_plfFirst->plf_lf : nullptr;
}
// The export file is the first one because ordinary loads are refused until an export has been
// committed.
ZOT_IL_LoadedFile *ZOT_IL_GetExportLoadedFile(void) { return ZOT_IL_GetFirstLoadedFile(); }
ZOT_IL_LoadedFile *ZOT_IL_GetLastLoadedFile(void) {
  return st()->pst_plfLast ? &st()->pst_plfLast->plf_lf : nullptr;
}

ZOT_IL_LoadedSegment *ZOT_IL_GetLoadedSegmentFromAddress(ZOT_Any addr) {
  // The second pass looks up addr - 1, so that an address just past a segment still finds it. For
  // a segment at 0x1000 of 0x100 bytes, 0x1100 fails the first pass and matches in the second as
  // 0x10ff. A segment that really starts at 0x1100 wins, being found in the first pass.
  for (int pass = 0; pass < 2; pass++) {
    uintptr_t a = (uintptr_t)addr - pass;
    for (PLF *f = st()->pst_plfLast; f; f = prevOf(f))
      for (ZOT_IL_LoadedSegment *ls = f->plf_lf.lf_ls; ls; ls = ls->ls_next)
        if ((uintptr_t)ls->ls_addr <= a && a - (uintptr_t)ls->ls_addr < ls->ls_bytes) return ls;
    // Address 0 gets no second pass, where subtracting 1 would wrap around to the highest address.
    if (addr == 0) break;
  }
  return nullptr;
}

}  // extern "C"
