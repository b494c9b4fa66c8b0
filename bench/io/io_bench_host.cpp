// The host baselines for io_bench, without the runtime:
//   pipe [MiB]        a blocking read/write loop between two processes,
//                     16384 bytes per call
//   pingpong [N]      one-byte round trips between two host threads over
//                     two pipes
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Moves the same loads through plain pipes with host calls, printing figures in the same form as
// the runtime's benchmark. The pipe run forks a child process that writes while the parent reads
// to end of file; the ping-pong run bounces one byte off a second pthread.
static const size_t kChunk = 16384;

static double seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static int pipeBench(long mib) {
  int fds[2];
  if (pipe(fds) < 0) return 1;
  long bytes = mib << 20;
  static char buf[kChunk];
  double t0 = seconds();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    memset(buf, 'z', sizeof buf);
    for (long left = bytes; left > 0;) {
      ssize_t n = write(fds[1], buf, kChunk);
      if (n <= 0) _exit(1);
      left -= n;
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(0);
  }
  // Without this close the parent would itself hold a write end, and its read would never see end
  // of file.
  close(fds[1]);
  long got = 0;
  for (;;) {
    ssize_t n = read(fds[0], buf, kChunk);
    if (n <= 0) break;
    got += n;
  }
  double dt = seconds() - t0;
  waitpid(pid, nullptr, 0);
  // The child's exit status is not looked at; a failed write shows up here as a short count.
  if (got != bytes) return 1;
  printf("pipe %ld MiB/s\n", (long)(mib / dt));
  return 0;
}

struct PongArg {
  int in, out;
  long n;
};

static void *ponger(void *p) {
  auto *a = (PongArg *)p;
  char c;
  for (long i = 0; i < a->n; i++) {
    // The || keeps the order, read then write, and exit ends the whole process, not just this
    // thread.
    if (read(a->in, &c, 1) != 1 || write(a->out, &c, 1) != 1) exit(1);
  }
  return nullptr;
}

static int pingPong(long n) {
  int ab[2], ba[2];
  if (pipe(ab) < 0 || pipe(ba) < 0) return 1;
  PongArg a = {ab[0], ba[1], n};
  pthread_t t;
  pthread_create(&t, nullptr, ponger, &a);
  char c = 'p';
  // The clock starts after the thread is created, so unlike the pipe run this leaves out the
  // start-up call.
  double t0 = seconds();
  for (long i = 0; i < n; i++) {
    if (write(ab[1], &c, 1) != 1 || read(ba[0], &c, 1) != 1) return 1;
  }
  double dt = seconds() - t0;
  pthread_join(t, nullptr);
  printf("pingpong %ld ns per round trip\n", (long)(dt / n * 1e9));
  return 0;
}

int main(int argc, char **argv) {
  if (argc >= 2 && !strcmp(argv[1], "pipe")) return pipeBench(argc > 2 ? atol(argv[2]) : 1024);
  if (argc >= 2 && !strcmp(argv[1], "pingpong")) return pingPong(argc > 2 ? atol(argv[2]) : 100000);
  fprintf(stderr, "usage: io_bench_host pipe [MiB] | pingpong [N]\n");
  return 2;
}
