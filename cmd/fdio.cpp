// The character source and printer on runtime descriptors: the data word of
// each is the descriptor number.
#include <errno.h>
#include <stdarg.h>

#include "zot/base.h"
#include "zot/cmd.h"
#include "zot/io.h"

namespace {

int fdOf(ZOT_Ref data) { return (int)(intptr_t)data; }

}  // namespace

extern "C" {

// One byte at a time, so that a command (or a nested loop) reading the same
// descriptor finds the input exactly where this loop left it.  A NUL byte
// reads as the end of input.
long ZOT_Cmd_FDGetCharProc(ZOT_Ref fd) {
  unsigned char byte;
  ZOT_ERes res = ZOT_IO_Read(fdOf(fd), &byte, 1, nullptr, ZOT_Msec_waitForever);
  if (res < 0) return res;
  return res == 0 ? 0 : byte;
}

// At most 1023 characters per call, all of them written: partial writes go
// on from where they stopped and a write cut by a signal is made again.
long ZOT_Cmd_FDPrintProc(ZOT_Ref fd, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int len = ZOT_BaseImpl_vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  long done = 0;
  while (done < len) {
    ZOT_ERes res = ZOT_IO_Write(fdOf(fd), buf + done, len - done, nullptr,
                                ZOT_Msec_waitForever);
    if (res == -EINTR) continue;
    if (res < 0) return res;
    if (res == 0) break;  // the descriptor takes no more
    done += res;
  }
  return done;
}

}  // extern "C"
