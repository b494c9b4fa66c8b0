// A small harness for tests that run inside the runtime: each case runs in
// the initial runtime thread, one after the other; the program ends with the
// number of failed cases as its status.
#ifndef ZOT_TESTING_ZT_H
#define ZOT_TESTING_ZT_H

#include "zot/base.h"

struct ZT_Case {
  const char *name;
  void (*fn)();
  ZT_Case *next;
};

// Links a case into the list; allocates nothing.
struct ZT_Registrar {
  ZT_Registrar(ZT_Case *c);
};

extern "C" int zt_caseFailures;   // failures of the running case
extern "C" int zt_totalChecks;

#define ZT_CASE(id)                                             \
  static void id();                                             \
  static ZT_Case id##_case = {#id, id, nullptr};                \
  static ZT_Registrar id##_reg(&id##_case);                     \
  static void id()

#define ZT_FAIL_AT(...)                                                   \
  do {                                                                    \
    zt_caseFailures++;                                                    \
    ZOT_Base_Msg("%s:%d: check failed: ", __FILE__, __LINE__);            \
    ZOT_Base_Msg(__VA_ARGS__);                                            \
    ZOT_Base_Msg("\n");                                                   \
  } while (0)

#define ZT_CHECK(cond)                                                    \
  do {                                                                    \
    zt_totalChecks++;                                                     \
    if (!(cond)) ZT_FAIL_AT("%s", #cond);                                 \
  } while (0)

// Compares two integral values; prints both as words on failure.
#define ZT_CHECK_EQ(a, b)                                                 \
  do {                                                                    \
    zt_totalChecks++;                                                     \
    long zt_a_ = (long)(a), zt_b_ = (long)(b);                            \
    if (zt_a_ != zt_b_)                                                   \
      ZT_FAIL_AT("%s == %s (0x%lx vs 0x%lx, %ld vs %ld)", #a, #b, zt_a_,  \
                 zt_b_, zt_a_, zt_b_);                                    \
  } while (0)

#define ZT_CHECK_STREQ(a, b)                                              \
  do {                                                                    \
    zt_totalChecks++;                                                     \
    const char *zt_a_ = (a), *zt_b_ = (b);                                \
    if (!zt_a_ || !zt_b_ || __builtin_strcmp(zt_a_, zt_b_) != 0)          \
      ZT_FAIL_AT("%s == %s (\"%s\" vs \"%s\")", #a, #b, zt_a_, zt_b_);    \
  } while (0)

struct ZOT_ThPvt_ForkDataRep;
// Forks a thread; a failed fork fails the running case.
ZOT_ThPvt_ForkDataRep *zt_Fork(void (*proc)(void *), void *data = nullptr);

// A small log of one-character events, for checking orders.
struct ZT_Log {
  char buf[256];
  int n = 0;
  void add(char c) {
    if (n < (int)sizeof buf - 1) buf[n++] = c;
    buf[n] = 0;
  }
  void clear() {
    n = 0;
    buf[0] = 0;
  }
  const char *str() {
    buf[n] = 0;
    return buf;
  }
};

#endif
