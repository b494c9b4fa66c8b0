// The runtime formatter against the host's for the conversions they share,
// and its own differences; the tokenizer at its buffer bounds.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "zot/base.h"

namespace {

std::string zfmt(const char *fmt, ...) ZOT_PRINTF_LIKE(1, 2);
std::string zfmt(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = ZOT_Base_vsprintf(buf, fmt, ap);
  va_end(ap);
  EXPECT_EQ((size_t)n, strlen(buf));
  return buf;
}

#define SAME_AS_HOST(fmt, ...)                                  \
  do {                                                          \
    char host[1024];                                            \
    snprintf(host, sizeof host, fmt, __VA_ARGS__);              \
    EXPECT_EQ(zfmt(fmt, __VA_ARGS__), std::string(host)) << fmt; \
  } while (0)

TEST(Formatter, SharedConversionsMatchTheHost) {
  SAME_AS_HOST("%d", 0);
  SAME_AS_HOST("%d", -5);
  SAME_AS_HOST("%d", INT_MIN);
  SAME_AS_HOST("%d", INT_MAX);
  SAME_AS_HOST("%x", -1);
  SAME_AS_HOST("%x", 0xdeadbeef);
  SAME_AS_HOST("%o", 8);
  SAME_AS_HOST("%o", -1);
  SAME_AS_HOST("%c%c", 'a', 0x142);  // only the low byte
  SAME_AS_HOST("%s|%s", "abc", "");
  SAME_AS_HOST("%ld", LONG_MIN);
  SAME_AS_HOST("%ld", 1234567890123L);
  SAME_AS_HOST("%lx", 0xffff8000deadbeefUL);
  SAME_AS_HOST("%lo", 0777UL);
  SAME_AS_HOST("0x%lx at %s line %d", (unsigned long)&zfmt, "f.c", 12);
}

TEST(Formatter, OwnRules) {
  char buf[64];
  struct {
    const char *fmt;
    const char *want;
  } noArg[] = {
      {"100%%", "100%"},      // a doubled '%' gives one
      {"%5d", "%d"},          // widths mean nothing: '%', the 5 dropped
      {"%u", "%"},            // unknown conversion: one '%'
      {"%lz", "%z"},          // 'l' before anything but d, o, x
      {"end%", "end%"},       // a trailing '%' is written and ends the output
      {"", ""},
  };
  for (auto &c : noArg) {
    ZOT_Base_sprintf(buf, c.fmt, 0);
    EXPECT_STREQ(buf, c.want) << c.fmt;
  }
  ZOT_Base_sprintf(buf, "%s", (char *)nullptr);
  EXPECT_STREQ(buf, "(nil)");
  // An unknown conversion drops its character and consumes no argument.
  ZOT_Base_sprintf(buf, "%q%d", 42);
  EXPECT_STREQ(buf, "%42");
}

TEST(Formatter, BoundedFormatStopsAtTheLimit) {
  char buf[16];
  memset(buf, 'X', sizeof buf);
  va_list ap;
  auto call = [&](size_t n, const char *fmt, ...) {
    va_start(ap, fmt);
    int r = ZOT_BaseImpl_vsnprintf(buf, n, fmt, ap);
    va_end(ap);
    return r;
  };
  EXPECT_EQ(call(8, "%s", "abcdefghij"), 7);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(buf[8], 'X');
  EXPECT_EQ(call(1, "%d", 5), 0);
  EXPECT_STREQ(buf, "");
}

TEST(Formatter, CvtNum) {
  char buf[40];
  EXPECT_EQ(ZOT_Base_CvtNum(buf, 0, 10), 1);
  EXPECT_STREQ(buf, "0");
  EXPECT_EQ(ZOT_Base_CvtNum(buf, ULONG_MAX, 16), 16);
  EXPECT_STREQ(buf, "ffffffffffffffff");
  EXPECT_EQ(ZOT_Base_CvtNum(buf, ULONG_MAX, 8), 22);
}

// The tokenizer writes pointers then texts into one caller buffer; give it a
// heap block of exactly the size so that an address-sanitized build catches
// any overrun.
struct Tok {
  long res;
  std::vector<std::string> toks;
};
Tok tokenize(const char *s, int size) {
  char *buf = (char *)malloc(size);
  Tok t;
  t.res = ZOT_BaseArgs_Tokenize(s, buf, size);
  for (long i = 0; i < t.res; i++) t.toks.push_back(((char **)buf)[i]);
  free(buf);
  return t;
}

TEST(Tokenize, Cases) {
  struct {
    const char *s;
    long res;
    std::vector<std::string> toks;
  } cases[] = {
      {"", 0, {}},
      {"a  b", 2, {"a", "b"}},
      {" \tload\n x.o ", 2, {"load", "x.o"}},
      {"say \"hello  world\" x", 3, {"say", "hello  world", "x"}},
      {"\"a\"\"b\"", 2, {"a", "b"}},
      {"\"\"", 1, {""}},
      {"x\"y z\"", 2, {"x\"y", "z\""}},  // a quote inside a token is ordinary
      {"\"open", -22, {}},
  };
  for (auto &c : cases) {
    Tok t = tokenize(c.s, 5 * (int)strlen(c.s) + 32);
    EXPECT_EQ(t.res, c.res) << c.s;
    EXPECT_EQ(t.toks, c.toks) << c.s;
  }
}

TEST(Tokenize, ExactBufferAndOneByteShort) {
  // "ab cd ef": L = 8; three tokens need 3 pointer slots (24 bytes) beside
  // the L + 1 bytes of text: 33 bytes in all.
  const char *s = "ab cd ef";
  Tok ok = tokenize(s, 24 + 9);
  EXPECT_EQ(ok.res, 3);
  EXPECT_EQ(ok.toks, (std::vector<std::string>{"ab", "cd", "ef"}));
  EXPECT_EQ(tokenize(s, 24 + 8).res, -12);  // two slots only
  EXPECT_EQ(tokenize(s, 9).res, -12);       // L + 1 >= size
  EXPECT_EQ(tokenize(s, 10).res, -12);      // no slot at all
  EXPECT_EQ(tokenize("", 2).res, 0);
}

}  // namespace
