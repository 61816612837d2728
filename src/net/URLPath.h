#pragma once
// URL paths in encoded form: the path view, its segments, the segment loop and the path builder.
#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"

class URL;
class URLBuilder;
class URLInfo;

class URLPathBuilderaNonAscii : public DebuggableException {};
class NoSuchURLPathComponent : public DebuggableException {};
class URLHasNoLastComponent : public DebuggableException {};

// A view of an encoded path; absolute when it starts with "/".
class URLPath {
public:
  URLPath() noexcept = default;
  explicit URLPath(const UStringRef<UTF8>& text) noexcept : text_(text) {}

  UStringRef<UTF8> Text() const noexcept { return text_; }
  bool IsAbsolute() const noexcept { return !text_.IsEmpty() && *text_.begin() == '/'; }
  // The path without its leading "/" when absolute, else the whole path.
  URLPath RelativePart() const noexcept;
  ::URL URL() const;

  // Equal texts, or the same absoluteness and pairwise equal segments.
  friend bool operator==(const URLPath& a, const URLPath& b);
  // The order whose equivalence is ==: relative before absolute, then segment by segment, fewer first.
  friend int Compare(const URLPath& a, const URLPath& b) noexcept;

private:
  UStringRef<UTF8> text_;
};

class CopiedURLPath {
public:
  CopiedURLPath() = default;
  explicit CopiedURLPath(const UStringRef<UTF8>& text) : text_(text) {}

  operator URLPath() const noexcept { return URLPath(text_.Ref()); } // NOLINT: implicit by design
  UStringRef<UTF8> Text() const noexcept { return text_.Ref(); }
  ::URL URL() const;

private:
  CopiedUString<UTF8> text_;
};

// One segment: its encoded name and its parameters (from the first ";" or "?" on, separator included).
class URLPathComponent {
public:
  URLPathComponent() noexcept = default;
  explicit URLPathComponent(ConstData segment) noexcept;
  explicit URLPathComponent(const UStringRef<UTF8>& segment) noexcept;
  URLPathComponent(const unsigned char* begin, const unsigned char* end) noexcept;

  UStringRef<UTF8> Name() const noexcept { return name_; }
  ConstData Parameters() const noexcept { return EncodingCast<ConstData>(parameters_); }
  // The whole segment, name and parameters.
  UStringRef<UTF8> Text() const noexcept { return UStringRef<UTF8>(name_.begin(), parameters_.end()); }

  // Names equal as encoded data, parameters byte for byte.
  friend bool operator==(const URLPathComponent& a, const URLPathComponent& b) noexcept;
  // The order whose equivalence is ==: the decoded name, then the parameters' bytes.
  friend int Compare(const URLPathComponent& a, const URLPathComponent& b) noexcept;

private:
  UStringRef<UTF8> name_;
  UStringRef<UTF8> parameters_;
};

// Walks the segments of a path without its leading "/"; "/" and the empty path have none. A trailing "/"
// gives a last, empty segment.
class URLPathLoop {
public:
  struct AtStart {};
  struct AtEnd {};

  URLPathLoop(const URLPath& path, AtStart) noexcept;
  URLPathLoop(const URLPath& path, AtEnd) noexcept;

  bool Finished() const noexcept { return finished_; }
  const URLPathComponent& Current() const noexcept { return current_; }
  URLPathLoop& operator++() noexcept;
  URLPathLoop& operator--() noexcept;

  friend bool operator==(const URLPathLoop& a, const URLPathLoop& b) noexcept;

private:
  const unsigned char* first_ = nullptr;
  const unsigned char* last_ = nullptr;
  URLPathComponent current_;
  bool finished_ = true;
};

// Builds an encoded path segment by segment. A bound builder writes its result back into its URLBuilder on
// End(); the URLBuilder must outlive it.
class URLPathBuilder {
public:
  URLPathBuilder() = default;
  explicit URLPathBuilder(URLPath path) : path_(path.Text()) {}
  explicit URLPathBuilder(URLBuilder& builder) : builder_(&builder) {}
  URLPathBuilder(URLBuilder& builder, URLPath path) : path_(path.Text()), builder_(&builder) {}

  URLPathBuilder& Reset();
  URLPathBuilder& Absolute();
  URLPathBuilder& Relative();
  // The segment percent-encoded with URLEncoder::PChar.
  URLPathBuilder& Add(const UStringRef<UTF8>& segment);
  URLPathBuilder& Add(const UStringRef<UTF8>& name, const UStringRef<UTF8>& parameters);
  // An encoded path, unchanged; its leading "/" is dropped when the path so far is not empty.
  URLPathBuilder& Add(URLPath path);
  // ASCII only, else URLPathBuilderaNonAscii.
  URLPathBuilder& Add(ConstData segment);
  URLPathBuilder& Add(const char* segment);

  URLPath Result() const noexcept { return URLPath(path_.Ref()); }
  // Bound builders only.
  URLBuilder& End();

private:
  void StartSegment();

  CopiedUString<UTF8> path_;
  URLBuilder* builder_ = nullptr;
};

// ----------------------------------------------------------------------------------------------------------
// Reading and replacing segments. Rewritten and shortened paths start without "/": a URL with a host gets
// its "/" back from URLBuilder::Finish, a path without one stays relative.

// NoSuchURLPathComponent when the path has no segment ("/" and the empty path have none).
URLPathComponent FirstComponent(const URLPath& path);
URLPathComponent LastComponent(const URLPath& path);
// Zero-based.
bool HasPathComponent(unsigned n, const URLPath& path);
URLPathComponent PathComponent(unsigned n, const URLPath& path);

// Every segment but the last, joined by "/"; a single segment is kept, the empty path stays empty.
CopiedURLPath PopLastComponent(const URLPath& path);
// The URL with its path shortened by PopLastComponent; NoPathError when it has no path.
::URL PopLastPathComponent(const ::URL& url);

// Puts the text of replacement in place of every segment of the builder's path equal to old. A builder
// without a path keeps none.
void ReplacePathComonents(URLBuilder& builder, const URLPathComponent& old,
                          const URLPathComponent& replacement);
CopiedURLPath ReplacePathComponent(const URLPath& path, const URLPathComponent& old,
                                   const URLPathComponent& replacement);
::URL ReplacePathComponent(const ::URL& url, const URLPathComponent& old,
                           const URLPathComponent& replacement);

// The decoded name of the last segment, parameters excluded, cut to its first 256 bytes; the empty name
// for a path ending in "/". URLHasNoLastComponent when there is no path or it has no segment.
AutoUString<UTF8> LastComponentName(const ::URL& url);
AutoUString<UTF8> LastComponentName(const URLInfo& info);
