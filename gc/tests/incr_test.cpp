// Incremental collection on the host stack: a due collection starts a
// mark that proceeds a few steps per allocation, every fourth mark is a
// full one, and what is kept survives while garbage is reclaimed.  Until
// the dirty bits exist every page counts as written.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "gc/tests/fake_kernel.h"
#include "gc/tests/liveness.h"

namespace {

struct Node {
  Node *next;
  word value;
  word pad[2];  // the size of the garbage, so that a lost node is reused
};

Node *volatile list_root;
constexpr long kNodes = 20000;

__attribute__((noinline)) void build_list() {
  Node *head = nullptr;
  for (long i = 0; i < kNodes; i++) {
    Node *n = (Node *)GC_malloc(sizeof(Node));
    n->next = head;
    n->value = (word)i * 2654435761u;
    head = n;
  }
  list_root = head;
}

__attribute__((noinline)) long intact_nodes() {
  long n = 0, i = kNodes;
  for (Node *p = list_root; p; p = p->next)
    if (p->value == (word)--i * 2654435761u) n++;
  return n;
}

TEST(Incremental, MarksGoPartialPartialPartialFullAndKeepWhatIsReachable) {
  GC_quiet = 1;
  GC_init();
  build_list();
  GC_enable_incremental();
  ASSERT_EQ(GC_incremental, 1);
  const word heap_before = GC_heapsize;

  GC_quiet = 0;
  testing::internal::CaptureStdout();
  for (long i = 0; i < 3000000; i++) {
    word *g = (word *)GC_malloc(sizeof(Node));
    g[1] = (word)i;  // garbage, the size of a node
  }
  std::string out = testing::internal::GetCapturedStdout();
  GC_quiet = 1;

  std::string marks;
  long dirty_lines = 0;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("Partial mark for collection ", 0) == 0) marks += 'P';
    if (l.rfind("Full mark for collection ", 0) == 0) marks += 'F';
    if (l.rfind("Marked from ", 0) == 0) dirty_lines++;
  }
  ASSERT_GE(marks.size(), 8u) << out.substr(0, 3000);
  for (size_t i = 0; i < marks.size(); i++) EXPECT_EQ(marks[i], i % 4 == 3 ? 'F' : 'P') << i;
  EXPECT_GT(dirty_lines, 0);
  EXPECT_EQ(intact_nodes(), kNodes);
  EXPECT_LT(GC_heapsize, heap_before + 32 * 1024 * 1024);
  // A world-stopped collection in the middle of it all.
  GC_gcollect();
  EXPECT_EQ(intact_nodes(), kNodes);
}

}  // namespace
