// Random bytes as a download plug-in's message file in the inbox and as a plug-in command line. The message
// reader lets only the JSON reader's own refusals escape; what it reads, written again as a plug-in would
// write it, reads back the same. The command line splits exactly as a plain reference splitter splits it,
// the program first, and the vector's memory is all freed (the sanitizer checks).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/Bytes.h"
#include "core/TextView.h"
#include "downloads/DownloadPluginMessage.h"
#include "downloads/DownloadPluginProcess.h"
#include "formats/JSONParser.h"
#include "formats/JSONWriter.h"
#include "text/TextReceiver.h"

namespace {

using FuzzSupport::Check;

void WriteScratch(const FileLocation& file, const std::string& bytes) {
  const std::string path(TextView::StdView(file.PathRef()));
  FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr);
  if (!bytes.empty())
    Check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  Check(std::fclose(f) == 0);
}

// Blanks split outside double quotes; an unescaped quote is dropped, \" is a quote, any other byte stays.
std::vector<std::string> ReferenceSplit(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    if (i >= n || line[i] == '\0')
      return words;
    std::string word;
    bool quoted = false;
    while (i < n && line[i] != '\0') {
      if (line[i] == '\\' && i + 1 < n && line[i + 1] == '"') {
        word += '"';
        i += 2;
      } else if (line[i] == '"') {
        quoted = !quoted;
        ++i;
      } else if (!quoted && (line[i] == ' ' || line[i] == '\t')) {
        break;
      } else {
        word += line[i++];
      }
    }
    words.push_back(word);
  }
}

void CheckArgv(const std::string& line) {
  const ArgvHolder argv(DownloadPluginBaseProcess::ComputeArgv("/opt/plug in", line));
  std::vector<std::string> words;
  for (char** slot = argv.get() + 1; *slot != nullptr; ++slot)
    words.emplace_back(*slot);
  Check(std::string(argv.get()[0]) == "/opt/plug in");
  // The vector holds C strings: the reference stops at the first zero byte as the splitter does.
  Check(words == ReferenceSplit(line.substr(0, line.find('\0'))));
}

std::string Rewritten(const DownloadPluginMessage& message) {
  UStringBuilder<UTF8> text(256);
  JSONWriter writer(text);
  writer.BeginDocument();
  writer.BeginObject();
  const char* kinds[] = {"other", "add", "remove", "status"};
  JSONSerialize(writer, "message", kinds[message.type]);
  JSONSerialize(writer, "protocol", message.protocol);
  writer.AddKey(U8("location"));
  if (message.location.IsNull())
    writer.WriteNull();
  else
    writer.WriteString(message.location->PathRef());
  JSONSerialize(writer, "id", message.id);
  JSONSerialize(writer, "status", message.status);
  writer.EndObject();
  writer.EndDocument();
  const AutoUString<UTF8> done = text.Finish();
  return std::string(TextView::StdView(done.Ref()));
}

bool SameStatuses(const std::vector<DownloadPluginStatus>& a, const std::vector<DownloadPluginStatus>& b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].success != b[i].success || a[i].error.IsNull() != b[i].error.IsNull())
      return false;
    if (!a[i].error.IsNull() && TextView::StdView(a[i].error->Ref()) != TextView::StdView(b[i].error->Ref()))
      return false;
  }
  return true;
}

void CheckMessage(const std::string& bytes) {
  const FileLocation& file = FuzzSupport::ScratchFile("pluginmessage");
  WriteScratch(file, bytes);
  try {
    const DownloadPluginMessage message(file);
    Check(message.type <= DownloadPluginMessage::Status);
    if (message.type == DownloadPluginMessage::Unrecognized)
      return;
    const DownloadPluginMessage back = DownloadPluginMessage::FromText(TextView::Ref(Rewritten(message)));
    Check(back.type == message.type);
    Check(back.protocol.IsNull() == message.protocol.IsNull());
    if (!back.protocol.IsNull())
      Check(TextView::StdView(back.protocol->Ref()) == TextView::StdView(message.protocol->Ref()));
    // The location is what a FileLocation makes of the text (which need not be the text read first: a
    // trailing "//" loses one "/" per reading).
    if (message.type == DownloadPluginMessage::Add)
      Check(back.location.IsNull() == message.location.IsNull() &&
            (back.location.IsNull() || *back.location == FileLocation(message.location->PathRef())));
    Check(back.id.IsNull() == message.id.IsNull() && (back.id.IsNull() || *back.id == *message.id));
    Check(SameStatuses(back.status, message.status));
  } catch (const InvalidJSON&) {
  } catch (const DataOverflow&) {
    // A number beyond what the parser holds.
  } catch (const JSONTypeMismatch&) {
  } catch (const NoSuchJSONValue&) {
  } catch (const RefusedPluginMessage&) {
    // Only the size can refuse the scratch file, which is the fuzzer's own and 0600.
    Check(bytes.size() > kMaxPluginMessageBytes);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  CheckArgv(provider.ConsumeRandomLengthString(4096));
  CheckMessage(provider.ConsumeRemainingBytesAsString());
  return 0;
}
