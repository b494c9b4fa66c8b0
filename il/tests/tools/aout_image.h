// An a.out relocatable object held in host memory, for the fixture tools and
// host tests: written out byte by byte and read back with every index checked.
#ifndef ZOT_IL_TESTS_TOOLS_AOUT_IMAGE_H
#define ZOT_IL_TESTS_TOOLS_AOUT_IMAGE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "il/aout_format.h"

namespace zot_aout_tools {

struct Symbol {
  std::string name;  // empty: n_strx 0
  uint8_t type = 0;  // n_type
  uint32_t value = 0;
  uint8_t other = 0;
  uint16_t desc = 0;
};

struct AOutImage {
  uint16_t magic = zot_aout::kMagicImpure;
  uint8_t machtype = zot_aout::kMachTypeSparc;
  std::vector<uint8_t> text, data;
  uint32_t bss = 0;
  std::vector<zot_aout::reloc_info_sparc> trel, drel;
  std::vector<Symbol> syms;

  // The file: header, text, data, text and data relocations, symbols and the
  // string table (names in symbol order).
  std::vector<uint8_t> Serialize() const;

  // Reads an object written with a magic of 0407 (any magic when anyMagic);
  // false with a reason for a file that is cut short or whose names, symbol
  // indices or relocation addresses lie outside their tables and segments.
  static bool Parse(const std::vector<uint8_t> &file, AOutImage *out, std::string *err,
                    bool anyMagic = false);
};

// A ranlib archive: "!<arch>\n", the "__.SYMDEF" member holding the
// directory (records in the given order, the string table exactly as long as
// its names), then the members, each padded to an even size.
struct ArMember {
  std::string name;  // at most 15 characters
  std::vector<uint8_t> bytes;
};
struct DirEntry {
  std::string name;
  size_t member;  // index into the members
};
std::vector<uint8_t> BuildRanlibArchive(const std::vector<ArMember> &members,
                                        const std::vector<DirEntry> &dir);
// Where the directory's parts lie in an archive built above.
struct DirLayout {
  size_t countOff;    // the 4-byte size of the record array
  size_t recordsOff;  // the first record
  size_t stringsSizeOff;
  size_t stringsOff;
  size_t stringsSize;
};
DirLayout RanlibDirLayout(const std::vector<uint8_t> &archive);

// The directory entries of one member: its defined externals, under the
// loader's names (or as the object spells them when raw).
std::vector<std::string> DefinedExternals(const AOutImage &obj, bool raw);

// The name the loader gives an a.out name: a leading '_' is dropped (but
// "__ftou" stays whole), a name beginning with '.' stays, any other name gets
// a '.' in front.
std::string LoaderName(const std::string &aoutName);

bool ReadWholeFile(const std::string &path, std::vector<uint8_t> *out);
bool WriteWholeFile(const std::string &path, const std::vector<uint8_t> &bytes);

}  // namespace zot_aout_tools

#endif
