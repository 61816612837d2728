#pragma once

// "kvsites": gathered site files for agents and child relays, fetched with plain GETs. The endpoint only
// checks the request; the writing pool finds the file below the document root (the path's "kvsites"
// segment included) and streams it on the server's own thread, so a file transfer holds no plug-in thread.
// Path segments that are not UTF-8 are read in the content-file encoding, in which site files are named.

#include <memory>

#include "httpserver/HTTPPlugIn.h"

class SiteFileDownloadPlugIn : public HTTPPlugIn {
public:
  SiteFileDownloadPlugIn();

  // Never called: ProcessRequest answers every request on the server thread.
  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;
  // 501 when the server serves no files, 405 for any method but GET, else the file (or the pool's 404).
  void ProcessRequest(const std::shared_ptr<HTTPRequestParameters>& request, WritingHTTPConnectionPool& pool,
                      const std::atomic<bool>& abort, const HTTPServerConfiguration& configuration,
                      RequestThreadPool& threads, RequestThreadHandBack* handBack = nullptr) override;
  bool AnswersOnTheLoop() const override { return true; }
};
