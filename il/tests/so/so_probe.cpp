// A probe of the shared-object reader, run as a process:
//   ctor PATH OP...   loads, commits or aborts PATH in the order of the ops
//                     ("load", "commit", "abort"), printing each result
//   gdb GDB PATH...   loads and commits the PATHs, prints the executable
//                     segments of the new files ("obj NAME LO HI"), then
//                     has GDB attach to the process and list the shared
//                     libraries it sees
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "il/rdr_so_pvt.h"

namespace {

const ZOT_Msec kForever = 0xFFFFFFFFu;

ZOT_ERes load(const char *path) {
  ZOT_DataSource_ObjPtr ds = nullptr;
  ZOT_ERes r = ZOT_DataSource_FromFileName(path, 0, 0, 1, &ds, nullptr, kForever);
  return r < 0 ? r : ZOT_IL_Load(ds, 0, nullptr, nullptr, nullptr, nullptr, kForever);
}

int ctorMode(int n, char **a) {
  for (int i = 1; i < n; i++) {
    ZOT_ERes r;
    if (!strcmp(a[i], "load"))
      r = load(a[0]);
    else if (!strcmp(a[i], "commit"))
      r = ZOT_IL_CommitLoads(nullptr, kForever);
    else if (!strcmp(a[i], "abort"))
      r = ZOT_IL_AbortLoads(nullptr, kForever);
    else
      return 2;
    ZOT_Base_Msg("%s %ld\n", a[i], r);
  }
  return 0;
}

int gdbMode(int n, char **a) {
  ZOT_IL_LoadedFile *last = ZOT_IL_GetLastLoadedFile();
  for (int i = 1; i < n; i++)
    if (load(a[i]) < 0) return 3;
  if (ZOT_IL_CommitLoads(nullptr, kForever) < 0) return 4;
  for (ZOT_IL_LoadedFile *lf = last->lf_next; lf; lf = lf->lf_next) {
    auto *d = (ZOT_ILRdrDLOpenImpl_DataRep *)lf->lf_rdrData;
    for (ZOT_IL_LoadedSegment *ls = lf->lf_ls; ls; ls = ls->ls_next)
      if (ls->ls_flags & ZOT_IL_SegFlags_execute)
        ZOT_Base_Msg("obj %s %lx %lx\n", d->dlod_lm->l_name, (unsigned long)ls->ls_addr,
                     (unsigned long)ls->ls_addr + ls->ls_bytes);
  }
  static char cmd[8192], text[1 << 16];
  long len = 0;
  ZOT_ThCrSec_EnterSys();
  // Where the system restricts tracing to ancestors, let the debugger in.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  snprintf(cmd, sizeof cmd,
           "'%s' -batch -nx -iex 'set debuginfod enabled off' -p %d -ex 'info sharedlibrary'"
           " >gdb.out 2>&1 </dev/null",
           a[0], (int)getpid());
  int st = system(cmd);
  int fd = open("gdb.out", O_RDONLY);
  if (fd >= 0) {
    ssize_t r;
    while (len < (long)sizeof text - 1 && (r = read(fd, text + len, sizeof text - 1 - len)) > 0)
      len += r;
    close(fd);
  }
  ZOT_ThCrSec_ExitSys();
  text[len] = 0;
  ZOT_Base_Msg("gdb status %d\n", st);
  for (char *p = text; *p;) {
    char *eol = strchr(p, '\n');
    if (eol) *eol = 0;
    if (strlen(p) < 400) ZOT_Base_Msg("gdb: %s\n", p);
    if (!eol) break;
    p = eol + 1;
  }
  return 0;
}

int probe(int n, char **a) {
  if (n < 2) return 2;
  ZOT_sigset_t old;
  ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &old);
  if (ZOT_IL_Lock(1, nullptr, kForever) < 0) return 5;
  int res = !strcmp(a[0], "ctor") ? ctorMode(n - 1, a + 1)
            : !strcmp(a[0], "gdb") ? gdbMode(n - 1, a + 1)
                                   : 2;
  if (ZOT_IL_Unlock() < 0) ZOT_Base_Msg("unlock refused\n");
  ZOT_Th_SetSigMask(&old, nullptr);
  return res;
}

}  // namespace

extern "C" {
ZOT_Base_MainProc ZOT_main = probe;
}
