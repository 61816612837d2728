/* The small download plug-in that bench/download_plugin_batches.cpp runs: reads its argument file, writes
 * each download's file and reports every one a success with a status message moved into the inbox. Just
 * enough JSON for the argument files the relay and the bench's python3 loop write (strings with \" \\ \/ and
 * \u00XX escapes, numbers without fractions). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char text[1 << 16];

/* The string value after key, unescaped into out; 0 when absent. */
static int string_after(const char* from, const char* key, char* out, size_t size, const char** end) {
  const char* at = strstr(from, key);
  size_t n = 0;
  if (at == NULL)
    return 0;
  at += strlen(key);
  while (*at && *at != '"')
    ++at;
  if (*at != '"')
    return 0;
  for (++at; *at && *at != '"' && n + 1 < size; ++at) {
    if (*at == '\\') {
      ++at;
      if (*at == 'u') {
        char hex[5] = {at[1], at[2], at[3], at[4], 0};
        out[n++] = (char)strtol(hex, NULL, 16);
        at += 4;
        continue;
      }
    }
    out[n++] = *at;
  }
  out[n] = 0;
  if (end)
    *end = at;
  return 1;
}

static long long number_after(const char* from, const char* key, const char** end) {
  const char* at = strstr(from, key);
  char* stop = NULL;
  long long value;
  if (at == NULL)
    return -1;
  at += strlen(key);
  while (*at == ' ' || *at == ':')
    ++at;
  value = strtoll(at, &stop, 10);
  if (end)
    *end = stop;
  return value;
}

int main(int argc, char** argv) {
  static char inbox[4096], file[4096], part[8192], final[8192], status[1 << 15];
  const char *prefix = "--downloads=", *at = NULL;
  size_t length, used = 0;
  long long batch;
  FILE* f;
  if (argc != 2 || strncmp(argv[1], prefix, strlen(prefix)) != 0)
    return 2;
  f = fopen(argv[1] + strlen(prefix), "rb");
  if (f == NULL)
    return 3;
  length = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[length] = 0;
  batch = number_after(text, "\"id\"", NULL);
  if (!string_after(text, "\"inbox\"", inbox, sizeof inbox, NULL))
    return 4;
  at = strstr(text, "\"downloads\"");
  used += (size_t)snprintf(status, sizeof status, "{\"message\":\"status\",\"id\":%lld,\"status\":[", batch);
  while (at != NULL && (at = strstr(at, "{")) != NULL) {
    const long long id = number_after(at, "\"id\"", &at);
    if (!string_after(at, "\"file\"", file, sizeof file, &at))
      break;
    f = fopen(file, "wb");
    if (f == NULL)
      return 5;
    fputs("a download plug-in's file\n", f);
    fclose(f);
    used += (size_t)snprintf(status + used, sizeof status - used,
                             "%s{\"id\":%lld,\"success\":true,\"error\":null}",
                             status[used - 1] == '[' ? "" : ",", id);
  }
  snprintf(status + used, sizeof status - used, "]}");
  snprintf(part, sizeof part, "%s/.part%lld", inbox, batch);
  snprintf(final, sizeof final, "%s/plugin_%lld", inbox, batch);
  f = fopen(part, "wb");
  if (f == NULL)
    return 6;
  fputs(status, f);
  fclose(f);
  return rename(part, final) == 0 ? 0 : 7;
}
