// A client main program for the stack cases: "fork" runs a thread that
// prints; "libc" runs host library calls that use a fair amount of stack in
// a thread; "overflow" recurses in a thread until its stack ends.
#include <math.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zot/base.h"
#include "zot/th.h"

namespace {

void hello(ZOT_Ref) { ZOT_Base_Msg("thread ran\n"); }

int compareInts(const void *a, const void *b) { return *(const int *)a - *(const int *)b; }

void hostCalls(ZOT_Ref) {
  char buf[256], pwbuf[1024];
  int v[64];
  for (int i = 0; i < 64; i++) v[i] = (i * 37) % 64;
  ZOT_ThCrSec_EnterSys();
  snprintf(buf, sizeof buf, "%g %.17e %Lf", 1.0 / 3, exp(1.0), (long double)M_PI);
  double d = strtod("2.718281828459045e-300", nullptr);
  qsort(v, 64, sizeof v[0], compareInts);
  struct passwd pw, *res = nullptr;
  getpwuid_r(getuid(), &pw, pwbuf, sizeof pwbuf, &res);
  time_t t = 0;
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%c", &tm);
  ZOT_ThCrSec_ExitSys();
  ZOT_Base_Msg("libc ok %d %d\n", d > 0, v[63]);
}

int depth;
int recurse(int n) {
  volatile char pad[512];
  pad[0] = (char)n;
  depth = n;
  if (n < 0) return 0;  // never: n only grows
  return recurse(n + 1) + pad[0];
}
void overflow(ZOT_Ref) { recurse(0); }

int stackMain(int nArgs, char **args) {
  void (*body)(ZOT_Ref) = hello;
  if (nArgs > 0 && strcmp(args[0], "libc") == 0) body = hostCalls;
  if (nArgs > 0 && strcmp(args[0], "overflow") == 0) body = overflow;
  ZOT_Th_TPtr t = ZOT_Th_Fork(body, nullptr);
  if (!t) return 2;
  ZOT_Th_T_Join(t, nullptr, nullptr, nullptr, ZOT_Msec_waitForever);
  ZOT_Base_Msg("joined\n");
  return 0;
}

}  // namespace

extern "C" ZOT_Base_MainProc ZOT_main = stackMain;
