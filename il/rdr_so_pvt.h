// The shared-object reader: the running program and the shared objects of
// the process as loaded files, and ELF shared objects loaded through the
// host's dynamic linker.
#ifndef ZOT_IL_RDR_SO_PVT_H
#define ZOT_IL_RDR_SO_PVT_H

#include <link.h>

#include "il/il_pvt.h"

ZOT_EXTERN_C_BEGIN

/* The reader's data of each of its loaded files (lf_rdrData). */
typedef struct ZOT_ILRdrDLOpenImpl_DataRep {
  void *dlod_handle;          /* what dlopen returned for the object */
  struct link_map *dlod_lm;   /* its link-map entry; null for the program */
  /* The private copy that the object was mapped from, -1 when it was
   * mapped under its own name.  It stays open while the object may be
   * mapped: its /proc name is the object's name in the linker's list. */
  int dlod_fd;
} ZOT_ILRdrDLOpenImpl_DataRep;

/* The flag of ZOT_ILRdrDLOpenImpl_SafeDLOpen that asks for a fresh copy. */
#define ZOT_ILRdrDLOpenImpl_uniqueFlag ((int)0x80000000)

extern ZOT_ILRdr_TRep ZOT_ILRdrDLOpenImpl_rdr;
extern ZOT_ILRdr_TProcsRep ZOT_ILRdrDLOpenImpl_tProcs;
extern const ZOT_sigset_t *ZOT_ILRdrDLOpenImpl_sigMask;
extern ZOT_Msec ZOT_ILRdrDLOpenImpl_wakeup;
extern ZOT_Ref ZOT_ILRdrDLOpenImpl_thisRdrArg;
extern const char *ZOT_ILRdrDLOpenImpl_dlerrorMsg;
extern unsigned short ZOT_ILRdrDLOpenImpl_uniqueCounter;

ZOT_ERes ZOT_ILRdrDLOpenImpl_Setup(void);
ZOT_ERes ZOT_ILRdrDLOpenImpl_Run(void);

/* The dynamic linker's calls, made inside the system critical section.  A
 * call that fails leaves its text for ZOT_ILRdrDLOpenImpl_SafeDLError.
 * SafeDLOpen first checks a named file's ELF header (64-bit little-endian
 * x86-64), unless flags hold RTLD_NOLOAD; with uniqueFlag it maps a fresh
 * private copy of the file, whose descriptor then stays open. */
void *ZOT_ILRdrDLOpenImpl_SafeDLOpen(const char *name, int flags);
long ZOT_ILRdrDLOpenImpl_SafeDLClose(void *handle);
void *ZOT_ILRdrDLOpenImpl_SafeDLSym(void *handle, const char *name);
/* The pending text (the reader's own, or the linker's, copied), cleared;
 * null when there is none. */
const char *ZOT_ILRdrDLOpenImpl_SafeDLError(void);

/* The name of the same file with the counter's value written into it as
 * "./" and "/" steps after the last '/'; its length, or -EINVAL (no '/'),
 * -EFAULT (bufLen too small) or -ENAMETOOLONG. */
long ZOT_ILRdrDLOpenImpl_UniqueifyName(const char *fn, char *buf, long bufLen);

/* The first entry after the program's own in the linker's list, or null
 * (with the error recorded when the program has no dynamic section). */
struct link_map *ZOT_ILRdrDLOpenImpl_FirstDLOpenedLinkMap(void);
/* The loaded file of one object; null and the error recorded on failure,
 * the handle then left to the caller. */
ZOT_IL_LoadedFile *ZOT_ILRdrDLOpenImpl_MkLFEAndLSEs(ZOT_DataSource_ObjPtr ds,
                                                    void *dlopenHandle,
                                                    struct link_map *linkMap, int fd);
/* Enters the objects of the linker's list from `own` on (from the first
 * after the program's own when `own` is null) that no loaded file holds;
 * `own`, mapped by this load with `handle` from the private copy `fd`,
 * gets `ds`, the others file sources of their own. */
void ZOT_ILRdrDLOpenImpl_ProcessNewFiles(ZOT_DataSource_ObjPtr ds, void *handle, int fd,
                                         struct link_map *own);

ZOT_EXTERN_C_END

#endif
