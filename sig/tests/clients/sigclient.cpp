// A client main program for the command-line cases of the signal layer:
// its first argument chooses what it does.
//   crsec-segv    a memory fault inside the critical section
//   crsec-fpe     a division by zero inside the critical section
//   initial-segv  a memory fault in the initial thread, with no handler
//   extint        reports external interrupts until SIGINT, SIGTERM and
//                 SIGTSTP have all come, then returns 0
#include <string.h>
#include <sys/resource.h>

#include "zot/base.h"
#include "zot/sig.h"

namespace {

volatile int *volatile gNull = nullptr;
volatile int gZero = 0;

int sigMain(int nArgs, char **args) {
  const char *what = nArgs > 0 ? args[0] : "";
  // The faults end the process; a core file is of no use here.
  struct rlimit noCore = {0, 0};
  ZOT_ThCrSec_EnterSys();
  setrlimit(RLIMIT_CORE, &noCore);
  ZOT_ThCrSec_ExitSys();
  if (strcmp(what, "crsec-segv") == 0) {
    ZOT_ThCrSec_EnterSys();
    *gNull = 1;
    ZOT_ThCrSec_ExitSys();
  } else if (strcmp(what, "crsec-fpe") == 0) {
    volatile int seven = 7;
    ZOT_ThCrSec_EnterSys();
    volatile int x = seven / gZero;
    (void)x;
    ZOT_ThCrSec_ExitSys();
  } else if (strcmp(what, "initial-segv") == 0) {
    *gNull = 1;
  } else if (strcmp(what, "extint") == 0) {
    const ZOT_sigset_t want = (1u << ZOT_SIGINT) | (1u << ZOT_SIGTERM) | (1u << ZOT_SIGTSTP);
    ZOT_sigset_t seen = 0;
    ZOT_Base_Msg("ready\n");
    while ((seen & want) != want) {
      ZOT_sigset_t s = 0;
      ZOT_ERes r = ZOT_Sig_GetExternalInterrupts(&s, nullptr, ZOT_Th_WakeMsec(30000));
      if (r < 0) {
        ZOT_Base_Msg("no interrupt: %d\n", (int)r);
        return 1;
      }
      ZOT_Base_Msg("interrupts 0x%x\n", s);
      seen |= s;
    }
    ZOT_Base_Msg("still running\n");
    return 0;
  }
  ZOT_Base_Msg("returned\n");
  return 0;
}

}  // namespace

extern "C" ZOT_Base_MainProc ZOT_main = sigMain;
