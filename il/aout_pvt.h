// The a.out reader ("SunA"), the debugger symbols file, and the libraries
// over ranlib archives.  C++ only: the records hold the decoded formats of
// il/aout_format.h.
#ifndef ZOT_IL_AOUT_PVT_H
#define ZOT_IL_AOUT_PVT_H

#include <stdint.h>

#include "il/aout_format.h"
#include "il/il_pvt.h"

ZOT_EXTERN_C_BEGIN

/* ------------------------------------------------------------ the reader */

#define ZOT_ILRdrADotOutPvt_rdBufBytes 8192ul
/* Symbols and relocation records are read in chunks of whole records: the
 * whole rest when it is smaller than the buffer, else 682 records. */
#define ZOT_ILRdrADotOutPvt_chunkBytes 8184ul

/* The record of one load or export, in scratch memory.  Everything before
 * the read buffer starts cleared. */
typedef struct ZOT_ILRdrADotOutPvt_DataRep {
  const ZOT_sigset_t *aod_sigMask;
  ZOT_Msec aod_wakeup;
  ZOT_Bool aod_exporting;
  zot_aout::exec aod_exec;
  unsigned long aod_stringBytes;
  uint8_t *aod_strings; /* the string table, length word included */
  ZOT_IL_LoadedSegment *aod_lsText;
  unsigned long aod_shiftText;
  ZOT_IL_LoadedSegment *aod_lsData;
  unsigned long aod_shiftData;
  ZOT_IL_LoadedSegment *aod_lsBss;
  unsigned long aod_shiftBss;
  ZOT_ILSym_EntryPtr *aod_symIndex; /* one per symbol, null when skipped */
  /* Beyond the header fields. */
  ZOT_DataSource_ObjPtr aod_ds;
  ZOT_IL_LoadedFile *aod_lf;
  zot_aout::Layout aod_layout;
  unsigned long aod_nSyms;
  uint8_t aod_rdBuf[ZOT_ILRdrADotOutPvt_rdBufBytes];
} ZOT_ILRdrADotOutPvt_DataRep;

/* The record of the call in progress; nested calls save and restore it. */
extern ZOT_ILRdrADotOutPvt_DataRep *ZOT_ILRdrADotOutImpl_dataPtr;

extern ZOT_ILRdr_TRep ZOT_ILRdrADotOutImpl_rdr;
extern ZOT_ILRdr_TProcsRep ZOT_ILRdrADotOutImpl_tProcs;

ZOT_ERes ZOT_ILRdrADotOutImpl_Setup(void);
ZOT_ERes ZOT_ILRdrADotOutImpl_Run(void);
void ZOT_ILRdrADotOutImpl_Load(ZOT_ILRdr_TPtr self, ZOT_DataSource_ObjPtr objFile,
                               ZOT_Ref rdrArg, ZOT_ILSym_EntryPtr demandedSym,
                               ZOT_IL_LibList libs, const ZOT_sigset_t *sigMask,
                               ZOT_Msec wakeup);
void ZOT_ILRdrADotOutImpl_Export(ZOT_ILRdr_TPtr self, ZOT_DataSource_ObjPtr objFile,
                                 ZOT_Bool needSyms, ZOT_Ref rdrArg,
                                 const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
void ZOT_ILRdrADotOutImpl_Commit(ZOT_ILRdr_TPtr self, ZOT_IL_LoadedFile *lf,
                                 const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
void ZOT_ILRdrADotOutImpl_RelocateProc(ZOT_Any addr, unsigned long relocType, long addend,
                                       ZOT_ILSym_EntryPtr se);

/* The loader's name for an a.out name: a leading '_' goes ("__ftou" stays
 * whole), a leading '.' stays, any other name gets a '.' in front (a copy in
 * scratch memory; null when there is none). */
const char *ZOT_ILRdrADotOutImpl__FixSym(const char *name);
/* The module name of a file name ("x.o" -> "x", "FILE-12-x" -> "x"), in
 * scratch memory; null when the name is no module name (or no memory,
 * which *noMem then tells). */
char *ZOT_ILRdrADotOutImpl_NameAsModuleName(const char *name, ZOT_Bool *noMem);

/* The debugger symbols file: its name and global descriptor (-1: none). */
extern char ILsymtabName[1024];
extern int ILsymtab;

/* ------------------------------------------------------ ranlib libraries */

typedef struct ZOT_ILLibRanlib_SymEntryRep {
  struct ZOT_ILLibRanlib_SymEntryRep *rlse_next; /* in its bucket */
  zot_aout::ranlib rlse_ran; /* the name points into the string table */
} ZOT_ILLibRanlib_SymEntryRep;

typedef struct ZOT_ILLibRanlib_DataRep {
  /* 1 while the directory is unread, 0 once read, an error for good once
   * reading failed or the library was freed. */
  long illrl_createRes;
  ZOT_ILLibRanlib_SymEntryRep *illrl_allSymEntries;
  ZOT_ILLibRanlib_SymEntryRep **illrl_symHdrs;
  unsigned illrl_nSymHdrs; /* a power of two */
  char *illrl_strings;
  unsigned long illrl_nStrings;
  unsigned long illrl_nSymEntries;
} ZOT_ILLibRanlib_DataRep;

extern ZOT_ILLib_ProcsRep ZOT_ILLibRanlib_procs;

ZOT_ERes ZOT_ILLibRanlib_Init(ZOT_ILLib_ObjPtr self, const ZOT_sigset_t *sigMask,
                              ZOT_Msec wakeup);
ZOT_ERes ZOT_ILLibRanlib_Free(ZOT_ILLib_ObjPtr self, const ZOT_sigset_t *sigMask,
                              ZOT_Msec wakeup);
ZOT_ERes ZOT_ILLibRanlib_Reset(ZOT_ILLib_ObjPtr self, ZOT_Bool rereadSoon,
                               const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_ILLibRanlib_Lookup(ZOT_ILLib_ObjPtr self, ZOT_ILSym_EntryPtr ref,
                                ZOT_DataSource_ObjPtr *member, ZOT_ILRdr_ID *memberRdrID,
                                ZOT_Ref *memberRdrArg, const ZOT_sigset_t *sigMask,
                                ZOT_Msec wakeup);
int ZOT_ILLibRanlib_PaddedStrCmp(const char *s, const char *t, int len);
unsigned long ZOT_ILLibRanlib_HashFromName(const char *name);

ZOT_EXTERN_C_END

#endif
