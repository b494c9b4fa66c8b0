// Memory data sources and the generic calls.
#include <string.h>

#include "il/tests/il_test.h"

namespace {

// Sources are made with length 10, which leaves the array's terminating zero outside the data, so
// a read to the end gives ten digits and no eleventh byte.
const char kTen[] = "0123456789";

ZOT_DataSource_ObjPtr ten(const char *name = "ten") {
  ZOT_DataSource_ObjPtr ds = nullptr;
  EXPECT_EQ(ZOT_DataSource_FromMem(name, kTen, 10, &ds), 0);
  return ds;
}

// Reads up to n bytes from the current position. The buffer holds 64 bytes, so n must not exceed
// that. A result of zero or below gives an empty string; pass res to tell the end of the data (0)
// from an error (negative).
std::string read(ZOT_DataSource_ObjPtr ds, unsigned long n, ZOT_ERes *res = nullptr) {
  char buf[64];
  memset(buf, '#', sizeof buf);
  ZOT_ERes r = ZOT_DataSource_GetData(ds, buf, n, nullptr, ZOT_Msec_waitForever);
  if (res) *res = r;
  return r > 0 ? std::string(buf, (size_t)r) : std::string();
}

// Reads after positioning: what comes back, including past the end and
// from copies that begin inside, at or beyond the end.
TEST(MemSource, ReadsPositionsAndCopies) {
  // For {4, 2, 16, "6789"} the copy begins at byte 4 of the source, so its position 2 is source
  // byte 6, and asking for 16 yields the four bytes that are left.
  struct Case {
    unsigned long dupAt;  // ~0: read the source itself
    unsigned long pos;
    unsigned long ask;
    const char *want;
  } cases[] = {
      {~0ul, 0, 16, "0123456789"}, {~0ul, 4, 3, "456"},  {~0ul, 10, 5, ""},
      {~0ul, 20, 5, ""},           {~0ul, 9, 0, ""},     {4, 0, 16, "456789"},
      {4, 2, 16, "6789"},          {10, 0, 16, ""},      {25, 0, 16, ""},
      {25, 3, 16, ""},
  };
  for (const Case &c : cases) {
    ZOT_DataSource_ObjPtr ds = ten();
    if (c.dupAt != ~0ul) {
      ZOT_DataSource_ObjPtr d = nullptr;
      ASSERT_EQ(ZOT_DataSource_Dup(ds, c.dupAt, 1, &d, nullptr, ZOT_Msec_waitForever), 0);
      ds = d;
    }
    ASSERT_EQ(ZOT_DataSource_SetPos(ds, c.pos, nullptr, ZOT_Msec_waitForever), 0);
    // Preset to a value no case uses, so the check proves that GetPos stored something. A position
    // past the end, such as 20, is reported unchanged and not cut back to 10.
    unsigned long pos = 99;
    ASSERT_EQ(ZOT_DataSource_GetPos(ds, &pos, nullptr, ZOT_Msec_waitForever), 0);
    EXPECT_EQ(pos, c.pos);
    ZOT_ERes r;
    EXPECT_EQ(read(ds, c.ask, &r), c.want) << c.dupAt << " " << c.pos;
    EXPECT_EQ(r, (ZOT_ERes)strlen(c.want));
  }
}

TEST(MemSource, ReadToTheEndThenNothingAndResetStartsAgain) {
  ZOT_DataSource_ObjPtr ds = ten();
  EXPECT_EQ(read(ds, 16), "0123456789");
  ZOT_ERes r;
  EXPECT_EQ(read(ds, 16, &r), "");
  EXPECT_EQ(r, 0);
  for (ZOT_Bool reread : {0, 1}) {
    ASSERT_EQ(ZOT_DataSource_Reset(ds, reread, nullptr, ZOT_Msec_waitForever), 0);
    EXPECT_EQ(read(ds, 2), "01");
  }
  EXPECT_EQ(ZOT_DataSource_Free(ds, nullptr, ZOT_Msec_waitForever), 0);
  // The last read stopped at position 2. Getting "0" here shows that Free puts the position back
  // to the start and that a memory source can still be read afterwards.
  EXPECT_EQ(read(ds, 1), "0");
  void *bufp = nullptr;
  EXPECT_EQ(ZOT_DataSource_Map(ds, &bufp, 4, nullptr, ZOT_Msec_waitForever), -ENOSYS);
  EXPECT_EQ(ZOT_DataSource_Unmap(ds, bufp, 4, nullptr, ZOT_Msec_waitForever), -ENOSYS);
}

TEST(MemSource, NamesAreCopiedWithStrncpySemantics) {
  char name[] = "obj/file.o";
  ZOT_DataSource_ObjPtr ds = ten(name);
  name[0] = 'X';  // the source keeps its own copy
  char buf[16];
  memset(buf, '#', sizeof buf);
  // Starts at 7 so that the zero checked below must have been written by GetName.
  unsigned long off = 7;
  // The result is the full name length, 10, even though four bytes were stored; a caller detects a
  // cut name by comparing the result with its buffer size.
  EXPECT_EQ(ZOT_DataSource_GetName(ds, buf, 4, &off), 10);
  EXPECT_EQ(std::string(buf, 5), "obj/#");  // no terminator when full
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(ZOT_DataSource_GetName(ds, buf, sizeof buf, nullptr), 10);
  EXPECT_STREQ(buf, "obj/file.o");
  EXPECT_EQ(ZOT_DataSource_GetName(ds, nullptr, 0, nullptr), 10);
  EXPECT_EQ(ZOT_DataSource_GetName(ds, nullptr, 4, nullptr), -EINVAL);
  char *copy = ZOT_DataSource_GetCopyOfName(ds);
  EXPECT_STREQ(copy, "obj/file.o");
  ZOT_MM_Free(copy);
  ZOT_DataSource_ObjPtr d = nullptr;
  // The copy begins at byte 3 of the data but keeps the whole name, with no offset added to it.
  ASSERT_EQ(ZOT_DataSource_Dup(ds, 3, 0, &d, nullptr, ZOT_Msec_waitForever), 0);
  copy = ZOT_DataSource_GetCopyOfName(d);
  EXPECT_STREQ(copy, "obj/file.o");
  ZOT_MM_Free(copy);
  EXPECT_EQ(ZOT_DataSource_FromMem("x", kTen, 1, nullptr), -EINVAL);
}

TEST(MemSource, AlikeCompareNamesThenBlocks) {
  ZOT_DataSource_ObjPtr a = ten("a"), a2 = ten("a"), b = ten("b");
  ZOT_DataSource_ObjPtr shorter = nullptr, other = nullptr;
  // Same name and same first nine bytes as a, but one byte shorter: alike when names alone are
  // compared, different once the blocks count too.
  ASSERT_EQ(ZOT_DataSource_FromMem("a", kTen, 9, &shorter), 0);
  ASSERT_EQ(ZOT_DataSource_Dup(a, 0, 0, &other, nullptr, ZOT_Msec_waitForever), 0);
  struct Case {
    ZOT_DataSource_ObjPtr x, y;
    ZOT_Bool namesOnly;
    ZOT_ERes want;
  } cases[] = {
      {a, a2, 0, 1}, {a, b, 1, 0},       {a, shorter, 1, 1},
      {a, shorter, 0, 0}, {a, other, 0, 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ZOT_DataSource_AlikeP(c.x, c.y, c.namesOnly, nullptr, ZOT_Msec_waitForever), c.want);
}

}  // namespace
