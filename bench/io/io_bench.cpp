// Transfers between two runtime threads through the I/O layer:
//   pipe [MiB]        MiB (default 1024) through a pipe in 16384-byte writes
//   pingpong [N]      N (default 100000) one-byte round trips over two pipes
// Prints one line: the figure and its unit.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zot/base.h"
#include "zot/io.h"
#include "zot/th.h"

namespace {

// Measures throughput and round-trip time between the main thread and one forked thread.
// Descriptors for the forked thread are first passed through ZOT_IO_GlobalFDFromFD and travel in
// an argument record on the caller's stack. In the pipe run the writer's close ends the reader's
// loop; in the ping-pong run both sides count to the same n. The exit code is 0 for a figure, 1
// for a failed run and 2 for bad usage.
const ZOT_Msec kForever = 0xffffffffu;
const size_t kChunk = 16384;

double seconds() {
  struct timespec ts;
  ZOT_ThCrSec_EnterSys();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ZOT_ThCrSec_ExitSys();
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct PipeArg {
  int fd;
  long bytes;
};

void writer(ZOT_Ref p) {
  auto *a = (PipeArg *)p;
  static char buf[kChunk];
  memset(buf, 'z', sizeof buf);
  for (long left = a->bytes; left > 0;) {
    ZOT_ERes n = ZOT_IO_Write(a->fd, buf, kChunk, nullptr, kForever);
    if (n <= 0) ZOT_PANIC("write %ld", n);
    left -= n;
  }
  // The reader stops only when a read returns zero or less, so this close is what ends its loop.
  ZOT_IO_Close(a->fd, nullptr, kForever);
}

int pipeBench(long mib) {
  int fds[2];
  if (ZOT_IO_Pipe(fds, nullptr, kForever) < 0) return 1;
  // The shift turns MiB into bytes: 1024 becomes 1073741824, which is 65536 chunks.
  PipeArg a = {(int)ZOT_IO_GlobalFDFromFD(fds[1]), mib << 20};
  ZOT_IO_Close(fds[1], nullptr, kForever);
  static char buf[kChunk];
  double t0 = seconds();
  ZOT_Th_TPtr t = ZOT_Th_Fork(writer, &a);
  long got = 0;
  for (;;) {
    ZOT_ERes n = ZOT_IO_Read(fds[0], buf, kChunk, nullptr, kForever);
    if (n <= 0) break;
    got += n;
  }
  // The time includes the fork, but not the join below.
  double dt = seconds() - t0;
  // The writer reads its argument from this stack frame, so the frame must outlive it.
  ZOT_Th_T_Join(t, nullptr, nullptr, nullptr, kForever);
  if (got != a.bytes) return 1;
  ZOT_Base_Msg("pipe %ld MiB/s\n", (long)(mib / dt));
  return 0;
}

struct PongArg {
  int in, out;
  long n;
};

void ponger(ZOT_Ref p) {
  auto *a = (PongArg *)p;
  char c;
  for (long i = 0; i < a->n; i++) {
    if (ZOT_IO_Read(a->in, &c, 1, nullptr, kForever) != 1) ZOT_PANIC("pong read");
    if (ZOT_IO_Write(a->out, &c, 1, nullptr, kForever) != 1) ZOT_PANIC("pong write");
  }
}

int pingPong(long n) {
  int ab[2], ba[2];
  if (ZOT_IO_Pipe(ab, nullptr, kForever) < 0 || ZOT_IO_Pipe(ba, nullptr, kForever) < 0) return 1;
  // The ponger reads from ab and writes to ba, the reverse of the loop below.
  PongArg a = {(int)ZOT_IO_GlobalFDFromFD(ab[0]), (int)ZOT_IO_GlobalFDFromFD(ba[1]), n};
  ZOT_Th_TPtr t = ZOT_Th_Fork(ponger, &a);
  char c = 'p';
  double t0 = seconds();
  for (long i = 0; i < n; i++) {
    // The write must come first: the ponger starts with a read, so two reads would wait for each
    // other for ever.
    if (ZOT_IO_Write(ab[1], &c, 1, nullptr, kForever) != 1) return 1;
    if (ZOT_IO_Read(ba[0], &c, 1, nullptr, kForever) != 1) return 1;
  }
  double dt = seconds() - t0;
  ZOT_Th_T_Join(t, nullptr, nullptr, nullptr, kForever);
  // Seconds per trip scaled to nanoseconds: 0.5 s over 100000 trips prints 5000.
  ZOT_Base_Msg("pingpong %ld ns per round trip\n", (long)(dt / n * 1e9));
  return 0;
}

int benchMain(int nArgs, char **args) {
  if (nArgs >= 1 && !strcmp(args[0], "pipe")) return pipeBench(nArgs > 1 ? atol(args[1]) : 1024);
  if (nArgs >= 1 && !strcmp(args[0], "pingpong"))
    return pingPong(nArgs > 1 ? atol(args[1]) : 100000);
  ZOT_Base_Msg("usage: io_bench pipe [MiB] | pingpong [N]\n");
  return 2;
}

}  // namespace

extern "C" {
ZOT_Base_MainProc ZOT_main = benchMain;
}
