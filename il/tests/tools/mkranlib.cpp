// mkranlib [--raw-names] OUT.a MEMBER.o...
//
// Writes a ranlib archive of a.out objects: "!<arch>\n", a "__.SYMDEF"
// member whose directory lists every defined external of every member, in
// member order, then the members under their file names.  The directory holds
// the names the loader looks up (the object's "_foo" is listed as "foo");
// --raw-names lists them as the objects spell them.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "il/tests/tools/aout_image.h"

using namespace zot_aout_tools;

int main(int argc, char **argv) {
  int i = 1;
  bool raw = false;
  if (i < argc && strcmp(argv[i], "--raw-names") == 0) raw = true, i++;
  if (argc - i < 1) {
    fprintf(stderr, "usage: mkranlib [--raw-names] OUT.a MEMBER.o...\n");
    return 2;
  }
  const char *outPath = argv[i++];
  std::vector<ArMember> members;
  std::vector<DirEntry> dir;
  for (; i < argc; i++) {
    std::string path = argv[i];
    std::string base = path.substr(path.find_last_of('/') + 1);
    if (base.size() > 15) {
      fprintf(stderr, "mkranlib: %s: member name longer than 15 characters\n", argv[i]);
      return 1;
    }
    ArMember m{base, {}};
    if (!ReadWholeFile(path, &m.bytes)) {
      fprintf(stderr, "mkranlib: %s: cannot read: %s\n", argv[i], strerror(errno));
      return 1;
    }
    AOutImage obj;
    std::string err;
    if (!AOutImage::Parse(m.bytes, &obj, &err, true)) {
      fprintf(stderr, "mkranlib: %s: %s\n", argv[i], err.c_str());
      return 1;
    }
    for (const std::string &name : DefinedExternals(obj, raw)) dir.push_back({name, members.size()});
    members.push_back(std::move(m));
  }
  if (!WriteWholeFile(outPath, BuildRanlibArchive(members, dir))) {
    fprintf(stderr, "mkranlib: %s: cannot write: %s\n", outPath, strerror(errno));
    return 1;
  }
  return 0;
}
