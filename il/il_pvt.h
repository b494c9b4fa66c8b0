// The loader's private records: zones and the low arena, the memory data
// source, symbol entries, loaded files and segments, the load summary, the
// reader registry and the one load state.
#ifndef ZOT_IL_IL_PVT_H
#define ZOT_IL_IL_PVT_H

#include <stddef.h>
#include <stdint.h>

#include "zot/base.h"
#include "zot/il.h"
#include "zot/io.h"
#include "zot/mm.h"
#include "zot/th.h"

ZOT_EXTERN_C_BEGIN

#define ZOT_ILRdrPvt_idSunA 0x53756E41ul /* the a.out reader */
#define ZOT_ILRdrPvt_idSunE 0x53756E45ul /* the shared-object reader */

/* ------------------------------------------------------------- zones */

typedef struct ZOT_ILZone_TRep {
  ZOT_Any zt_opaque;
} ZOT_ILZone_TRep;
typedef ZOT_ILZone_TRep *ZOT_ILZone_TPtr;

/* A zone's mark: [0] the newest large block's buffer, [1] the newest small
 * block's free pointer (each null when that list was empty). */
typedef struct ZOT_ILZone_RevertInfoRep {
  ZOT_Any rinfo_data[2];
} ZOT_ILZone_RevertInfoRep;

typedef struct ZOT_ILZonePvt_SmallBlockRep {
  struct ZOT_ILZonePvt_SmallBlockRep *pzsb_next;
  char *pzsb_buf;
  char *pzsb_free;
  unsigned int pzsb_freeBytes;
} ZOT_ILZonePvt_SmallBlockRep;

typedef struct ZOT_ILZonePvt_LargeBlockRep {
  struct ZOT_ILZonePvt_LargeBlockRep *pzlb_next;
  char *pzlb_buf;
} ZOT_ILZonePvt_LargeBlockRep;

typedef struct ZOT_ILZonePvt_TRep {
  ZOT_Th_ML pz_ml;
  ZOT_ILZonePvt_SmallBlockRep *pz_pzsb; /* newest first */
  ZOT_ILZonePvt_LargeBlockRep *pz_pzlb; /* newest first */
  unsigned long pz_smallBlockSize;
  unsigned long pz_maxSmallObjSize;
  long pz_ptrFree;
  /* Buffers come from the low arena instead of the memory provider. */
  long pz_lowArena;
} ZOT_ILZonePvt_TRep;

extern unsigned long ZOT_ILZonePvt_smallBlockSize;
extern unsigned long ZOT_ILZonePvt_maxSmallObjSize;
extern const ZOT_ILZone_RevertInfoRep *const ZOT_ILZone_RevertInfo_freeNothing;
extern const ZOT_ILZone_RevertInfoRep *const ZOT_ILZone_RevertInfo_freeEverything;

ZOT_ILZone_TPtr ZOT_ILZone_Create(ZOT_Bool ptrFree);
/* A zone whose buffers lie in the low arena (segment memory). */
ZOT_ILZone_TPtr ZOT_ILZonePvt_CreateLow(void);
ZOT_Ref ZOT_ILZone_Alloc(ZOT_ILZone_TPtr z, unsigned long bytes);
void ZOT_ILZone_Remember(ZOT_ILZone_TPtr z, ZOT_ILZone_RevertInfoRep *rinfo);
void ZOT_ILZone_Revert(ZOT_ILZone_TPtr z, const ZOT_ILZone_RevertInfoRep *rinfo);

/* The low arena: one reservation below 2 GiB (segments of SPARC objects
 * hold 32-bit addresses), read/write and never executable, carved by
 * first fit with coalescing.  Blocks are 16-byte aligned. */
#define ZOT_ILArenaPvt_reserveBytes (256ul << 20)
ZOT_Ref ZOT_ILArenaPvt_Alloc(unsigned long bytes);
void ZOT_ILArenaPvt_Free(ZOT_Ref p);
typedef struct ZOT_ILArenaPvt_StatsRep {
  uintptr_t as_base;  /* 0 before the first allocation */
  uintptr_t as_limit;
  uintptr_t as_top;   /* memory above was never handed out or came back */
  unsigned long as_bytesInUse;  /* including block headers */
  unsigned long as_blocksInUse;
} ZOT_ILArenaPvt_StatsRep;
void ZOT_ILArenaPvt_GetStats(ZOT_ILArenaPvt_StatsRep *st);

/* ------------------------------------------------------ file source */

typedef struct ZOT_DataSourceImpl_ObjRep {
  ZOT_DataSource_ObjRep ids_ds;
  char *ids_name;             /* the full path name, shared with copies */
  int ids_fd;                 /* a global descriptor, -1 while closed */
  unsigned long ids_fOffset;  /* where the source begins in the file */
  long ids_statValid;
  ZOT_stat ids_stat;          /* as of the last open */
} ZOT_DataSourceImpl_ObjRep;

extern ZOT_DataSource_ProcsRep ZOT_DataSourceImpl_dataSourceProcsRep;

/* ------------------------------------------------------ memory source */

typedef struct ZOT_DataSourceImpl_MDataSourceRep {
  ZOT_DataSource_ObjRep mds_ds;
  char *mds_name;
  uintptr_t mds_base;
  uintptr_t mds_lim; /* one past the last byte */
  uintptr_t mds_cur;
} ZOT_DataSourceImpl_MDataSourceRep;

/* ------------------------------------------------------ symbol entries */

typedef struct ZOT_ILPvt_RelocItemRep {
  struct ZOT_ILPvt_RelocItemRep *pri_next;
  ZOT_ILRdr_RelocateProc pri_proc;
  ZOT_Any pri_addr;
  unsigned long pri_how;
  long pri_addend;
} ZOT_ILPvt_RelocItemRep;

#define ZOT_ILPvt_maxHeight 16u

typedef struct ZOT_ILPvt_SymEntryRep {
  ZOT_ILSym_EntryRep pse_se; /* first: an entry pointer is a private pointer */
  ZOT_ILPvt_RelocItemRep *pse_pri;
  unsigned long pse_hash;
  struct ZOT_ILPvt_SymEntryRep *pse_symNext; /* bucket ring */
  unsigned pse_height;
  /* pse_height skip-list successors; before commit, slot 0 holds the link
   * of the new-symbol list (predecessor XOR successor). */
  struct ZOT_ILPvt_SymEntryRep *pse_valNext[];
} ZOT_ILPvt_SymEntryRep;

/* --------------------------------------------------- files, segments */

typedef struct ZOT_ILPvt_RegisteredReaderRep {
  struct ZOT_ILPvt_RegisteredReaderRep *prr_next;
  ZOT_ILRdr_TPtr prr_rdr;
} ZOT_ILPvt_RegisteredReaderRep;

typedef struct ZOT_ILPvt_LoadedFileRep {
  ZOT_IL_LoadedFileRep plf_lf;
  ZOT_ILPvt_SymEntryRep *plf_pseFile;
  ZOT_ILPvt_SymEntryRep *plf_pseModule;
  ZOT_ILPvt_RegisteredReaderRep *plf_prr;
  /* The next newer file whose reader can enumerate (kept up to date as
   * such files are linked and unlinked), and the one before. */
  struct ZOT_ILPvt_LoadedFileRep *plf_nextWithGetEntries;
  struct ZOT_ILPvt_LoadedFileRep *plf_prevWithGetEntries;
  /* Marks taken when this file became a commit point. */
  ZOT_ILZone_RevertInfoRep plf_revertInfo;
  ZOT_ILZone_RevertInfoRep plf_revertInfoPtrFree;
  ZOT_ILZone_RevertInfoRep plf_revertInfoSegments;
} ZOT_ILPvt_LoadedFileRep;

/* A segment with the segment entry the loader defined for it. */
typedef struct ZOT_ILPvt_LoadedSegmentRep {
  ZOT_IL_LoadedSegmentRep plsg_ls;
  ZOT_ILPvt_SymEntryRep *plsg_pse;
} ZOT_ILPvt_LoadedSegmentRep;

/* ------------------------------------------------------ load summary */

#define ZOT_ILPvt_nUndefNames 10
#define ZOT_ILPvt_msgBytes 512

typedef struct ZOT_ILPvt_LoadSummaryRep {
  struct ZOT_ILPvt_LoadSummaryRep *pls_next;
  ZOT_ILRdr_TPtr pls_rdr;
  long pls_eRes;
  long pls_fatal;
  char *pls_eUndef[ZOT_ILPvt_nUndefNames];
  char pls_msg[ZOT_ILPvt_msgBytes];
} ZOT_ILPvt_LoadSummaryRep;

/* ------------------------------------------------------ the load state */

typedef struct ZOT_ILPvt_SymTabRep {
  ZOT_Th_ML pst_ml;
  ZOT_ILZone_TPtr pst_zonePerFile;   /* scratch of one reader attempt */
  ZOT_ILZone_TPtr pst_zonePerCommit; /* references, relocation items */
  ZOT_ILZone_TPtr pst_zone;          /* file and segment records */
  ZOT_ILZone_TPtr pst_zonePtrFree;   /* definitions and names */
  unsigned long pst_seqNum;
  unsigned long pst_committedSeqNumCache;
  ZOT_ILPvt_LoadedFileRep *pst_plfFirst;
  ZOT_ILPvt_LoadedFileRep *pst_plfLast;
  ZOT_ILPvt_LoadSummaryRep *pst_pls;
  long pst_newSymsKnownDefined;
  ZOT_ILPvt_SymEntryRep *pst_newSymsHd;
  ZOT_ILPvt_SymEntryRep *pst_newSymsTl;
  unsigned long pst_numEntries;
  unsigned long pst_numHdrs;
  ZOT_ILPvt_SymEntryRep **pst_hdrs;
  ZOT_ILPvt_SymEntryRep *pst_leftmost;
  unsigned pst_maxHeight;
  unsigned long pst_refsCreated;
  unsigned long pst_defsCreated;
  /* Segment memory, in the low arena. */
  ZOT_ILZone_TPtr pst_zoneSegments;
  /* The oldest and newest files whose reader can enumerate. */
  ZOT_ILPvt_LoadedFileRep *pst_plfFirstWithGetEntries;
  ZOT_ILPvt_LoadedFileRep *pst_plfLastWithGetEntries;
  /* Nesting of the load driver; library loading started at depth 1. */
  long pst_loadDepth;
  long pst_libLoading;
  /* A member's reference left for the running library load to take next. */
  ZOT_ILSym_EntryPtr pst_nextDemand;
  ZOT_IL_LibList pst_nextDemandLibs;
} ZOT_ILPvt_SymTabRep;

extern ZOT_ILPvt_SymTabRep *ZOT_ILPvt_symTab;
extern ZOT_ILPvt_RegisteredReaderRep *ZOT_ILPvt_registeredReaders;
extern ZOT_Th_ML ZOT_ILPvt_registeredReadersML;

/* Makes a fresh, empty load state (-12 when memory runs out). */
ZOT_ERes ZOT_ILPvt_CreateSymTab(void);

/* Symbol table internals. */
unsigned long ZOT_ILPvt_HashFromSym(const char *name);
unsigned long ZOT_ILPvt_IndexFromHash(unsigned long hash);
unsigned ZOT_ILPvt_SymEntry_HeightFromNum(unsigned long n);
void ZOT_ILPvt_DeleteSymEntry(ZOT_ILPvt_SymEntryRep *pse);
void ZOT_ILSymImpl_InsertSymEntryByValue(ZOT_ILPvt_SymEntryRep *pse);
char *ZOT_ILSymImpl_AllocSharedName(const char *name);
void ZOT_ILSymImpl_MergeCommonParams(ZOT_ILSym_EntryPtr se, ZOT_ILSym_Info info,
                                     unsigned long size);
ZOT_ILSym_EntryPtr ZOT_ILSymImpl_DefineCommon(ZOT_ILSym_EntryPtr ref);
/* The new-symbol list: the successor of cur given its predecessor. */
ZOT_ILPvt_SymEntryRep *ZOT_ILPvt_NewSymsNext(ZOT_ILPvt_SymEntryRep *prev,
                                             ZOT_ILPvt_SymEntryRep *cur);
ZOT_ILPvt_SymEntryRep *ZOT_ILPvt_NewSymsPopHead(void);
ZOT_ILPvt_SymEntryRep *ZOT_ILPvt_NewSymsPopTail(void);
/* Deletes every entry of the pending files, wherever it is. */
void ZOT_ILPvt_DeletePendingEntries(void);

/* Driver internals. */
void ZOT_ILPvt_UnlinkNewestFile(void);
/* The thread in which constructors or destructors of a shared object run,
 * inside the dynamic linker with the load-state lock held (null when none
 * run): that thread cannot take the lock again, and ZOT_IL_Lock tells it. */
extern ZOT_Th_TPtr ZOT_ILPvt_ctorThread;
void ZOT_ILPvt_FileGainsGetEntries(ZOT_ILPvt_LoadedFileRep *plf);

static inline ZOT_ILPvt_LoadedFileRep *ZOT_ILPvt_FileOfEntry(const ZOT_ILSym_EntryRep *se) {
  return se->se_src ? (ZOT_ILPvt_LoadedFileRep *)se->se_src->ls_lf : nullptr;
}
static inline unsigned long ZOT_ILPvt_SeqOfEntry(const ZOT_ILSym_EntryRep *se) {
  ZOT_ILPvt_LoadedFileRep *f = ZOT_ILPvt_FileOfEntry(se);
  return f ? f->plf_lf.lf_seqNum : 0;
}
static inline ZOT_ILRdr_TPtr ZOT_ILPvt_ReaderOfFile(const ZOT_ILPvt_LoadedFileRep *plf) {
  return plf->plf_prr ? plf->plf_prr->prr_rdr : nullptr;
}

/* Runtime signals and host calls.  Before the thread kernel runs (host-side
 * tests) there is no current thread, nothing to mask and nothing to lock
 * against, as in the memory provider. */
static inline ZOT_Bool ZOT_ILPvt_HaveThread(void) { return ZOT_Th_CurrThread() != nullptr; }
static inline void ZOT_ILPvt_MaskAll(ZOT_sigset_t *old) {
  *old = 0;
  if (ZOT_ILPvt_HaveThread()) ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, old);
}
static inline void ZOT_ILPvt_RestoreMask(const ZOT_sigset_t *old) {
  if (ZOT_ILPvt_HaveThread()) ZOT_Th_SetSigMask(old, nullptr);
}
static inline void ZOT_ILPvt_Acquire(ZOT_Th_ML *ml) {
  if (ZOT_ILPvt_HaveThread()) ZOT_Th_ML_Acquire(ml);
}
static inline void ZOT_ILPvt_Release(ZOT_Th_ML *ml) {
  if (ZOT_ILPvt_HaveThread()) ZOT_Th_ML_Release(ml);
}
static inline void ZOT_ILPvt_EnterSys(void) {
  if (ZOT_ILPvt_HaveThread()) ZOT_ThCrSec_EnterSys();
}
static inline void ZOT_ILPvt_ExitSys(void) {
  if (ZOT_ILPvt_HaveThread()) ZOT_ThCrSec_ExitSys();
}

ZOT_EXTERN_C_END

#endif
