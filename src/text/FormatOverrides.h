#pragma once

// Replacement texts for "{name}" formats, by format key. A set is read from
// override data (one "key<TAB>replacement" per line); a context searches its
// sets, the most recently added first; a scope adds a set to a context for as
// long as it lives.

#include <memory>
#include <utility>
#include <vector>

#include "core/Containers.h"
#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"

// GetOverride of a key the set has no replacement for.
class FormatOverrideNotFound : public DebuggableException {};

// The replacements of one block of override data. The entries view the data, which is not copied: it must
// stay alive and unchanged as long as the set and any text taken from it is in use.
class FormatOverrideSet {
public:
  using Entry = std::pair<UStringRef<UTF8>, UStringRef<UTF8>>; // (key, replacement)

  // Lines end at CR or LF (each on its own); a line is a key, one or more tabs and the replacement (all
  // after the line's last tab). Lines without a tab, or with an empty key, are skipped.
  FormatOverrideSet(const UStringRef<UTF8>& overrides, const UStringRef<UTF8>& name);
  FormatOverrideSet(const FormatOverrideSet&) = default;
  FormatOverrideSet& operator=(const FormatOverrideSet&) = delete;

  bool HasOverride(const UStringRef<UTF8>& key) const;
  // The replacement for the key; FormatOverrideNotFound when none. With a key given more than once, the
  // replacement that sorts lowest.
  UStringRef<UTF8> GetOverride(const UStringRef<UTF8>& key) const;

  // Sorted by key, then by replacement.
  const std::vector<Entry>& Entries() const noexcept { return entries_; }
  const CopiedUString<UTF8>& Name() const noexcept { return name_; }

private:
  const Entry* Find(const UStringRef<UTF8>& key) const;

  std::vector<Entry> entries_;
  CopiedUString<UTF8> name_;
};

// A list of override sets ("languages"), the most recently added first. The base class is the default
// context; a custom context derives from it. Sets are added and removed only while no other thread formats
// with the context; lookups may run on any number of threads at once.
class FormatOverrideContext {
public:
  FormatOverrideContext() = default;
  // Empties the list; the scopes still pointing into it are not told (a context must outlive its scopes).
  virtual ~FormatOverrideContext();
  FormatOverrideContext(const FormatOverrideContext&) = delete;
  FormatOverrideContext& operator=(const FormatOverrideContext&) = delete;

  virtual bool HasOverride(const UStringRef<UTF8>& key) const;
  // The replacement from the first set that has the key, else the default text. Never throws.
  virtual UStringRef<UTF8> Override(const UStringRef<UTF8>& key, const UStringRef<UTF8>& defaultText) const;
  // The key is its own default text.
  virtual UStringRef<UTF8> Override(const UStringRef<UTF8>& key) const;
  // Links at the front of the list.
  virtual void AddLanguage(ListLink<const FormatOverrideSet>& link);
  virtual void RemoveLanguage(ListLink<const FormatOverrideSet>& link);
  virtual bool isCustom() const;
  // A new, empty context of the same kind.
  virtual std::unique_ptr<FormatOverrideContext> CreateNewInstance() const;

protected:
  ListOf<const FormatOverrideSet> languages_;
};

// Adds a set to a context for the scope's lifetime, so that sets stack: the scope made last is searched
// first. The set and the context must outlive the scope.
class FormatOverrideScope {
public:
  FormatOverrideScope(const FormatOverrideSet& set, FormatOverrideContext& context);
  virtual ~FormatOverrideScope();
  FormatOverrideScope(const FormatOverrideScope&) = delete;
  FormatOverrideScope& operator=(const FormatOverrideScope&) = delete;

private:
  ListLink<const FormatOverrideSet> link_;
  FormatOverrideContext& context_;
};

// The installed custom context, else the process's default context. UFormat(key, defaultText) asks it.
FormatOverrideContext& GlobalFormatOverrideContext();
// Takes the context out of the holder (leaving it empty) and installs it; the previous custom context is
// destroyed unless it is the same object. An empty holder removes the custom context.
void SetCustomFormatOverrideContext(std::unique_ptr<FormatOverrideContext>& context);
// The installed custom context, or null.
FormatOverrideContext* GetCustomFormatOverrideContext();
