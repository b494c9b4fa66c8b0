/* The incremental loader: data sources, symbol entries, loaded files and
 * segments, readers and libraries, the load-state lock, loads, commit and
 * abort, the load summary, and the toolkit that readers work with. */
#ifndef ZOT_IL_H
#define ZOT_IL_H

#include "zot/config.h"
#include "zot/th.h"

ZOT_EXTERN_C_BEGIN

/* ---------------------------------------------------------------- sources */

struct ZOT_DataSource_ProcsRep;

/* Every kind of data source begins with its operations vector. */
typedef struct ZOT_DataSource_ObjRep {
  struct ZOT_DataSource_ProcsRep *ds_dsp;
} ZOT_DataSource_ObjRep, ZOT_DataSource;
typedef ZOT_DataSource_ObjRep *ZOT_DataSource_ObjPtr;

typedef struct ZOT_DataSource_ProcsRep {
  ZOT_ERes (*dsp_free)(ZOT_DataSource_ObjPtr ds, const ZOT_sigset_t *sigMask,
                       ZOT_Msec wakeup);
  ZOT_ERes (*dsp_reset)(ZOT_DataSource_ObjPtr ds, ZOT_Bool reread,
                        const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  ZOT_ERes (*dsp_getName)(ZOT_DataSource_ObjPtr ds, char *buf, long bufSize,
                          unsigned long *fOffset);
  ZOT_ERes (*dsp_setPos)(ZOT_DataSource_ObjPtr ds, unsigned long pos,
                         const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  ZOT_ERes (*dsp_getPos)(ZOT_DataSource_ObjPtr ds, unsigned long *pos,
                         const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  ZOT_ERes (*dsp_getData)(ZOT_DataSource_ObjPtr ds, void *buf, unsigned long bytes,
                          const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  ZOT_ERes (*dsp_mapData)(ZOT_DataSource_ObjPtr ds, void **bufp, unsigned long bytes,
                          const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  ZOT_ERes (*dsp_unmapData)(ZOT_DataSource_ObjPtr ds, void *buf, unsigned long bytes,
                            const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  ZOT_ERes (*dsp_dup)(ZOT_DataSource_ObjPtr ds, unsigned long fOffset, ZOT_Bool readSoon,
                      ZOT_DataSource_ObjPtr *resultp, const ZOT_sigset_t *sigMask,
                      ZOT_Msec wakeup);
  ZOT_ERes (*dsp_alikeP)(ZOT_DataSource_ObjPtr ds, ZOT_DataSource_ObjPtr other,
                         ZOT_Bool namesOnly, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
} ZOT_DataSource_ProcsRep;

ZOT_ERes ZOT_DataSource_Free(ZOT_DataSource_ObjPtr ds, const ZOT_sigset_t *sigMask,
                             ZOT_Msec wakeup);
ZOT_ERes ZOT_DataSource_Reset(ZOT_DataSource_ObjPtr ds, ZOT_Bool reread,
                              const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_DataSource_GetName(ZOT_DataSource_ObjPtr ds, char *buf, long bufSize,
                                unsigned long *fOffset);
ZOT_ERes ZOT_DataSource_SetPos(ZOT_DataSource_ObjPtr ds, unsigned long pos,
                               const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_DataSource_GetPos(ZOT_DataSource_ObjPtr ds, unsigned long *pos,
                               const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_DataSource_GetData(ZOT_DataSource_ObjPtr ds, void *buf, unsigned long bytes,
                                const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_DataSource_Map(ZOT_DataSource_ObjPtr ds, void **bufp, unsigned long bytes,
                            const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_DataSource_Unmap(ZOT_DataSource_ObjPtr ds, void *buf, unsigned long bytes,
                              const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_DataSource_Dup(ZOT_DataSource_ObjPtr ds, unsigned long fOffset,
                            ZOT_Bool readSoon, ZOT_DataSource_ObjPtr *resultp,
                            const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_DataSource_AlikeP(ZOT_DataSource_ObjPtr ds, ZOT_DataSource_ObjPtr other,
                               ZOT_Bool namesOnly, const ZOT_sigset_t *sigMask,
                               ZOT_Msec wakeup);

/* A file source over the file's bytes from fOffset on.  mapOK has no effect. */
ZOT_ERes ZOT_DataSource_FromFileName(const char *fileName, unsigned long fOffset,
                                     ZOT_Bool eager, ZOT_Bool mapOK,
                                     ZOT_DataSource_ObjPtr *resultp,
                                     const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
/* A file source for the executable file that a command name denotes. */
ZOT_ERes ZOT_DataSource_FromCmdName(const char *cmdName, ZOT_Bool eager, ZOT_Bool mapOK,
                                    ZOT_DataSource_ObjPtr *resultp,
                                    const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
/* A source over the bytes [base, base + bytes); the name is copied. */
ZOT_ERes ZOT_DataSource_FromMem(const char *name, const void *base, unsigned long bytes,
                                ZOT_DataSource_ObjPtr *resultp);
/* A new pointer-free NUL-terminated copy of the name (the caller owns it). */
char *ZOT_DataSource_GetCopyOfName(ZOT_DataSource_ObjPtr ds);

extern ZOT_DataSource_ProcsRep ZOT_DataSourceImpl_mDataSourceProcsRep;

/* ---------------------------------------------------------- symbol table */

/* The info word of an entry. */
typedef unsigned long ZOT_ILSym_Info;
#define ZOT_ILSym_Info_defined 0x1ul
#define ZOT_ILSym_Info_scopeMask 0xf0ul
#define ZOT_ILSym_Info_scopeLocal 0x00ul
#define ZOT_ILSym_Info_scopeShared 0x10ul
#define ZOT_ILSym_Info_scopeGlobal 0x20ul
#define ZOT_ILSym_Info_kindMask 0xff00ul
#define ZOT_ILSym_Info_kindNone 0x0000ul
#define ZOT_ILSym_Info_kindAbs 0x0100ul
#define ZOT_ILSym_Info_kindRel 0x0200ul
#define ZOT_ILSym_Info_kindCommon 0x0300ul
#define ZOT_ILSym_Info_kindSegment 0x8100ul
#define ZOT_ILSym_Info_kindFile 0x8200ul
#define ZOT_ILSym_Info_kindModule 0x8300ul
/* Alignment minus one of a common symbol (0, 1, 3, 7 or 15). */
#define ZOT_ILSym_Info_alignMask 0x0f000000ul
#define ZOT_ILSym_Info_alignShift 24

struct ZOT_IL_LoadedFileRep;
struct ZOT_IL_LoadedSegmentRep;

typedef union ZOT_ILSym_ValueRep {
  ZOT_Any sv_any;
  unsigned long sv_abs;
  void *sv_rel;
  struct ZOT_IL_LoadedFileRep *sv_file;
} ZOT_ILSym_ValueRep;

typedef struct ZOT_ILSym_EntryRep {
  ZOT_ILSym_Info se_info;
  char *se_name;                              /* shared by equal names */
  struct ZOT_ILSym_EntryRep *se_nameQualifier; /* the module entry, or null */
  unsigned long se_size;
  /* A definition's address; the file record of file and module entries; the
   * defining entry of a bound reference (null while unbound). */
  ZOT_ILSym_ValueRep se_value;
  struct ZOT_IL_LoadedSegmentRep *se_src;
} ZOT_ILSym_EntryRep, ZOT_ILSym_Entry;
typedef ZOT_ILSym_EntryRep *ZOT_ILSym_EntryPtr;

/* An enumeration callback: nonzero ends the enumeration with that result. */
typedef long (*ZOT_ILSym_GetEntriesCallbackProc)(ZOT_ILSym_EntryPtr se, ZOT_Ref data);

/* nameQualifier 1: the current file's module; src 1: its absolute segment. */
ZOT_ILSym_EntryPtr ZOT_ILSym_SetReferenced(ZOT_ILSym_Info info, const char *name,
                                           ZOT_ILSym_EntryPtr nameQualifier,
                                           unsigned long size);
ZOT_ILSym_EntryPtr ZOT_ILSym_SetDefined(ZOT_ILSym_Info info, const char *name,
                                        ZOT_ILSym_EntryPtr nameQualifier, unsigned long size,
                                        ZOT_Any value, struct ZOT_IL_LoadedSegmentRep *src);
ZOT_ILSym_EntryPtr ZOT_ILRdr_LookupDef(ZOT_ILSym_EntryPtr ref);

/* '*' matches any rest.  -22 for a null pattern; -89 when some reader could
 * not enumerate the pattern (what the callback stored still counts). */
long ZOT_ILSym_GetEntriesByPattern(const char *pattern, ZOT_Bool caseSensitive,
                                   ZOT_ILSym_GetEntriesCallbackProc proc, ZOT_Ref data);
/* Defined code and data entries with value >= symVal, ascending (equal
 * values newest first); the reversed one: value < symVal, descending. */
long ZOT_ILSym_GetEntriesByValue(ZOT_Any symVal, ZOT_ILSym_GetEntriesCallbackProc proc,
                                 ZOT_Ref data);
long ZOT_ILSym_GetEntriesByValueReversed(ZOT_Any symVal,
                                         ZOT_ILSym_GetEntriesCallbackProc proc,
                                         ZOT_Ref data);
ZOT_Bool ZOT_ILSym_PatternMatches(const char *str, const char *pat, ZOT_Bool caseSensitive);

/* Ready-made callbacks: data points to an entry pointer that receives the
 * first accepted entry. */
long ZOT_ILSym_GetEntriesCallbackProc_local(ZOT_ILSym_EntryPtr se, ZOT_Ref data);
long ZOT_ILSym_GetEntriesCallbackProc_shared(ZOT_ILSym_EntryPtr se, ZOT_Ref data);
long ZOT_ILSym_GetEntriesCallbackProc_global(ZOT_ILSym_EntryPtr se, ZOT_Ref data);
long ZOT_ILSym_GetEntriesCallbackProc_localText(ZOT_ILSym_EntryPtr se, ZOT_Ref data);
long ZOT_ILSym_GetEntriesCallbackProc_sharedText(ZOT_ILSym_EntryPtr se, ZOT_Ref data);
long ZOT_ILSym_GetEntriesCallbackProc_globalText(ZOT_ILSym_EntryPtr se, ZOT_Ref data);
long ZOT_ILSym_GetEntriesCallbackProc_file(ZOT_ILSym_EntryPtr se, ZOT_Ref data);
long ZOT_ILSym_GetEntriesCallbackProc_module(ZOT_ILSym_EntryPtr se, ZOT_Ref data);
long ZOT_ILSym_GetEntriesCallbackProc_fileOrModule(ZOT_ILSym_EntryPtr se, ZOT_Ref data);

ZOT_Bool ZOT_ILSym_IsInRecentCommitGroup(ZOT_ILSym_EntryPtr se);
ZOT_Bool ZOT_ILSym_IsInCurrentFile(ZOT_ILSym_EntryPtr se);
ZOT_Bool ZOT_ILSym_IsInExportFile(ZOT_ILSym_EntryPtr se);

char *ZOT_ILSym_NameFromCName(const char *cName, char *buf, long *bufLenP);
char *ZOT_ILSym_CNameFromName(const char *ilName, char *buf, long *bufLenP);

/* -------------------------------------------------- loaded files, segments */

typedef long ZOT_IL_SegID;
typedef unsigned long ZOT_IL_SegFlags;

#define ZOT_IL_SegID_abs (-1L)
#define ZOT_IL_SegID_com (-2L)
#define ZOT_IL_SegID_text (-4L)
#define ZOT_IL_SegID_rdata (-5L)
#define ZOT_IL_SegID_data (-6L)
#define ZOT_IL_SegID_bss (-8L)

#define ZOT_IL_SegFlags_execute 0x01ul
#define ZOT_IL_SegFlags_write 0x02ul
#define ZOT_IL_SegFlags_read 0x04ul
#define ZOT_IL_SegFlags_roots 0x08ul
#define ZOT_IL_SegFlags_memMask 0xf0ul
#define ZOT_IL_SegFlags_memUncleared 0x00ul
#define ZOT_IL_SegFlags_memCleared 0x10ul
#define ZOT_IL_SegFlags_memRead 0x20ul
#define ZOT_IL_SegFlags_memMap 0x30ul

extern const char *ZOT_IL_SegName_abs;
extern const char *ZOT_IL_SegName_com;
extern const char *ZOT_IL_SegName_scom;
extern const char *ZOT_IL_SegName_text;
extern const char *ZOT_IL_SegName_rdata;
extern const char *ZOT_IL_SegName_data;
extern const char *ZOT_IL_SegName_sdata;
extern const char *ZOT_IL_SegName_bss;
extern const char *ZOT_IL_SegName_sbss;

/* A reader identity: four ASCII characters, the first in the top byte. */
typedef unsigned long ZOT_ILRdr_ID;
extern const ZOT_ILRdr_ID ZOT_ILRdr_idBSDADotOut;       /* "BSDA" */
extern const ZOT_ILRdr_ID ZOT_ILRdr_idDLOpenSunADotOut; /* "SunD" */

typedef struct ZOT_IL_LoadedSegmentRep {
  struct ZOT_IL_LoadedSegmentRep *ls_next;
  struct ZOT_IL_LoadedFileRep *ls_lf;
  char *ls_name;
  ZOT_IL_SegID ls_id;
  ZOT_IL_SegFlags ls_flags;
  unsigned long ls_bytes;
  unsigned long ls_fileOffset;
  ZOT_Any ls_addr; /* 0 until allocated */
} ZOT_IL_LoadedSegmentRep, ZOT_IL_LoadedSegment;

typedef struct ZOT_IL_LoadedFileRep {
  struct ZOT_IL_LoadedFileRep *lf_prev; /* older */
  struct ZOT_IL_LoadedFileRep *lf_next; /* newer */
  unsigned long lf_seqNum;
  long lf_commitPoint;
  ZOT_DataSource_ObjPtr lf_ds;
  ZOT_ILRdr_ID lf_rdrID;
  ZOT_Ref lf_rdrArg;
  ZOT_Ref lf_rdrData;
  ZOT_Any lf_rdrTrace;
  ZOT_Any lf_rdrTraceBytes;
  ZOT_IL_LoadedSegmentRep *lf_ls; /* newest first */
  ZOT_IL_LoadedSegmentRep *lf_lsAbsolute;
} ZOT_IL_LoadedFileRep, ZOT_IL_LoadedFile;

/* ---------------------------------------------------- libraries, readers */

struct ZOT_ILLib_ProcsRep;

typedef struct ZOT_ILLib_ObjRep {
  struct ZOT_ILLib_ProcsRep *ill_procs;
  ZOT_DataSource_ObjPtr ill_ds;
  ZOT_Ref ill_data;
} ZOT_ILLib_ObjRep;
typedef ZOT_ILLib_ObjRep *ZOT_ILLib_ObjPtr;
/* A null-terminated array of libraries, searched in order. */
typedef ZOT_ILLib_ObjPtr *ZOT_IL_LibList;

typedef struct ZOT_ILLib_ProcsRep {
  ZOT_ERes (*illp_free)(ZOT_ILLib_ObjPtr self, const ZOT_sigset_t *sigMask,
                        ZOT_Msec wakeup);
  ZOT_ERes (*illp_reset)(ZOT_ILLib_ObjPtr self, ZOT_Bool rereadSoon,
                         const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  /* 0 and the member's source, -3 when the library does not define it. */
  ZOT_ERes (*illp_lookup)(ZOT_ILLib_ObjPtr self, ZOT_ILSym_EntryPtr ref,
                          ZOT_DataSource_ObjPtr *member, ZOT_ILRdr_ID *memberRdrID,
                          ZOT_Ref *memberRdrArg, const ZOT_sigset_t *sigMask,
                          ZOT_Msec wakeup);
  ZOT_ERes (*illp_getName)(ZOT_ILLib_ObjPtr self, char *buf, long bufSize,
                           unsigned long *fOffset);
} ZOT_ILLib_ProcsRep;

/* The default vector: free and reset work on ill_ds, lookup answers -89. */
extern ZOT_ILLib_ProcsRep ZOT_ILLib_defaultProcs;
/* A library over a ranlib archive.  Lazy: 1 at once, the directory is read
 * at the first lookup; else 0 or the error of reading it.  The library is
 * stored through resultp unless the result is negative. */
ZOT_ERes ZOT_ILLibRanlib_Create(ZOT_DataSource_ObjPtr source, ZOT_ILLib_ObjPtr *resultp,
                                ZOT_Bool lazy, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);

struct ZOT_ILRdr_TProcsRep;
typedef struct ZOT_ILRdr_TRep {
  struct ZOT_ILRdr_TProcsRep *rdr_rdrp;
} ZOT_ILRdr_TRep;
typedef ZOT_ILRdr_TRep *ZOT_ILRdr_TPtr;

/* A reader's outcome goes to the load summary (ZOT_ILRdr_SetError). */
typedef struct ZOT_ILRdr_TProcsRep {
  long (*rdrp_free)(ZOT_ILRdr_TPtr self);
  ZOT_ILRdr_ID (*rdrp_getID)(ZOT_ILRdr_TPtr self);
  void (*rdrp_load)(ZOT_ILRdr_TPtr self, ZOT_DataSource_ObjPtr objFile, ZOT_Ref rdrArg,
                    ZOT_ILSym_EntryPtr demandedSym, ZOT_IL_LibList libs,
                    const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  void (*rdrp_export)(ZOT_ILRdr_TPtr self, ZOT_DataSource_ObjPtr objFile, ZOT_Bool needSyms,
                      ZOT_Ref rdrArg, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  void (*rdrp_commit)(ZOT_ILRdr_TPtr self, ZOT_IL_LoadedFile *lf,
                      const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  void (*rdrp_abort)(ZOT_ILRdr_TPtr self, ZOT_IL_LoadedFile *lf,
                     const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  /* May be null. */
  long (*rdrp_getEntries)(ZOT_ILRdr_TPtr self, ZOT_IL_LoadedFile *lf, const char *pattern,
                          ZOT_Bool caseSensitive, ZOT_ILSym_GetEntriesCallbackProc proc,
                          ZOT_Ref data);
} ZOT_ILRdr_TProcsRep;

/* A deferred relocation, applied at commit against the defining entry. */
typedef void (*ZOT_ILRdr_RelocateProc)(ZOT_Any addr, unsigned long relocType, long addend,
                                       ZOT_ILSym_EntryPtr se);
typedef long (*ZOT_ILRdr_UndefinedSymProc)(ZOT_ILSym_EntryPtr ref, ZOT_Ref data);
typedef long (*ZOT_IL_ErrorDetailsProc)(ZOT_ILRdr_ID rdrID, ZOT_ERes eRes, ZOT_Bool fatal,
                                        const char *msg, char **undefNames, long nUndef,
                                        ZOT_Ref data);

/* ------------------------------------------------------- loader clients */

ZOT_ERes ZOT_IL_Lock(ZOT_Bool needSyms, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IL_Unlock(void);
ZOT_ERes ZOT_IL_SetExportSource(ZOT_DataSource_ObjPtr ds);
ZOT_ERes ZOT_IL_Load(ZOT_DataSource_ObjPtr objFile, ZOT_ILRdr_ID rdrID, ZOT_Ref rdrArg,
                     ZOT_IL_LibList libs, ZOT_IL_LoadedFile **lfp,
                     const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IL_LoadOrExport(ZOT_DataSource_ObjPtr objFile, ZOT_Bool exporting,
                             ZOT_Bool needSyms, ZOT_ILRdr_ID rdrID, ZOT_Ref rdrArg,
                             ZOT_ILSym_EntryPtr demandedSym, ZOT_IL_LibList libs,
                             const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IL_CommitLoads(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IL_AbortLoads(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);

ZOT_Bool ZOT_IL_IsError(void);
ZOT_ERes ZOT_IL_GetERes(void);
ZOT_Bool ZOT_IL_GetFatal(void);
const char *ZOT_IL_GetErrorMsg(void);
long ZOT_IL_GetUndefinedNames(char **nameBuf, long nNames);
long EnumerateErrorDetails(ZOT_IL_ErrorDetailsProc proc, ZOT_Ref data);

ZOT_IL_LoadedFile *ZOT_IL_GetFirstLoadedFile(void);
ZOT_IL_LoadedFile *ZOT_IL_GetExportLoadedFile(void);
ZOT_IL_LoadedFile *ZOT_IL_GetLastLoadedFile(void);
ZOT_IL_LoadedSegment *ZOT_IL_GetLoadedSegmentFromAddress(ZOT_Any addr);

ZOT_ERes ZOT_IL_Setup(void);
ZOT_ERes ZOT_IL_Run(void);

/* The reader that exports the running program, and the readers' phases. */
extern ZOT_ILRdr_ID ZOT_ILRdrGlue_exportRdrID;
extern ZOT_ERes (*ZOT_ILRdrGlue_setupADotOut)(void);
extern ZOT_ERes (*ZOT_ILRdrGlue_runADotOut)(void);
extern ZOT_ERes (*ZOT_ILRdrGlue_setupDLOpen)(void);
extern ZOT_ERes (*ZOT_ILRdrGlue_runDLOpen)(void);
extern ZOT_Bool ZOT_ILImpl_symsExported;
extern ZOT_DataSource_ObjPtr ZOT_ILImpl_exportDataSourcePtr;

/* ------------------------------------------------------ reader toolkit */

ZOT_ERes ZOT_ILRdr_RegisterReader(ZOT_ILRdr_TPtr rdr);
ZOT_IL_LoadedFile *ZOT_ILRdr_CreateAndLinkLoadedFile(ZOT_DataSource_ObjPtr objFile,
                                                     ZOT_ILRdr_TPtr rdr, ZOT_Ref rdrArg);
ZOT_IL_LoadedSegment *ZOT_ILRdr_AllocSegment(const char *segName, ZOT_IL_SegID segID,
                                             ZOT_IL_SegFlags segFlags,
                                             unsigned long segBytes,
                                             unsigned long segFileOffset,
                                             const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
/* The segment entry (kind 0x8100) that the loader defined for a segment of
 * ZOT_ILRdr_AllocSegment or for a file's absolute segment; null if none. */
ZOT_ILSym_EntryPtr ZOT_ILRdr_GetSegmentEntry(ZOT_IL_LoadedSegment *ls);
ZOT_Ref ZOT_ILRdr_Malloc(unsigned long bytes);
ZOT_Ref ZOT_ILRdr_MallocTmp(unsigned long bytes);
void ZOT_ILRdr_Relocate(ZOT_ILSym_EntryPtr se, ZOT_ILRdr_RelocateProc proc, ZOT_Any addr,
                        unsigned long relocType, long addend);
void ZOT_ILRdr_SetError(long err, ZOT_Bool fatal, const char *fmt, ...);
void ZOT_ILRdr_SetNoMemError(void);
void ZOT_ILRdr_SetIOError(void);
void ZOT_ILRdr_ClearError(void);
ZOT_ERes ZOT_ILRdr_LibLookup(ZOT_IL_LibList libs, ZOT_ILSym_EntryPtr sym,
                             ZOT_DataSource_ObjPtr *member, ZOT_ILRdr_ID *memberRdrID,
                             ZOT_Ref *memberRdrArg, const ZOT_sigset_t *sigMask,
                             ZOT_Msec wakeup);
void ZOT_ILRdr_LibLoad(ZOT_ILSym_EntryPtr demandedSym, ZOT_IL_LibList libs,
                       const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
long ZOT_ILRdr_CheckUndefinedRefs(ZOT_ILRdr_UndefinedSymProc proc, ZOT_Ref data);

long ZOT_ILRdrFreeProc_Default(ZOT_ILRdr_TPtr self);
void ZOT_ILRdrExportProc_Null(ZOT_ILRdr_TPtr self, ZOT_DataSource_ObjPtr objFile,
                              ZOT_Bool needSyms, ZOT_Ref rdrArg, const ZOT_sigset_t *sigMask,
                              ZOT_Msec wakeup);
void ZOT_ILRdrCommitProc_Null(ZOT_ILRdr_TPtr self, ZOT_IL_LoadedFile *lf,
                              const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
void ZOT_ILRdrAbortProc_Null(ZOT_ILRdr_TPtr self, ZOT_IL_LoadedFile *lf,
                             const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
void ZOT_ILRdr_HideZOTPrivateSymbols(void);

ZOT_EXTERN_C_END

#endif
