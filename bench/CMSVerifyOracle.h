#pragma once

// The oracle of the signature benchmarks, and their timing against it: what "openssl cms -verify" calls for
// the same input, in process, so that the benchmark compares the checks and not the tool's start-up.

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "BenchSupport.h"

namespace BenchSupport {

// CMS_verify against a store that trusts one root, read from a PEM file.
class CMSVerifyOracle {
public:
  // purpose: an X509_PURPOSE_ value for the store, or 0 for CMS_verify's default (S/MIME signing).
  CMSVerifyOracle(const std::string& rootFile, int purpose) : store_(X509_STORE_new()) {
    const std::string pem = ReadWholeFile(rootFile);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    root_ = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (root_ != nullptr)
      X509_STORE_add_cert(store_, root_);
    if (purpose != 0)
      X509_STORE_set_purpose(store_, purpose);
  }
  ~CMSVerifyOracle() {
    X509_STORE_free(store_);
    X509_free(root_);
  }
  CMSVerifyOracle(const CMSVerifyOracle&) = delete;
  CMSVerifyOracle& operator=(const CMSVerifyOracle&) = delete;

  // Null when the root could not be read.
  X509* Root() const { return root_; }

  // An S/MIME file, as "openssl cms -verify -in" reads it.
  bool VerifySMIMEFile(const std::string& path) const {
    BIO* in = BIO_new_file(path.c_str(), "rb");
    BIO* content = nullptr;
    CMS_ContentInfo* cms = in != nullptr ? SMIME_read_CMS(in, &content) : nullptr;
    BIO* out = BIO_new(BIO_s_null());
    const bool verified = cms != nullptr && CMS_verify(cms, nullptr, store_, content, out, 0) == 1;
    CMS_ContentInfo_free(cms);
    BIO_free(out);
    BIO_free(content);
    BIO_free(in);
    return verified;
  }

  // A DER signature of detached binary content, as "openssl cms -verify -binary -inform DER -content" reads
  // it.
  bool VerifyDetachedDER(const std::string& der, const std::string& content) const {
    BIO* in = BIO_new_mem_buf(der.data(), static_cast<int>(der.size()));
    CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
    BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    const bool verified = cms != nullptr && CMS_verify(cms, nullptr, store_, data, nullptr, CMS_BINARY) == 1;
    CMS_ContentInfo_free(cms);
    BIO_free(data);
    BIO_free(in);
    return verified;
  }

private:
  X509_STORE* store_;
  X509* root_ = nullptr;
};

// Calls ours and then theirs (the oracle) `calls` times each in every iteration of the benchmark, and sets
// the counters "ours_us" and "library_us" (the microseconds of a call) and "ratio" (the library's time over
// ours); returns the microseconds of a call of each.
template <class Ours, class Theirs>
TimedInTurn TimeCallsAgainstLibrary(benchmark::State& state, int calls, Ours&& ours, Theirs&& theirs) {
  TimedInTurn timed = TimeInTurn(
      state,
      [&] {
        for (int i = 0; i < calls; ++i)
          benchmark::DoNotOptimize(ours());
      },
      [&] {
        for (int i = 0; i < calls; ++i)
          benchmark::DoNotOptimize(theirs());
      });
  const double n = static_cast<double>(state.iterations()) * calls;
  timed.ours = timed.ours / n * 1e6;
  timed.theirs = timed.theirs / n * 1e6;
  state.counters["ours_us"] = timed.ours;
  state.counters["library_us"] = timed.theirs;
  state.counters["ratio"] = timed.theirs / timed.ours;
  return timed;
}

} // namespace BenchSupport
