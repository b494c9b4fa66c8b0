// Decoding of the object and archive formats, and the SPARC field arithmetic.
#include "il/aout_format.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

using namespace zot_aout;

namespace {

// Exercises the zot_aout decoders, encoders and SPARC relocation arithmetic on byte sequences
// written out by hand, with no input files. Most tests walk a table of cases holding an input and
// the exact result expected from it, and SCOPED_TRACE or a streamed message names the failing
// case. Multi-byte values are spelled out in big-endian order, so byte order is checked along with
// the field values. The tests share no state, and records that have an encoder are also encoded
// back and compared byte for byte with their source.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(uint8_t(x));
  return v;
}

// ---- relocation fields -----------------------------------------------------

// The narrow fields: the low bits are stored whatever the value; a value
// outside the signed range of the field is reported.
TEST(RelocField, NarrowOverflow) {
  // stored holds the field's raw bits, not a signed reading of them. For example -129 ends in the
  // byte 0x7f, which looks like a valid 127, so only the overflow result tells the two apart. 200
  // would fit an unsigned byte but is still reported, because the range is signed.
  struct Case {
    unsigned type;
    int64_t value;
    uint32_t stored;
    bool overflow;
  } cases[] = {
      {RELOC_8, 127, 0x7f, false},      {RELOC_8, 128, 0x80, true},
      {RELOC_8, -129, 0x7f, true},      {RELOC_8, 200, 0xc8, true},
      {RELOC_8, -128, 0x80, false},     {RELOC_DISP8, -2, 0xfe, false},
      {RELOC_16, 30000, 0x7530, false}, {RELOC_16, 40000, 0x9c40, true},
      {RELOC_16, -32768, 0x8000, false}, {RELOC_16, 32768, 0x8000, true},
      {RELOC_DISP16, -4, 0xfffc, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " value " << c.value);
    // The filler differs from the neighbouring results, so a store wider than the field shows up
    // in buf[n]. These types take one or two bytes, which keeps buf[n] inside the array.
    uint8_t buf[4] = {0xee, 0xee, 0xee, 0xee};
    unsigned n = RelocFieldBytes(c.type);
    EXPECT_EQ(ApplyReloc(buf, c.type, c.value), c.overflow ? RelocApply::overflow : RelocApply::ok);
    // Two-byte fields are read back big-endian: 30000 must be laid down as 0x75, 0x30.
    EXPECT_EQ(n == 1 ? buf[0] : LoadBE16(buf), c.stored);
    EXPECT_EQ(buf[n], 0xee) << "the byte after the field is untouched";
    EXPECT_EQ(RelocFieldBits(c.type), n * 8);
  }
}

// The word fields: the keep mask preserves the instruction's other bits, the
// value goes in shifted as the type says; written big-endian.
TEST(RelocField, WordFieldsKeepTheirOtherBits) {
  // old is the word before relocation and stored the whole word afterwards. For the call with
  // value 0x1000, the shift by two gives 0x400, which joins the kept opcode bits to make
  // 0x40000400. An overflowing value is still stored after truncation: 0x800000 becomes 0x200000
  // in the 22-bit field, giving 0x10a00000.
  struct Case {
    unsigned type;
    uint32_t old;
    int64_t value;
    uint32_t stored;
    bool overflow;
  } cases[] = {
      {RELOC_32, 0xdeadbeef, 0x12345678, 0x12345678, false},
      {RELOC_32, 0xdeadbeef, -1, 0xffffffff, false},
      {RELOC_32, 0, 0x100000000, 0, true},
      {RELOC_DISP32, 0, -0x80000000LL, 0x80000000, false},
      {RELOC_DISP32, 0, 0x80000000, 0x80000000, true},
      {RELOC_WDISP30, 0x40000000, 0x1000, 0x40000400, false},     // call
      {RELOC_WDISP30, 0x40000000, -8, 0x7ffffffe, false},
      {RELOC_WDISP30, 0xffffffff, 4, 0xc0000001, false},
      {RELOC_WDISP30, 0x40000000, 0x80000000, 0x60000000, true},
      {RELOC_WDISP22, 0x10800000, 0x40, 0x10800010, false},       // ba
      {RELOC_WDISP22, 0x10800000, -4, 0x10bfffff, false},
      {RELOC_WDISP22, 0x10800000, 0x800000, 0x10a00000, true},
      {RELOC_HI22, 0x03000000, 0x12345678, 0x03048d15, false},    // sethi
      {RELOC_HI22, 0x03000000, 0xfffffc00, 0x033fffff, false},
      {RELOC_HI22, 0x03000000, 0x100000000, 0x03000000, true},
      {RELOC_22, 0x03000000, 0x2abcde, 0x032abcde, false},
      {RELOC_22, 0x03000000, -1, 0x033fffff, false},
      {RELOC_22, 0x03000000, 0x400000, 0x03000000, true},
      {RELOC_13, 0x90102000, 0xfff, 0x90102fff, false},           // or %g0, 0, %o0
      {RELOC_13, 0x90102000, -4096, 0x90103000, false},
      {RELOC_13, 0x90102000, 4096, 0x90103000, true},
      {RELOC_LO10, 0x90122000, 0x12345678, 0x90122278, false},    // or %o0, 0, %o0
      {RELOC_LO10, 0x90123fff, 0, 0x90123c00, false},             // bits 10-12 stay
      {RELOC_LO10, 0x90122000, 0x1000003ff, 0x901223ff, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " value " << c.value);
    uint8_t buf[5];
    // The old word must be in place first, since ApplyReloc merges the value into what the buffer
    // already holds.
    StoreBE32(buf, c.old);
    buf[4] = 0x5a;
    EXPECT_EQ(ApplyReloc(buf, c.type, c.value), c.overflow ? RelocApply::overflow : RelocApply::ok);
    EXPECT_EQ(LoadBE32(buf), c.stored);
    EXPECT_EQ(buf[4], 0x5a);
    EXPECT_EQ(RelocFieldBytes(c.type), 4u);
  }
}

// The edges of each field's range.
TEST(RelocField, RangeEdges) {
  // For the word displacements the next value is four away, because the two low bits are shifted
  // out of the field: 22 signed bits reach from -0x800000 to 0x7ffffc. RELOC_32 and RELOC_22
  // accept both signed and unsigned readings, so their upper edge is the full unsigned maximum,
  // while RELOC_DISP32 stops at 0x7fffffff. RELOC_LO10 is judged by the whole 32-bit value, not by
  // the ten bits it stores.
  struct Case {
    unsigned type;
    int64_t fits, next;  // a value that fits, and the nearest one past it
  } cases[] = {
      {RELOC_8, 127, 128},
      {RELOC_8, -128, -129},
      {RELOC_DISP16, 32767, 32768},
      {RELOC_DISP16, -32768, -32769},
      {RELOC_32, 0xffffffff, 0x100000000},
      {RELOC_32, -0x80000000LL, -0x80000001LL},
      {RELOC_DISP32, 0x7fffffff, 0x80000000},
      {RELOC_WDISP30, 0x7ffffffc, 0x80000000},
      {RELOC_WDISP30, -0x80000000LL, -0x80000004LL},
      {RELOC_WDISP22, 0x7ffffc, 0x800000},
      {RELOC_WDISP22, -0x800000, -0x800004},
      {RELOC_HI22, 0xffffffff, 0x100000000},
      {RELOC_HI22, -0x80000000LL, -0x80000001LL},
      {RELOC_22, 0x3fffff, 0x400000},
      {RELOC_22, -0x200000, -0x200001},
      {RELOC_13, 4095, 4096},
      {RELOC_13, -4096, -4097},
      {RELOC_LO10, 0xffffffff, 0x100000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " value " << c.fits);
    EXPECT_TRUE(RelocValueFits(c.type, c.fits));
    EXPECT_FALSE(RelocValueFits(c.type, c.next));
  }
}

TEST(RelocField, UnsupportedTypesStoreNothing) {
  for (unsigned t : {unsigned(RELOC_SFA_BASE), unsigned(RELOC_PC22), unsigned(RELOC_RELATIVE), 31u}) {
    SCOPED_TRACE(t);
    // Four distinct bytes make any store or reordering visible in the word read back below.
    uint8_t buf[4] = {1, 2, 3, 4};
    EXPECT_FALSE(RelocTypeSupported(t));
    EXPECT_EQ(RelocFieldBytes(t), 0u);
    EXPECT_EQ(ApplyReloc(buf, t, 0x12345678), RelocApply::badType);
    EXPECT_EQ(LoadBE32(buf), 0x01020304u);
  }
  EXPECT_TRUE(RelocIsPCRelative(RELOC_DISP8));
  EXPECT_TRUE(RelocIsPCRelative(RELOC_WDISP22));
  EXPECT_FALSE(RelocIsPCRelative(RELOC_32));
  EXPECT_FALSE(RelocIsPCRelative(RELOC_HI22));
}

// ---- records ---------------------------------------------------------------

TEST(Records, Header) {
  // The first byte packs two fields: in 0x81 the top bit is the dynamic flag and the low seven
  // bits are tool version 1. The magic follows the machine type as 0x0107, which is 0407 in octal.
  std::vector<uint8_t> b = Bytes({0x81, 3, 0x01, 0x07, 0, 0, 0, 100, 0, 0, 0, 8, 0, 0, 1, 0,
                                  0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0});
  exec h;
  // One byte short of the 32-byte header must be refused.
  ASSERT_FALSE(DecodeExec(b.data(), 31, &h));
  ASSERT_TRUE(DecodeExec(b.data(), b.size(), &h));
  EXPECT_EQ(h.a_dynamic, 1);
  EXPECT_EQ(h.a_toolversion, 1);
  EXPECT_EQ(h.a_machtype, 3);
  EXPECT_EQ(h.a_magic, 0407);
  EXPECT_EQ(h.a_text, 100u);
  EXPECT_EQ(h.a_data, 8u);
  EXPECT_EQ(h.a_bss, 256u);
  EXPECT_EQ(h.a_syms, 24u);
  EXPECT_EQ(h.a_trsize, 12u);
  EXPECT_EQ(h.a_drsize, 0u);
  // An 0407 object with 100 bytes of text: text at 32, data at 132, then
  // the relocations, the symbols and the strings.
  Layout l = LayoutOf(h);
  // Each part starts where the one before it ends. The 256 bytes of bss take no room in the file,
  // so relocations begin at 132 + 8 = 140. With no data relocations, drelOff and symOff coincide
  // at 152, and 24 bytes of symbols put the strings at 176.
  EXPECT_EQ(l.textOff, 32u);
  EXPECT_EQ(l.dataOff, 132u);
  EXPECT_EQ(l.trelOff, 140u);
  EXPECT_EQ(l.drelOff, 152u);
  EXPECT_EQ(l.symOff, 152u);
  EXPECT_EQ(l.strOff, 176u);
  uint8_t back[kExecBytes];
  EncodeExec(h, back);
  EXPECT_EQ(memcmp(back, b.data(), kExecBytes), 0);

  // Sizes near 4 GiB add up without wrapping.
  h.a_text = h.a_data = h.a_syms = 0xffffffff;
  // The 12 is the text relocation size still set from above. In 32-bit arithmetic the sum would
  // wrap round to 41.
  EXPECT_EQ(LayoutOf(h).strOff, 32 + 3 * 0xffffffffull + 12);
}

TEST(Records, TextOffsetAndMagic) {
  // The offset depends on the magic and the machine type together: 0413 gives 0 for type 3 but
  // 2048 for type 0, while 0407 gives 32 for both.
  struct Case {
    uint16_t magic;
    uint8_t machtype;
    uint64_t textOff;
  } cases[] = {{0407, 3, 32}, {0410, 3, 32}, {0413, 3, 0}, {0413, 0, 2048}, {0407, 0, 32}};
  for (const Case &c : cases) {
    exec h{};
    h.a_magic = c.magic;
    h.a_machtype = c.machtype;
    // The cast makes the machine type print as a number, since a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(TextOffset(h), c.textOff) << std::oct << c.magic << " " << int(c.machtype);
    EXPECT_TRUE(IsKnownMagic(c.magic));
  }
  EXPECT_FALSE(IsKnownMagic(0411));
  EXPECT_FALSE(IsKnownMagic(0));
}

TEST(Records, SymbolAndRelocation) {
  std::vector<uint8_t> s = Bytes({0, 0, 0, 4, 5, 0x11, 0x22, 0x33, 0, 0, 0, 0x40});
  nlist n;
  DecodeNList(s.data(), &n);
  EXPECT_EQ(n.n_strx, 4u);
  EXPECT_EQ(n.n_type, kNText | kNExt);
  EXPECT_EQ(n.n_other, 0x11);
  EXPECT_EQ(n.n_desc, 0x2233);
  EXPECT_EQ(n.n_value, 64u);

  // A record is a 32-bit address, a 24-bit index, a byte of flag and type, and a signed addend. In
  // 0x86 the top bit means extern and the low five bits give type 6; in 0x68 the two bits under
  // the flag are dropped, leaving type 8. The addend bytes 0xfffffffc must come out as -4.
  struct Case {
    std::vector<uint8_t> bytes;
    reloc_info_sparc want;
  } cases[] = {
      {Bytes({0, 0, 1, 0, 0x12, 0x34, 0x56, 0x86, 0xff, 0xff, 0xff, 0xfc}),
       {0x100, 0x123456, 1, RELOC_WDISP30, -4}},
      // The two reserved bits are not part of the type.
      {Bytes({0xff, 0xff, 0xff, 0xfc, 0, 0, 6, 0x68, 0x7f, 0xff, 0xff, 0xff}),
       {0xfffffffc, 6, 0, RELOC_HI22, 0x7fffffff}},
  };
  for (const Case &c : cases) {
    reloc_info_sparc r;
    DecodeReloc(c.bytes.data(), &r);
    EXPECT_EQ(r.r_address, c.want.r_address);
    EXPECT_EQ(r.r_index, c.want.r_index);
    EXPECT_EQ(r.r_extern, c.want.r_extern);
    EXPECT_EQ(r.r_type, c.want.r_type);
    EXPECT_EQ(r.r_addend, c.want.r_addend);
  }
  uint8_t back[kRelocBytes];
  // Only the first record can make the round trip, because the second has reserved bits set that
  // its decoded values no longer carry.
  EncodeReloc(cases[0].want, back);
  EXPECT_EQ(memcmp(back, cases[0].bytes.data(), kRelocBytes), 0);
}

// A relocation must lie inside its segment and name a symbol that exists.
TEST(Records, RelocationChecks) {
  struct Case {
    uint32_t address;
    uint8_t type, ext;
    uint32_t index;
    RelocCheck want;
  } cases[] = {
      {4, RELOC_32, 1, 1, RelocCheck::ok},
      {5, RELOC_32, 1, 1, RelocCheck::addressPastSeg},
      {7, RELOC_8, 1, 1, RelocCheck::ok},
      {8, RELOC_8, 1, 1, RelocCheck::addressPastSeg},
      {6, RELOC_16, 0, 6, RelocCheck::ok},
      {7, RELOC_16, 0, 6, RelocCheck::addressPastSeg},
      {0xfffffffc, RELOC_32, 0, 4, RelocCheck::addressPastSeg},
      {0, RELOC_WDISP30, 1, 2, RelocCheck::indexPastSymbols},
      {0, RELOC_WDISP30, 0, 2, RelocCheck::ok},  // a segment index is the reader's to check
      {0, RELOC_SFA_BASE, 1, 0, RelocCheck::badType},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "address " << c.address << " type " << int(c.type));
    // The initializer follows the record's order, with index before extern and type, unlike the
    // order in Case.
    reloc_info_sparc r{c.address, c.index, c.ext, c.type, 0};
    // The segment is 8 bytes long and there are 2 symbols. The whole field has to fit: a word at 4
    // ends exactly at 8, but one at 5 ends at 9. At 0xfffffffc the end would wrap to 0 in 32 bits
    // and must still be rejected.
    EXPECT_EQ(CheckReloc(r, 8, 2), c.want);
  }
}

TEST(Records, StringTable) {
  // The leading word counts itself, so 4 is the smallest valid length and describes an empty
  // table. A longer table must end in a NUL, or its last name would run off the end.
  struct Case {
    std::vector<uint8_t> table;
    bool ok;
  } cases[] = {
      {Bytes({0, 0, 0, 3}), false},
      {Bytes({0, 0, 0, 4}), true},
      {Bytes({0, 0, 0, 8, 'f', 'o', 'o', 0}), true},
      {Bytes({0, 0, 0, 8, 'f', 'o', 'o', 'x'}), false},
  };
  for (const Case &c : cases) {
    uint32_t len = LoadBE32(c.table.data());
    EXPECT_EQ(CheckStringTable(c.table.data(), len) == StrCheck::ok, c.ok) << len;
  }
  const std::vector<uint8_t> &t = cases[2].table;
  // Offset 0 stands for no name and yields an empty string, not null. Offset 7 is the final NUL, a
  // valid empty name, while 8 is already past the table.
  EXPECT_STREQ(NameAt(t.data(), 8, 0), "");
  EXPECT_EQ(NameAt(t.data(), 8, 2), nullptr);  // inside the length word
  EXPECT_STREQ(NameAt(t.data(), 8, 4), "foo");
  EXPECT_STREQ(NameAt(t.data(), 8, 7), "");
  EXPECT_EQ(NameAt(t.data(), 8, 8), nullptr);
  EXPECT_EQ(NameAt(t.data(), 8, 0xffffffff), nullptr);
}

// ---- archives --------------------------------------------------------------

TEST(Archive, PaddedComparison) {
  // The shorter string counts as if filled with blanks up to len. That is why a newline sorts
  // below the end of "!<arch> " (10 against 32), and why a slash or letter sorts above a missing
  // character.
  struct Case {
    const char *s, *t;
    size_t len;
    int sign;
  } cases[] = {
      {"__.SYMDEF", "__.SYMDEF       ", 16, 0},
      {"__.SYMDEF", "__.SYMDEF", 16, 0},
      {"__.SYMDEF", "__.SYMDEF/      ", 16, -1},
      {"__.SYMDEF", "__.SYMDEFX      ", 16, -1},
      {"__.SYMDEFX", "__.SYMDEF      ", 16, 1},
      {"__.SYMDEF  ", "__.SYMDEF", 16, 0},
      {"!<arch>\n", "!<arch>\n", 8, 0},
      {"!<arch>\n", "!<arch> ", 8, -1},
      {"abc", "abd", 3, -1},
      {"abc", "abd", 2, 0},  // only len positions count
      {"", "", 4, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.s << "\" \"" << c.t << '"');
    int r = PaddedStrCmp(c.s, c.t, c.len);
    // Only the sign is compared, so the size of a nonzero result does not matter.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

TEST(Archive, MagicAndDirectoryHeader) {
  EXPECT_TRUE(IsArMagic((const uint8_t *)"!<arch>\n"));
  EXPECT_FALSE(IsArMagic((const uint8_t *)"!<arch>x"));
  EXPECT_FALSE(IsArMagic((const uint8_t *)"\0\0\0\0\0\0\0\0"));

  // Builds a blank header with just the name and end mark filled in. Copying strlen bytes leaves
  // out the NUL, so the name stays padded with blanks.
  auto header = [](const char *name, const char *fmag) {
    std::vector<uint8_t> h(kArHdrBytes, ' ');
    memcpy(&h[kArName.off], name, strlen(name));
    memcpy(&h[kArFmagField.off], fmag, 2);
    return h;
  };
  EXPECT_TRUE(IsSymdefHeader(header("__.SYMDEF", "`\n").data()));
  EXPECT_FALSE(IsSymdefHeader(header("__.SYMDEF", "``").data()));
  EXPECT_FALSE(IsSymdefHeader(header("__.SYMDEF/", "`\n").data()));
  EXPECT_FALSE(IsSymdefHeader(header("names.o", "`\n").data()));
}

TEST(Archive, DirectoryRecords) {
  std::vector<uint8_t> rec = Bytes({0, 0, 0, 4, 0, 0, 0, 0x44});
  ranlib r;
  DecodeRanlib(rec.data(), &r);
  EXPECT_EQ(r.ran_strx, 4u);
  EXPECT_EQ(r.ran_off, 0x44u);
  // Decoding leaves the name null; ResolveRanlibName sets it later from ran_strx and the string
  // area.
  EXPECT_EQ(r.ran_name, nullptr);
  uint8_t back[kRanlibBytes];
  EncodeRanlib(r, back);
  EXPECT_EQ(memcmp(back, rec.data(), kRanlibBytes), 0);

  const uint8_t good[] = {'f', 'o', 'o', 0, 'b', 'a', 'r', 0};
  EXPECT_TRUE(RanlibStringsValid(good, 8));
  // Cut to 7 bytes, "bar" loses its NUL and the area is refused.
  EXPECT_FALSE(RanlibStringsValid(good, 7));
  EXPECT_TRUE(RanlibStringsValid(good, 0));
  ASSERT_TRUE(ResolveRanlibName(&r, good, 8));
  EXPECT_STREQ(r.ran_name, "bar");
  r.ran_strx = 8;
  EXPECT_FALSE(ResolveRanlibName(&r, good, 8));
  r.ran_strx = 0;
  // An empty string area is valid, yet no offset into it resolves, not even 0.
  EXPECT_FALSE(ResolveRanlibName(&r, good, 0));
}

}  // namespace
