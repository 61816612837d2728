#include "text/FormatOverrides.h"

#include <algorithm>
#include <atomic>
#include <new>

// ---- FormatOverrideSet -----------------------------------------------------------------------

FormatOverrideSet::FormatOverrideSet(const UStringRef<UTF8>& overrides, const UStringRef<UTF8>& name)
    : name_(name) {
  const uint8_t* const end = overrides.end();
  const uint8_t* lineStart = overrides.begin();
  const uint8_t* firstTab = nullptr;
  const uint8_t* replacementStart = nullptr;

  const auto addLine = [&](const uint8_t* lineEnd) {
    if (firstTab != nullptr && firstTab != lineStart)
      entries_.emplace_back(UStringRef<UTF8>(lineStart, firstTab),
                            UStringRef<UTF8>(replacementStart, lineEnd));
  };

  for (const uint8_t* p = overrides.begin(); p < end; ++p) {
    if (*p == '\t') {
      if (firstTab == nullptr)
        firstTab = p;
      replacementStart = p + 1; // the last tab of the line wins
    } else if (*p == '\r' || *p == '\n') {
      addLine(p);
      lineStart = p + 1;
      firstTab = nullptr;
      replacementStart = nullptr;
    }
  }
  if (lineStart < end)
    addLine(end);
  std::sort(entries_.begin(), entries_.end());
}

const FormatOverrideSet::Entry* FormatOverrideSet::Find(const UStringRef<UTF8>& key) const {
  const Entry probe(key, UStringRef<UTF8>());
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), probe);
  if (found == entries_.end() || !(found->first == key))
    return nullptr;
  return &*found;
}

bool FormatOverrideSet::HasOverride(const UStringRef<UTF8>& key) const {
  return Find(key) != nullptr;
}

UStringRef<UTF8> FormatOverrideSet::GetOverride(const UStringRef<UTF8>& key) const {
  const Entry* const entry = Find(key);
  if (entry == nullptr)
    throw FormatOverrideNotFound();
  return entry->second;
}

// ---- FormatOverrideContext -------------------------------------------------------------------

FormatOverrideContext::~FormatOverrideContext() {
  languages_.RemoveAll();
}

bool FormatOverrideContext::HasOverride(const UStringRef<UTF8>& key) const {
  for (ListNode* node = languages_.First(); node != nullptr; node = node->NextNode())
    if (ListOf<const FormatOverrideSet>::DownCast(node)->Object()->HasOverride(key))
      return true;
  return false;
}

UStringRef<UTF8> FormatOverrideContext::Override(const UStringRef<UTF8>& key,
                                                 const UStringRef<UTF8>& defaultText) const {
  for (ListNode* node = languages_.First(); node != nullptr; node = node->NextNode()) {
    const FormatOverrideSet& set = *ListOf<const FormatOverrideSet>::DownCast(node)->Object();
    if (set.HasOverride(key))
      return set.GetOverride(key);
  }
  return defaultText;
}

UStringRef<UTF8> FormatOverrideContext::Override(const UStringRef<UTF8>& key) const {
  return Override(key, key);
}

void FormatOverrideContext::AddLanguage(ListLink<const FormatOverrideSet>& link) {
  languages_.Add(link, BeforeStart());
}

void FormatOverrideContext::RemoveLanguage(ListLink<const FormatOverrideSet>& link) {
  if (link.InList() == &languages_)
    languages_.Remove(link);
}

bool FormatOverrideContext::isCustom() const {
  return false;
}

std::unique_ptr<FormatOverrideContext> FormatOverrideContext::CreateNewInstance() const {
  return std::make_unique<FormatOverrideContext>();
}

// ---- FormatOverrideScope ---------------------------------------------------------------------

FormatOverrideScope::FormatOverrideScope(const FormatOverrideSet& set, FormatOverrideContext& context)
    : link_(&set), context_(context) {
  // Should AddLanguage throw, the link is released by its own destructor.
  context_.AddLanguage(link_);
}

FormatOverrideScope::~FormatOverrideScope() {
  context_.RemoveLanguage(link_);
}

// ---- The global context ----------------------------------------------------------------------

namespace {

// The installed custom context (owned), or null.
std::atomic<FormatOverrideContext*> theCustomContext{nullptr};

// Destroys the custom context at process exit.
struct CustomContextReaper {
  ~CustomContextReaper() { delete theCustomContext.exchange(nullptr); }
};

FormatOverrideContext& DefaultContext() {
  // Never destroyed, so that messages formatted while the process exits still find a context; it holds no
  // sets at exit unless a scope was leaked.
  alignas(FormatOverrideContext) static unsigned char storage[sizeof(FormatOverrideContext)];
  static FormatOverrideContext* const context = ::new (storage) FormatOverrideContext();
  return *context;
}

} // namespace

FormatOverrideContext& GlobalFormatOverrideContext() {
  if (FormatOverrideContext* const custom = theCustomContext.load(std::memory_order_acquire))
    return *custom;
  return DefaultContext();
}

void SetCustomFormatOverrideContext(std::unique_ptr<FormatOverrideContext>& context) {
  static CustomContextReaper reaper;
  FormatOverrideContext* const fresh = context.release();
  FormatOverrideContext* const old = theCustomContext.exchange(fresh, std::memory_order_acq_rel);
  if (old != nullptr && old != fresh)
    delete old;
}

FormatOverrideContext* GetCustomFormatOverrideContext() {
  return theCustomContext.load(std::memory_order_acquire);
}
