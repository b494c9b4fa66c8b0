/* The I/O layer: local and global descriptors, the reference-counted entries
 * behind them with their provider's operations, the file provider's
 * readiness waits, paths, file status, directories and the per-thread
 * working directory and umask.
 *
 * Every operation that may wait takes the runtime signal mask to hold while
 * waiting (null: the current one) and an absolute wake-up time
 * (ZOT_Msec_waitForever: none).  Results are counts or descriptor numbers,
 * or negated host errno values; ZOT_ERes_timeout when a wake-up time passes,
 * -EINTR when a runtime signal ends a wait. */
#ifndef ZOT_IO_H
#define ZOT_IO_H

#include <sys/types.h>
#include "zot/config.h"

ZOT_EXTERN_C_BEGIN

struct stat;
struct utimbuf;
struct pollfd;

/* ---- descriptor numbers ---- */
/* Local numbers 0 .. ZOT_IO_lfdLim - 1 index the calling thread's slots;
 * global numbers ZOT_IO_lfdLim .. ZOT_IO_gfdLim - 1 index the process-wide
 * table and are valid in every thread. */
extern int ZOT_IO_lfdLim;
extern int ZOT_IO_gfdLim;
/* The global numbers of standard input, output and error (16, 17, 18). */
extern int ZOT_IO_gfdStd[3];

ZOT_Bool ZOT_IO_FDIsValid(int fd);
ZOT_Bool ZOT_IO_FDIsLocal(int fd);
ZOT_Bool ZOT_IO_FDIsValidLocal(int fd);
ZOT_Bool ZOT_IO_FDIsGlobal(int fd);
ZOT_Bool ZOT_IO_FDIsValidGlobal(int fd);

/* Readiness events: what may be asked for, and in answers also error and
 * hang-up. */
typedef uint16_t ZOT_IO_WaitReadyEvents;
#define ZOT_IO_WaitReady_in 1
#define ZOT_IO_WaitReady_pri 2
#define ZOT_IO_WaitReady_out 4
#define ZOT_IO_WaitReady_err 16
#define ZOT_IO_WaitReady_hup 32

/* ---- file status ----
 * The runtime's status record: the host's values, none of them cut.  The
 * time members carry a suffix because the host's headers define st_atime,
 * st_mtime and st_ctime as macros. */
typedef struct ZOT_stat {
  uint32_t st_mode;
  uint64_t st_ino;
  uint64_t st_dev;
  uint64_t st_nlink;
  int64_t st_uid;
  int64_t st_gid;
  int64_t st_size;
  int64_t st_atimeSec;
  int64_t st_mtimeSec;
  int64_t st_ctimeSec;
} ZOT_stat;

void ZOT_stat_FromStat(ZOT_stat *to, const struct stat *from);

/* ---- global entries and their provider ---- */
typedef struct ZOT_IOGbl_DERep ZOT_IOGbl_DERep;
typedef ZOT_IOGbl_DERep *ZOT_IOGbl_DEPtr;

typedef struct ZOT_IOGbl_DEProcsRep {
  ZOT_ERes (*gdep_read)(ZOT_IOGbl_DEPtr gde, void *buf, size_t nByte,
                        const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  ZOT_ERes (*gdep_write)(ZOT_IOGbl_DEPtr gde, const void *buf, size_t nByte,
                         const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  ZOT_ERes (*gdep_lSeek)(ZOT_IOGbl_DEPtr gde, long offset, int whence, long *where,
                         const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  ZOT_ERes (*gdep_fStat)(ZOT_IOGbl_DEPtr gde, ZOT_stat *sbuf, const ZOT_sigset_t *sigMask,
                         ZOT_Msec wakeup);
  ZOT_ERes (*gdep_fPathConf)(ZOT_IOGbl_DEPtr gde, int name, const ZOT_sigset_t *sigMask,
                             ZOT_Msec wakeup);
  ZOT_ERes (*gdep_fCntl)(ZOT_IOGbl_DEPtr gde, int cmd, ZOT_Ref arg, int *ansp,
                         const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  ZOT_ERes (*gdep_waitReady)(ZOT_IOGbl_DEPtr gde, ZOT_IO_WaitReadyEvents events,
                             const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  ZOT_ERes (*gdep_genericOp)(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask,
                             ZOT_Msec wakeup, ZOT_Ref cmd, ...);
  ZOT_ERes (*gdep_genericClone)(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask,
                                ZOT_Msec wakeup, ZOT_IOGbl_DEPtr *gdep, ZOT_Ref cmd, ...);
  ZOT_ERes (*gdep_fSync)(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  ZOT_ERes (*gdep_fChMod)(ZOT_IOGbl_DEPtr gde, unsigned long mode, const ZOT_sigset_t *sigMask,
                          ZOT_Msec wakeup);
  ZOT_ERes (*gdep_fChOwn)(ZOT_IOGbl_DEPtr gde, long owner, long group,
                          const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
  ZOT_ERes (*gdep_fTruncate)(ZOT_IOGbl_DEPtr gde, long length, const ZOT_sigset_t *sigMask,
                             ZOT_Msec wakeup);
  ZOT_ERes (*gdep_close)(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
} ZOT_IOGbl_DEProcsRep;

/* A global entry.  gde_data belongs to the provider (the file provider:
 * [0] the host descriptor, -1 once closed; [1] the largest byte count per
 * host transfer, 0 for its default).  gde_gfd is -9 once the last reference
 * is gone.  gde_fcntlFL holds the file status flags that F_SETFL last set,
 * which F_GETFL answers. */
struct ZOT_IOGbl_DERep {
  const ZOT_IOGbl_DEProcsRep *gde_gdep;
  intptr_t gde_data[2];
  int32_t gde_gfd;
  uint32_t gde_gRefCnt;
  uint32_t gde_refCnt;
  int gde_fcntlFD;
  int gde_fcntlFL;
};

/* The table of global entries, indexed by global number. */
extern ZOT_IOGbl_DEPtr *ZOT_IOGbl_gde;

/* Command tokens of the generic operations: compared by address only. */
extern long ZOT_IOGbl__ctlGenericOpCmd;
extern long ZOT_IOSocketGlue__bindGenericOpCmd;
extern long ZOT_IOSocketGlue__connectGenericOpCmd;
extern long ZOT_IOSocketGlue__getNameGenericOpCmd;
extern long ZOT_IOSocketGlue__getPeerNameGenericOpCmd;
extern long ZOT_IOSocketGlue__getOptGenericOpCmd;
extern long ZOT_IOSocketGlue__setOptGenericOpCmd;
extern long ZOT_IOSocketGlue__listenGenericOpCmd;
extern long ZOT_IOSocketGlue__shutdownGenericOpCmd;
extern long ZOT_IOSocketGlue__recvGenericOpCmd;
extern long ZOT_IOSocketGlue__recvFromGenericOpCmd;
extern long ZOT_IOSocketGlue__recvMsgGenericOpCmd;
extern long ZOT_IOSocketGlue__sendGenericOpCmd;
extern long ZOT_IOSocketGlue__sendToGenericOpCmd;
extern long ZOT_IOSocketGlue__sendMsgGenericOpCmd;
extern long ZOT_IOSocketGlue__acceptGenericCloneOpCmd;
extern long ZOT_IOStreamGlue__getMsgGenericOpCmd;
extern long ZOT_IOStreamGlue__putMsgGenericOpCmd;
extern long ZOT_IOSocketGlue__createCmd;
extern long ZOT_IOSocketGlue__createPairCmd;

ZOT_IOGbl_DEPtr ZOT_IOGbl_DEPtr_FromFD(int fd);
ZOT_IOGbl_DEPtr ZOT_IOGbl_DEPtr_FromGFD(int gfd);
int ZOT_IOGbl_DEPtr_AssignGFD(ZOT_IOGbl_DEPtr gde, ZOT_Bool gbl);
ZOT_ERes ZOT_IOGbl_DEPtr_AddRef(ZOT_IOGbl_DEPtr gde, ZOT_Bool gbl);
ZOT_ERes ZOT_IOGbl_DEPtr_DelRef(ZOT_IOGbl_DEPtr gde, ZOT_Bool gbl, const ZOT_sigset_t *sigMask,
                                ZOT_Msec wakeup);

ZOT_ERes ZOT_IOGbl_Read(ZOT_IOGbl_DEPtr gde, void *buf, size_t nByte,
                        const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IOGbl_Write(ZOT_IOGbl_DEPtr gde, const void *buf, size_t nByte,
                         const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IOGbl_LSeek(ZOT_IOGbl_DEPtr gde, long offset, int whence, long *where,
                         const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IOGbl_FStat(ZOT_IOGbl_DEPtr gde, ZOT_stat *sbuf, const ZOT_sigset_t *sigMask,
                         ZOT_Msec wakeup);
ZOT_ERes ZOT_IOGbl_FPathConf(ZOT_IOGbl_DEPtr gde, int name, const ZOT_sigset_t *sigMask,
                             ZOT_Msec wakeup);
ZOT_ERes ZOT_IOGbl_FCntl(ZOT_IOGbl_DEPtr gde, int cmd, ZOT_Ref arg, int *ansp,
                         const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IOGbl_FSync(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IOGbl_FChMod(ZOT_IOGbl_DEPtr gde, unsigned long mode, const ZOT_sigset_t *sigMask,
                          ZOT_Msec wakeup);
ZOT_ERes ZOT_IOGbl_FChOwn(ZOT_IOGbl_DEPtr gde, long owner, long group,
                          const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IOGbl_FTruncate(ZOT_IOGbl_DEPtr gde, long length, const ZOT_sigset_t *sigMask,
                             ZOT_Msec wakeup);
ZOT_ERes ZOT_IOGbl_Close(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
typedef ZOT_ERes (*ZOT_IOGbl_GenericOpProc)(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask,
                                            ZOT_Msec wakeup, ZOT_Ref cmd, ...);
typedef ZOT_ERes (*ZOT_IOGbl_GenericCloneProc)(ZOT_IOGbl_DEPtr gde,
                                               const ZOT_sigset_t *sigMask, ZOT_Msec wakeup,
                                               ZOT_IOGbl_DEPtr *gdep, ZOT_Ref cmd, ...);
ZOT_IOGbl_GenericOpProc ZOT_IOGbl_GetGenericOpProc(ZOT_IOGbl_DEPtr gde);
ZOT_IOGbl_GenericCloneProc ZOT_IOGbl_GetGenericCloneProc(ZOT_IOGbl_DEPtr gde);

ZOT_ERes ZOT_IOGbl_Setup(void);
ZOT_ERes ZOT_IOGbl_Run(void);
/* Provider hooks: set-up with the table, the entry of a standard host
 * descriptor, and a Run procedure (empty). */
extern ZOT_ERes (*ZOT_IOGBlGlue_setup)(ZOT_IOGbl_DEPtr *table);
extern ZOT_IOGbl_DEPtr (*ZOT_IOGBlGlue_getStd)(int hd);
extern ZOT_ERes (*ZOT_IOGblGlue_run)(void);

/* ---- local slots and the per-thread record ---- */
typedef struct ZOT_IOLcl_DERep {
  int32_t lde_gfd; /* the entry's global number; below 1: free */
  int lde_fcntlFD; /* the slot's close-on-exec flag, stored and answered */
} ZOT_IOLcl_DERep;
typedef ZOT_IOLcl_DERep *ZOT_IOLcl_DEPtr;

typedef struct ZOT_IOLcl_DataRep {
  char *ld_wd;       /* absolute working directory, shared, never changed */
  uint32_t ld_umask; /* file creation mask, 9 bits */
  int ld_nOpen;      /* occupied slots */
  ZOT_IOLcl_DERep ld_lde[16];
} ZOT_IOLcl_DataRep;

ZOT_IOLcl_DEPtr ZOT_IOLcl_FindUnusedDEPtr(ZOT_IOLcl_DEPtr start);
ZOT_IOLcl_DEPtr ZOT_IOLcl_DEPtr_FromFD(int fd);
int ZOT_IOLcl_DEPtr_ToFD(ZOT_IOLcl_DEPtr lde);
int ZOT_IOLcl_DEPtr_ToGFD(ZOT_IOLcl_DEPtr lde);
void ZOT_IOLcl_AdjustNOpen(int delta);
ZOT_ERes ZOT_IOLcl_Setup(void);
ZOT_ERes ZOT_IOLcl_Run(void);

/* ---- descriptor operations ---- */
ZOT_ERes ZOT_IO_Setup(void);
ZOT_ERes ZOT_IO_Run(void);

ZOT_ERes ZOT_IO_Open(const char *path, int oflag, unsigned long mode,
                     const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_Pipe(int fildes[2], const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_Dup(int fildes, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_Dup2(int fildes, int fildes2, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
/* A global number for the entry of fildes, holding a reference of its own
 * until a ZOT_IO_Close of that number. */
ZOT_ERes ZOT_IO_GlobalFDFromFD(int fildes);
ZOT_ERes ZOT_IO_Close(int fildes, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
/* Commands by the host's names.  F_DUPFD, F_DUPFD_CLOEXEC and the record
 * locks give -ENOSYS; F_GETFD/F_SETFD keep the layer's own flag; F_GETFL
 * answers what F_SETFL (O_APPEND and O_NONBLOCK only) last set, while the
 * host descriptor itself stays non-blocking. */
ZOT_ERes ZOT_IO_FCntl(int fildes, int cmd, ZOT_Ref arg, int *ansp,
                      const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);

/* Reads and writes go in chunks of at most 16384 bytes and wait, blocking
 * only the calling thread, while the descriptor is not ready.  A transfer
 * that moved bytes and then meets an error, a signal or the wake-up time
 * returns the count moved; the error comes with the next call. */
ZOT_ERes ZOT_IO_Read(int fildes, void *buf, size_t nbyte, const ZOT_sigset_t *sigMask,
                     ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_Write(int fildes, const void *buf, size_t nbyte, const ZOT_sigset_t *sigMask,
                      ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_LSeek(int fildes, long offset, int whence, long *where,
                      const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_FStat(int fildes, ZOT_stat *sbuf, const ZOT_sigset_t *sigMask,
                      ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_FPathConf(int fildes, int name, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
/* The ready events (ZOT_IO_WaitReady_*). */
ZOT_ERes ZOT_IO_WaitReady(int fildes, ZOT_IO_WaitReadyEvents events,
                          const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_FSync(int fildes, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_FChMod(int fildes, unsigned long mode, const ZOT_sigset_t *sigMask,
                       ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_FChOwn(int fildes, long owner, long group, const ZOT_sigset_t *sigMask,
                       ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_FTruncate(int fildes, long length, const ZOT_sigset_t *sigMask,
                          ZOT_Msec wakeup);

/* ---- working directory, umask and paths ---- */
ZOT_ERes ZOT_IO_ChDir(const char *path, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_GetCWD(char **bufp, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_ApplyToCWD(ZOT_ERes (*proc)(const char *wd, ZOT_Ref data), ZOT_Ref data,
                           const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
/* A new string: path when absolute, else the thread's directory, '/' and
 * path. */
ZOT_ERes ZOT_IO_MakeFullPathName(const char *path, char **bufp, const ZOT_sigset_t *sigMask,
                                 ZOT_Msec wakeup);
unsigned long ZOT_IO_UMask(unsigned long mask);

ZOT_ERes ZOT_IO_MkDir(const char *path, unsigned long mode, const ZOT_sigset_t *sigMask,
                      ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_RmDir(const char *path, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_MkFIFO(const char *path, unsigned long mode, const ZOT_sigset_t *sigMask,
                       ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_Link(const char *path1, const char *path2, const ZOT_sigset_t *sigMask,
                     ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_Unlink(const char *path, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_Rename(const char *oldPath, const char *newPath, const ZOT_sigset_t *sigMask,
                       ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_SymLink(const char *name1, const char *name2, const ZOT_sigset_t *sigMask,
                        ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_Access(const char *path, int amode, const ZOT_sigset_t *sigMask,
                       ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_ChMod(const char *path, unsigned long mode, const ZOT_sigset_t *sigMask,
                      ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_ChOwn(const char *path, long owner, long group, const ZOT_sigset_t *sigMask,
                      ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_UTime(const char *path, const struct utimbuf *times,
                      const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_Stat(const char *path, ZOT_stat *sbuf, const ZOT_sigset_t *sigMask,
                     ZOT_Msec wakeup);
/* The limit's value; -ERANGE when the name has no limit. */
ZOT_ERes ZOT_IO_PathConf(const char *path, int name, const ZOT_sigset_t *sigMask,
                         ZOT_Msec wakeup);
/* The link's length.  The text goes to buf, not NUL-terminated, at most
 * bufSize bytes of it.  A result larger than bufSize means the text was cut:
 * it is the link's full length, and callers that promise a length no larger
 * than their buffer must clamp it.  A null buf or a bufSize below 1 only
 * measures. */
ZOT_ERes ZOT_IO_ReadLink(const char *path, char *buf, size_t bufSize,
                         const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_Sync(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IO_Truncate(const char *path, long length, const ZOT_sigset_t *sigMask,
                         ZOT_Msec wakeup);
/* Calls proc(name, data) for every entry, "." and ".." included, until proc
 * answers nonzero (that answer is the result).  At most three enumerations
 * run at once; a fourth waits for a place. */
ZOT_ERes ZOT_IO_EnumDir(const char *dirName, ZOT_ERes (*callbackProc)(const char *name,
                                                                      ZOT_Ref data),
                        ZOT_Ref callbackData, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);

/* Working directories. */
extern char *ZOT_IOWDir_initialWD;
extern char *ZOT_IOWDir_sharedWD;
ZOT_ERes ZOT_IOWDir_GetInitial(char **np);
ZOT_ERes ZOT_IOWDir_SetSharedWD(const char *wd);
char *ZOT_IOWDir_FullPathFromPath(const char *path);
char *ZOT_IOWDir_GetSharedWD(void);
char *ZOT_IOWDir_ThreadWD(void);
ZOT_ERes ZOT_IOWDir_ChangeToThreadWD(void);
ZOT_Bool ZOT_IOWDir_IsFullPath(const char *path);
ZOT_ERes ZOT_IOWDir_SetSharedWDForPath(const char *path);

/* ---- the file provider ---- */
extern const ZOT_IOGbl_DEProcsRep ZOT_IOGblUFSImpl_methods;

ZOT_ERes ZOT_IOGblGlue_Open(const char *path, int oflag, unsigned long mode,
                            const ZOT_sigset_t *sigMask, ZOT_Msec wakeup,
                            ZOT_IOGbl_DEPtr *gdep);
ZOT_ERes ZOT_IOGblGlue_Create(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup,
                              ZOT_IOGbl_DEPtr *gdep, ZOT_Ref cmd, int domain, int type,
                              int protocol);
ZOT_ERes ZOT_IOGblGlue_Pipe(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup,
                            ZOT_IOGbl_DEPtr *gde0p, ZOT_IOGbl_DEPtr *gde1p);
ZOT_ERes ZOT_IOGblGlue_CreatePair(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup,
                                  ZOT_IOGbl_DEPtr *gde0p, ZOT_IOGbl_DEPtr *gde1p, ZOT_Ref cmd,
                                  int domain, int type, int protocol);
/* Binds a host descriptor to an entry: non-blocking with readiness signals,
 * close-on-exec, counted. */
ZOT_ERes ZOT_IOGblUFS_InstallHostFD(ZOT_IOGbl_DEPtr gde, int hd);
ZOT_ERes ZOT_IOGblUFS_InstallHostFDs(ZOT_IOGbl_DEPtr gde0, ZOT_IOGbl_DEPtr gde1, int hd0,
                                     int hd1);
/* Blocking mode clears O_NONBLOCK and O_ASYNC; non-blocking mode makes the
 * process the signal owner and sets both. */
ZOT_ERes ZOT_IOGblUFS_SetHostFDBlocking(int hd, ZOT_Bool blocking);
/* Waits (blocking only the calling thread) until the entry's host
 * descriptor may have one of the events (a non-empty subset of 7). */
ZOT_ERes ZOT_IOGblUFS_WaitGDEReady(ZOT_IOGbl_DEPtr gde, ZOT_IO_WaitReadyEvents events,
                                   const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_IOGblUFS_WaitHDReady(int hd, ZOT_IO_WaitReadyEvents events,
                                  const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
void ZOT_IOGblUFS_NotifyHDReady(int hd);
void ZOT_IOGblUFS_NotifyHDClosed(int hd);

ZOT_EXTERN_C_END

#endif
