// The client main program of runtime test builds: runs every registered case
// (or those whose names are given as arguments) and returns the failure count.
#include <string.h>

#include "testing/zt.h"
#include "zot/th.h"

static ZT_Case *zt_cases;
static ZT_Case **zt_tail = &zt_cases;
extern "C" int zt_caseFailures = 0;
extern "C" int zt_totalChecks = 0;

ZT_Registrar::ZT_Registrar(ZT_Case *c) {
  *zt_tail = c;  // keep file order
  zt_tail = &c->next;
}

ZOT_Th_TPtr zt_Fork(void (*proc)(ZOT_Ref), ZOT_Ref data) {
  ZOT_Th_TPtr t = ZOT_Th_Fork(proc, data);
  ZT_CHECK(t != nullptr);
  return t;
}

static bool zt_selected(const char *name, int nArgs, char **args) {
  if (nArgs == 0) return true;
  for (int i = 0; i < nArgs; i++)
    if (strcmp(args[i], name) == 0) return true;
  return false;
}

static int zt_run(int nArgs, char **args) {
  int passed = 0, failed = 0;
  for (ZT_Case *c = zt_cases; c; c = c->next) {
    if (!zt_selected(c->name, nArgs, args)) continue;
    ZOT_Base_Msg("[ RUN      ] %s\n", c->name);
    zt_caseFailures = 0;
    c->fn();
    if (zt_caseFailures) {
      failed++;
      ZOT_Base_Msg("[  FAILED  ] %s\n", c->name);
    } else {
      passed++;
      ZOT_Base_Msg("[       OK ] %s\n", c->name);
    }
  }
  ZOT_Base_Msg("%d passed, %d failed\n", passed, failed);
  return failed;
}

extern "C" {
ZOT_Base_MainProc ZOT_main = zt_run;
}
