// A single-thread stand-in for the kernel calls of the collector, for
// host-side tests: it counts critical sections and lock acquisitions,
// checks the lock discipline, and can make host memory fail on demand.
// The running thread's stack is the host stack; the program's writable
// segments are its loaded roots; a test may add stacks of "other threads".
#ifndef ZOT_GC_TESTS_FAKE_KERNEL_H
#define ZOT_GC_TESTS_FAKE_KERNEL_H

#include "gc/kern.h"

struct FakeKernel {
  long depth = 0;          // critical-section nesting now
  long enters = 0;         // critical sections entered
  long locks = 0;          // allocation-lock acquisitions
  bool locked = false;
  long loader_touches = 0;
  bool fail_malloc = false;
  bool fail_commit = false;
  long commits_left = -1;  // commits that still succeed; -1 for any number
  long world_stops = 0;
  bool world_stopped = false;
  bool program_roots = true;  // the program's writable segments are roots
  struct Range {
    char *lo, *hi;
  };
  Range other_stacks[8] = {};
  int n_other_stacks = 0;
};

extern FakeKernel fk;

#endif
