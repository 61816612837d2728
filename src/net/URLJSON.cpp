/*
 * Writes a URL as one JSON string, fragment included, and builds one from a string node.
 */
#include "net/URLJSON.h"

void JSONSerialize(JSONWriter& writer, const URL& url) {
  writer.WriteString(url.UTextWithFragment());
}

void JSONSerialize(JSONNode& node, URL& url) {
  CopiedUString<UTF8> text;
  JSONSerialize(node, text);
  url = URL(text.Ref());
}
