#pragma once

// The answering side of the parent version questions: a plain-text answer that carries each name/value
// pair once as a header line and once as a body line, so that a reader of either finds it.

#include <utility>
#include <vector>

#include "core/UString.h"
#include "httpserver/ClientWriter.h"

class NameValueHttpHandler {
public:
  using Pairs = std::vector<std::pair<CopiedUString<UTF8>, CopiedUString<UTF8>>>;

  // Status 200, "{name}: {value}" CR LF per pair in list order, as header lines and as the body. False when
  // the answer could not be written (the writer then holds the reason).
  static bool HttpResponse(ClientWriter& writer, const Pairs& pairs);
};
