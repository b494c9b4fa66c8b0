// What readers work with inside the load driver: registration, segments,
// lasting and scratch memory, deferred relocation, the outcome in the load
// summary, library look-up, ready-made vector procedures, and the hiding of
// global names behind prefixed twins.
#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "il/il_pvt.h"

namespace {

// Reads the global table afresh on each call, so the functions here keep no copy of it. New
// segments hang on the table's last loaded file, deferred relocations on its symbol entries, and
// failures go into its load summary, which is the one place where a procedure without a result can
// report them.
ZOT_ILPvt_SymTabRep *st() { return ZOT_ILPvt_symTab; }
ZOT_ILPvt_LoadSummaryRep *pls() { return st()->pst_pls; }

}  // namespace

extern "C" {

long ZOT_ILRdrImpl_HideZOTPrivateSymbol(ZOT_ILSym_EntryPtr se, ZOT_Ref data);
ZOT_Bool ZOT_ILRdrImpl_CNameIsDefinedGlobal(const char *cName);
ZOT_Bool ZOT_ILRdrImpl_CNameIsFromZOTPrivateInterface(const char *cName);

// Puts the reader at the front of the list, so the newest registration is met first. The node is
// complete before the lock is taken, and a failed allocation returns -ENOMEM with the list
// untouched. Registering a reader twice gives it two nodes.
ZOT_ERes ZOT_ILRdr_RegisterReader(ZOT_ILRdr_TPtr rdr) {
  auto *prr = (ZOT_ILPvt_RegisteredReaderRep *)ZOT_MM_Alloc(
      sizeof(ZOT_ILPvt_RegisteredReaderRep), 0, 1);
  if (!prr) return -ENOMEM;
  prr->prr_rdr = rdr;
  ZOT_sigset_t old;
  // The mask goes on before the lock and comes off after it, so a signal handler cannot run on
  // this thread while it holds the lock.
  ZOT_ILPvt_MaskAll(&old);
  ZOT_ILPvt_Acquire(&ZOT_ILPvt_registeredReadersML);
  prr->prr_next = ZOT_ILPvt_registeredReaders;
  ZOT_ILPvt_registeredReaders = prr;
  ZOT_ILPvt_Release(&ZOT_ILPvt_registeredReadersML);
  ZOT_ILPvt_RestoreMask(&old);
  return 0;
}

// ---- the outcome

void ZOT_ILRdr_SetError(long err, ZOT_Bool fatal, const char *fmt, ...) {
  ZOT_ILPvt_LoadSummaryRep *p = pls();
  va_list ap;
  va_start(ap, fmt);
  ZOT_BaseImpl_vsnprintf(p->pls_msg, sizeof p->pls_msg, fmt, ap);
  va_end(ap);
  // Callers pass the positive errno value and the summary keeps it negated, so ENOMEM is stored as
  // -ENOMEM. A second error replaces the first, and a message too long for pls_msg is cut.
  p->pls_eRes = -err;
  p->pls_fatal = fatal;
}

void ZOT_ILRdr_SetNoMemError(void) { ZOT_ILRdr_SetError(ENOMEM, 0, "Out of memory"); }
void ZOT_ILRdr_SetIOError(void) { ZOT_ILRdr_SetError(EIO, 0, "I/O error"); }

void ZOT_ILRdr_ClearError(void) {
  ZOT_ILPvt_LoadSummaryRep *p = pls();
  p->pls_rdr = nullptr;
  p->pls_eRes = 0;
  p->pls_fatal = 0;
  p->pls_eUndef[0] = nullptr;
  p->pls_msg[0] = 0;
}

// ---- memory

ZOT_Ref ZOT_ILRdr_Malloc(unsigned long bytes) { return ZOT_ILZone_Alloc(st()->pst_zone, bytes); }

// Takes from the per-file zone, whereas ZOT_ILRdr_Malloc takes from the table's lasting one, so
// nothing that outlives the file's load should point into this memory.
ZOT_Ref ZOT_ILRdr_MallocTmp(unsigned long bytes) {
  return ZOT_ILZone_Alloc(st()->pst_zonePerFile, bytes);
}

// ---- segments

ZOT_IL_LoadedSegment *ZOT_ILRdr_AllocSegment(const char *segName, ZOT_IL_SegID segID,
                                             ZOT_IL_SegFlags segFlags,
                                             unsigned long segBytes,
                                             unsigned long segFileOffset,
                                             const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_ILPvt_SymTabRep *s = st();
  ZOT_ILPvt_LoadedFileRep *cur = s->pst_plfLast;
  if (!cur) ZOT_PANIC("segment %s without a loaded file", segName);
  // A segment asked for as mapped is read into memory instead, and ls_flags records it as memRead.
  if ((segFlags & ZOT_IL_SegFlags_memMask) == ZOT_IL_SegFlags_memMap)
    segFlags = (segFlags & ~ZOT_IL_SegFlags_memMask) | ZOT_IL_SegFlags_memRead;
  auto *pls_ = (ZOT_ILPvt_LoadedSegmentRep *)ZOT_ILZone_Alloc(s->pst_zone,
                                                              sizeof(ZOT_ILPvt_LoadedSegmentRep));
  if (!pls_) {
    ZOT_ILRdr_SetNoMemError();
    return nullptr;
  }
  memset(pls_, 0, sizeof *pls_);
  ZOT_IL_LoadedSegment *ls = &pls_->plsg_ls;
  ls->ls_lf = &cur->plf_lf;
  ls->ls_name = (char *)segName;
  ls->ls_id = segID;
  ls->ls_flags = segFlags;
  ls->ls_bytes = segBytes;
  ls->ls_fileOffset = segFileOffset;
  // The absolute segment gets no memory, no symbol entry and no place in the lf_ls chain; it is
  // reached through lf_lsAbsolute. ZOT_ILSym_SetDefined puts it in for a source given as 1.
  if (segID == ZOT_IL_SegID_abs) {
    cur->plf_lf.lf_lsAbsolute = ls;
    return ls;
  }
  // An empty segment skips both the flag check and the allocation. Its ls_addr stays null, but it
  // is still chained and still gets a symbol entry.
  if (segBytes) {
    unsigned long nibble = segFlags & ZOT_IL_SegFlags_memMask;
    if (nibble != ZOT_IL_SegFlags_memUncleared && nibble != ZOT_IL_SegFlags_memCleared &&
        nibble != ZOT_IL_SegFlags_memRead) {
      ZOT_ILRdr_SetError(EINVAL, 1, "Internal err: bad segFlags 0x%x", (unsigned)segFlags);
      return nullptr;
    }
    // The 15 spare bytes leave room to round the address up to a multiple of 16: a block at 0x1009
    // gives 0x1018, which is cut to 0x1010.
    char *mem = (char *)ZOT_ILZone_Alloc(s->pst_zoneSegments, segBytes + 15);
    // For a size within 15 of the largest value the sum wraps round to a tiny one, so the block
    // would be far too small; the second test refuses it before anything is written.
    if (!mem || segBytes + 15 < segBytes) {
      ZOT_ILRdr_SetNoMemError();
      return nullptr;
    }
    char *addr = (char *)(((uintptr_t)mem + 15) & ~(uintptr_t)15);
    if (nibble == ZOT_IL_SegFlags_memCleared) {
      memset(addr, 0, segBytes);
    } else if (nibble == ZOT_IL_SegFlags_memRead) {
      ZOT_DataSource_ObjPtr ds = cur->plf_lf.lf_ds;
      // With no data source, r starts as -EINVAL, which skips the read loop and ends in the I/O
      // error below.
      ZOT_ERes r = ds ? ZOT_DataSource_SetPos(ds, segFileOffset, sigMask, wakeup) : -EINVAL;
      // Reads until the segment is full or the source ends (a short read
      // is not an error).
      for (unsigned long got = 0; r >= 0 && got < segBytes; got += (unsigned long)r) {
        r = ZOT_DataSource_GetData(ds, addr + got, segBytes - got, sigMask, wakeup);
        if (r == 0) break;
      }
      if (r < 0) {
        ZOT_ILRdr_SetError(EIO, 0, "I/O err %d file %d seg 0x%x", (int)-r,
                           (int)cur->plf_lf.lf_seqNum, (unsigned)segID);
        return nullptr;
      }
    }
    ls->ls_addr = (ZOT_Any)addr;
  }
  ls->ls_next = cur->plf_lf.lf_ls;
  cur->plf_lf.lf_ls = ls;
  // The qualifier 1 stands for the module of the current file, which ZOT_ILSym_SetDefined fills
  // in.
  ZOT_ILSym_EntryPtr se = ZOT_ILSym_SetDefined(0x8120, segName, (ZOT_ILSym_EntryPtr)1, segBytes,
                                               0, ls);
  if (!se) return nullptr;
  pls_->plsg_pse = (ZOT_ILPvt_SymEntryRep *)se;
  // The table shares one string among entries of equal name, so the segment gives up the caller's
  // pointer for that one.
  ls->ls_name = se->se_name;
  return ls;
}

// Gives null for the absolute segment, which returns from ZOT_ILRdr_AllocSegment before plsg_pse
// is set. The cast needs plsg_ls to stay the first member of its struct.
ZOT_ILSym_EntryPtr ZOT_ILRdr_GetSegmentEntry(ZOT_IL_LoadedSegment *ls) {
  if (!ls) return nullptr;
  ZOT_ILPvt_SymEntryRep *pse = ((ZOT_ILPvt_LoadedSegmentRep *)ls)->plsg_pse;
  return pse ? &pse->pse_se : nullptr;
}

// ---- deferred relocation

void ZOT_ILRdr_Relocate(ZOT_ILSym_EntryPtr se, ZOT_ILRdr_RelocateProc proc, ZOT_Any addr,
                        unsigned long relocType, long addend) {
  // Only records the work; nothing is written at addr here. The item goes to the front of the
  // symbol's list, so the latest request is met first, and it lives in the per-commit zone.
  auto *it = (ZOT_ILPvt_RelocItemRep *)ZOT_ILZone_Alloc(st()->pst_zonePerCommit,
                                                        sizeof(ZOT_ILPvt_RelocItemRep));
  if (!it) {
    ZOT_ILRdr_SetNoMemError();
    return;
  }
  auto *pse = (ZOT_ILPvt_SymEntryRep *)se;
  it->pri_proc = proc;
  it->pri_addr = addr;
  it->pri_how = relocType;
  it->pri_addend = addend;
  it->pri_next = pse->pse_pri;
  pse->pse_pri = it;
}

// ---- libraries

ZOT_ERes ZOT_ILRdr_LibLookup(ZOT_IL_LibList libs, ZOT_ILSym_EntryPtr sym,
                             ZOT_DataSource_ObjPtr *member, ZOT_ILRdr_ID *memberRdrID,
                             ZOT_Ref *memberRdrArg, const ZOT_sigset_t *sigMask,
                             ZOT_Msec wakeup) {
  if (member) *member = nullptr;
  if (!libs) return -ESRCH;
  // Libraries are asked in list order and the first result that is not negative wins. A library's
  // own error code is not passed on: when none succeeds the answer is -ESRCH.
  for (ZOT_IL_LibList l = libs; *l; l++) {
    ZOT_ERes r = (*l)->ill_procs->illp_lookup(*l, sym, member, memberRdrID, memberRdrArg,
                                              sigMask, wakeup);
    if (r >= 0) return r;
    // A failing library may have stored something here, so it is reset before the next one is
    // asked and before the final failure.
    if (member) *member = nullptr;
  }
  return -ESRCH;
}

// ---- ready-made vector procedures

long ZOT_ILRdrFreeProc_Default(ZOT_ILRdr_TPtr) {
  ZOT_Base__Panic("ZOT_ILRdrImpl", __LINE__)("a reader is never freed");
  return 0;
}

void ZOT_ILRdrExportProc_Null(ZOT_ILRdr_TPtr, ZOT_DataSource_ObjPtr, ZOT_Bool, ZOT_Ref,
                              const ZOT_sigset_t *, ZOT_Msec) {
  ZOT_ILRdr_SetError(ENOSYS, 0, "Reader cannot export");
}

void ZOT_ILRdrCommitProc_Null(ZOT_ILRdr_TPtr, ZOT_IL_LoadedFile *, const ZOT_sigset_t *,
                              ZOT_Msec) {
  // With no work to do, the procedure leaves a result of 0 in the summary, wiping an error
  // recorded earlier.
  ZOT_ILRdr_ClearError();
}

void ZOT_ILRdrAbortProc_Null(ZOT_ILRdr_TPtr, ZOT_IL_LoadedFile *, const ZOT_sigset_t *,
                             ZOT_Msec) {
  ZOT_ILRdr_ClearError();
}

// ---- prefixed twins

ZOT_Bool ZOT_ILRdrImpl_CNameIsFromZOTPrivateInterface(const char *) { return 0; }

// Looks for an entry of this name, ignoring case, that is visible from the current file: local to
// it, shared within the pending group, or global.
ZOT_Bool ZOT_ILRdrImpl_CNameIsDefinedGlobal(const char *cName) {
  char buf[100];
  long len = sizeof buf;
  char *name = ZOT_ILSym_NameFromCName(cName, buf, &len);
  ZOT_ILSym_EntryPtr found = nullptr;
  // Only what the callback stored counts, whatever the enumeration answers.
  (void)ZOT_ILSym_GetEntriesByPattern(name, 0, ZOT_ILSym_GetEntriesCallbackProc_global, &found);
  // A heap copy is recognised by len having become its size. The fixed out-of-memory text leaves
  // len at 100, which differs from its own size of 20, so it is not freed.
  if (name != buf && len == (long)strlen(name) + 1) ZOT_MM_Free(name);
  return found != nullptr;
}

// Lowers a global symbol to shared scope when its prefixed twin is found, as with open when
// ZOT_open is present. It returns 0 on each path so that the enumeration goes on to the next
// symbol.
long ZOT_ILRdrImpl_HideZOTPrivateSymbol(ZOT_ILSym_EntryPtr se, ZOT_Ref) {
  if ((se->se_info & ZOT_ILSym_Info_scopeMask) != ZOT_ILSym_Info_scopeGlobal) return 0;
  char cbuf[96];
  long len = sizeof cbuf;
  char *c = ZOT_ILSym_CNameFromName(se->se_name, cbuf, &len);
  // The name did not fit in cbuf, so names of 96 characters or more keep their scope.
  if (c != cbuf) {
    if (len == (long)strlen(c) + 1) ZOT_MM_Free(c);
    return 0;
  }
  bool lower;
  if (strncmp(c, "ZOT_", 4) != 0) {
    // Sized for the longest name that passes the check above: 4 bytes of prefix, 95 characters and
    // the terminating null make exactly 100.
    char twin[100];
    memcpy(twin, "ZOT_", 4);
    memcpy(twin + 4, c, strlen(c) + 1);
    lower = ZOT_ILRdrImpl_CNameIsDefinedGlobal(twin);
  } else {
    lower = ZOT_ILRdrImpl_CNameIsFromZOTPrivateInterface(c);
  }
  if (lower) se->se_info = (se->se_info & ~ZOT_ILSym_Info_scopeMask) | ZOT_ILSym_Info_scopeShared;
  return 0;
}

void ZOT_ILRdr_HideZOTPrivateSymbols(void) {
  (void)ZOT_ILSym_GetEntriesByPattern("*", 0, ZOT_ILRdrImpl_HideZOTPrivateSymbol, nullptr);
}

}  // extern "C"
