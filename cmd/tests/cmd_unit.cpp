// Host-side tests of the command registry and the interpreter, with the
// kernel and memory provider replaced by the stand-ins of standins.cpp.
#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "cmd/tests/cases.h"
#include "cmd/tests/standins.h"
#include "zot/cmd.h"

namespace {

CmdTestCapture cap;

class CmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cmdtest_RegisterFakes();
    cmdtest_kernel.mask = 0x5;  // a caller's mask that is not full
    cmdtest_kernel.failAllocAfter = -1;
    lockFaults = cmdtest_kernel.lockFaults;
    live = cmdtest_kernel.liveAllocs;
  }
  // Every operation leaves the lock free, restores the caller's mask and
  // frees what it allocated.
  void TearDown() override {
    EXPECT_EQ(cmdtest_kernel.lockFaults, lockFaults);
    EXPECT_EQ(cmdtest_kernel.locksHeld, 0);
    EXPECT_EQ(cmdtest_kernel.mask, 0x5u);
    EXPECT_EQ(cmdtest_kernel.liveAllocs, live) << "allocations not freed";
    cmdtest_kernel.failAllocAfter = -1;
  }
  int lockFaults = 0;
  long live = 0;
};

TEST_F(CmdTest, InterpreterTable) {
  int n;
  const CmdTestCase *cases = cmdtest_Cases(&n);
  for (int i = 0; i < n; i++) {
    const CmdTestCase &c = cases[i];
    SCOPED_TRACE(c.name);
    long res = cmdtest_RunWithString(&c, &cap);
    EXPECT_EQ(res, c.want);
    EXPECT_EQ(std::string(cap.buf, cap.len), c.wantOut);
  }
}

// Lines too long for the first buffers, with the provider failing at each
// allocation in turn: the loop ends with -ENOMEM and frees what it holds.
TEST_F(CmdTest, NoMemoryEndsLoopWithoutLeaks) {
  int n;
  const CmdTestCase *cases = cmdtest_Cases(&n);
  const CmdTestCase *wide = nullptr;
  for (int i = 0; i < n; i++)
    if (strcmp(cases[i].name, "growth_many_times") == 0) wide = &cases[i];
  ASSERT_NE(wide, nullptr);
  for (long k = 0; k < 6; k++) {
    SCOPED_TRACE(k);
    cmdtest_kernel.failAllocAfter = k;
    EXPECT_EQ(cmdtest_RunWithString(wide, &cap), -ENOMEM);
    EXPECT_EQ(cmdtest_kernel.liveAllocs, live);
  }
  cmdtest_kernel.failAllocAfter = 0;
  char *argv[] = {(char *)"ok", nullptr};
  EXPECT_EQ(ZOT_Cmd_EvalPrint(1, argv, cmdtest_StrGetChar, nullptr, cmdtest_CapturePrint,
                              &cap, 0),
            -ENOMEM);
}

long countProc(int, char **, ZOT_Cmd_GetCharProc, ZOT_Ref, ZOT_Cmd_PrintProc, ZOT_Ref,
               ZOT_Ref data) {
  return (long)(intptr_t)data;
}

// Collects the names of the walk ("a,b,") and stops at stopAt.
struct Walk {
  std::string names;
  const char *stopAt;
  int faults;  // calls made with the lock free or the caller's mask not restored
};

long walkProc(const char *name, ZOT_Cmd_CmdProc, ZOT_Ref, const char *help, ZOT_Ref data) {
  Walk *w = (Walk *)data;
  if (cmdtest_kernel.locksHeld != 1 || cmdtest_kernel.mask != 0x5u) w->faults++;
  w->names += name;
  w->names += help ? "" : "?";
  w->names += ",";
  return w->stopAt && strcmp(name, w->stopAt) == 0 ? 42 : 0;
}

TEST_F(CmdTest, RegisterReplaceDeleteLookup) {
  ASSERT_EQ(ZOT_Cmd_Register("r1", countProc, (ZOT_Ref)1, "r1 help"), 0);
  ASSERT_EQ(ZOT_Cmd_Register("r2", countProc, (ZOT_Ref)2, "r2 help"), 0);
  ASSERT_EQ(ZOT_Cmd_Register("r3", countProc, (ZOT_Ref)3, "r3 help"), 0);
  long entries = cmdtest_kernel.liveAllocs;

  ZOT_Cmd_CmdProc proc = nullptr;
  ZOT_Ref data = nullptr;
  const char *help = nullptr;
  EXPECT_EQ(ZOT_Cmd_Lookup("r2", &proc, &data, &help), 0);
  EXPECT_EQ(proc, countProc);
  EXPECT_EQ(data, (ZOT_Ref)2);
  EXPECT_STREQ(help, "r2 help");
  EXPECT_EQ(ZOT_Cmd_Lookup("r2", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ZOT_Cmd_Lookup("r", &proc, nullptr, nullptr), -EINVAL);
  EXPECT_EQ(ZOT_Cmd_Lookup("r22", nullptr, nullptr, nullptr), -EINVAL);

  // Replacing keeps the entry (and its place); the call passes the new data.
  char buf[] = "r2";
  char *argv[] = {buf, nullptr};
  ASSERT_EQ(ZOT_Cmd_Register(buf, countProc, (ZOT_Ref)20, "r2 again"), 0);
  EXPECT_EQ(cmdtest_kernel.liveAllocs, entries);
  EXPECT_EQ(ZOT_Cmd_Call("r2", 1, argv, cmdtest_StrGetChar, nullptr, cmdtest_CapturePrint,
                         &cap, 0),
            20);
  Walk w{"", "r1", 0};
  EXPECT_EQ(ZOT_Cmd_Enumerate(walkProc, &w), 42);
  EXPECT_EQ(w.names, "r3,r2,r1,");
  EXPECT_EQ(w.faults, 0);

  // Deleting leaves a deleted entry in place.
  ASSERT_EQ(ZOT_Cmd_Register("r3", nullptr, nullptr, "ignored"), 0);
  proc = countProc;
  EXPECT_EQ(ZOT_Cmd_Lookup("r3", &proc, nullptr, &help), -EINVAL);
  EXPECT_EQ(proc, nullptr);
  EXPECT_STREQ(help, "(deleted)");
  cap.len = 0;
  EXPECT_EQ(ZOT_Cmd_Call("r3", 1, argv, cmdtest_StrGetChar, nullptr, cmdtest_CapturePrint,
                         &cap, 0),
            -3);
  EXPECT_EQ(std::string(cap.buf, cap.len), "r3: command not found\n");
  w = {"", "r2", 0};
  EXPECT_EQ(ZOT_Cmd_Enumerate(walkProc, &w), 42);
  EXPECT_EQ(w.names, "r3,r2,");

  // A deleted command can be registered again, still in the same place.
  ASSERT_EQ(ZOT_Cmd_Register("r3", countProc, (ZOT_Ref)30, "r3 back"), 0);
  EXPECT_EQ(ZOT_Cmd_Lookup("r3", nullptr, &data, &help), 0);
  EXPECT_EQ(data, (ZOT_Ref)30);
  EXPECT_STREQ(help, "r3 back");
  EXPECT_EQ(cmdtest_kernel.liveAllocs, entries);
  live = cmdtest_kernel.liveAllocs;
}

TEST_F(CmdTest, EnumerateWalksEverythingAndAnswersZero) {
  Walk w{"", nullptr, 0};
  EXPECT_EQ(ZOT_Cmd_Enumerate(walkProc, &w), 0);
  // The fakes were registered first (oldest), ok before fail before ret.
  EXPECT_NE(w.names.find("take,ret,fail,ok,"), std::string::npos) << w.names;
  EXPECT_EQ(w.faults, 0);
}

TEST_F(CmdTest, RegisterWithoutMemory) {
  cmdtest_kernel.failAllocAfter = 0;
  EXPECT_EQ(ZOT_Cmd_Register("nomem", countProc, nullptr, "x"), -ENOMEM);
  cmdtest_kernel.failAllocAfter = -1;
  EXPECT_EQ(ZOT_Cmd_Lookup("nomem", nullptr, nullptr, nullptr), -EINVAL);
  // An existing entry is replaced without memory.
  cmdtest_kernel.failAllocAfter = 0;
  EXPECT_EQ(ZOT_Cmd_Register("ok", countProc, nullptr, "x"), 0);
  cmdtest_kernel.failAllocAfter = -1;
  cmdtest_RegisterFakes();
}

TEST_F(CmdTest, CallEchoesItsArguments) {
  char a0[] = "ok", a1[] = "x y", a2[] = "z";
  char *argv[] = {a0, a1, a2, nullptr};
  cap.len = 0;
  EXPECT_EQ(ZOT_Cmd_Call("ok", 3, argv, cmdtest_StrGetChar, nullptr, cmdtest_CapturePrint,
                         &cap, 1),
            0);
  EXPECT_EQ(std::string(cap.buf, cap.len), "ok x y z \n[ok|x y|z]\n");
}

}  // namespace
