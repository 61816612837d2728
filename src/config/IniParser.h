#pragma once

// The INI dialect of the components' configuration and password files: a flat dictionary of entries in
// insertion order (a section entry has a key without ":" and no value; a setting entry has the key
// "section:name" and a value), the reader that fills it from a file and the writer that puts it back on a
// descriptor in the byte layout the other components read. Values are percent-escaped in the file, so that
// blanks, quotes and any byte above 0x7F survive a round trip. Keys compare ignoring ASCII case only.
//
// The engine uses nothing but the C library and holds no global state or locks: its callers serialise every
// use of a dictionary. It works on std::string so that no length is implied by a zero byte; a key or value
// read from a file ends at its first zero byte, as the other readers of these files see it.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The reader keeps lines of up to this many bytes whole and skips longer ones whole.
constexpr std::size_t kIniMaxLineBytes = 16 * 1024;
// A decoded value holds at most this many bytes; a longer one is skipped by the reader, and the registry
// refuses to store one, so that every value written can be read back.
constexpr std::size_t kIniMaxValueBytes = 3072;
// A full key (section, ":", name) holds at most this many bytes.
constexpr std::size_t kIniMaxKeyBytes = 2048;

struct dictionary {
  int32_t n = 0;    // entries in use
  int32_t size = 0; // slots in each of the arrays
  std::vector<std::optional<std::string>> val;
  std::vector<std::string> key;
  std::vector<uint32_t> hash;
  // Key folded to lower case -> index: lookups do not scan the table.
  std::unordered_map<std::string, int32_t> index;
};

// The quick pre-test of key comparison (ASCII letters folded to lower case first).
uint32_t dictionary_hash(std::string_view key) noexcept;
// An empty dictionary with room for size entries (128 for 0 or less).
dictionary* dictionary_new(int32_t size);
void dictionary_del(dictionary* d) noexcept;
// The value of the key: null when the key is absent or its value is.
const std::string* dictionary_get(const dictionary* d, std::string_view key);
// Stores a copy of value (nullopt: absent) under key; an existing key (ASCII case ignored) keeps its index
// and letter case.
void dictionary_set(dictionary* d, std::string_view key, std::optional<std::string_view> value);
void dictionary_setint(dictionary* d, std::string_view key, int value);
void dictionary_setdouble(dictionary* d, std::string_view key, double value);
int dictionary_getint(const dictionary* d, std::string_view key, int notFound);
double dictionary_getdouble(const dictionary* d, std::string_view key, double notFound);
char dictionary_getchar(const dictionary* d, std::string_view key, char notFound);
// Diagnostic listing: "empty dictionary" or one "%20s\t[%s]" line per entry.
void dictionary_dump(const dictionary* d, std::FILE* out);

// The dictionary of the file; null when it cannot be opened for reading.
dictionary* iniparser_load(const char* path);
// The same over bytes in memory (the reader of iniparser_load; also what the fuzzer drives).
dictionary* iniparser_load_bytes(std::string_view contents);
// Writes the dictionary in the file layout; 0, or -1 for a null dictionary, a negative descriptor or a
// failed write.
int iniparser_dump_ini(const dictionary* d, int fd);
// The same over the file's old text, which it keeps: comments, blank lines and section lines stay where they
// are, a setting line takes the dictionary's value (a setting it no longer holds goes, a repeated one goes),
// and what the old text lacks follows at the end as iniparser_dump_ini writes it.
int iniparser_dump_ini_over(const dictionary* d, std::string_view old, int fd);
void iniparser_dump(const dictionary* d, std::FILE* out);
void iniparser_dump_lua(const dictionary* d, std::FILE* out);
void iniparser_freedict(dictionary* d) noexcept;

const std::string* iniparser_getstr(const dictionary* d, std::string_view key);
int iniparser_setstr(dictionary* d, std::string_view key, std::optional<std::string_view> value);
bool iniparser_find_entry(const dictionary* d, std::string_view key);
int iniparser_getint(const dictionary* d, std::string_view key, int notFound);
double iniparser_getdouble(const dictionary* d, std::string_view key, double notFound);
int iniparser_getboolean(const dictionary* d, std::string_view key, int notFound);

// Section entries: their count (-1 for null), the key of the n-th, the index of the first after i (-1 when
// none), the key of the entry at an index, and the value of a named setting of the section at an index.
int32_t iniparser_getnsec(const dictionary* d) noexcept;
const std::string* iniparser_getsecname(const dictionary* d, int32_t n) noexcept;
int32_t iniparser_getnextsection(const dictionary* d, int32_t i) noexcept;
bool iniparser_getsecname_fromhandle(const dictionary* d, int32_t index, std::string& name);
bool iniparser_getnamedvalue(const dictionary* d, int32_t sectionIndex, std::string_view name,
                             std::string& value);

// The file form of a value: "%XX" (upper-case digits) for "%", the double quote, every byte up to 0x20 and
// every byte from 0x80 (and the first quote of a value that is two single quotes); `""` for the empty value.
// False when the result would not stay below capacity - 3.
bool EncodeToFileFormat(std::string_view value, std::string& out, std::size_t capacity);
// Undoes the escaping; false for a "%" without two hexadecimal digits or more than capacity - 1 bytes.
bool DecodeFromFileFormat(std::string_view text, std::string& out, std::size_t capacity);

// White space is space, tab, LF, VT, FF and CR.
std::string_view strskp(std::string_view s) noexcept;
std::string_view strcrop(std::string_view s) noexcept;
