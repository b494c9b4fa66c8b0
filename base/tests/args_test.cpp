// Option templates, tokenizing and the file search, tested on the host.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "zot/base.h"

namespace {

// Runs the option procedures and the file search against tables of inputs and expected results.
// Most option tests share this template table, whose rows cover plain options, alternatives, an
// alias, an alias loop and malformed grammars; the override test writes to its table and so uses
// local ones. Many expected codes are plain Linux errno numbers: -8 is -ENOEXEC, -12 -ENOMEM, -22
// -EINVAL and -34 -ERANGE. Row positions matter, because some tests index the table or count its
// rows.
ZOT_BaseArgs_TemplateRep kTemplates[] = {
    {"-stack", "#bytes (48000)", "default stack bytes / thread"},
    {"-noexec", "", "don't start exec server process"},
    {"-mode", "m (fast|slow|safe) [#n (3)", "a mode and an optional count"},
    {"-m", nullptr, "-mode"},
    {"-loop1", nullptr, "-loop2"},
    {"-loop2", nullptr, "-loop1"},
    {"-bad", "[", "malformed"},
    {"-badnum", "#", "malformed"},
    {"-badparen", "x (1", "malformed"},
    {"-badalt", "#x (1|2)", "malformed"},
    {"-cmd", "command", "initial command"},
    {nullptr, nullptr, nullptr},
};

// Owns the strings and offers them as the writable char ** that the procedures expect. A copy
// would still point into the strings of the original, so pass it by reference.
struct Argv {
  std::vector<std::string> s;
  std::vector<char *> p;
  Argv(std::initializer_list<const char *> l) {
    for (auto x : l) s.push_back(x);
    // The pointers are taken in a second loop because push_back can move strings that are already
    // stored.
    for (auto &x : s) p.push_back(x.data());
  }
  int n() const { return (int)p.size(); }
  char **v() { return p.data(); }
};

// Each row gives a command line and the result for its first group: the number of arguments taken,
// or a negative code.
TEST(Args, CheckFirstTable) {
  struct Case {
    std::initializer_list<const char *> args;
    long res;
  } cases[] = {
      {{"-noexec"}, 1},
      {{"-noexec", "-stack"}, 1},
      {{"-noexec", "x"}, -22},  // surplus argument
      {{"-stack", "100000"}, 2},
      {{"-stack", "0x10"}, 2},
      {{"-stack", "010 "}, 2},  // trailing blanks allowed
      {{"-stack"}, -22},        // a default does not make it optional
      {{"-stack", "12k"}, -22},
      {{"-stack", "99999999999999999999"}, -22},  // overflows a long
      {{"-stack", ""}, -22},
      {{"stack", "5"}, 2},  // the leading '-' may be left out
      {{"-mode", "fast"}, 2},
      {{"-mode", "fast", "7"}, 3},
      {{"-mode", "quick"}, -22},
      {{"-mode", "slow", "x"}, -22},
      {{"-m", "safe"}, 2},  // alias
      {{"-loop1"}, -22},    // an alias chain that comes back finds nothing
      {{"-nosuch"}, -22},
      {{"-bad"}, -ENOSYS},  // malformed grammars
      {{"-badnum", "1"}, -ENOSYS},
      {{"-badparen", "1"}, -ENOSYS},
      {{"-badalt", "1"}, -ENOSYS},
  };
  for (auto &c : cases) {
    Argv a(c.args);
    int cnt = -1;
    ZOT_BaseArgs_TemplatePtr t = nullptr;
    // The option name is printed on failure, since all rows share this one line.
    EXPECT_EQ(ZOT_BaseArgs_CheckFirst(a.n(), a.v(), kTemplates, &cnt, &t), c.res) << a.s[0];
  }
}

TEST(Args, PartitionSplitsGroupsWhereverTheyStand) {
  Argv a({"x", "-noexec", "y", "-stack", "100", "-foo", "b"});
  // "-noexec y" is a group with a surplus argument: refused, but copied.
  char *known[8], *unknown[8];
  // The counts start at a value the procedure never stores, so that an untouched count can be
  // recognised.
  int nk = -1, nu = -1;
  char msg[200];
  EXPECT_EQ(ZOT_BaseArgs_Partition(a.n(), a.v(), kTemplates, &nk, known, &nu, unknown, msg,
                                   sizeof msg),
            -22);
  // Three blanks stand before the brace because the grammar between the separators is empty.
  EXPECT_STREQ(msg, "-noexec usage: noexec   {don't start exec server process}");
  EXPECT_EQ(nk, -1);  // counts are not stored on failure

  // The groups are "x", "-noexec", "-stack 100", "-foo b" and "-5". The second and third are
  // known, which gives 3 known and 4 unknown arguments.
  Argv b({"x", "-noexec", "-stack", "100", "-foo", "b", "-5"});
  EXPECT_EQ(ZOT_BaseArgs_Partition(b.n(), b.v(), kTemplates, &nk, known, &nu, unknown, msg,
                                   sizeof msg),
            0);
  ASSERT_EQ(nk, 3);
  EXPECT_STREQ(known[0], "-noexec");
  EXPECT_STREQ(known[1], "-stack");
  EXPECT_STREQ(known[2], "100");
  ASSERT_EQ(nu, 4);
  EXPECT_STREQ(unknown[0], "x");
  EXPECT_STREQ(unknown[1], "-foo");
  EXPECT_STREQ(unknown[2], "b");
  EXPECT_STREQ(unknown[3], "-5");  // a negative number starts a new group

  // Without an unknown list the first unknown group is the reason.
  EXPECT_EQ(ZOT_BaseArgs_Partition(b.n(), b.v(), kTemplates, nullptr, nullptr, nullptr,
                                   nullptr, msg, sizeof msg),
            -22);
  // "-foo" and "-5" are unknown as well, but only the first reason is kept.
  EXPECT_STREQ(msg, "x: unknown arg");

  // An empty vector succeeds.
  EXPECT_EQ(ZOT_BaseArgs_Partition(0, nullptr, kTemplates, &nk, known, &nu, unknown, msg,
                                   sizeof msg),
            0);
  // Zero and not -1: success stores the counts even when there was nothing to split.
  EXPECT_EQ(nk, 0);
  EXPECT_EQ(nu, 0);
}

TEST(Args, PartitionReasonIsBoundedWhateverTheCommandLine) {
  // Longer than both the internal reason buffer and msg, so the text is cut twice: to 255
  // characters and then to 199.
  std::string huge(5000, 'z');
  Argv a({huge.c_str()});
  char msg[200];
  EXPECT_EQ(ZOT_BaseArgs_Partition(a.n(), a.v(), kTemplates, nullptr, nullptr, nullptr,
                                   nullptr, msg, sizeof msg),
            -22);
  EXPECT_EQ(strlen(msg), 199u);
  EXPECT_EQ(std::string(msg), huge.substr(0, 199));
  char tiny[4];
  EXPECT_EQ(ZOT_BaseArgs_Partition(a.n(), a.v(), kTemplates, nullptr, nullptr, nullptr,
                                   nullptr, tiny, sizeof tiny),
            -22);
  // Four bytes hold three characters and the terminator.
  EXPECT_STREQ(tiny, "zzz");
}

TEST(Args, GetValuesAndDefaults) {
  struct Case {
    std::initializer_list<const char *> args;
    const char *name;
    int index;
    // When set, a missing value is replaced by the template's default; rows with 0 expect -34
    // instead.
    int useDefault;
    long res;
    const char *value;
    // A negative number makes the loop pass a null np, so the value is fetched without conversion.
    // That is needed for texts such as "fast".
    long number;
  } cases[] = {
      {{"-stack", "0x10"}, "stack", 1, 1, 0, "0x10", 16},
      {{"-stack", "010"}, "-stack", 1, 1, 0, "010", 8},
      {{"x"}, "stack", 1, 1, 0, "48000", 48000},
      {{"x"}, "stack", 1, 0, -34, nullptr, 0},
      {{"-noexec"}, "noexec", 0, 0, 0, "-noexec", -1},
      {{"x"}, "noexec", 0, 0, -34, nullptr, 0},
      {{"noexec"}, "noexec", 0, 0, -34, nullptr, 0},  // only '-' forms count
      {{"-cmd"}, "cmd", 1, 0, -34, nullptr, 0},      // last argument, no default
      {{"-stack", "-5"}, "stack", 1, 1, 0, "48000", 48000},
      {{"-stack", "12k"}, "stack", 1, 1, -22, "12k", 0},
      {{"-mode", "slow"}, "mode", 2, 1, 0, "3", 3},
      // An alias finds the template, but values are looked up by the name as
      // written: "-m" is absent, so the default is the value.
      {{"-mode", "slow"}, "m", 1, 1, 0, "fast", -1},
      {{"-x"}, "nosuch", 0, 0, -22, nullptr, 0},
  };
  for (auto &c : cases) {
    Argv a(c.args);
    char *sp = nullptr;
    long n = -1;
    long r = ZOT_BaseArgs_Get(a.n(), a.v(), kTemplates, c.name, c.index, c.useDefault, &sp,
                              c.number >= 0 ? &n : nullptr);
    EXPECT_EQ(r, c.res) << a.s[0] << " " << c.name;
    // Checked on failing rows too: "12k" must be handed back although its conversion gives -22.
    if (c.value) {
      ASSERT_NE(sp, nullptr);
      EXPECT_STREQ(sp, c.value);
    }
    if (r == 0 && c.number >= 0) EXPECT_EQ(n, c.number);
  }
}

TEST(Args, GetDefaultEdges) {
  // Must be 128 bytes, because ZOT_BaseArgs_GetDefault is given no length and may write that many.
  char buf[128];
  // Index 0 is the option name itself, which has no default.
  EXPECT_EQ(ZOT_BaseArgs_GetDefault(&kTemplates[0], 0, kTemplates, buf), -34);
  EXPECT_EQ(ZOT_BaseArgs_GetDefault(&kTemplates[0], 1, kTemplates, buf), 0);
  EXPECT_STREQ(buf, "48000");
  // The grammar has a single element, so the walk runs off its end.
  EXPECT_EQ(ZOT_BaseArgs_GetDefault(&kTemplates[0], 2, kTemplates, buf), -34);
  EXPECT_EQ(ZOT_BaseArgs_GetDefault(&kTemplates[2], 1, kTemplates, buf), 0);
  // With alternatives, the first one is the default.
  EXPECT_STREQ(buf, "fast");
  EXPECT_EQ(ZOT_BaseArgs_GetDefault(&kTemplates[2], 2, kTemplates, buf), 0);
  EXPECT_STREQ(buf, "3");
  ZOT_BaseArgs_TemplateRep noDefault = {"-n", "a b (2)", ""};
  // Element "a" exists but has no parenthesised text, which is told apart from an index out of
  // range.
  EXPECT_EQ(ZOT_BaseArgs_GetDefault(&noDefault, 1, kTemplates, buf), -22);
  // Needs a variable of its own, because the template keeps only a pointer to the text.
  std::string longDefault = "#n (" + std::string(300, '7') + ")";
  ZOT_BaseArgs_TemplateRep big = {"-big", longDefault.c_str(), ""};
  EXPECT_EQ(ZOT_BaseArgs_GetDefault(&big, 1, kTemplates, buf), 0);
  // 300 digits are cut to 127, leaving one byte for the terminator.
  EXPECT_EQ(strlen(buf), 127u);
}

TEST(Args, UsageTexts) {
  char buf[256];
  EXPECT_EQ(ZOT_BaseArgs_GetUsageMsg("-stack", kTemplates, buf, sizeof buf), 0);
  // The option is shown without its dash, followed by its grammar and, in braces, its description.
  EXPECT_STREQ(buf, "stack #bytes (48000)  {default stack bytes / thread}");
  EXPECT_EQ(ZOT_BaseArgs_GetUsageMsg("-m", kTemplates, buf, sizeof buf), 0);
  EXPECT_STREQ(buf,
               "m m (fast|slow|safe) [#n (3)  {a mode and an optional count} {alias for -mode}");
  char small[8];
  EXPECT_EQ(ZOT_BaseArgs_GetUsageMsg("-stack", kTemplates, small, sizeof small), -12);
  // The part that fits is still delivered along with the error: seven characters and the NUL.
  EXPECT_STREQ(small, "stack #");
  EXPECT_EQ(ZOT_BaseArgs_GetUsageMsg("-stack", kTemplates, nullptr, 10), -12);
  EXPECT_EQ(ZOT_BaseArgs_GetUsageMsg("-stack", kTemplates, buf, 0), -12);
}

TEST(Args, OverrideDefaults) {
  ZOT_BaseArgs_TemplateRep t[] = {
      {"-stack", "#bytes (48000)", "d"}, {"-noexec", "", "d"}, {nullptr, nullptr, nullptr}};
  // The first row matches and the second does not, so one call shows both the change and the
  // failure.
  ZOT_BaseArgs_TemplateRep o[] = {
      {"-stack", "#bytes (96000)", nullptr}, {"-nosuch", "", nullptr}, {nullptr, nullptr, nullptr}};
  EXPECT_EQ(ZOT_BaseArgs_OverrideTemplateDefaults(nullptr, t), 0);
  EXPECT_EQ(ZOT_BaseArgs_OverrideTemplateDefaults(o, nullptr), 0);
  EXPECT_EQ(ZOT_BaseArgs_OverrideTemplateDefaults(o, t), -22);
  EXPECT_STREQ(t[0].at_options, "#bytes (96000)");  // the one before stays applied
  ZOT_BaseArgs_TemplateRep exact[] = {{"stack", "x", nullptr}, {nullptr, nullptr, nullptr}};
  // "stack" would be found by the option lookup, which ignores the dash, but not by this exact
  // comparison.
  EXPECT_EQ(ZOT_BaseArgs_OverrideTemplateDefaults(exact, t), -22);  // names compare exactly
}

TEST(Args, EnumerateStopsAtNegative) {
  int seen = 0;
  // A lambda without captures converts to the plain function pointer required, so the counter has
  // to travel through the data argument.
  auto proc = [](ZOT_BaseArgs_TemplatePtr t, ZOT_Ref d) -> ZOT_ERes {
    int *n = (int *)d;
    ++*n;
    return strcmp(t->at_name, "-mode") == 0 ? -7 : 0;
  };
  EXPECT_EQ(ZOT_BaseArgs_EnumerateTemplates(kTemplates, proc, &seen), -7);
  // "-mode" is the third row; the rows after it must not be visited.
  EXPECT_EQ(seen, 3);
}

TEST(Args, FindFileUsingSearchRules) {
  struct Case {
    const char *name;
    const char *dir;
    const char *path;  // nullptr: PATH unset
    int bufLen;
    long res;
    // The paths that must be offered, in this order. An empty list means the search fails before
    // it calls proc.
    std::vector<std::string> candidates;
  } cases[] = {
      {"kwzot", "/h/u", "/usr/bin:.:bin", 256, -8,
       {"/usr/bin/kwzot", "/h/u//kwzot", "/h/u/bin/kwzot"}},
      {"kwzot", "/h/u", "..:../bin:.local/bin:./sub::", 256, -8,
       {"/h/u/../kwzot", "/h/u/../bin/kwzot", "/h/u/.local/bin/kwzot", "/h/u/sub/kwzot"}},
      {"b/kwzot", "/h/u", "/usr/bin", 256, -8, {"/h/u/b/kwzot"}},
      {"/opt/kwzot", nullptr, "/usr/bin", 256, -8, {"///opt/kwzot"}},
      {"b/kwzot", nullptr, "/usr/bin", 256, -22, {}},
      {"kwzot", "/h/u", nullptr, 256, -22, {}},
      {"kwzot", nullptr, "bin:/usr/bin", 256, -8, {"/usr/bin/kwzot"}},  // relative skipped
      {"kwzot", "/h/u", "/usr/bin", 0, -22, {}},
      {"kwzot", "/h/u", "/usr/bin", 8, -34, {}},    // the entry itself does not fit
      {"kwzot", "/h/u", "/usr/bin", 14, -34, {}},   // the full candidate does not fit
      {"kwzot", "/h/u", "/usr/bin", 15, -8, {"/usr/bin/kwzot"}},
  };
  for (auto &c : cases) {
    if (c.path)
      setenv("PATH", c.path, 1);
    else
      unsetenv("PATH");
    std::vector<std::string> seen;
    // Always larger than the bufLen passed in the short rows, so those rows test the limit given
    // and not the real size.
    char buf[256];
    auto proc = [](char *cand, ZOT_Ref d) -> ZOT_ERes {
      ((std::vector<std::string> *)d)->push_back(cand);
      // Refuses every candidate, so the search runs through the whole list and ends with -8 unless
      // an error comes first.
      return 1;
    };
    // The row with length 0 also passes a null buffer.
    long r = ZOT_Base_FindFileUsingSearchRules(c.name, c.dir, c.bufLen ? buf : nullptr,
                                               c.bufLen, proc, &seen);
    EXPECT_EQ(r, c.res) << c.name << " " << (c.path ? c.path : "-");
    EXPECT_EQ(seen, c.candidates) << c.name << " " << (c.path ? c.path : "-");
  }
  // Changes the environment of the whole test process, and the value is not restored afterwards.
  setenv("PATH", "/a:/b", 1);
  char buf[64];
  // Refuses "/a/f" and accepts "/b/f", which shows that the search goes on after a refusal and
  // stops at the first acceptance.
  auto acceptB = [](char *cand, ZOT_Ref) -> ZOT_ERes { return strncmp(cand, "/b/", 3) ? 1 : 0; };
  EXPECT_EQ(ZOT_Base_FindFileUsingSearchRules("f", nullptr, buf, sizeof buf, acceptB, nullptr),
            0);
  // The buffer is reused for each candidate and keeps the accepted one.
  EXPECT_STREQ(buf, "/b/f");
}

}  // namespace
