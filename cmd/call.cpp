// "call" and "db": calling procedures of the program and of loaded code with
// word arguments, and reading and writing words of memory.  A memory fault
// inside either returns to the command, which reports it and fails.
//
// A fault can reach the command's handler only while the memory-fault
// signal is deliverable, so nothing here touches memory on the user's behalf
// (a '*' argument, a "db" word, the called procedure) while the load-state
// lock is held or the runtime signals are masked.
#include <errno.h>
#include <setjmp.h>
#include <string.h>

#include "cmd/cmd_pvt.h"
#include "zot/sig.h"

namespace {

constexpr int kMaxCallArgs = 14;
// The command word, the procedure and the argument words.
constexpr int kMaxCallTokens = kMaxCallArgs + 2;

// The first global definition of name, under the load-state lock.  A name
// written with a leading '_' that the program defines without it is found
// too.
ZOT_ERes lookupSymbol(const char *name, ZOT_ILSym_EntryPtr *sep) {
  ZOT_sigset_t old;
  ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &old);
  ZOT_ERes res = ZOT_IL_Lock(ZOT_Bool_true, nullptr, ZOT_Msec_waitForever);
  if (res >= 0) {
    ZOT_ILSym_EntryPtr se = nullptr;
    (void)ZOT_ILSym_GetEntriesByPattern(name, ZOT_Bool_true,
                                        ZOT_ILSym_GetEntriesCallbackProc_global, &se);
    if (!se && name[0] == '_')
      (void)ZOT_ILSym_GetEntriesByPattern(name + 1, ZOT_Bool_true,
                                          ZOT_ILSym_GetEntriesCallbackProc_global, &se);
    res = se ? 0 : -EINVAL;
    *sep = se;
    ZOT_IL_Unlock();
  }
  ZOT_Th_SetSigMask(&old, nullptr);
  return res;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

using InnerProc = long (*)(int argc, char **argv, ZOT_CmdImpl_CmdEnvRep *ce);

// Runs a command's inner part with the memory-fault handler installed for
// this thread.  The jump buffer saves the signal mask: the handler runs with
// the fault signal blocked, and the jump puts the command's mask back.
long runGuarded(InnerProc inner, int argc, char **argv, ZOT_CmdImpl_CmdEnvRep *ce) {
  sigjmp_buf jb;
  ZOT_Sig_ActionRep act;
  memset(&act, 0, sizeof act);
  act.sa_handler = ZOT_CmdImpl_CallSigHandler;
  act.sa_data = (ZOT_Ref)&jb;
  ZOT_Sig_ActionRep old;
  ZOT_ERes res = ZOT_Th_SetSigAction(ZOT_SIGSEGV, &act, &old);
  if (res < 0) return res;
  if (sigsetjmp(jb, 1) == 0) {
    res = inner(argc, argv, ce);
  } else {
    ce->ce_printProc(ce->ce_printData, "\n(Memory fault)\n");
    res = -EFAULT;
  }
  ZOT_Th_SetSigAction(ZOT_SIGSEGV, &old, nullptr);
  return res;
}

}  // namespace

extern "C" {

void ZOT_CmdImpl_CallSigHandler(int sig, ZOT_Ref, ZOT_Ref data) {
  siglongjmp(*(sigjmp_buf *)data, sig);
}

ZOT_ERes ZOT_CmdImpl_LookupCallArg(const char *arg, long *valp, ZOT_ILSym_EntryPtr *asSym) {
  const char *p = arg;
  bool indirect = *p == '*';
  if (indirect) p++;
  if (asSym) *asSym = nullptr;
  long v;
  if (isDigit(*p)) {
    char *end = nullptr;
    v = ZOT_CmdImpl_StrToL(p, &end, 0);
    for (; *end; end++)
      if (*end != ' ') return -EINVAL;
  } else if (*p == '!') {
    // The rest of the argument after its first character, as a symbol:
    // a '*' written before the '!' is thus dropped.
    ZOT_ILSym_EntryPtr se;
    return ZOT_CmdImpl_LookupCallArg(arg + 1, valp, asSym ? asSym : &se);
  } else if (asSym) {
    ZOT_ILSym_EntryPtr se = nullptr;
    ZOT_ERes res = lookupSymbol(p, &se);
    if (res < 0) return res;
    *asSym = se;
    v = (long)se->se_value.sv_any;
  } else {
    *valp = indirect ? (long)(signed char)p[0] : (long)p;
    return 0;
  }
  // The lock is free and the mask is the command's again.
  if (indirect) v = *(volatile long *)v;
  *valp = v;
  return 0;
}

ZOT_ERes ZOT_CmdImpl_CallWithArgs(ZOT_Ref pv, int nargs, const long *a, long *resultp) {
  // Exactly nargs arguments: a procedure with a variable argument list then
  // finds its register arguments where it expects them.
  using P = long (*)(...);
  P p = (P)pv;
  long r;
  switch (nargs) {
    case 0: r = p(); break;
    case 1: r = p(a[0]); break;
    case 2: r = p(a[0], a[1]); break;
    case 3: r = p(a[0], a[1], a[2]); break;
    case 4: r = p(a[0], a[1], a[2], a[3]); break;
    case 5: r = p(a[0], a[1], a[2], a[3], a[4]); break;
    case 6: r = p(a[0], a[1], a[2], a[3], a[4], a[5]); break;
    case 7: r = p(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); break;
    case 8: r = p(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]); break;
    case 9: r = p(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]); break;
    case 10: r = p(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]); break;
    case 11: r = p(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]); break;
    case 12:
      r = p(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
      break;
    case 13:
      r = p(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12]);
      break;
    case 14:
      r = p(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12],
            a[13]);
      break;
    case 15:
      r = p(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12],
            a[13], a[14]);
      break;
    case 16:
      r = p(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12],
            a[13], a[14], a[15]);
      break;
    default:
      return -EINVAL;
  }
  if (resultp) *resultp = r;
  return 0;
}

long ZOT_CmdImpl_CallCmdInner(int argc, char **argv, ZOT_CmdImpl_CmdEnvRep *ce) {
  ZOT_Cmd_PrintProc pr = ce->ce_printProc;
  ZOT_Ref pd = ce->ce_printData;
  if (argc < 2) return -EINVAL;
  if (argc > kMaxCallTokens) {
    pr(pd, "Error: too many args\n");
    return -EINVAL;
  }
  pr(pd, "Proc %s ... ", argv[1]);
  long proc;
  ZOT_ILSym_EntryPtr se;
  ZOT_ERes res = ZOT_CmdImpl_LookupCallArg(argv[1], &proc, &se);
  if (res < 0) {
    pr(pd, "not found\n");
    return res;
  }
  pr(pd, "at 0x%lx:\n", proc);
  long args[kMaxCallArgs];
  int nargs = argc - 2;
  for (int i = 0; i < nargs; i++) {
    res = ZOT_CmdImpl_LookupCallArg(argv[i + 2], &args[i], nullptr);
    if (res < 0) {
      pr(pd, "Bad arg: %s\n", argv[i + 2]);
      return res;
    }
  }
  long result = 0;
  res = ZOT_CmdImpl_CallWithArgs((ZOT_Ref)proc, nargs, args, &result);
  if (res < 0) return res;
  pr(pd, "result: 0x%lx\n", result);
  return 0;
}

long ZOT_CmdImpl_DBCmdInner(int argc, char **argv, ZOT_CmdImpl_CmdEnvRep *ce) {
  ZOT_Cmd_PrintProc pr = ce->ce_printProc;
  ZOT_Ref pd = ce->ce_printData;
  if (argc < 2) return -EINVAL;
  const char *sub = argv[1];
  bool print = strcmp(sub, "print") == 0;
  bool set = strcmp(sub, "set") == 0;
  if (!print && !set) {
    pr(pd, "%s ?\n", sub);
    return -EINVAL;
  }
  if (print && argc < 3) {
    pr(pd, "address?\n");
    return -EINVAL;
  }
  if (set && argc < 4) {
    pr(pd, "address, data ... ?\n");
    return -EINVAL;
  }
  long addr;
  ZOT_ILSym_EntryPtr se;
  ZOT_ERes res = ZOT_CmdImpl_LookupCallArg(argv[2], &addr, &se);
  if (res < 0) {
    pr(pd, "%s: address err (%ld)\n", argv[2], res);
    return res;
  }
  if (print) {
    long cnt = 1;
    if (argc > 3) {
      res = ZOT_CmdImpl_LookupCallArg(argv[3], &cnt, nullptr);
      if (res < 0) {
        pr(pd, "count error (%ld)\n", res);
        return res;
      }
    }
    for (long i = 0; i < cnt; i++, addr += sizeof(long)) {
      long w = *(volatile long *)addr;
      pr(pd, "0x%lx: 0x%lx (%ld)\n", addr, w, w);
    }
    return 0;
  }
  for (int i = 3; i < argc; i++, addr += sizeof(long)) {
    long w;
    res = ZOT_CmdImpl_LookupCallArg(argv[i], &w, nullptr);
    if (res < 0) {
      pr(pd, "%s: data error (%ld)\n", argv[i], res);
      return res;
    }
    *(volatile long *)addr = w;
  }
  return 0;
}

long ZOT_CmdImpl_CallCmd(int argc, char **argv, ZOT_Cmd_GetCharProc getCharProc,
                         ZOT_Ref getCharData, ZOT_Cmd_PrintProc printProc, ZOT_Ref printData,
                         ZOT_Ref data) {
  ZOT_CmdImpl_CmdEnvRep ce = {getCharProc, getCharData, printProc, printData, data};
  return runGuarded(ZOT_CmdImpl_CallCmdInner, argc, argv, &ce);
}

long ZOT_CmdImpl_DBCmd(int argc, char **argv, ZOT_Cmd_GetCharProc getCharProc,
                       ZOT_Ref getCharData, ZOT_Cmd_PrintProc printProc, ZOT_Ref printData,
                       ZOT_Ref data) {
  ZOT_CmdImpl_CmdEnvRep ce = {getCharProc, getCharData, printProc, printData, data};
  return runGuarded(ZOT_CmdImpl_DBCmdInner, argc, argv, &ce);
}

}  // extern "C"
