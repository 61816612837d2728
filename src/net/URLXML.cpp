/*
 * Saves a URL as text, fragment included, and assigns loaded element text back.
 */
#include "net/URLXML.h"

#include "formats/XMLMapping.h"

void XMLSave(XMLWriter& writer, const URL& url) {
  XMLSave(writer, url.UTextWithFragment());
}

void XMLLoad(const XMLElement& element, URL& url) {
  url = element.GetValue();
}
