// Descriptor operations, the local slots and the per-thread I/O record.
#include <fcntl.h>
#include <string.h>

#include "io/io_pvt.h"

using namespace zot_io;

// Gives each thread its own small table of descriptors, whose slots hold the numbers of entries in
// one shared global table. Reads, writes and similar calls turn a descriptor into its entry
// through ZOT_IOImpl_GDEPtrFromFD and pass on to the provider behind it; Open, Pipe, Dup and Dup2
// fill slots and Close empties them. Each filled slot owns one counted reference on its entry, and
// ld_nOpen must equal the number of filled slots, because copying and destroying a record stop by
// that count. ZOT_IO_Setup has to come first, since it builds the global table and the calling
// thread's record.
static const char kImpl[] = "ZOT_IOImpl";

extern "C" {

// A number of 0 marks a free slot, as global numbers start at ZOT_IO_lfdLim. Storing this value
// also clears the close-on-exec flag, so Open and Pipe need not reset it when they reuse a slot.
const ZOT_IOLcl_DERep ZOT_IOImpl_ldeNull = {0, 0};

// ---- local slots, all on the calling thread's record ----
ZOT_IOLcl_DEPtr ZOT_IOLcl_FindUnusedDEPtr(ZOT_IOLcl_DEPtr start) {
  ZOT_IOLcl_DataRep *ld = ldata();
  if (!ld) return nullptr;
  ZOT_IOLcl_DEPtr end = ld->ld_lde + ZOT_IO_lfdLim;
  // The slot found is not reserved: it stays free until its lde_gfd is set, so a second search
  // from null gives the same one. A start just past the last slot yields null.
  for (ZOT_IOLcl_DEPtr p = start ? start : ld->ld_lde; p < end; p++)
    if (p->lde_gfd < 1) return p;
  return nullptr;
}

// No check is made: fd must lie in 0 to ZOT_IO_lfdLim - 1 and the thread must already have a
// record.
ZOT_IOLcl_DEPtr ZOT_IOLcl_DEPtr_FromFD(int fd) { return &ldata()->ld_lde[fd]; }
// The slot must belong to the calling thread's own array, or the subtraction has no meaning.
int ZOT_IOLcl_DEPtr_ToFD(ZOT_IOLcl_DEPtr lde) { return (int)(lde - ldata()->ld_lde); }
int ZOT_IOLcl_DEPtr_ToGFD(ZOT_IOLcl_DEPtr lde) { return lde->lde_gfd; }
// For code that fills or empties slots itself: ld_nOpen has to move by the same number, or the
// loops in the create and destroy procedures end at the wrong slot.
void ZOT_IOLcl_AdjustNOpen(int delta) { ldata()->ld_nOpen += delta; }
ZOT_ERes ZOT_IOLcl_Setup(void) { return 0; }
ZOT_ERes ZOT_IOLcl_Run(void) { return 0; }

// Accepts both kinds of descriptor. With a limit of 16, descriptor 3 whose slot holds 20 gives
// table entry 20, and descriptor 20 gives that same entry without a look at the slots. The entry
// is returned without a new reference.
ZOT_IOGbl_DEPtr ZOT_IOImpl_GDEPtrFromFD(int fd) {
  int n = fd;
  if (fd >= 0 && fd < ZOT_IO_lfdLim) {
    ZOT_IOLcl_DataRep *ld = ldata();
    if (!ld) return nullptr;
    n = ld->ld_lde[fd].lde_gfd;
  }
  // The lower bound turns away negative descriptors and the 0 of an empty slot alike; the table
  // pointer is null until ZOT_IOGbl_Setup has allocated it. Callers here report a null result as
  // -EBADF.
  if (n >= ZOT_IO_lfdLim && n < ZOT_IO_gfdLim && ZOT_IOGbl_gde) return ZOT_IOGbl_gde[n];
  return nullptr;
}

// ---- forwarding ----
#define FORWARD(fd, call)                              \
  ZOT_IOGbl_DEPtr gde = ZOT_IOImpl_GDEPtrFromFD(fd);   \
  if (!gde) return -EBADF;                             \
  return gde->gde_gdep->call

// FORWARD declares gde, returns -EBADF when the descriptor has no entry, and otherwise returns the
// provider's result as it is. The mask and the wake-up time go through unchanged, so waiting is
// left to the provider.
ZOT_ERes ZOT_IO_Read(int fildes, void *buf, size_t nbyte, const ZOT_sigset_t *sigMask,
                     ZOT_Msec wakeup) {
  FORWARD(fildes, gdep_read(gde, buf, nbyte, sigMask, wakeup));
}
ZOT_ERes ZOT_IO_Write(int fildes, const void *buf, size_t nbyte, const ZOT_sigset_t *sigMask,
                      ZOT_Msec wakeup) {
  FORWARD(fildes, gdep_write(gde, buf, nbyte, sigMask, wakeup));
}
ZOT_ERes ZOT_IO_LSeek(int fildes, long offset, int whence, long *where,
                      const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  FORWARD(fildes, gdep_lSeek(gde, offset, whence, where, sigMask, wakeup));
}
ZOT_ERes ZOT_IO_FStat(int fildes, ZOT_stat *sbuf, const ZOT_sigset_t *sigMask,
                      ZOT_Msec wakeup) {
  FORWARD(fildes, gdep_fStat(gde, sbuf, sigMask, wakeup));
}
ZOT_ERes ZOT_IO_FPathConf(int fildes, int name, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  FORWARD(fildes, gdep_fPathConf(gde, name, sigMask, wakeup));
}
ZOT_ERes ZOT_IO_WaitReady(int fildes, ZOT_IO_WaitReadyEvents events,
                          const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  FORWARD(fildes, gdep_waitReady(gde, events, sigMask, wakeup));
}
ZOT_ERes ZOT_IO_FSync(int fildes, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  FORWARD(fildes, gdep_fSync(gde, sigMask, wakeup));
}
ZOT_ERes ZOT_IO_FChMod(int fildes, unsigned long mode, const ZOT_sigset_t *sigMask,
                       ZOT_Msec wakeup) {
  FORWARD(fildes, gdep_fChMod(gde, mode, sigMask, wakeup));
}
ZOT_ERes ZOT_IO_FChOwn(int fildes, long owner, long group, const ZOT_sigset_t *sigMask,
                       ZOT_Msec wakeup) {
  FORWARD(fildes, gdep_fChOwn(gde, owner, group, sigMask, wakeup));
}
ZOT_ERes ZOT_IO_FTruncate(int fildes, long length, const ZOT_sigset_t *sigMask,
                          ZOT_Msec wakeup) {
  FORWARD(fildes, gdep_fTruncate(gde, length, sigMask, wakeup));
}
#undef FORWARD

// ---- descriptor-making operations ----
ZOT_ERes ZOT_IO_Open(const char *path, int oflag, unsigned long mode,
                     const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_sigset_t old;
  maskAll(&old);
  ZOT_IOLcl_DataRep *ld = ldata();
  ZOT_ERes res;
  // Finding the slot before opening means that a full table fails with nothing to undo. A thread
  // without a record also ends here, so ld is not null in the other branch.
  ZOT_IOLcl_DEPtr lde = ZOT_IOLcl_FindUnusedDEPtr(nullptr);
  if (!lde) {
    res = -EMFILE;
  } else {
    ZOT_IOGbl_DEPtr gde = nullptr;
    // The thread's own umask is applied here: octal mode 0666 with a umask of 022 reaches the
    // provider as 0644.
    res = ZOT_IOGblGlue_Open(path, oflag, mode & ~(unsigned long)ld->ld_umask, sigMask, wakeup,
                             &gde);
    if (res >= 0) {
      // The entry starts with one reference, which the slot takes over; no AddRef is needed.
      int gfd = ZOT_IOGbl_DEPtr_AssignGFD(gde, 0);
      if (gfd < 0) ZOT_Base__Panic(kImpl, 630)("res %d", gfd);
      lde->lde_gfd = gfd;
      ld->ld_nOpen++;
      // The descriptor is the slot's index, so with 0 to 2 in use the first open returns 3.
      res = lde - ld->ld_lde;
    }
  }
  restoreMask(&old);
  return res;
}

ZOT_ERes ZOT_IO_Pipe(int fildes[2], const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_sigset_t old;
  maskAll(&old);
  ZOT_IOLcl_DataRep *ld = ldata();
  ZOT_ERes res;
  ZOT_IOLcl_DEPtr lde0 = ZOT_IOLcl_FindUnusedDEPtr(nullptr);
  // The first slot is still free at this point, so the second search must begin one past it or
  // both ends would share a slot.
  ZOT_IOLcl_DEPtr lde1 = lde0 ? ZOT_IOLcl_FindUnusedDEPtr(lde0 + 1) : nullptr;
  if (!lde1) {
    res = -ENFILE;
  } else {
    ZOT_IOGbl_DEPtr gde0 = nullptr, gde1 = nullptr;
    res = ZOT_IOGblGlue_Pipe(sigMask, wakeup, &gde0, &gde1);
    if (res >= 0) {
      lde0->lde_gfd = ZOT_IOGbl_DEPtr_AssignGFD(gde0, 0);
      lde1->lde_gfd = ZOT_IOGbl_DEPtr_AssignGFD(gde1, 0);
      ld->ld_nOpen += 2;
      fildes[0] = lde0 - ld->ld_lde;
      fildes[1] = lde1 - ld->ld_lde;
      res = 0;
    }
  }
  restoreMask(&old);
  return res;
}

// The close-on-exec flag a duplicate of fildes starts with.
static int sourceFD(int fildes, ZOT_IOGbl_DEPtr gde) {
  // Local descriptors keep the flag in their slot, so two of them on one entry can differ; a
  // global number uses the flag in the shared entry.
  if (fildes >= 0 && fildes < ZOT_IO_lfdLim) return ldata()->ld_lde[fildes].lde_fcntlFD;
  return gde->gde_fcntlFD;
}

ZOT_ERes ZOT_IO_Dup(int fildes, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_sigset_t old;
  maskAll(&old);
  ZOT_IOLcl_DataRep *ld = ldata();
  ZOT_ERes res;
  ZOT_IOGbl_DEPtr gde;
  ZOT_IOLcl_DEPtr lde = ZOT_IOLcl_FindUnusedDEPtr(nullptr);
  if (!lde) {
    res = -ENFILE;
  } else if (!(gde = ZOT_IOImpl_GDEPtrFromFD(fildes))) {
    res = -EBADF;
  } else if ((res = ZOT_IOGbl_DEPtr_AddRef(gde, 0)) >= 0) {
    // The reference just taken belongs to the new slot. Source and duplicate share one entry,
    // including its status flags.
    lde->lde_gfd = gde->gde_gfd;
    lde->lde_fcntlFD = sourceFD(fildes, gde);
    ld->ld_nOpen++;
    res = lde - ld->ld_lde;
  }
  restoreMask(&old);
  return res;
}

ZOT_ERes ZOT_IO_Dup2(int fildes, int fildes2, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  // Only a local slot can be the target; a global number is refused before the mask is touched.
  if (fildes2 < 0 || fildes2 >= ZOT_IO_lfdLim) return -EBADF;
  ZOT_sigset_t old;
  maskAll(&old);
  ZOT_IOLcl_DataRep *ld = ldata();
  ZOT_ERes res;
  ZOT_IOGbl_DEPtr gde = ZOT_IOImpl_GDEPtrFromFD(fildes);
  if (!gde) {
    res = -EBADF;
  } else if (fildes == fildes2) {
    // Tested after the lookup, so duplicating a closed descriptor onto itself still gives -EBADF.
    res = fildes2;
  } else if ((res = ZOT_IOGbl_DEPtr_AddRef(gde, 0)) >= 0) {
    if (ld->ld_lde[fildes2].lde_gfd >= 1) {
      // The new reference is taken before this close, so a failed AddRef leaves fildes2 open.
      res = ZOT_IO_Close(fildes2, sigMask, wakeup);
      if (res < 0) {
        // Close has already emptied the slot when it reports a provider's failure, so fildes2
        // stays closed and the reference meant for it is given back.
        ZOT_IOGbl_DEPtr_DelRef(gde, 0, sigMask, wakeup);
        restoreMask(&old);
        return res;
      }
    }
    ld->ld_lde[fildes2].lde_gfd = gde->gde_gfd;
    ld->ld_lde[fildes2].lde_fcntlFD = sourceFD(fildes, gde);
    // Close has counted the old descriptor out, so replacing one leaves the total as it was and
    // filling an empty slot adds one.
    ld->ld_nOpen++;
    res = fildes2;
  }
  restoreMask(&old);
  return res;
}

ZOT_ERes ZOT_IO_GlobalFDFromFD(int fildes) {
  ZOT_IOGbl_DEPtr gde = ZOT_IOImpl_GDEPtrFromFD(fildes);
  if (!gde) return -EBADF;
  // Takes a global reference, which the caller owns and gives back by passing the returned number
  // to ZOT_IO_Close.
  ZOT_ERes res = ZOT_IOGbl_DEPtr_AddRef(gde, 1);
  return res < 0 ? res : gde->gde_gfd;
}

ZOT_ERes ZOT_IO_Close(int fildes, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ZOT_sigset_t old;
  maskAll(&old);
  ZOT_ERes res;
  ZOT_IOGbl_DEPtr gde = ZOT_IOImpl_GDEPtrFromFD(fildes);
  if (!gde) {
    res = -EBADF;
  } else if (fildes >= ZOT_IO_lfdLim) {
    // Closing a global number drops a global reference and leaves the thread's slots and ld_nOpen
    // alone. It fails with -EBADF when only local slots refer to the entry.
    res = ZOT_IOGbl_DEPtr_DelRef(gde, 1, sigMask, wakeup);
  } else {
    ZOT_IOLcl_DataRep *ld = ldata();
    // The slot goes first: it no longer refers to the entry, whatever the
    // final close answers.
    ld->ld_lde[fildes] = ZOT_IOImpl_ldeNull;
    ld->ld_nOpen--;
    res = ZOT_IOGbl_DEPtr_DelRef(gde, 0, sigMask, wakeup);
  }
  restoreMask(&old);
  return res;
}

ZOT_ERes ZOT_IO_FCntl(int fildes, int cmd, ZOT_Ref arg, int *ansp,
                      const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  if (fildes < 0) return -EBADF;
  ZOT_sigset_t old;
  maskAll(&old);
  ZOT_ERes res = 0;
  int answer = 0;
  bool local = fildes < ZOT_IO_lfdLim;
  long iarg = (long)(intptr_t)arg;
  ZOT_IOGbl_DEPtr gde = ZOT_IOImpl_GDEPtrFromFD(fildes);
  if (!gde) {
    res = -EBADF;
  } else {
    switch (cmd) {
      // Descriptor-making commands would make host descriptors outside the
      // layer, and the record locks would block the whole process.
      case F_DUPFD:
      case F_DUPFD_CLOEXEC:
      case F_GETLK:
      case F_SETLK:
      case F_SETLKW:
      case F_OFD_GETLK:
      case F_OFD_SETLK:
      case F_OFD_SETLKW:
        res = -ENOSYS;
        break;
      case F_GETFD:
        answer = local ? ldata()->ld_lde[fildes].lde_fcntlFD : gde->gde_fcntlFD;
        break;
      case F_SETFD:
        if (iarg != 0 && iarg != 1) {
          res = -EINVAL;
        } else if (local) {
          ldata()->ld_lde[fildes].lde_fcntlFD = (int)iarg;
        } else {
          gde->gde_fcntlFD = (int)iarg;
        }
        break;
      case F_GETFL:
        answer = gde->gde_fcntlFL;
        break;
      case F_SETFL:
        // Only these two flags may change: O_APPEND alone passes, O_APPEND with O_TRUNC is
        // refused, and 0 clears both.
        if (iarg & ~(long)(O_APPEND | O_NONBLOCK)) {
          res = -EINVAL;
        } else {
          // The provider keeps its own host flags; the caller's are kept
          // here for F_GETFL.
          res = gde->gde_gdep->gdep_fCntl(gde, cmd, arg, &answer, sigMask, wakeup);
          if (res >= 0) gde->gde_fcntlFL = (int)iarg;
        }
        break;
      default:
        res = gde->gde_gdep->gdep_fCntl(gde, cmd, arg, &answer, sigMask, wakeup);
        break;
    }
  }
  // The caller's answer is written on success only; for commands that set no answer it is 0.
  if (res >= 0 && ansp) *ansp = answer;
  restoreMask(&old);
  return res;
}

// ---- the per-thread record ----
ZOT_ERes ZOT_IOImpl_LDataCreateProc(ZOT_ThData_TRep *td) {
  // Builds the record for td as a copy of the calling thread's, so the new thread starts with the
  // same descriptors, umask and working directory. A caller without a record gives td none.
  ZOT_IOLcl_DataRep *from = ldata();
  if (!from) {
    td->td__ioData = nullptr;
    return 0;
  }
  auto *ld = (ZOT_IOLcl_DataRep *)ZOT_MM_Alloc(sizeof(ZOT_IOLcl_DataRep), 0, 0);
  if (!ld) return -ENOMEM;
  *ld = *from;
  // The copied slots need references of their own. The scan ends once ld_nOpen of them are found:
  // with slots 0, 1 and 4 filled it stops after index 4.
  int nToDo = ld->ld_nOpen;
  for (int i = 0; nToDo > 0; i++) {
    // Reached when ld_nOpen claims more filled slots than the array has.
    if (i >= ZOT_IO_lfdLim) ZOT_Base__Panic(kImpl, 1244)("nToDo %d", nToDo);
    if (ld->ld_lde[i].lde_gfd < 1) continue;
    ZOT_ERes res = ZOT_IOGbl_DEPtr_AddRef(ZOT_IOGbl_gde[ld->ld_lde[i].lde_gfd], 0);
    // The source slot still holds a reference, so a refusal means that the counts are broken.
    if (res < 0) ZOT_Base__Panic(kImpl, 1250)("res %d", (int)res);
    nToDo--;
  }
  td->td__ioData = ld;
  return 0;
}

void ZOT_IOImpl_LDataDestroyProc(ZOT_ThData_TRep *td) {
  // A null td stands for the calling thread.
  if (!td) td = ZOT_ThData_Get();
  if (!td || !td->td__ioData) return;
  auto *ld = (ZOT_IOLcl_DataRep *)td->td__ioData;
  ZOT_sigset_t old;
  maskAll(&old);
  for (int i = 0; i < ZOT_IO_lfdLim && ld->ld_nOpen > 0; i++) {
    int gfd = ld->ld_lde[i].lde_gfd;
    if (gfd < 1) continue;
    // The slot is emptied before its reference is dropped, as in ZOT_IO_Close; a failed close is
    // only reported and the remaining slots are still released.
    ld->ld_lde[i] = ZOT_IOImpl_ldeNull;
    ld->ld_nOpen--;
    ZOT_IOGbl_DEPtr gde = gfd < ZOT_IO_gfdLim ? ZOT_IOGbl_gde[gfd] : nullptr;
    ZOT_ERes res =
        gde ? ZOT_IOGbl_DEPtr_DelRef(gde, 0, &ZOT_sigset_t_readonlyFull, ZOT_Msec_waitForever)
            : -EBADF;
    if (res < 0) ZOT_Base_Msg("IOImpl_LDataCleanupProc close failed\n");
  }
  // Makes a second call for the same thread return at once.
  td->td__ioData = nullptr;
  restoreMask(&old);
}

// Needs ZOT_IOGbl_Setup to have run, as it reads the standard entries' numbers and the table.
// There is no error return: each failure it checks for panics.
ZOT_IOLcl_DataRep *ZOT_IOImpl_MkDefaultData(void) {
  auto *ld = (ZOT_IOLcl_DataRep *)ZOT_MM_Alloc(sizeof(ZOT_IOLcl_DataRep), 0, 1);
  if (!ld) ZOT_Base__Panic(kImpl, 1203)(nullptr);
  char *wd = nullptr;
  ZOT_ERes res = ZOT_IOWDir_GetInitial(&wd);
  if (res < 0 || !wd) ZOT_Base__Panic(kImpl, 1208)("res %d", (int)res);
  ld->ld_wd = wd;
  ld->ld_umask = 0;
  for (int i = 0; i < 3; i++) {
    ZOT_IOGbl_DEPtr gde = ZOT_IOGbl_gde[ZOT_IO_gfdStd[i]];
    // Setup already holds a global reference on each standard entry, so for the first record the
    // count goes from 1 to 2, and closing descriptor 0 leaves the entry in the table.
    ZOT_IOGbl_DEPtr_AddRef(gde, 0);
    ld->ld_lde[i].lde_gfd = ZOT_IO_gfdStd[i];
  }
  ld->ld_nOpen = 3;
  return ld;
}

// ---- phases ----
ZOT_ERes ZOT_IO_Setup(void) {
  ZOT_IOGblUFSImpl_OpenMissingStd();
  ZOT_ERes res = ZOT_IOWDir_GetInitial(nullptr);
  if (res < 0) return res;
  res = ZOT_IOGbl_Setup();
  if (res < 0) return res;
  ZOT_ThData_TRep *td = ZOT_ThData_Get();
  // Comes after ZOT_IOGbl_Setup, which fills the table and ZOT_IO_gfdStd that the default record
  // is built from.
  if (td) td->td__ioData = ZOT_IOImpl_MkDefaultData();
  return 0;
}

ZOT_ERes ZOT_IO_Run(void) {
  ZOT_ERes res = ZOT_IOGbl_Run();
  if (res < 0) return res;
  return ZOT_IOLcl_Run();
}

}  // extern "C"
