#pragma once

// The XML text form of a URL, beside the URL type rather than with the other basic types of
// formats/XMLMapping.h, which sits below the network library. A URL is saved as its text under the same rule
// as any text (CDATA when it holds markup, so a query's "&" stays readable) and loaded from any text,
// unchecked.

#include "formats/XMLElement.h"
#include "formats/XMLWriter.h"
#include "net/URL.h"

void XMLSave(XMLWriter& writer, const URL& url);
void XMLLoad(const XMLElement& element, URL& url);
