#pragma once
// Escaping of UTF-8 text for HTML pages. The characters with a meaning in HTML become entity references;
// everything else, the apostrophe included, passes through, so the result is safe in element content and
// in double-quoted attributes only, never in single-quoted attributes or scripts. Unreplaced text reaches
// the target as views into the received piece, without copying.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/Text.h"
#include "core/UString.h"
#include "text/TextReceiver.h"

class HTMLEscaper : public UTextReceiver<UTF8> {
public:
  // Option bits; other bits have no effect.
  static constexpr int kSpaceAsNbsp = 2;   // " " becomes "&nbsp;"
  static constexpr int kLineBreakAsBr = 4; // "\n" becomes "\n<br />"
  static constexpr int kKeepAmpersand = 8; // "&" passes unchanged

  explicit HTMLEscaper(int flags) : flags_(flags) {}
  ~HTMLEscaper() override;

  UTextReceiver<UTF8>& operator()(UTextReceiver<UTF8>& target) {
    target_ = &target;
    return *this;
  }

  void Start(const UTF8& encoding) override { target_->Start(encoding); }
  // Each piece is escaped on its own: no replaced character is longer than one byte.
  void Receive(ConstArrayOf<unsigned char> bytes) override;
  void ReceiveEnd() override { target_->ReceiveEnd(); }

private:
  UTextReceiver<UTF8>* target_ = nullptr;
  int32_t flags_;
};

// Text escaped for HTML.
class HTMLEncodedString {
public:
  HTMLEncodedString() = default;
  explicit HTMLEncodedString(const AutoUString<UTF8>& text) : text_(text) {}

  UStringRef<UTF8> Ref() const { return text_.Ref(); }

private:
  CopiedUString<UTF8> text_;
};

HTMLEncodedString EscapeHTML(const UStringRef<UTF8>& text, int flags);
// The escaper's output for the text, appended: for pages that put many values into one string.
void AppendEscapedHTML(std::string& out, std::string_view text, int flags);
