// aout-craft DIR
//
// Writes the hand-made objects and archives of the a.out reader's tests:
//
//   names.o          text symbols _foo, L1 (local), __ftou, .x and one without
//                    a name, at text offsets 0, 4, 8, 12, 16
//   text100.o        100 bytes of text (byte i = i) and 8 of data (0xd0 + i)
//   narrow-values.o  data with 8-bit fields at 0..3 (RELOC_8: 127, 128, -129,
//                    200) and 16-bit fields at 4, 6, 8 (RELOC_16: 30000,
//                    40000, -32768); each relocation names its own absolute
//                    symbol of value 0 (_n8_127, _n8_128, _n8_m129, _n8_200,
//                    _n16_30000, _n16_40000, _n16_m32768) and carries the
//                    value as its addend
//   pull/start.o     defines _pull_start, calls _pull_0
//   pull/mNNN.o      300 members: mNNN defines _pull_N and calls _pull_N+1
//                    (the last calls nothing)
// Refused files, under bad/:
//   strx-past-table.o     a symbol's n_strx equals the string table's length
//   last-string-no-nul.o  the string table's last byte is not a NUL
//   strtab-short.o        the string table's length word is 2
//   rindex-past-symbols.o a text relocation names symbol index = symbol count
//   raddress-past-text.o  a RELOC_32 at text offset 6 of 8
//   raddress-past-data.o  a RELOC_16 at data offset 7 of 8
//   bad-magic.o           magic 0444
//   stripped.o            no symbols and no relocations
//   ranstrx-past-table.a  a directory record whose ran_strx equals the
//                         string table's size
//   ranlib-no-final-nul.a the directory's string table ends without a NUL
//   ar-no-symdef.a        an archive whose first member is names.o
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "il/tests/tools/aout_image.h"

using namespace zot_aout;
using namespace zot_aout_tools;

namespace {

std::string gDir;
int gFailures = 0;

void Put(const std::string &rel, const std::vector<uint8_t> &bytes) {
  std::string path = gDir + "/" + rel;
  if (!WriteWholeFile(path, bytes)) {
    fprintf(stderr, "aout-craft: %s: cannot write: %s\n", path.c_str(), strerror(errno));
    gFailures++;
  }
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> b;
  for (uint32_t w : ws) {
    uint8_t x[4];
    StoreBE32(x, w);
    b.insert(b.end(), x, x + 4);
  }
  return b;
}

constexpr uint32_t kCall = 0x40000000, kNop = 0x01000000, kRetl = 0x81c3e008;

reloc_info_sparc Rel(uint32_t address, uint8_t type, bool ext, uint32_t index, int32_t addend) {
  return reloc_info_sparc{address, index, uint8_t(ext ? 1 : 0), type, addend};
}

Layout LayoutOfFile(const std::vector<uint8_t> &f) {
  exec h;
  DecodeExec(f.data(), f.size(), &h);
  return LayoutOf(h);
}

AOutImage Names() {
  AOutImage o;
  o.text = Words({kNop, kNop, kNop, kNop, kRetl});
  o.syms = {{"_foo", kNText | kNExt, 0},
            {"L1", kNText, 4},
            {"__ftou", kNText | kNExt, 8},
            {".x", kNText | kNExt, 12},
            {"", kNText | kNExt, 16}};
  return o;
}

AOutImage Text100() {
  AOutImage o;
  for (int i = 0; i < 100; i++) o.text.push_back(uint8_t(i));
  for (int i = 0; i < 8; i++) o.data.push_back(uint8_t(0xd0 + i));
  o.syms = {{"_text100", kNText | kNExt, 0}, {"_data8", kNData | kNExt, 100}};
  return o;
}

AOutImage NarrowValues() {
  struct Field {
    const char *sym;
    uint32_t at;
    uint8_t type;
    int32_t value;
  };
  static const Field fields[] = {
      {"_n8_127", 0, RELOC_8, 127},           {"_n8_128", 1, RELOC_8, 128},
      {"_n8_m129", 2, RELOC_8, -129},         {"_n8_200", 3, RELOC_8, 200},
      {"_n16_30000", 4, RELOC_16, 30000},     {"_n16_40000", 6, RELOC_16, 40000},
      {"_n16_m32768", 8, RELOC_16, -32768},
  };
  AOutImage o;
  o.data.assign(10, 0);
  for (const Field &f : fields) {
    o.drel.push_back(Rel(f.at, f.type, true, uint32_t(o.syms.size()), f.value));
    o.syms.push_back({f.sym, kNAbs | kNExt, 0});
  }
  return o;
}

// A member that defines `name` and calls `callee` (none when empty).
AOutImage Puller(const std::string &name, const std::string &callee) {
  AOutImage o;
  o.text = Words({kCall, kNop, kRetl, kNop});
  o.syms.push_back({"_" + name, kNText | kNExt, 0});
  if (!callee.empty()) {
    o.syms.push_back({"_" + callee, kNUndf | kNExt, 0});
    // A call's addend is the target minus the field's own linear address.
    o.trel.push_back(Rel(0, RELOC_WDISP30, true, 1, 0));
  } else {
    o.text[0] = 0x01;  // nop: nothing to call
    o.text[1] = o.text[2] = o.text[3] = 0;
  }
  return o;
}

void Good() {
  Put("names.o", Names().Serialize());
  Put("text100.o", Text100().Serialize());
  Put("narrow-values.o", NarrowValues().Serialize());
  constexpr int kPull = 300;
  Put("pull/start.o", Puller("pull_start", "pull_0").Serialize());
  for (int i = 0; i < kPull; i++) {
    char name[32];
    snprintf(name, sizeof name, "pull/m%03d.o", i);
    Put(name, Puller("pull_" + std::to_string(i), i + 1 < kPull ? "pull_" + std::to_string(i + 1) : "")
                  .Serialize());
  }
}

void BadObjects() {
  {  // n_strx of the last symbol = the table's length
    std::vector<uint8_t> f = Names().Serialize();
    Layout l = LayoutOfFile(f);
    uint32_t len = LoadBE32(&f[l.strOff]);
    StoreBE32(&f[l.symOff + 3 * kNListBytes], len);
    Put("bad/strx-past-table.o", f);
  }
  {  // the last name runs to the end of the table
    std::vector<uint8_t> f = Names().Serialize();
    f.back() = 'x';
    Put("bad/last-string-no-nul.o", f);
  }
  {
    std::vector<uint8_t> f = Names().Serialize();
    StoreBE32(&f[LayoutOfFile(f).strOff], 2);
    Put("bad/strtab-short.o", f);
  }
  {
    AOutImage o = Puller("rindex", "callee");
    o.trel[0].r_index = uint32_t(o.syms.size());
    Put("bad/rindex-past-symbols.o", o.Serialize());
  }
  {
    AOutImage o;
    o.text = Words({kNop, kNop});
    o.syms = {{"_target", kNAbs | kNExt, 0x1234}};
    o.trel.push_back(Rel(6, RELOC_32, true, 0, 0));
    Put("bad/raddress-past-text.o", o.Serialize());
  }
  {
    AOutImage o;
    o.data.assign(8, 0);
    o.syms = {{"_target", kNAbs | kNExt, 0x12}};
    o.drel.push_back(Rel(7, RELOC_16, true, 0, 0));
    Put("bad/raddress-past-data.o", o.Serialize());
  }
  {
    AOutImage o = Names();
    o.magic = 0444;
    Put("bad/bad-magic.o", o.Serialize());
  }
  {
    AOutImage o;
    o.text = Words({kRetl, kNop});
    Put("bad/stripped.o", o.Serialize());
  }
}

void BadArchives() {
  std::vector<ArMember> members = {{"names.o", Names().Serialize()},
                                   {"text100.o", Text100().Serialize()}};
  std::vector<DirEntry> dir = {{"foo", 0}, {"__ftou", 0}, {"text100", 1}};
  {
    std::vector<uint8_t> a = BuildRanlibArchive(members, dir);
    DirLayout l = RanlibDirLayout(a);
    StoreBE32(&a[l.recordsOff + kRanlibBytes], uint32_t(l.stringsSize));
    Put("bad/ranstrx-past-table.a", a);
  }
  {
    std::vector<uint8_t> a = BuildRanlibArchive(members, dir);
    DirLayout l = RanlibDirLayout(a);
    a[l.stringsOff + l.stringsSize - 1] = 'x';
    Put("bad/ranlib-no-final-nul.a", a);
  }
  {
    // The member list of an archive, without its directory.
    std::vector<uint8_t> a = BuildRanlibArchive(members, {});
    size_t symdefEnd = kArMagicBytes + kArHdrBytes + 8;  // two empty size words
    a.erase(a.begin() + kArMagicBytes, a.begin() + symdefEnd);
    Put("bad/ar-no-symdef.a", a);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: aout-craft DIR\n");
    return 2;
  }
  gDir = argv[1];
  for (const char *sub : {"", "/bad", "/pull"}) {
    std::string d = gDir + sub;
    if (mkdir(d.c_str(), 0777) != 0 && errno != EEXIST) {
      fprintf(stderr, "aout-craft: %s: %s\n", d.c_str(), strerror(errno));
      return 1;
    }
  }
  Good();
  BadObjects();
  BadArchives();
  return gFailures ? 1 : 0;
}
