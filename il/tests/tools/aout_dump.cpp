// aout-dump FILE
//
// Prints an a.out object (header, symbols, relocations) or the directory of
// a ranlib archive, for looking at fixtures by hand.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "il/tests/tools/aout_image.h"

using namespace zot_aout;
using namespace zot_aout_tools;

namespace {

// Indexed by r_type, so the order is the numbering: 0 is "8", 5 is "DISP32", 11 is "LO10". main
// needs no range test of its own because Parse refuses a type that CheckReloc does not support.
const char *const kTypeNames[] = {"8",       "16",   "32",   "DISP8", "DISP16", "DISP32",
                                  "WDISP30", "WDISP22", "HI22", "22",    "13",     "LO10"};

// The mask takes off the external bit, so local and external text symbols both give "text". main
// also passes the r_index of a segment relocation, which holds the same codes.
const char *SegName(uint8_t t) {
  switch (t & kNTypeMask) {
    case kNUndf: return "undf";
    case kNAbs: return "abs";
    case kNText: return "text";
    case kNData: return "data";
    case kNBss: return "bss";
    default: return "?";
  }
}

int DumpArchive(const std::vector<uint8_t> &a) {
  // The 8 extra bytes are the two size words that even an empty directory has.
  if (a.size() < kArMagicBytes + kArHdrBytes + 8 || !IsSymdefHeader(&a[kArMagicBytes])) {
    fprintf(stderr, "aout-dump: no __.SYMDEF member first\n");
    return 1;
  }
  DirLayout l = RanlibDirLayout(a);
  if (l.stringsOff + l.stringsSize > a.size()) return fprintf(stderr, "aout-dump: cut short\n"), 1;
  const uint8_t *strings = &a[l.stringsOff];
  bool stringsOk = RanlibStringsValid(strings, uint32_t(l.stringsSize));
  printf("directory: %zu records, %zu string bytes%s\n", (l.stringsSizeOff - l.recordsOff) / kRanlibBytes,
         l.stringsSize, stringsOk ? "" : " (no final NUL)");
  for (size_t off = l.recordsOff; off + kRanlibBytes <= l.stringsSizeOff; off += kRanlibBytes) {
    ranlib r;
    DecodeRanlib(&a[off], &r);
    // Without a final NUL no name is looked up, but the record is still listed, as "(bad
    // ran_strx)".
    bool named = stringsOk && ResolveRanlibName(&r, strings, uint32_t(l.stringsSize));
    // ran_off is the file offset of the member's header, and the header begins with the name
    // field. The text printed keeps that field's space padding.
    std::string member;
    if (r.ran_off + kArHdrBytes <= a.size())
      member.assign((const char *)&a[r.ran_off], kArName.len);
    printf("  %-24s member at %-8u %s\n", named ? r.ran_name : "(bad ran_strx)", r.ran_off,
           member.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: aout-dump FILE\n");
    return 2;
  }
  std::vector<uint8_t> f;
  if (!ReadWholeFile(argv[1], &f)) return fprintf(stderr, "aout-dump: cannot read %s\n", argv[1]), 1;
  // Archives are told apart first, since Parse would read their opening bytes as an exec header.
  if (f.size() >= kArMagicBytes && IsArMagic(f.data())) return DumpArchive(f);
  AOutImage o;
  std::string err;
  if (!AOutImage::Parse(f, &o, &err, true)) return fprintf(stderr, "aout-dump: %s\n", err.c_str()), 1;
  printf("magic %o machtype %u text %zu data %zu bss %u\n", o.magic, o.machtype, o.text.size(),
         o.data.size(), o.bss);
  printf("symbols:\n");
  for (size_t i = 0; i < o.syms.size(); i++) {
    const Symbol &s = o.syms[i];
    printf("  %4zu %-4s %-3s %08x %s\n", i, SegName(s.type), (s.type & kNExt) ? "ext" : "", s.value,
           s.name.c_str());
  }
  for (int seg = 0; seg < 2; seg++) {
    const auto &list = seg == 0 ? o.trel : o.drel;
    printf("%s relocations:\n", seg == 0 ? "text" : "data");
    for (const reloc_info_sparc &r : list) {
      // For an external relocation r_index is a symbol number, which Parse has checked against the
      // symbol count; otherwise it is a segment code.
      std::string target = r.r_extern ? o.syms[r.r_index].name : std::string("segment ") + SegName(uint8_t(r.r_index));
      printf("  %08x %-7s %-24s %+d\n", r.r_address, kTypeNames[r.r_type], target.c_str(), r.r_addend);
    }
  }
  return 0;
}
