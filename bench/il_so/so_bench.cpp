// The shared-object reader against the host linker alone (see
// CMakeLists.txt).  Runs in the initial runtime thread with the load-state
// lock held; committed copies stay mapped, as committed loads do.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "il/rdr_so_pvt.h"
#include "zot/base.h"

namespace {

// Compares three ways of bringing in a shared object: dlopen with dlclose, a load that is aborted
// and a load that is committed. benchMain blocks signals, takes the lock and calls bench for the
// chosen objects; bench times one loop per way, using loadOnce for the last two. It prints mean
// microseconds and the ratios to the dlopen loop, and a failure in any loop ends that object's run
// before its figures are printed.
const ZOT_Msec kForever = 0xFFFFFFFFu;

double seconds() {
  struct timespec ts;
  ZOT_ThCrSec_EnterSys();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ZOT_ThCrSec_ExitSys();
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Hundredths as "12.34" (the runtime's messages have no %f, no widths).
void putFixed(const char *what, double v, const char *unit) {
  // Rounds to whole hundredths, for v of zero or more: 3.07 becomes 307, printed as "3", ".", a
  // padding "0" and "7".
  long c = (long)(v * 100 + 0.5);
  ZOT_Base_Msg("  %s: %ld.%s%ld%s\n", what, c / 100, c % 100 < 10 ? "0" : "", c % 100, unit);
}
void putUsec(const char *what, double us) { putFixed(what, us, " us"); }
void putRatio(const char *what, double r) { putFixed(what, r, "x"); }

bool loadOnce(const char *path, bool commit) {
  ZOT_DataSource_ObjPtr ds = nullptr;
  if (ZOT_DataSource_FromFileName(path, 0, 0, 1, &ds, nullptr, kForever) < 0) return false;
  if (ZOT_IL_Load(ds, 0, nullptr, nullptr, nullptr, nullptr, kForever) < 0) return false;
  ZOT_ERes r = commit ? ZOT_IL_CommitLoads(nullptr, kForever) : ZOT_IL_AbortLoads(nullptr, kForever);
  return r >= 0;
}

void bench(const char *label, const char *path, long n) {
  ZOT_Base_Msg("%s (%s), %ld each:\n", label, path, n);
  double t0 = seconds();
  for (long i = 0; i < n; i++) {
    ZOT_ThCrSec_EnterSys();
    void *h = dlopen(path, RTLD_LAZY);
    // The handle is only compared with null after this, never used. The failure message and return
    // wait until ExitSys, so the function cannot leave with the system section still entered.
    if (h) dlclose(h);
    ZOT_ThCrSec_ExitSys();
    if (!h) {
      ZOT_Base_Msg("  dlopen failed\n");
      return;
    }
  }
  double plain = (seconds() - t0) * 1e6 / n;
  t0 = seconds();
  for (long i = 0; i < n; i++)
    if (!loadOnce(path, false)) {
      ZOT_Base_Msg("  load failed: %s\n", ZOT_IL_GetErrorMsg());
      return;
    }
  double aborted = (seconds() - t0) * 1e6 / n;
  t0 = seconds();
  double firstBlock = 0;
  // The mean of the first block, set beside the mean of all n, shows whether loads grow dearer as
  // committed copies pile up. With n = 500 it is taken at i = 99; with n = 40 it covers all 40.
  long block = n < 100 ? n : 100;
  for (long i = 0; i < n; i++) {
    if (!loadOnce(path, true)) {
      ZOT_Base_Msg("  load failed: %s\n", ZOT_IL_GetErrorMsg());
      return;
    }
    if (i + 1 == block) firstBlock = (seconds() - t0) * 1e6 / block;
  }
  double committed = (seconds() - t0) * 1e6 / n;
  putUsec("dlopen+dlclose", plain);
  putUsec("load+abort", aborted);
  putUsec("load+commit", committed);
  putUsec("load+commit, first 100", firstBlock);
  putRatio("load+abort / plain", aborted / plain);
  putRatio("load+commit / plain", committed / plain);
}

int benchMain(int nArgs, char **args) {
  long n = nArgs > 0 ? atol(args[0]) : 500;
  // atol gives 0 for text that is not a number, so that also means 500. A positive n keeps the
  // divisions in bench defined.
  if (n <= 0) n = 500;
  ZOT_sigset_t old;
  ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &old);
  double t0 = seconds();
  if (ZOT_IL_Lock(1, nullptr, kForever) < 0) return 1;
  putUsec("export (first lock)", (seconds() - t0) * 1e6);
  const char *only = nArgs > 1 ? args[1] : "";
  // "wide" skips this object and "small" skips the next; any other word, or none, runs both.
  if (strcmp(only, "wide") != 0) bench("small object", IL_SO_BENCH_SMALL, n);
  if (strcmp(only, "small") != 0) bench("2,000 functions", IL_SO_BENCH_WIDE, n);
  ZOT_IL_Unlock();
  ZOT_Th_SetSigMask(&old, nullptr);
  return 0;
}

}  // namespace

extern "C" {
ZOT_Base_MainProc ZOT_main = benchMain;
}
