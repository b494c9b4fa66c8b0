// A single-thread stand-in for the kernel calls of the collector, for
// host-side tests: it counts critical sections and lock acquisitions,
// checks the lock discipline, and can make host memory fail on demand.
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
};

extern FakeKernel fk;

#endif
