// The interpreter's table fed through a pipe with the descriptor source,
// and the descriptor printer.
#include <string.h>

#include "cmd/tests/cases.h"
#include "testing/zt.h"
#include "zot/io.h"

namespace {

CmdTestCapture cap;

ZOT_ERes writeAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    ZOT_ERes r = ZOT_IO_Write(fd, p, n, nullptr, ZOT_Msec_waitForever);
    if (r <= 0) return r < 0 ? r : -1;
    p += r;
    n -= r;
  }
  return 0;
}

// Reads until the end of input or max bytes; the count read.
long readAll(int fd, char *buf, size_t max) {
  size_t got = 0;
  while (got < max) {
    ZOT_ERes r = ZOT_IO_Read(fd, buf + got, max - got, nullptr, ZOT_Msec_waitForever);
    if (r <= 0) break;
    got += r;
  }
  return (long)got;
}

// A pipe holding text (n bytes) whose writing end is closed; the reading end.
int pipeWith(const char *text, size_t n) {
  int fds[2];
  if (ZOT_IO_Pipe(fds, nullptr, ZOT_Msec_waitForever) < 0) return -1;
  if (writeAll(fds[1], text, n) < 0) return -1;
  ZOT_IO_Close(fds[1], nullptr, ZOT_Msec_waitForever);
  return fds[0];
}

bool sameOutput(const CmdTestCase &c) {
  return strlen(c.wantOut) == cap.len && memcmp(c.wantOut, cap.buf, cap.len) == 0;
}

void report(const char *how, const CmdTestCase &c, long res) {
  ZOT_Base_Msg("%s case %s: result %ld (want %ld), output:\n%s\n--- want:\n%s\n---\n", how,
               c.name, res, c.want, cap.buf, c.wantOut);
}

}  // namespace

ZT_CASE(table_through_pipe) {
  cmdtest_RegisterFakes();
  int n;
  const CmdTestCase *cases = cmdtest_Cases(&n);
  for (int i = 0; i < n; i++) {
    const CmdTestCase &c = cases[i];
    if (c.mode != kLines || c.endRes != 0) continue;  // a pipe ends with 0
    int fd = pipeWith(c.input, strlen(c.input));
    ZT_CHECK(fd >= 0);
    if (fd < 0) continue;
    long res = cmdtest_Run(&c, ZOT_Cmd_FDGetCharProc, (ZOT_Ref)(intptr_t)fd, &cap);
    ZOT_IO_Close(fd, nullptr, ZOT_Msec_waitForever);
    ZT_CHECK_EQ(res, c.want);
    ZT_CHECK(sameOutput(c));
    if (res != c.want || !sameOutput(c)) report("pipe", c, res);
  }
}

// A NUL byte ends the input of the descriptor source.
ZT_CASE(nul_byte_ends_descriptor_input) {
  cmdtest_RegisterFakes();
  static const char text[] = "ok a\n\0ok b\n";
  int fd = pipeWith(text, sizeof text - 1);
  ZT_CHECK(fd >= 0);
  CmdTestCase c = {"nul", kLines, "", 1, 0, 0, 0, ""};
  long res = cmdtest_Run(&c, ZOT_Cmd_FDGetCharProc, (ZOT_Ref)(intptr_t)fd, &cap);
  ZOT_IO_Close(fd, nullptr, ZOT_Msec_waitForever);
  ZT_CHECK_EQ(res, 0);
  ZT_CHECK_STREQ(cap.buf, "ok a \n[ok|a]\nEOF\n");
}

// The printer writes everything it formats, at most 1023 characters; the loop
// prints its prompts and the commands' output through it.
ZT_CASE(descriptor_printer) {
  cmdtest_RegisterFakes();
  int fds[2];
  ZT_CHECK_EQ(ZOT_IO_Pipe(fds, nullptr, ZOT_Msec_waitForever), 0);
  ZOT_Ref out = (ZOT_Ref)(intptr_t)fds[1];
  ZT_CHECK_EQ(ZOT_Cmd_FDPrintProc(out, "%s-%d-%x\n", "ab", -5, 255), 9);
  static char longText[2001], back[4096];
  memset(longText, 'q', 2000);
  ZT_CHECK_EQ(ZOT_Cmd_FDPrintProc(out, "%s", longText), 1023);
  CmdTestStrSource src = {"ok a\n", 0};
  ZT_CHECK_EQ(ZOT_Cmd_ReadEvalPrint(cmdtest_StrGetChar, &src, ZOT_Cmd_FDPrintProc, out, 0, 1),
              0);
  ZOT_IO_Close(fds[1], nullptr, ZOT_Msec_waitForever);
  long got = readAll(fds[0], back, sizeof back - 1);
  ZOT_IO_Close(fds[0], nullptr, ZOT_Msec_waitForever);
  ZT_CHECK_EQ(got, 9 + 1023 + 11);
  back[got] = 0;
  ZT_CHECK(memcmp(back, "ab--5-ff\n", 9) == 0);
  ZT_CHECK(back[9] == 'q' && back[9 + 1022] == 'q');
  ZT_CHECK_STREQ(back + 9 + 1023, ": [ok|a]\n: ");
}
