#pragma once

// The settings a masthead decides, worked out from its header fields. Mastheads come from the parent, so
// nothing here raises: every value that cannot be read leaves the record's default.

#include "core/Streams.h"
#include "core/Time.h"
#include "trust/MastheadHeaderSet.h"
#include "trust/MastheadParams.h"

class MastheadItem;

// Reads only the header set; its lazily kept lists (omitted sites, hash lists) are filled by the first
// query, so a set shared between threads is queried by one at a time or is a copy. A hash list naming an
// algorithm no digest has counts as not disabling SHA-1.
MastheadParams GetMastheadParameters(const MastheadHeaderSet& headers);
MastheadParams GetMastheadParameters(const MastheadItem& item);

// The interval of a period word ("Half Day", any case); any other text is one day.
TimeInterval MakeMastheadPeriod(ConstData text);
