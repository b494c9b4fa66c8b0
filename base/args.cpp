// Option templates: splitting a command line into option groups, checking a
// group against its template, values and defaults, usage texts, tokenizing.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "zot/base.h"
#include "zot/mm.h"

namespace {

// Matches a command line against a table of templates, each holding a small grammar text for its
// arguments. A name is first resolved through aliases to a template; the check then walks the
// grammar and the arguments side by side, and the partition step repeats that for each group,
// copying pointers and not strings. Value lookup scans the arguments on its own and falls back on
// the default written in the grammar. No state is kept between calls, and failures come back as
// negative errno values.
constexpr int kReasonBytes = 256;
constexpr int kUsageBytes = 256;
// ZOT_BaseArgs_GetDefault takes no length, so a buffer handed to it must hold at least this many
// bytes.
constexpr int kDefaultBytes = 128;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
const char *skipBlanks(const char *p) {
  while (isBlank(*p)) p++;
  return p;
}
// Removes one dash at most: "--x" becomes "-x". The text must not be null.
const char *dropDash(const char *s) { return *s == '-' ? s + 1 : s; }

// Bounded append into a fixed buffer: never writes past cap - 1.
struct Text {
  char *buf;
  int cap;
  int len = 0;
  // cap must be at least 1, since the terminator is written at once.
  Text(char *b, int c) : buf(b), cap(c) { buf[0] = 0; }
  // Set once a character had to be dropped; a text that exactly fills cap - 1 leaves it false.
  bool cut = false;
  void add(const char *s) {
    if (!s) s = "(nil)";
    while (*s) {
      if (len >= cap - 1) { cut = true; break; }
      buf[len++] = *s++;
    }
    buf[len] = 0;
  }
};

// strtol in base 0 that must take the whole text, trailing blanks allowed.
bool convertNumber(const char *s, long *out) {
  char *end;
  // strtol reports overflow only through errno and does not clear it on success, so an old ERANGE
  // would otherwise look like a failure.
  errno = 0;
  long v = strtol(s, &end, 0);
  // end == s means no digits were found, as with an empty text. Base 0 reads "0x10" as 16 and
  // "010" as 8.
  if (end == s || errno == ERANGE) return false;
  end = (char *)skipBlanks(end);
  if (*end) return false;
  if (out) *out = v;
  return true;
}

// One element of an argument grammar.
struct Element {
  bool numeric = false;
  const char *dflt = nullptr;   // start of the parenthesised text
  const char *alts = nullptr;   // same, when it holds alternatives
  const char *close = nullptr;  // the ')'
};

// Parses the element at p (blanks already skipped, not at the end).  Sets
// *optional when a '[' is seen.  Returns the position after the element, or
// null for a malformed grammar.
const char *parseElement(const char *p, Element *e, bool *optional) {
  // The flag is never reset, so every element from the first '[' on is optional. No closing
  // bracket is looked for.
  if (*p == '[') {
    *optional = true;
    p = skipBlanks(p + 1);
    if (!*p) return nullptr;
  }
  if (*p == '#') {
    e->numeric = true;
    p++;
    if (!*p || isBlank(*p)) return nullptr;
  }
  while (*p && !isBlank(*p) && *p != '(') p++;
  // Blanks may separate the name from its parenthesis, so "#bytes (48000)" is one element and not
  // two.
  p = skipBlanks(p);
  if (*p == '(') {
    const char *q = p + 1;
    const char *close = strchr(q, ')');
    if (!close) return nullptr;
    const char *bar = (const char *)memchr(q, '|', close - q);
    if (bar) {
      // A numeric element may have a default but no list of alternatives.
      if (e->numeric) return nullptr;
      e->alts = q;
    }
    e->dflt = q;
    e->close = close;
    p = close + 1;
  }
  return p;
}

bool matchesAlternative(const Element &e, const char *arg) {
  const char *p = e.alts;
  size_t n = strlen(arg);
  // The bound includes the ')' itself so that an empty last alternative is tried: in "(a|)" p ends
  // on the ')' and an empty argument matches.
  while (p <= e.close) {
    const char *end = p;
    while (end < e.close && *end != '|') end++;
    // The lengths must agree first, so "fas" does not pass for "fast".
    if ((size_t)(end - p) == n && memcmp(p, arg, n) == 0) return true;
    p = end + 1;
  }
  return false;
}

// The first character of a table name is skipped whatever it is, so table names need their dash.
// The first match wins; a null name ends the table.
ZOT_BaseArgs_TemplatePtr findByName(const char *stripped, ZOT_BaseArgs_Templates t) {
  if (!t) return nullptr;
  for (; t->at_name; t++)
    if (strcmp(t->at_name[0] ? t->at_name + 1 : t->at_name, stripped) == 0)
      return t;
  return nullptr;
}

// With a null dst nothing is copied or counted. Otherwise dst must have room for the whole group.
void copyGroup(int n, char **src, char **dst, int *count) {
  if (!dst) return;
  for (int i = 0; i < n; i++) dst[(*count)++] = src[i];
}

}  // namespace

extern "C" {

// An alias is an entry with null at_options whose at_doc names its target. The target is returned,
// not the alias entry, so the result's at_name can differ from arg.
ZOT_BaseArgs_TemplatePtr ZOT_BaseArgs_GetTemplatePtr(const char *arg,
                                                     ZOT_BaseArgs_Templates templates) {
  if (!arg || !templates) return nullptr;
  ZOT_BaseArgs_TemplatePtr t = findByName(dropDash(arg), templates);
  // Follow aliases; a chain longer than the table has come back on itself.
  int steps = 0;
  int size = 0;
  for (ZOT_BaseArgs_TemplatePtr p = templates; p->at_name; p++) size++;
  while (t && !t->at_options) {
    // In a table of 11 entries the twelfth hop gives up.
    if (!t->at_doc || ++steps > size) return nullptr;
    t = findByName(dropDash(t->at_doc), templates);
  }
  return t;
}

// Returns how many arguments the first option takes, its name included, or a negative error. For
// "-stack 100000", position 1 passes as a number, position 2 lies past the end where the grammar
// is used up too, and the result is 2.
ZOT_ERes ZOT_BaseArgs_CheckFirst(int nArgs, char **args, ZOT_BaseArgs_Templates templates,
                                 int *pCnt, ZOT_BaseArgs_TemplatePtr *pTemplate) {
  int pos = 0;
  ZOT_BaseArgs_TemplatePtr t = nArgs > 0 ? ZOT_BaseArgs_GetTemplatePtr(args[0], templates) : nullptr;
  // Stored even when the check fails later: ZOT_BaseArgs_Partition uses it to tell a misused
  // option from an unknown one.
  if (pTemplate) *pTemplate = t;
  ZOT_ERes res;
  if (!t) {
    res = -EINVAL;
  } else {
    const char *g = t->at_options;
    bool optional = false;
    for (;;) {
      pos++;
      // The end of the vector is treated like the start of another option.
      const char *arg = pos < nArgs ? args[pos] : "-";
      g = skipBlanks(g);
      if (!*g) {
        res = arg[0] == '-' ? pos : -EINVAL;
        break;
      }
      Element e;
      // The element is parsed before the argument is tested for a dash, because its own '['
      // decides whether it may be absent: "-mode fast" succeeds only after "[#n (3)" has been
      // read.
      g = parseElement(g, &e, &optional);
      if (!g) {
        // This code blames the template, whereas -EINVAL blames the arguments.
        res = -ENOSYS;
        break;
      }
      if (arg[0] == '-') {
        res = optional ? pos : -EINVAL;
        break;
      }
      if (e.numeric && !convertNumber(arg, nullptr)) {
        res = -EINVAL;
        break;
      }
      if (e.alts && !matchesAlternative(e, arg)) {
        res = -EINVAL;
        break;
      }
    }
  }
  if (pCnt) *pCnt = pos;
  return res;
}

ZOT_ERes ZOT_BaseArgs_GetUsageMsg(const char *arg, ZOT_BaseArgs_Templates templates,
                                  char *buf, int len) {
  if (!buf || len <= 0) return -ENOMEM;
  ZOT_BaseArgs_TemplatePtr t = ZOT_BaseArgs_GetTemplatePtr(arg, templates);
  if (!t) {
    buf[0] = 0;
    return -EINVAL;
  }
  char tmp[kUsageBytes];
  Text u(tmp, sizeof tmp);
  // arg cannot be null here, since the lookup would have found no template.
  const char *stripped = dropDash(arg);
  u.add(stripped);
  u.add(" ");
  u.add(t->at_options);
  u.add("  {");
  u.add(t->at_doc);
  u.add("}");
  // The names differ when an alias was followed: "-m" resolves to "-mode" and gets the note.
  if (strcmp(stripped, dropDash(t->at_name)) != 0) {
    u.add(" {alias for ");
    u.add(t->at_name);
    u.add("}");
  }
  Text out(buf, len);
  out.add(tmp);
  return out.cut ? -ENOMEM : 0;
}

// A group runs from one argument up to the next that starts with '-'; the first group may lack the
// dash. After a bad group the loop goes on copying, so each list may need nArgs slots, but the
// counts are stored only on success.
ZOT_ERes ZOT_BaseArgs_Partition(int nArgs, char **args, ZOT_BaseArgs_Templates templates,
                                int *nKnownArgs, char **knownArgs, int *nUnknownArgs,
                                char **unknownArgs, char *msgBuf, int msgBufLen) {
  char reasonBuf[kReasonBytes];
  Text reason(reasonBuf, sizeof reasonBuf);
  bool haveReason = false;
  int nKnown = 0, nUnknown = 0;
  int i = 0;
  while (i < nArgs) {
    int groupLen = 1;
    while (i + groupLen < nArgs && args[i + groupLen][0] != '-') groupLen++;
    ZOT_BaseArgs_TemplatePtr t = nullptr;
    // The check sees all remaining arguments, yet it stops at the next dash and so stays within
    // this group.
    ZOT_ERes res = ZOT_BaseArgs_CheckFirst(nArgs - i, args + i, templates, nullptr, &t);
    if (t) {
      if (res < 0 && !haveReason) {
        haveReason = true;
        reason.add(args[i]);
        reason.add(" usage: ");
        char usage[kUsageBytes];
        ZOT_BaseArgs_GetUsageMsg(args[i], templates, usage, sizeof usage);
        reason.add(usage);
      }
      copyGroup(groupLen, args + i, knownArgs, &nKnown);
    } else {
      // Passing no unknown list turns unknown arguments into an error.
      if (!unknownArgs && !haveReason) {
        haveReason = true;
        reason.add(args[i]);
        reason.add(": unknown arg");
      }
      copyGroup(groupLen, args + i, unknownArgs, &nUnknown);
    }
    i += groupLen;
  }
  if (haveReason) {
    if (msgBuf && msgBufLen > 0) {
      Text m(msgBuf, msgBufLen);
      m.add(reasonBuf);
    }
    return -EINVAL;
  }
  if (nKnownArgs) *nKnownArgs = nKnown;
  if (nUnknownArgs) *nUnknownArgs = nUnknown;
  return 0;
}

ZOT_ERes ZOT_BaseArgs_GetDefault(ZOT_BaseArgs_TemplatePtr at, int index,
                                 ZOT_BaseArgs_Templates templates, char *buf) {
  if (!at || !at->at_options || index <= 0) return -ERANGE;
  const char *p = at->at_options;
  const char *dflt = nullptr, *dEnd = nullptr;
  for (int e = 1; e <= index; e++) {
    // Cleared for each element, so that an earlier default is not returned for a later element
    // without one.
    dflt = dEnd = nullptr;
    p = skipBlanks(p);
    if (!*p) return -ERANGE;
    if (*p == '[') p = skipBlanks(p + 1);
    while (*p && !isBlank(*p) && *p != '(') p++;
    if (!*p) return -ERANGE;
    p = skipBlanks(p);
    if (*p == '(') {
      dflt = ++p;
      while (*p && *p != '|' && *p != ')') p++;
      // The default ends at the first '|', so "(fast|slow|safe)" yields "fast".
      dEnd = p;
      while (*p && *p != ')') p++;
      if (!*p) return -ERANGE;
      p++;
    }
  }
  if (!dflt) return -EINVAL;
  size_t n = dEnd - dflt;
  if (n > kDefaultBytes - 1) n = kDefaultBytes - 1;
  memcpy(buf, dflt, n);
  buf[n] = 0;
  return 0;
}

ZOT_ERes ZOT_BaseArgs_Get(int nArgs, char **args, ZOT_BaseArgs_Templates templates,
                          const char *argName, int index, ZOT_Bool useDefault,
                          char **sp, long *np) {
  const char *name = dropDash(argName);
  ZOT_BaseArgs_TemplatePtr t = ZOT_BaseArgs_GetTemplatePtr(argName, templates);
  if (!t) return -EINVAL;
  char *value = nullptr;
  // The default is fetched first and gives way to a value found on the command line.
  if (useDefault && index > 0) {
    char d[kDefaultBytes];
    if (ZOT_BaseArgs_GetDefault(t, index, templates, d) == 0) {
      // The value must outlive the call.
      size_t n = strlen(d) + 1;
      value = (char *)ZOT_MM_Alloc(n, 1, 0);
      if (!value) return -ENOMEM;
      memcpy(value, d, n);
    }
  }
  for (int i = 0; i < nArgs; i++) {
    // The name is compared as the caller wrote it and aliases are not followed here; the argument
    // must carry its dash.
    if (args[i][0] != '-' || strcmp(args[i] + 1, name) != 0) continue;
    if (index == 0) {
      value = args[i];
    } else if (i + index < nArgs) {
      // Everything up to index must belong to the same group: in "-mode fast -noexec", index 2
      // meets a dash and the default stands.
      bool all = true;
      for (int k = 1; k <= index; k++)
        if (args[i + k][0] == '-') all = false;
      if (all) value = args[i + index];
    }
    break;
  }
  if (!value) return -ERANGE;
  // Stored before the conversion, so a caller that gets -EINVAL for "12k" still has the text.
  if (sp) *sp = value;
  if (np && !convertNumber(value, np)) return -EINVAL;
  return 0;
}

ZOT_ERes ZOT_BaseArgs_EnumerateTemplates(ZOT_BaseArgs_Templates templates,
                                         ZOT_ERes (*proc)(ZOT_BaseArgs_TemplatePtr, ZOT_Ref),
                                         ZOT_Ref data) {
  if (!templates) return 0;
  for (ZOT_BaseArgs_TemplatePtr t = templates; t->at_name; t++) {
    ZOT_ERes r = proc(t, data);
    // Only a negative result stops the walk; positive ones are dropped.
    if (r < 0) return r;
  }
  return 0;
}

ZOT_ERes ZOT_BaseArgs_OverrideTemplateDefaults(ZOT_BaseArgs_Templates overrides,
                                               ZOT_BaseArgs_Templates templates) {
  if (!overrides || !templates) return 0;
  for (ZOT_BaseArgs_TemplatePtr o = overrides; o->at_name; o++) {
    ZOT_BaseArgs_TemplatePtr t = templates;
    while (t->at_name && strcmp(t->at_name, o->at_name) != 0) t++;
    if (!t->at_name) return -EINVAL;
    // Only the pointer is taken, so the override's text must live as long as the table. Entries
    // replaced before an unknown name stay replaced.
    t->at_options = o->at_options;
  }
  return 0;
}

ZOT_ERes ZOT_BaseArgs_Tokenize(const char *s, char *argsBuf, int sizeOfArgsBuf) {
  size_t len = strlen(s);
  if (sizeOfArgsBuf <= 0 || len + 1 >= (size_t)sizeOfArgsBuf) return -ENOMEM;
  // Pointers fill the front of the buffer and len + 1 bytes at the rear hold the text. With 8-byte
  // pointers, "ls -l" in 64 bytes gives 58 / 8 = 7 slots and text from offset 56. The text fits
  // because each token's NUL takes the place of a blank, a quote or the final NUL.
  size_t slots = (sizeOfArgsBuf - len - 1) / sizeof(char *);
  char **ptrs = (char **)argsBuf;
  char *text = argsBuf + slots * sizeof(char *);
  size_t n = 0;
  const char *p = s;
  for (;;) {
    p = skipBlanks(p);
    if (!*p) break;
    const char *start, *end;
    // A quote counts only at the start of a token and has no escape; "" gives an empty token.
    if (*p == '"') {
      start = p + 1;
      end = strchr(start, '"');
      if (!end) return -EINVAL;
      p = end + 1;
    } else {
      start = p;
      while (*p && !isBlank(*p)) p++;
      end = p;
    }
    if (n >= slots) return -ENOMEM;
    size_t k = end - start;
    memcpy(text, start, k);
    text[k] = 0;
    ptrs[n++] = text;
    text += k + 1;
  }
  return (ZOT_ERes)n;
}

}  // extern "C"
