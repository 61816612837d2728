// Feeds arbitrary bytes to the INI reader, writes the dictionary back and reads the written form again:
// the second reading must give the same settings as the first.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/IniParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dictionary* d = iniparser_load_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  char path[] = "/tmp/ini-fuzz-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0)
    std::abort();
  if (iniparser_dump_ini(d, fd) != 0)
    std::abort();
  close(fd);
  dictionary* again = iniparser_load(path);
  unlink(path);
  if (again == nullptr)
    std::abort();
  // Every written setting (present value, key under a section entry) reads back unchanged. Names that
  // hold a colon (from section lines with one) or are "[" are known to come back as other lines.
  for (int32_t i = 0; i < d->n; ++i) {
    if (!d->val[i] || d->key[i].find(':') == std::string::npos)
      continue;
    const std::string section = d->key[i].substr(0, d->key[i].find(':'));
    const std::string name = d->key[i].substr(section.size() + 1);
    if (name.find(':') != std::string::npos || name[0] == '[')
      continue;
    if (!iniparser_find_entry(d, section) || section.empty())
      continue;
    const std::string* back = iniparser_getstr(again, d->key[i]);
    if (back == nullptr || *back != *d->val[i])
      std::abort();
  }
  iniparser_freedict(again);
  iniparser_freedict(d);
  return 0;
}
