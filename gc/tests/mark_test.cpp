// The marker on the host stack: the normal and the stack pointer tests by
// where a word is found, displacements, registered root ranges, and a mark
// stack that overflows.  What a collection kept is read from the mark bits
// (liveness.h); the objects under test are held only in the places the
// cases name.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "gc/tests/fake_kernel.h"
#include "gc/tests/liveness.h"

namespace {

class Mark : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GC_quiet = 1;
    GC_init();
  }
  void TearDown() override {
    EXPECT_EQ(fk.depth, 0);
    EXPECT_FALSE(fk.locked);
    EXPECT_FALSE(fk.world_stopped);
  }
};

// ---- the pointer tests, by where the word lies ----

enum Place { IN_STATIC, IN_HEAP, ON_STACK };
const char *const kPlaceNames[] = {"static root", "heap object", "thread stack"};

volatile word static_slot;  // in the program's data: a static root
word **volatile holder_root;  // a static root holding the heap object below
word holder_hidden;
word *fake_stack;           // host memory: scanned only as another thread's stack

struct PtrCase {
  const char *name;
  size_t bytes;         // the object the word refers to
  long word_offset;     // where the word points, from the object's start
  long target_offset;   // the object whose mark is read, from the same start
  bool kept[3];         // by place
};

// 48-byte objects: 85 in a block, then a 16-byte tail.
const PtrCase kPtrCases[] = {
    {"start of a small object", 48, 0, 0, {true, true, true}},
    {"second word of a two-word object", 16, 8, 0, {false, false, true}},
    {"inside a small object", 48, 24, 0, {false, false, true}},
    {"start of a large object", 3 * HBLKSIZE, 0, 0, {true, true, true}},
    {"inside a large object's first block", 3 * HBLKSIZE, 100, 0, {false, false, true}},
    {"inside a large object's third block", 3 * HBLKSIZE, 2 * HBLKSIZE + 100, 0,
     {false, false, true}},
    {"the tail of a block of 48-byte objects", 0, 85 * 48 + 8, 84 * 48, {false, false, false}},
};

// The object (for the tail case a whole fresh block of 48-byte objects,
// kept by nothing), with the word planted in its place; the hidden target.
__attribute__((noinline)) word plant(const PtrCase &c, Place place) {
  char *obj;
  if (c.bytes) {
    obj = (char *)GC_malloc(c.bytes);
  } else {
    obj = nullptr;
    for (int i = 0; i < 200 && !obj; i++) {
      char *o = (char *)GC_malloc(48);
      if ((word)o % HBLKSIZE == 84 * 48) obj = o - 84 * 48;  // the highest object of a block
    }
  }
  if (obj == nullptr) return 0;
  word w = (word)obj + c.word_offset;
  switch (place) {
    case IN_STATIC:
      static_slot = w;
      break;
    case IN_HEAP:
      holder_root[0][1] = w;
      break;
    case ON_STACK:
      fake_stack[1] = w;
      break;
  }
  return hide(obj + c.target_offset);
}

void unplant() {
  static_slot = 0;
  holder_root[0][1] = 0;
  fake_stack[1] = 0;
}

class PointerTest : public Mark, public ::testing::WithParamInterface<PtrCase> {
 protected:
  static void SetUpTestSuite() {
    Mark::SetUpTestSuite();
    holder_root = (word **)GC_malloc(sizeof(word *));
    holder_root[0] = (word *)GC_malloc(64);
    holder_hidden = hide(holder_root[0]);
    fake_stack = (word *)calloc(4, sizeof(word));
    fk.other_stacks[fk.n_other_stacks++] = {(char *)fake_stack, (char *)(fake_stack + 4)};
  }
  static void TearDownTestSuite() {
    fk.n_other_stacks--;
    free(fake_stack);
    holder_root = nullptr;
  }
};

TEST_P(PointerTest, WhereTheWordLiesDecides) {
  const PtrCase &c = GetParam();
  for (Place place : {IN_STATIC, IN_HEAP, ON_STACK}) {
    word target = plant(c, place);
    ASSERT_NE(target, 0u);

    collect_scrubbed();
    EXPECT_EQ(survived(target), c.kept[place]) << kPlaceNames[place];
    unplant();
  }
  // The holder itself was kept through its static root all along.
  EXPECT_TRUE(survived(holder_hidden));
}

INSTANTIATE_TEST_SUITE_P(Table, PointerTest, ::testing::ValuesIn(kPtrCases),
                         [](const ::testing::TestParamInfo<PtrCase> &i) {
                           std::string s = i.param.name;
                           for (char &ch : s)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return s;
                         });

// A pointer-free object is marked but never scanned.
word *volatile atomic_root;  // written only: volatile keeps the store

__attribute__((noinline)) word plant_in_pointer_free(word *atomic_hidden) {
  word *atomic = (word *)GC_malloc_atomic(32);
  word *inner = (word *)GC_malloc(32);
  atomic[0] = (word)inner;
  atomic_root = atomic;
  *atomic_hidden = hide(atomic);
  return hide(inner);
}

TEST_F(Mark, PointerFreeObjectsAreNotScanned) {
  word atomic;
  word inner = plant_in_pointer_free(&atomic);
  collect_scrubbed();
  EXPECT_TRUE(survived(atomic));
  EXPECT_FALSE(survived(inner));
  atomic_root = nullptr;
}

// ---- registered root ranges ----

__attribute__((noinline)) word plant_in(volatile word *where) {
  void *p = GC_malloc(32);
  *where = (word)p;
  return hide(p);
}

TEST_F(Mark, ARegisteredRangeIsARootUntilTheRootsAreCleared) {
  word *area = (word *)calloc(8, sizeof(word));  // host memory: no root of itself
  word target = plant_in(&area[3]);
  collect_scrubbed();
  EXPECT_FALSE(survived(target));

  target = plant_in(&area[3]);
  GC_add_roots((char *)area, (char *)(area + 8));
  collect_scrubbed();
  EXPECT_TRUE(survived(target));
  // The loaded segments come back at the next collection; the range does not.
  GC_clear_roots();
  collect_scrubbed();
  EXPECT_FALSE(survived(target));
  EXPECT_GT(GC_n_root_sets, 0);
  free(area);
}

TEST_F(Mark, ARangeRegisteredTwiceIsEnteredOnce) {
  char *area = (char *)malloc(256);
  int n = GC_n_root_sets;
  word size = GC_root_size;
  GC_add_roots(area, area + 128);
  GC_add_roots(area, area + 128);
  GC_add_roots(area, area + 64);  // the same start, no further
  EXPECT_EQ(GC_n_root_sets, n + 1);
  EXPECT_EQ(GC_root_size, size + 128);
  GC_add_roots(area, area + 256);  // the same start, further: a range of its own
  EXPECT_EQ(GC_n_root_sets, n + 2);
  EXPECT_EQ(GC_root_size, size + 128 + 256);
  GC_clear_roots();
  free(area);
}

// The collector's table block is never a root.
TEST_F(Mark, RangesOverTheCollectorsTablesAreCut) {
  char *a0 = (char *)&GC_arrays;
  char *a1 = a0 + sizeof GC_arrays;
  fk.program_roots = false;
  struct Case {
    const char *name;
    char *b, *e;
    std::vector<std::pair<char *, char *>> sets;
  };
  const Case cases[] = {
      {"spanning it: the parts around it", a0 - 64, a1 + 64, {{a0 - 64, a0}, {a1, a1 + 64}}},
      {"ending inside it: cut at its start", a0 - 64, a0 + 8, {{a0 - 64, a0}}},
      {"beginning inside it: cut at its end", a0 + 8, a1 + 64, {{a1, a1 + 64}}},
      {"within it: nothing", a0 + 8, a1 - 8, {}},
  };
  for (const Case &c : cases) {
    GC_clear_roots();
    GC_add_roots(c.b, c.e);
    std::vector<std::pair<char *, char *>> sets;
    for (int i = 0; i < GC_n_root_sets; i++)
      sets.push_back({GC_static_roots[i].r_start, GC_static_roots[i].r_end});
    EXPECT_EQ(sets, c.sets) << c.name;
  }
  GC_clear_roots();
  fk.program_roots = true;
}

TEST(MarkDeathTest, TheRootSetAfterTheLastRecordPanics) {
  GC_quiet = 1;
  GC_init();
  EXPECT_EXIT(
      {
        static char area[2 * (MAX_ROOT_SETS + 1)];
        for (int i = 0; i <= MAX_ROOT_SETS; i++) GC_add_roots(area + 2 * i, area + 2 * i + 1);
      },
      testing::ExitedWithCode(134), "PANIC: Too many root sets\n");
}

// ---- displacements ----

__attribute__((noinline)) word plant_displaced(size_t bytes, long offset) {
  char *p = (char *)GC_malloc(bytes);
  static_slot = (word)p + offset;
  return hide(p);
}

// A displacement stays registered for good: the case runs in a child.
TEST(MarkDeathTest, ARegisteredDisplacementCountsOutsideTheStacks) {
  GC_quiet = 1;
  GC_init();
  EXPECT_EXIT(
      {
        int bad = 0;
        word target = plant_displaced(16, 8);
        collect_scrubbed();
        if (survived(target)) bad |= 1;
        GC_register_displacement(8);
        int i = 0;
        for (size_t bytes : {size_t(16), size_t(48), size_t(3 * HBLKSIZE)}) {
          target = plant_displaced(bytes, 8);
          collect_scrubbed();
          if (!survived(target)) bad |= 2 << i;
          i++;
        }
        target = plant_displaced(48, 16);  // still not a displacement
        collect_scrubbed();
        if (survived(target)) bad |= 64;
        static_slot = 0;
        fprintf(stderr, "bad=%d\n", bad);
        _exit(bad);
      },
      testing::ExitedWithCode(0), "bad=0");
}

TEST(MarkDeathTest, ADisplacementBeyondTheMapsPanics) {
  GC_init();
  EXPECT_EXIT(GC_register_displacement(MAX_OFFSET + 1), testing::ExitedWithCode(134),
              "PANIC: Bad argument to GC_register_displacement");
}

// ---- the mark stack ----

// The marker follows an object's first pointer first: each node's payload
// waits on the mark stack while the walk goes on down the list.
struct Node {
  Node *next;
  word *payload;
};

Node *volatile list_root;

__attribute__((noinline)) void build_list(long n) {
  Node *head = nullptr;
  for (long i = 0; i < n; i++) {
    Node *node = (Node *)GC_malloc(sizeof(Node));
    node->payload = (word *)GC_malloc(16);
    node->payload[0] = (word)i;
    node->next = head;
    head = node;
  }
  list_root = head;
}

__attribute__((noinline)) long count_kept_nodes(long n) {
  long kept = 0, i = n;
  for (Node *p = list_root; p; p = p->next) {
    i--;
    if (survived(hide(p)) && survived(hide(p->payload)) && p->payload[0] == (word)i) kept++;
  }
  return kept;
}

TEST_F(Mark, AListLongerThanTheMarkStackIsMarkedWhole) {
  constexpr long n = 100000;
  GC_dont_gc = 1;  // no collection while the list grows: it would grow the stack first
  build_list(n);
  GC_dont_gc = 0;
  word size_before = GC_mark_stack_size;
  ASSERT_LT(size_before, (word)n);
  GC_quiet = 0;
  testing::internal::CaptureStdout();
  collect_scrubbed();
  std::string out = testing::internal::GetCapturedStdout();
  GC_quiet = 1;
  char expect[128];
  snprintf(expect, sizeof expect, "Mark stack overflow; current size = %lu entries\n",
           (unsigned long)size_before);
  EXPECT_NE(out.find(expect), std::string::npos) << out.substr(0, 2000);
  snprintf(expect, sizeof expect, "Grew mark stack to %lu frames\n",
           (unsigned long)(2 * size_before));
  EXPECT_NE(out.find(expect), std::string::npos);
  EXPECT_GT(GC_mark_stack_size, size_before);
  EXPECT_EQ(count_kept_nodes(n), n);
  EXPECT_EQ(GC_mark_state, MS_NONE);
  list_root = nullptr;
}

// The stack test of GC_push_one, for code that pushes words of its own.
TEST_F(Mark, PushOneMarksThroughInteriorPointers) {
  char *p = (char *)GC_malloc(48);
  {
    LOCK();
    GC_clear_marks();
    GC_push_one((word)p + 20);
    GC_push_one(12345);  // below the heap: ignored
    EXPECT_TRUE(GC_is_marked(p));
    EXPECT_EQ(GC_mark_stack_top, GC_mark_stack);  // the object waits to be scanned
    EXPECT_EQ(GC_mark_stack_top->mse_start, (word *)p);
    GC_mark_stack_top = GC_mark_stack - 1;
    GC_mark_state = MS_NONE;
    UNLOCK();
  }
  collect_scrubbed();  // marks as a collection leaves them
}

}  // namespace
