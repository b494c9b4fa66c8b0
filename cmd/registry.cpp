// The command registry and the call of one command.  The list is guarded by
// one monitor lock, always taken with every runtime signal masked, so that no
// signal handler can unwind a thread that holds it.
#include <errno.h>
#include <string.h>

#include "cmd/cmd_pvt.h"
#include "zot/mm.h"
#include "zot/thdyn.h"

namespace {

const char kDeleted[] = "(deleted)";

// Mask all runtime signals and take the registry lock.
void lockRegistry(ZOT_sigset_t *old) {
  ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, old);
  ZOT_Th_ML_Acquire(&ZOT_CmdImpl_ml);
}

void unlockRegistry(const ZOT_sigset_t *old) {
  ZOT_Th_ML_Release(&ZOT_CmdImpl_ml);
  ZOT_Th_SetSigMask(old, nullptr);
}

// Releases the lock when an enumeration ends, normally or by a jump or a
// thread exit out of the enumeration procedure.
void releaseRegistry(ZOT_Ref, ZOT_Ref, ZOT_Ref) { ZOT_Th_ML_Release(&ZOT_CmdImpl_ml); }

// Called with the lock held.
ZOT_Cmd_RegRep *findEntry(const char *name) {
  for (ZOT_Cmd_RegRep *r = ZOT_CmdImpl_regs; r; r = r->cr_next)
    if (strcmp(r->cr_name, name) == 0) return r;
  return nullptr;
}

}  // namespace

extern "C" {

ZOT_Cmd_RegRep *ZOT_CmdImpl_regs;
ZOT_Th_ML ZOT_CmdImpl_ml;

ZOT_ERes ZOT_Cmd_Register(const char *cmdName, ZOT_Cmd_CmdProc proc, ZOT_Ref data,
                          const char *helpMsg) {
  ZOT_ERes res = 0;
  ZOT_sigset_t old;
  lockRegistry(&old);
  ZOT_Cmd_RegRep *r = findEntry(cmdName);
  if (!r) {
    r = (ZOT_Cmd_RegRep *)ZOT_MM_Alloc(sizeof(ZOT_Cmd_RegRep), ZOT_Bool_false,
                                        ZOT_Bool_true);
    if (r) {
      r->cr_name = cmdName;
      r->cr_next = ZOT_CmdImpl_regs;
      ZOT_CmdImpl_regs = r;
    } else {
      res = -ENOMEM;
    }
  }
  if (r) {
    r->cr_proc = proc;
    r->cr_data = data;
    r->cr_helpMsg = proc ? helpMsg : kDeleted;
  }
  unlockRegistry(&old);
  return res;
}

ZOT_ERes ZOT_Cmd_Lookup(const char *cmdName, ZOT_Cmd_CmdProc *procp, ZOT_Ref *datap,
                        const char **helpMsgp) {
  ZOT_ERes res = -EINVAL;
  ZOT_sigset_t old;
  lockRegistry(&old);
  if (ZOT_Cmd_RegRep *r = findEntry(cmdName)) {
    if (procp) *procp = r->cr_proc;
    if (datap) *datap = r->cr_data;
    if (helpMsgp) *helpMsgp = r->cr_helpMsg;
    if (r->cr_proc) res = 0;
  }
  unlockRegistry(&old);
  return res;
}

ZOT_ERes ZOT_Cmd_Enumerate(ZOT_Cmd_EnumProc enumProc, ZOT_Ref data) {
  ZOT_ERes res = 0;
  ZOT_sigset_t old;
  lockRegistry(&old);
  ZOT_ThUWProt_HandlerRecordRep uw = {nullptr, releaseRegistry, nullptr};
  ZOT_ThUWProt__Enter(&uw);
  for (ZOT_Cmd_RegRep *r = ZOT_CmdImpl_regs; r; r = r->cr_next) {
    // The walk holds the lock throughout, but the procedure runs with the
    // caller's signal mask.  Entries are never unlinked, so r stays valid.
    ZOT_Th_SetSigMask(&old, nullptr);
    res = enumProc(r->cr_name, r->cr_proc, r->cr_data, r->cr_helpMsg, data);
    ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, nullptr);
    if (res != 0) break;
  }
  ZOT_ThUWProt_Leave();  // releases the lock
  ZOT_Th_SetSigMask(&old, nullptr);
  return res;
}

ZOT_ERes ZOT_Cmd_Call(const char *cmdName, int argc, char **argv,
                      ZOT_Cmd_GetCharProc getCharProc, ZOT_Ref getCharData,
                      ZOT_Cmd_PrintProc printProc, ZOT_Ref printData, ZOT_Bool echo) {
  if (echo) {
    for (int i = 0; i < argc; i++) printProc(printData, "%s ", argv[i]);
    printProc(printData, "\n");
  }
  ZOT_Cmd_CmdProc proc = nullptr;
  ZOT_Ref data = nullptr;
  if (ZOT_Cmd_Lookup(cmdName, &proc, &data, nullptr) < 0) {
    printProc(printData, "%s: command not found\n", cmdName);
    return -ESRCH;
  }
  return proc(argc, argv, getCharProc, getCharData, printProc, printData, data);
}

}  // extern "C"
