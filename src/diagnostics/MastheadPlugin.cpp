/*
 * Answers a request with the bytes of one of two files: the gathered copy if it can be opened,
 * else the deployment's own. Run tries them in that order through OpenMasthead, fixes the size
 * with fstat, sends the header fields and then copies the file in chunks. Failures are thrown as
 * file errors and meet in Run's single catch block, which logs them and answers 500 if it still
 * can.
 */
#include "diagnostics/MastheadPlugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/TextView.h"
#include "gather/GatherState.h"
#include "net/HTTPResponseReceiver.h"
#include "platform/FileErrors.h"
#include "platform/NamedLogLine.h"
#include "platform/OwnedDescriptor.h"
#include "relay/DeploymentMastheadLocation.h"
#include "text/Exceptions.h"

namespace {

using TextView::Ref;
using TextView::StdView;

bool IsMissing(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// The descriptor of a regular file, -1 when nothing is there; other failures raise their file error.
int OpenMasthead(const FileLocation& file) {
  if (file.IsEmpty())
    return -1;
  const int fd = ::open(file.LibPath().CString(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file lets Run go on to the next candidate. A gathered copy that exists but
    // may not be read raises its error here, so the fallback does not hide it.
    if (IsMissing(errno))
      return -1;
    ThrowFileError(file, errno);
  }
  return fd;
}

} // namespace

MastheadPlugin::MastheadPlugin(GatherState& gatherState, const URL& actionSiteURL)
    : HTTPPlugIn(U8("masthead"), ThreadPerRequest), gatherState_(gatherState),
      actionSiteURL_(actionSiteURL.UTextWithFragment()) {
  AddPath(U8("masthead/masthead.avdm"));
}

void MastheadPlugin::Run(std::unique_ptr<HTTPPlugInInterface> interface) {
  HTTPResponseReceiver& response = interface->response;
  try {
    // Before the action site's first gather the state knows no folder: the copy is missing then too.
    const FileLocation folder = gatherState_.TryGetCurrentLocationOrEmpty(URL(actionSiteURL_.Ref()));
    FileLocation candidate = folder.IsEmpty() ? folder : folder.Child(FileName(U8("ActionSite.avdm")));
    int fd = OpenMasthead(candidate);
    if (fd < 0) {
      candidate = GetDeploymentMastheadLocation();
      fd = OpenMasthead(candidate);
    }
    if (fd < 0) {
      StartReceiveAndEnd(response, PlainTextHTTPResponse(404, U8("Masthead file not found")));
      return;
    }
    const OwnedDescriptor file(fd);
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0)
      ThrowFileError(candidate, errno);
    // Opening a directory for reading succeeds, so the type has to be checked on the descriptor.
    // Doing it before response.Start keeps a 500 possible.
    if (!S_ISREG(st.st_mode))
      ThrowFileError(candidate, EISDIR);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    response.Start(200, ReasonPhrase(200));
    const std::string length = std::to_string(size);
    response.StartField(U8("Content-Length")).Receive(TextView::Bytes(length));
    response.EndField();
    DataReceiver& body = response.StartBody();
    unsigned char chunk[65536];
    uint64_t sent = 0;
    while (sent < size) {
      // Bounded by the size already promised in Content-Length, so a file that grows meanwhile is
      // cut there. 150,000 bytes go out as 65,536, 65,536 and 18,928.
      const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(sizeof chunk, size - sent));
      const ssize_t n = ::pread(file.Get(), chunk, want, static_cast<off_t>(sent));
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        ThrowFileError(candidate, errno);
      // Shortened in place since the open: the answer promised more than there is and stays incomplete.
      if (n == 0)
        ThrowFileError(candidate, EIO);
      body.Receive(ConstData(chunk, chunk + n));
      sent += static_cast<uint64_t>(n);
    }
    response.ReceiveEnd();
  } catch (...) {
    const AutoUString<UTF8> message = MakeDiagnosticMessage();
    WriteNamedLogLine(U8("critical"), Ref("MastheadPlugin Error: " + std::string(StdView(message.Ref()))));
    // Once the 200 is out no second answer can follow: the body stays short of its Content-Length,
    // and the log line is the only report.
    if (!interface->ResponseStarted())
      StartReceiveAndEnd(response, PlainTextHTTPResponse(500, message.Ref()));
  }
}
