// Argument words of "call" and "db", and calls with a given number of
// words, inside the runtime: names are found through the loader's export of
// this program.
#include <errno.h>
#include <string.h>

#include "cmd/cmd_pvt.h"
#include "testing/zt.h"

extern "C" {
long cmdrt_word = 0x5a5a;

// Each argument's low hex digit at its own place.
long cmdrt_digits(long a1, long a2, long a3, long a4, long a5, long a6, long a7, long a8,
                  long a9, long a10, long a11, long a12, long a13, long a14, long a15,
                  long a16) {
  long a[16] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16};
  long r = 0;
  for (long v : a) r = (r << 4) | (v & 0xf);
  return r;
}
}

namespace {

// The value is the address of the argument itself.
constexpr long kText = -0x7fffffffffffffff;

struct ArgCase {
  const char *arg;
  bool asSym;
  long res;
  long val;
};

}  // namespace

ZT_CASE(call_arg_conversion) {
  char wordAt[64];
  ZOT_Base_sprintf(wordAt, "*0x%lx", (unsigned long)&cmdrt_word);
  const long wordAddr = (long)&cmdrt_word;
  const ArgCase cases[] = {
      {"0x1000", false, 0, 4096},
      {"010", false, 0, 8},
      {"12  ", false, 0, 12},
      {"12x", false, -EINVAL, 0},
      {wordAt, false, 0, 0x5a5a},
      {"*A", false, 0, 'A'},
      {"*\xff", false, 0, -1},  // the character's code, sign-extended
      {"hello", false, 0, kText},
      {"cmdrt_word", true, 0, wordAddr},
      {"_cmdrt_word", true, 0, wordAddr},
      {"*cmdrt_word", true, 0, 0x5a5a},
      {"!cmdrt_word", false, 0, wordAddr},
      {"!*cmdrt_word", false, 0, 0x5a5a},
      {"cmdrt_nosuch", true, -EINVAL, 0},
  };
  for (const ArgCase &c : cases) {
    long v = 0;
    ZOT_ILSym_EntryPtr se = (ZOT_ILSym_EntryPtr)1;
    ZOT_ERes res = ZOT_CmdImpl_LookupCallArg(c.arg, &v, c.asSym ? &se : nullptr);
    long want = c.val == kText ? (long)c.arg : c.val;
    bool ok = res == c.res &&
              (res < 0 || (v == want && (!c.asSym || (se && strcmp(se->se_name, "cmdrt_word") == 0))));
    ZT_CHECK(ok);
    if (!ok) ZOT_Base_Msg("  argument %s: result %ld value 0x%lx\n", c.arg, res, v);
  }
}

ZT_CASE(call_with_every_count) {
  const long args[17] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 9};
  long r = 0;
  ZT_CHECK_EQ(ZOT_CmdImpl_CallWithArgs((ZOT_Ref)cmdrt_digits, 16, args, &r), 0);
  ZT_CHECK_EQ(r, 0x123456789abcdef0);
  r = 7;
  ZT_CHECK_EQ(ZOT_CmdImpl_CallWithArgs((ZOT_Ref)cmdrt_digits, 17, args, &r), -EINVAL);
  ZT_CHECK_EQ(r, 7);
  ZT_CHECK_EQ(ZOT_CmdImpl_CallWithArgs((ZOT_Ref)cmdrt_digits, -1, args, &r), -EINVAL);
}
