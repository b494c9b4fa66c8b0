// The table of global entries: numbering, references, and the forwarding of
// an entry's operations to its provider.
#include <string.h>

#include "io/io_pvt.h"

using namespace zot_io;

extern "C" {

// Keeps the shared table that maps global numbers to open entries, and counts the references that
// hold each entry there. ZOT_IOGbl_DEPtr_AssignGFD puts an entry in with one reference, AddRef and
// DelRef move the counts, and the DelRef that reaches zero takes it out and has its provider close
// it. Changes to the table and the counts are made between enter and leave, which threads share;
// the provider's close runs after leave. ZOT_IOGbl_Setup has to allocate the table before an entry
// can be numbered.
int ZOT_IO_lfdLim = 16;
int ZOT_IO_gfdLim = ZOT_IOGbl_tableSlots;
// Holds errors until ZOT_IOGbl_Setup stores the numbers of the three standard entries.
int ZOT_IO_gfdStd[3] = {-ENOSYS, -ENOSYS, -ENOSYS};
ZOT_IOGbl_DEPtr *ZOT_IOGbl_gde;

// These hooks choose the provider and are read during the setup and run phases, so a replacement
// must be stored before then. A null hook is skipped.
ZOT_ERes (*ZOT_IOGBlGlue_setup)(ZOT_IOGbl_DEPtr *table) = ZOT_IOGblUFSImpl_Setup;
ZOT_IOGbl_DEPtr (*ZOT_IOGBlGlue_getStd)(int hd) = ZOT_IOGblUFSImpl_GetStd;
ZOT_ERes (*ZOT_IOGblGlue_run)(void) = nullptr;

// Command tokens: only their addresses mean anything.
long ZOT_IOGbl__ctlGenericOpCmd;
long ZOT_IOSocketGlue__bindGenericOpCmd;
long ZOT_IOSocketGlue__connectGenericOpCmd;
long ZOT_IOSocketGlue__getNameGenericOpCmd;
long ZOT_IOSocketGlue__getPeerNameGenericOpCmd;
long ZOT_IOSocketGlue__getOptGenericOpCmd;
long ZOT_IOSocketGlue__setOptGenericOpCmd;
long ZOT_IOSocketGlue__listenGenericOpCmd;
long ZOT_IOSocketGlue__shutdownGenericOpCmd;
long ZOT_IOSocketGlue__recvGenericOpCmd;
long ZOT_IOSocketGlue__recvFromGenericOpCmd;
long ZOT_IOSocketGlue__recvMsgGenericOpCmd;
long ZOT_IOSocketGlue__sendGenericOpCmd;
long ZOT_IOSocketGlue__sendToGenericOpCmd;
long ZOT_IOSocketGlue__sendMsgGenericOpCmd;
long ZOT_IOSocketGlue__acceptGenericCloneOpCmd;
long ZOT_IOStreamGlue__getMsgGenericOpCmd;
long ZOT_IOStreamGlue__putMsgGenericOpCmd;
long ZOT_IOSocketGlue__createCmd;
long ZOT_IOSocketGlue__createPairCmd;

}  // extern "C"

static const char kGblImpl[] = "ZOT_IOGblImpl";

// The global number handed out most recently; 0 before the first.
static int lastGFD;

extern "C" {

ZOT_Bool ZOT_IO_FDIsValid(int fd) { return fd >= 0 && fd < ZOT_IO_gfdLim; }
// Only the upper limit is tested, so -1 counts as local; the Valid forms also reject numbers
// outside their range.
ZOT_Bool ZOT_IO_FDIsLocal(int fd) { return fd < ZOT_IO_lfdLim; }
ZOT_Bool ZOT_IO_FDIsValidLocal(int fd) { return fd >= 0 && fd < ZOT_IO_lfdLim; }
ZOT_Bool ZOT_IO_FDIsGlobal(int fd) { return fd >= ZOT_IO_lfdLim; }
ZOT_Bool ZOT_IO_FDIsValidGlobal(int fd) { return fd >= ZOT_IO_lfdLim && fd < ZOT_IO_gfdLim; }

// Unlike the next function it does no range check and does not look at slots: gfd must be a table
// index, and an unused one gives null.
ZOT_IOGbl_DEPtr ZOT_IOGbl_DEPtr_FromGFD(int gfd) { return ZOT_IOGbl_gde[gfd]; }

ZOT_IOGbl_DEPtr ZOT_IOGbl_DEPtr_FromFD(int fd) { return ZOT_IOImpl_GDEPtrFromFD(fd); }

// Numbers are handed out in rotation, so one just freed is normally not reused at once. After 20
// the search starts at 21, runs to the end and goes on from ZOT_IO_lfdLim. The result is not
// negative, since a full table panics.
int ZOT_IOGbl_DEPtr_AssignGFD(ZOT_IOGbl_DEPtr gde, ZOT_Bool gbl) {
  Slot *t = enter();
  // For the first call the start lies past the end, so the loop wraps at once and tries
  // ZOT_IO_lfdLim first.
  int cand = lastGFD ? lastGFD : ZOT_IO_gfdLim;
  int wraps = 0;
  for (;;) {
    cand++;
    if (cand >= ZOT_IO_gfdLim) {
      cand = ZOT_IO_lfdLim;
      // By the second wrap the whole range from ZOT_IO_lfdLim up has been tried.
      if (++wraps > 1) ZOT_Base__Panic(kGblImpl, 40)(nullptr);
    }
    if (!ZOT_IOGbl_gde[cand]) break;
  }
  ZOT_IOGbl_gde[cand] = gde;
  lastGFD = cand;
  gde->gde_gfd = cand;
  gde->gde_refCnt = 1;
  // gde_refCnt counts all references and gde_gRefCnt only the global ones among them. An entry
  // assigned with gbl set has 1 and 1; a local AddRef makes that 2 and 1.
  gde->gde_gRefCnt = gbl ? 1 : 0;
  gde->gde_fcntlFD = 0;
  gde->gde_fcntlFL = 0;
  leave(t);
  return cand;
}

ZOT_ERes ZOT_IOGbl_DEPtr_AddRef(ZOT_IOGbl_DEPtr gde, ZOT_Bool gbl) {
  Slot *t = enter();
  ZOT_ERes res = 0;
  // Zero means that the last reference has gone and the entry is out of the table, so it is not
  // revived.
  if (gde->gde_refCnt == 0) {
    res = -EBADF;
  } else {
    gde->gde_refCnt++;
    if (gbl) gde->gde_gRefCnt++;
  }
  leave(t);
  return res;
}

ZOT_ERes ZOT_IOGbl_DEPtr_DelRef(ZOT_IOGbl_DEPtr gde, ZOT_Bool gbl, const ZOT_sigset_t *sigMask,
                                ZOT_Msec wakeup) {
  Slot *t = enter();
  if (gbl) {
    // A global reference can be dropped only if one was taken: with counts of 2 and 0, a global
    // close fails and changes nothing.
    if (gde->gde_gRefCnt == 0) {
      leave(t);
      return -EBADF;
    }
    gde->gde_gRefCnt--;
  } else if (gde->gde_refCnt == 0) {
    leave(t);
    return -EBADF;
  }
  if (--gde->gde_refCnt > 0) {
    leave(t);
    return 0;
  }
  // The number is saved first because the entry's own copy is overwritten, and it is still needed
  // to clear the table slot.
  int gfd = gde->gde_gfd;
  if (gfd < ZOT_IO_lfdLim || gfd >= ZOT_IO_gfdLim) ZOT_Base__Panic(kGblImpl, 97)(nullptr);
  gde->gde_gfd = -EBADF;
  ZOT_IOGbl_gde[gfd] = nullptr;
  // The entry has left the table: no other thread can find it any more, so
  // the provider closes it outside the critical section.
  ZOT_sigset_t old;
  // Done before leave, so that the mask is already in place when the critical section ends.
  maskAll(&old);
  leave(t);
  ZOT_ERes res = gde->gde_gdep->gdep_close(gde, sigMask, wakeup);
  restoreMask(&old);
  return res;
}

// ---- forwarding for callers that hold an entry ----
ZOT_ERes ZOT_IOGbl_Read(ZOT_IOGbl_DEPtr gde, void *buf, size_t nByte,
                        const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  // No lookup or -EBADF test is made here, so the caller's reference must keep the entry alive
  // through the call. The same holds for the forwarders below.
  return gde->gde_gdep->gdep_read(gde, buf, nByte, sigMask, wakeup);
}
ZOT_ERes ZOT_IOGbl_Write(ZOT_IOGbl_DEPtr gde, const void *buf, size_t nByte,
                         const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return gde->gde_gdep->gdep_write(gde, buf, nByte, sigMask, wakeup);
}
ZOT_ERes ZOT_IOGbl_LSeek(ZOT_IOGbl_DEPtr gde, long offset, int whence, long *where,
                         const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return gde->gde_gdep->gdep_lSeek(gde, offset, whence, where, sigMask, wakeup);
}
ZOT_ERes ZOT_IOGbl_FStat(ZOT_IOGbl_DEPtr gde, ZOT_stat *sbuf, const ZOT_sigset_t *sigMask,
                         ZOT_Msec wakeup) {
  return gde->gde_gdep->gdep_fStat(gde, sbuf, sigMask, wakeup);
}
ZOT_ERes ZOT_IOGbl_FPathConf(ZOT_IOGbl_DEPtr gde, int name, const ZOT_sigset_t *sigMask,
                             ZOT_Msec wakeup) {
  return gde->gde_gdep->gdep_fPathConf(gde, name, sigMask, wakeup);
}
ZOT_ERes ZOT_IOGbl_FCntl(ZOT_IOGbl_DEPtr gde, int cmd, ZOT_Ref arg, int *ansp,
                         const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  // Goes straight to the provider: the command filter and the flags kept by ZOT_IO_FCntl are
  // bypassed.
  return gde->gde_gdep->gdep_fCntl(gde, cmd, arg, ansp, sigMask, wakeup);
}
ZOT_ERes ZOT_IOGbl_FSync(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return gde->gde_gdep->gdep_fSync(gde, sigMask, wakeup);
}
ZOT_ERes ZOT_IOGbl_FChMod(ZOT_IOGbl_DEPtr gde, unsigned long mode, const ZOT_sigset_t *sigMask,
                          ZOT_Msec wakeup) {
  return gde->gde_gdep->gdep_fChMod(gde, mode, sigMask, wakeup);
}
ZOT_ERes ZOT_IOGbl_FChOwn(ZOT_IOGbl_DEPtr gde, long owner, long group,
                          const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return gde->gde_gdep->gdep_fChOwn(gde, owner, group, sigMask, wakeup);
}
ZOT_ERes ZOT_IOGbl_FTruncate(ZOT_IOGbl_DEPtr gde, long length, const ZOT_sigset_t *sigMask,
                             ZOT_Msec wakeup) {
  return gde->gde_gdep->gdep_fTruncate(gde, length, sigMask, wakeup);
}
ZOT_ERes ZOT_IOGbl_Close(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  // Runs the provider's close at once, leaving the counts and the table slot as they are; DelRef
  // is the call that maintains those.
  return gde->gde_gdep->gdep_close(gde, sigMask, wakeup);
}
ZOT_IOGbl_GenericOpProc ZOT_IOGbl_GetGenericOpProc(ZOT_IOGbl_DEPtr gde) {
  return gde->gde_gdep->gdep_genericOp;
}
ZOT_IOGbl_GenericCloneProc ZOT_IOGbl_GetGenericCloneProc(ZOT_IOGbl_DEPtr gde) {
  return gde->gde_gdep->gdep_genericClone;
}

// ---- phases ----
ZOT_ERes ZOT_IOGbl_Setup(void) {
  // The global range must be larger than the local one: with a local limit of 16, a global limit
  // of 32 panics and 33 passes.
  if (2 * ZOT_IO_lfdLim >= ZOT_IO_gfdLim)
    ZOT_Base__Panic(kGblImpl, 282)("IOGbl provider failed to initialize gfdLim");
  // Allocated before the provider's setup, which receives it. AssignGFD takes a null slot as free,
  // so unused slots have to be null.
  ZOT_IOGbl_gde =
      (ZOT_IOGbl_DEPtr *)ZOT_MM_Alloc(sizeof(ZOT_IOGbl_DEPtr) * ZOT_IOGbl_tableSlots, 0, 1);
  if (!ZOT_IOGbl_gde) return -ENOMEM;
  if (ZOT_IOGBlGlue_setup) {
    ZOT_ERes res = ZOT_IOGBlGlue_setup(ZOT_IOGbl_gde);
    if (res < 0) return res;
  }
  // Tested again because the provider's setup may have changed the limit, and a larger one would
  // let AssignGFD index past the table.
  if (ZOT_IO_gfdLim > ZOT_IOGbl_tableSlots) ZOT_Base__Panic(kGblImpl, 282)("gfdLim %d", ZOT_IO_gfdLim);
  if (ZOT_IOGBlGlue_getStd) {
    for (int i = 0; i < 3; i++) {
      ZOT_IOGbl_DEPtr gde = ZOT_IOGBlGlue_getStd(i);
      if (!gde) ZOT_Base__Panic(kGblImpl, 297)("get std fildes %d\n", i);
      // The global reference taken here keeps a standard entry open even when no thread has a slot
      // for it.
      int gfd = ZOT_IOGbl_DEPtr_AssignGFD(gde, 1);
      if (gfd < 0) ZOT_Base__Panic(kGblImpl, 301)("assign std gfd %d->%d\n", i, gfd);
      ZOT_IO_gfdStd[i] = gfd;
    }
  }
  return 0;
}

ZOT_ERes ZOT_IOGbl_Run(void) {
  if (ZOT_IOGblGlue_run) {
    ZOT_ERes res = ZOT_IOGblGlue_run();
    if (res < 0) return res;
  }
  return 0;
}

}  // extern "C"
