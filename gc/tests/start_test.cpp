// The collector's start on first use.
#include <gtest/gtest.h>

#include "gc/tests/fake_kernel.h"

namespace {

// The mark stack is the first memory the collector takes from the heap's
// address range, the first heap section the second.
TEST(StartDeathTest, NoMemoryAtTheStartEndsTheProcess) {
  ASSERT_EQ(GC_is_initialized, 0);
  struct Case {
    long commits;
    const char *message;
  };
  for (Case c : {Case{0, "^No space for mark stack\n$"},
                 Case{1, "^Can't start up: not enough memory\n$"}}) {
    EXPECT_EXIT(
        {
          fk.commits_left = c.commits;
          GC_malloc(8);
        },
        testing::ExitedWithCode(1), c.message)
        << c.commits;
  }
}

TEST(Start, TheFirstAllocationStartsTheCollector) {
  ASSERT_EQ(GC_is_initialized, 0);
  // Before the start there are no objects, and queries do not start it.
  int local = 0;
  GC_free(&local);
  EXPECT_EQ(GC_base(&local), nullptr);
  EXPECT_EQ(GC_size(&local), 0u);
  EXPECT_EQ(GC_is_initialized, 0);
  testing::internal::CaptureStdout();
  void *p = GC_malloc(8);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GC_is_initialized, 1);
  EXPECT_EQ(fk.loader_touches, 1);
  EXPECT_EQ(GC_n_heap_sects, 1u);
  EXPECT_EQ(GC_heapsize, 16 * HBLKSIZE);
  EXPECT_EQ(GC_size(p), 16u);
  EXPECT_EQ(out.rfind("Increasing heap size by 65536 after 0 allocated bytes\n", 0), 0u) << out;
  GC_init();
  GC_malloc(8);
  EXPECT_EQ(fk.loader_touches, 1);
  EXPECT_EQ(GC_n_heap_sects, 1u);
}

}  // namespace
