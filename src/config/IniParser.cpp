#include "config/IniParser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/Ascii.h"

namespace {

// Room for the escaped form of the longest value the reader accepts (three bytes per byte) and `""`.
constexpr std::size_t kWriterCapacity = 3 * kIniMaxValueBytes + 4;
// The reader decodes into this capacity: at most kIniMaxValueBytes bytes.
constexpr std::size_t kReaderCapacity = kIniMaxValueBytes + 1;

unsigned char Fold(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool StartsIgnoringAsciiCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && EqualIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

int HexValue(unsigned char c) noexcept {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// A stored text ends at its first zero byte, as for the C readers of the same files.
std::string_view UpToZero(std::string_view s) noexcept {
  const std::size_t zero = s.find('\0');
  return zero == std::string_view::npos ? s : s.substr(0, zero);
}

std::string Folded(std::string_view key) {
  std::string folded(key);
  for (char& c : folded)
    c = static_cast<char>(Fold(static_cast<unsigned char>(c)));
  return folded;
}

int32_t Find(const dictionary* d, std::string_view key) {
  const auto found = d->index.find(Folded(key));
  return found == d->index.end() ? -1 : found->second;
}

bool IsSection(const std::string& key) noexcept {
  return key.find(':') == std::string::npos;
}

// One line of the file (without its LF); the section name in force is updated by section lines.
void ParseLine(dictionary* d, std::string_view line, std::string& section) {
  line = strskp(line);
  if (line.empty() || line[0] == ';' || line[0] == '#')
    return;
  if (line[0] == '[' && line.size() > 1 && line[1] != '\r' && line[1] != '\n') {
    std::string_view name = line.substr(1);
    name = name.substr(0, name.find_first_of("\r\n"));
    const std::size_t close = name.rfind(']');
    if (close != std::string_view::npos)
      name = name.substr(0, close);
    if (name.size() > kIniMaxKeyBytes)
      return;
    section.assign(name);
    // An existing entry of that name stays as it is.
    if (Find(d, section) < 0)
      dictionary_set(d, section, std::nullopt);
    return;
  }
  const std::size_t equals = line.find('=');
  if (equals == 0 || equals == std::string_view::npos)
    return;
  const std::string_view name = strcrop(line.substr(0, equals));
  std::string_view rest = line.substr(equals + 1);
  std::size_t skip = 0;
  while (skip < rest.size() && Ascii::CWhiteSpace().Contains(static_cast<unsigned char>(rest[skip])))
    ++skip;
  rest = rest.substr(skip);
  std::string_view raw;
  if (rest.size() >= 2 && rest[0] == '"' && rest[1] != '"') {
    raw = rest.substr(1);
    raw = raw.substr(0, raw.find('"'));
  } else {
    raw = rest.substr(0, rest.find('\n'));
    if (raw.empty())
      return;
  }
  if (raw == "\"\"" || raw == "''")
    raw = std::string_view();
  else
    raw = strcrop(raw);
  std::string value;
  if (!DecodeFromFileFormat(raw, value, kReaderCapacity))
    return;
  if (section.size() + 1 + name.size() > kIniMaxKeyBytes)
    return;
  std::string key;
  key.reserve(section.size() + 1 + name.size());
  key.append(section).append(1, ':').append(name);
  dictionary_set(d, key, std::string_view(UpToZero(value)));
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

} // namespace

uint32_t dictionary_hash(std::string_view key) noexcept {
  uint32_t h = 0;
  for (const char c : key) {
    uint32_t b = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    if (c >= 'A' && c <= 'Z')
      b += 32;
    h += b;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

dictionary* dictionary_new(int32_t size) {
  auto* d = new dictionary;
  d->size = size <= 0 ? 128 : size;
  d->val.resize(static_cast<std::size_t>(d->size));
  d->key.resize(static_cast<std::size_t>(d->size));
  d->hash.resize(static_cast<std::size_t>(d->size));
  return d;
}

void dictionary_del(dictionary* d) noexcept {
  delete d;
}

const std::string* dictionary_get(const dictionary* d, std::string_view key) {
  if (d == nullptr)
    return nullptr;
  const int32_t i = Find(d, key);
  if (i < 0 || !d->val[i])
    return nullptr;
  return &*d->val[i];
}

void dictionary_set(dictionary* d, std::string_view key, std::optional<std::string_view> value) {
  if (d == nullptr)
    return;
  const int32_t i = Find(d, key);
  if (i >= 0) {
    if (value)
      d->val[i] = std::string(*value);
    else
      d->val[i].reset();
    return;
  }
  if (d->n == d->size) {
    d->size *= 2;
    d->val.resize(static_cast<std::size_t>(d->size));
    d->key.resize(static_cast<std::size_t>(d->size));
    d->hash.resize(static_cast<std::size_t>(d->size));
  }
  d->key[d->n] = std::string(key);
  if (value)
    d->val[d->n] = std::string(*value);
  else
    d->val[d->n].reset();
  d->hash[d->n] = dictionary_hash(key);
  d->index.emplace(Folded(key), d->n);
  ++d->n;
}

void dictionary_setint(dictionary* d, std::string_view key, int value) {
  char text[32];
  std::snprintf(text, sizeof text, "%d", value);
  dictionary_set(d, key, std::string_view(text));
}

void dictionary_setdouble(dictionary* d, std::string_view key, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  dictionary_set(d, key, std::string_view(text));
}

int dictionary_getint(const dictionary* d, std::string_view key, int notFound) {
  const std::string* value = dictionary_get(d, key);
  return value == nullptr ? notFound : std::atoi(value->c_str());
}

double dictionary_getdouble(const dictionary* d, std::string_view key, double notFound) {
  const std::string* value = dictionary_get(d, key);
  return value == nullptr ? notFound : std::atof(value->c_str());
}

char dictionary_getchar(const dictionary* d, std::string_view key, char notFound) {
  const std::string* value = dictionary_get(d, key);
  return value == nullptr || value->empty() ? notFound : (*value)[0];
}

void dictionary_dump(const dictionary* d, std::FILE* out) {
  if (d == nullptr || out == nullptr)
    return;
  if (d->n == 0) {
    std::fprintf(out, "empty dictionary\n");
    return;
  }
  for (int32_t i = 0; i < d->n; ++i)
    std::fprintf(out, "%20s\t[%s]\n", d->key[i].c_str(), d->val[i] ? d->val[i]->c_str() : "UNDEF");
}

dictionary* iniparser_load_bytes(std::string_view contents) {
  dictionary* d = dictionary_new(0);
  std::string section;
  try {
    while (!contents.empty()) {
      const std::size_t lf = contents.find('\n');
      const std::size_t length = lf == std::string_view::npos ? contents.size() : lf + 1;
      if (length <= kIniMaxLineBytes)
        ParseLine(d, UpToZero(contents.substr(0, length)), section);
      contents.remove_prefix(length);
    }
  } catch (...) {
    dictionary_del(d);
    throw;
  }
  return d;
}

dictionary* iniparser_load(const char* path) {
  if (path == nullptr)
    return nullptr;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  dictionary* d = dictionary_new(0);
  std::string section;
  std::string line;
  bool skipping = false; // inside a line longer than the limit
  char block[65536];
  try {
    for (;;) {
      const ssize_t got = ::read(fd, block, sizeof block);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        break;
      std::string_view rest(block, static_cast<std::size_t>(got));
      while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        const std::string_view piece = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
        rest.remove_prefix(piece.size());
        if (!skipping) {
          if (line.size() + piece.size() > kIniMaxLineBytes) {
            skipping = true;
            line.clear();
          } else {
            line.append(piece);
          }
        }
        if (lf != std::string_view::npos) {
          if (!skipping)
            ParseLine(d, UpToZero(line), section);
          line.clear();
          skipping = false;
        }
      }
    }
    if (!skipping && !line.empty())
      ParseLine(d, UpToZero(line), section);
  } catch (...) {
    ::close(fd);
    dictionary_del(d);
    throw;
  }
  ::close(fd);
  return d;
}

int iniparser_dump_ini(const dictionary* d, int fd) {
  if (d == nullptr || fd < 0)
    return -1;
  std::string out;
  std::string escaped;
  bool anySection = false;
  for (int32_t s = 0; s < d->n; ++s) {
    if (!IsSection(d->key[s]))
      continue;
    anySection = true;
    const std::string prefix = d->key[s] + ":";
    bool headerWritten = false;
    for (int32_t i = 0; i < d->n; ++i) {
      if (!d->val[i] || !StartsIgnoringAsciiCase(d->key[i], prefix))
        continue;
      // A name beginning with "[" would read back as a section line, one holding "=" (from a section line
      // with a colon) as another setting: either would take other settings along.
      const std::string_view rest = std::string_view(d->key[i]).substr(prefix.size());
      if ((!rest.empty() && rest[0] == '[') || rest.find('=') != std::string_view::npos)
        continue;
      if (!EncodeToFileFormat(*d->val[i], escaped, kWriterCapacity))
        continue;
      if (!headerWritten) {
        out.append("\n[").append(d->key[s]).append("]\n");
        headerWritten = true;
      }
      const std::string_view name = std::string_view(d->key[i]).substr(prefix.size());
      out.append(name);
      if (name.size() < 30)
        out.append(30 - name.size(), ' ');
      out.append(" = ").append(escaped).append("\n");
    }
    if (out.size() >= 65536) {
      if (!WriteAll(fd, out))
        return -1;
      out.clear();
    }
  }
  if (anySection) {
    out.append("\n");
  } else {
    for (int32_t i = 0; i < d->n; ++i) {
      if (!d->val[i] || !EncodeToFileFormat(*d->val[i], escaped, kWriterCapacity))
        continue;
      out.append(d->key[i]).append(" = ").append(escaped).append("\n");
    }
  }
  return WriteAll(fd, out) ? 0 : -1;
}

namespace {

// The section a section line names, as the reader takes it; nullopt for any other line.
std::optional<std::string_view> SectionOfLine(std::string_view trimmed) {
  if (trimmed.size() < 2 || trimmed[0] != '[' || trimmed[1] == '\r' || trimmed[1] == '\n')
    return std::nullopt;
  std::string_view name = trimmed.substr(1);
  name = name.substr(0, name.find_first_of("\r\n"));
  const std::size_t close = name.rfind(']');
  if (close != std::string_view::npos)
    name = name.substr(0, close);
  return name;
}

void AppendSetting(std::string& out, std::string_view name, std::string_view escaped) {
  out.append(name);
  if (name.size() < 30)
    out.append(30 - name.size(), ' ');
  out.append(" = ").append(escaped).append("\n");
}

} // namespace

int iniparser_dump_ini_over(const dictionary* d, std::string_view old, int fd) {
  if (d == nullptr || fd < 0)
    return -1;
  std::string out;
  std::string escaped;
  std::string section;
  std::vector<bool> written(static_cast<std::size_t>(d->n), false);
  std::set<std::string> live;
  for (int32_t i = 0; i < d->n; ++i) {
    const std::size_t colon = d->key[i].find(':');
    if (d->val[i] && colon != std::string::npos)
      live.insert(Folded(std::string_view(d->key[i]).substr(0, colon)));
  }
  while (!old.empty()) {
    const std::size_t lf = old.find('\n');
    const std::size_t length = lf == std::string_view::npos ? old.size() : lf + 1;
    const std::string_view line = old.substr(0, length);
    old.remove_prefix(length);
    const std::string_view trimmed = strskp(UpToZero(line));
    const std::size_t equals = trimmed.find('=');
    const bool setting = !trimmed.empty() && trimmed[0] != ';' && trimmed[0] != '#' && trimmed[0] != '[' &&
                         equals != 0 && equals != std::string_view::npos;
    if (!setting) {
      if (const std::optional<std::string_view> name = SectionOfLine(trimmed)) {
        section.assign(*name);
        // A section without a setting left goes, as iniparser_dump_ini leaves it out; comments around it
        // stay.
        if (live.count(Folded(section)) == 0)
          continue;
      }
      out.append(line);
      if (lf == std::string_view::npos)
        out.append("\n");
      continue;
    }
    // A setting line: the dictionary's value in its place, once; a setting it no longer holds goes.
    const std::string_view name = strcrop(trimmed.substr(0, equals));
    std::string key;
    key.append(section).append(1, ':').append(name);
    const int32_t i = Find(d, key);
    if (i < 0 || !d->val[i] || written[static_cast<std::size_t>(i)])
      continue;
    written[static_cast<std::size_t>(i)] = true;
    if (EncodeToFileFormat(*d->val[i], escaped, kWriterCapacity))
      AppendSetting(out, name, escaped);
  }
  // What the old text lacks, in the layout of iniparser_dump_ini.
  for (int32_t s = 0; s < d->n; ++s) {
    if (!IsSection(d->key[s]))
      continue;
    const std::string prefix = d->key[s] + ":";
    bool headerWritten = false;
    for (int32_t i = 0; i < d->n; ++i) {
      if (written[static_cast<std::size_t>(i)] || !d->val[i] || !StartsIgnoringAsciiCase(d->key[i], prefix))
        continue;
      const std::string_view rest = std::string_view(d->key[i]).substr(prefix.size());
      if ((!rest.empty() && rest[0] == '[') || rest.find('=') != std::string_view::npos)
        continue;
      if (!EncodeToFileFormat(*d->val[i], escaped, kWriterCapacity))
        continue;
      if (!headerWritten) {
        out.append("\n[").append(d->key[s]).append("]\n");
        headerWritten = true;
      }
      AppendSetting(out, rest, escaped);
    }
  }
  return WriteAll(fd, out) ? 0 : -1;
}

void iniparser_dump(const dictionary* d, std::FILE* out) {
  if (d == nullptr || out == nullptr)
    return;
  for (int32_t i = 0; i < d->n; ++i) {
    if (d->val[i])
      std::fprintf(out, "[%s]=[%s]\n", d->key[i].c_str(), d->val[i]->c_str());
    else
      std::fprintf(out, "[%s]=UNDEF\n", d->key[i].c_str());
  }
}

void iniparser_dump_lua(const dictionary* d, std::FILE* out) {
  if (d == nullptr || out == nullptr)
    return;
  std::fprintf(out, "ini={}\n");
  for (int32_t i = 0; i < d->n; ++i) {
    std::string key = d->key[i].substr(0, 1024);
    for (char& c : key)
      if (c == ':' || c == '/')
        c = '.';
    if (d->val[i])
      std::fprintf(out, "ini.%s='%s'\n", key.c_str(), d->val[i]->c_str());
    else
      std::fprintf(out, "ini.%s={}\n", key.c_str());
  }
}

void iniparser_freedict(dictionary* d) noexcept {
  dictionary_del(d);
}

const std::string* iniparser_getstr(const dictionary* d, std::string_view key) {
  return dictionary_get(d, key);
}

int iniparser_setstr(dictionary* d, std::string_view key, std::optional<std::string_view> value) {
  dictionary_set(d, key, value);
  return 0;
}

bool iniparser_find_entry(const dictionary* d, std::string_view key) {
  return d != nullptr && Find(d, key) >= 0;
}

int iniparser_getint(const dictionary* d, std::string_view key, int notFound) {
  return dictionary_getint(d, key, notFound);
}

double iniparser_getdouble(const dictionary* d, std::string_view key, double notFound) {
  return dictionary_getdouble(d, key, notFound);
}

int iniparser_getboolean(const dictionary* d, std::string_view key, int notFound) {
  const std::string* value = dictionary_get(d, key);
  if (value == nullptr || value->empty())
    return notFound;
  switch ((*value)[0]) {
  case 'y':
  case 'Y':
  case '1':
  case 't':
  case 'T':
    return 1;
  case 'n':
  case 'N':
  case '0':
  case 'f':
  case 'F':
    return 0;
  default:
    return notFound;
  }
}

int32_t iniparser_getnsec(const dictionary* d) noexcept {
  if (d == nullptr)
    return -1;
  int32_t count = 0;
  for (int32_t i = 0; i < d->n; ++i)
    count += IsSection(d->key[i]) ? 1 : 0;
  return count;
}

const std::string* iniparser_getsecname(const dictionary* d, int32_t n) noexcept {
  if (d == nullptr || n < 0)
    return nullptr;
  for (int32_t i = 0; i < d->n; ++i)
    if (IsSection(d->key[i]) && n-- == 0)
      return &d->key[i];
  return nullptr;
}

int32_t iniparser_getnextsection(const dictionary* d, int32_t i) noexcept {
  if (d == nullptr || i < -1)
    return -1;
  for (int32_t j = i + 1; j < d->n; ++j)
    if (IsSection(d->key[j]))
      return j;
  return -1;
}

bool iniparser_getsecname_fromhandle(const dictionary* d, int32_t index, std::string& name) {
  if (d == nullptr || index < 0 || index >= d->n)
    return false;
  name = d->key[index];
  return true;
}

bool iniparser_getnamedvalue(const dictionary* d, int32_t sectionIndex, std::string_view name,
                             std::string& value) {
  if (d == nullptr || sectionIndex < 0)
    return false;
  for (int32_t i = sectionIndex + 1; i < d->n; ++i) {
    const std::size_t colon = d->key[i].find(':');
    if (colon == std::string::npos)
      return false;
    if (EqualIgnoringAsciiCase(std::string_view(d->key[i]).substr(colon + 1), name)) {
      if (!d->val[i])
        return false;
      value = *d->val[i];
      return true;
    }
  }
  return false;
}

bool EncodeToFileFormat(std::string_view value, std::string& out, std::size_t capacity) {
  static const char kDigits[] = "0123456789ABCDEF";
  out.clear();
  if (capacity < 4)
    return false;
  if (value.empty()) {
    out = "\"\"";
    return true;
  }
  // Two single quotes alone would read back as the empty value.
  const bool quotes = value == "''";
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '%' || b == '"' || b <= 0x20 || b >= 0x80 || (quotes && out.empty())) {
      out.push_back('%');
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 15]);
    } else {
      out.push_back(c);
    }
    if (out.size() + 3 >= capacity) {
      out.clear();
      return false;
    }
  }
  return true;
}

bool DecodeFromFileFormat(std::string_view text, std::string& out, std::size_t capacity) {
  out.clear();
  if (capacity == 0)
    return false;
  for (std::size_t i = 0; i < text.size();) {
    if (out.size() >= capacity - 1) {
      out.clear();
      return false;
    }
    if (text[i] == '%') {
      const int high = i + 1 < text.size() ? HexValue(static_cast<unsigned char>(text[i + 1])) : -1;
      const int low = i + 2 < text.size() ? HexValue(static_cast<unsigned char>(text[i + 2])) : -1;
      if (high < 0 || low < 0) {
        out.clear();
        return false;
      }
      out.push_back(static_cast<char>(high * 16 + low));
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  return true;
}

std::string_view strskp(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size() && Ascii::CWhiteSpace().Contains(static_cast<unsigned char>(s[i])))
    ++i;
  return s.substr(i);
}

std::string_view strcrop(std::string_view s) noexcept {
  std::size_t n = s.size();
  while (n > 0 && Ascii::CWhiteSpace().Contains(static_cast<unsigned char>(s[n - 1])))
    --n;
  return s.substr(0, n);
}
