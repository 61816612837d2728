#include "text/HTMLEscaping.h"

#include <cstring>

namespace {

ConstArrayOf<unsigned char> Literal(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  return ConstArrayOf<unsigned char>(p, p + std::strlen(text));
}

} // namespace

HTMLEscaper::~HTMLEscaper() = default;

void HTMLEscaper::Receive(ConstArrayOf<unsigned char> bytes) {
  const unsigned char* run = bytes.begin();
  const unsigned char* const end = bytes.Empty() ? bytes.begin() : bytes.end();
  for (const unsigned char* p = run; p < end; ++p) {
    ConstArrayOf<unsigned char> replacement;
    switch (*p) {
    case '<':
      replacement = Literal("&lt;");
      break;
    case '>':
      replacement = Literal("&gt;");
      break;
    case '&':
      if (flags_ & kKeepAmpersand)
        continue;
      replacement = Literal("&amp;");
      break;
    case '"':
      replacement = Literal("&quot;");
      break;
    case '\0':
      replacement = Literal("&#00;");
      break;
    case ' ':
      if (!(flags_ & kSpaceAsNbsp))
        continue;
      replacement = Literal("&nbsp;");
      break;
    case '\n':
      if (!(flags_ & kLineBreakAsBr))
        continue;
      replacement = Literal("\n<br />");
      break;
    default:
      continue;
    }
    target_->Receive(ConstArrayOf<unsigned char>(run, p));
    target_->Receive(replacement);
    run = p + 1;
  }
  target_->Receive(ConstArrayOf<unsigned char>(run, end));
}

HTMLEncodedString EscapeHTML(const UStringRef<UTF8>& text, int flags) {
  UStringBuilder<UTF8> builder;
  HTMLEscaper escaper(flags);
  StartReceiveAndEnd<UTF8>(escaper(builder), text, UTF8());
  return HTMLEncodedString(builder.Finish());
}
