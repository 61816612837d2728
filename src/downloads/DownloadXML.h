#pragma once

// The download states and error codes in the mirror's XML status documents: each one element's text, its
// name as the state table and the error code table give it.

#include "downloads/DownloadRequestTarget.h"
#include "downloads/DownloadStatus.h"

class XMLElement;
class XMLWriter;

// The state's text ("NEW", …); InvalidDownloadStateStatus for a value or a text outside the table.
void XMLSave(XMLWriter& writer, DownloadStatus::State state);
void XMLLoad(const XMLElement& element, DownloadStatus::State& state);

// "DownloadWhitelistFailure", "RemovedFromCache" or "Generic", compared exactly; anything else is a failed
// requirement of DownloadError (RequirementFailure).
void XMLSave(XMLWriter& writer, DownloadError::DownloadErrorCode code);
void XMLLoad(const XMLElement& element, DownloadError::DownloadErrorCode& code);
