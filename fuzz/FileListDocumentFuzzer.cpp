// Site file list documents (MIME structure, list header fields, entry fields, signatures) through the file
// reader, with a signature policy and without, and through ReadSTDFileList. Only the reader's named errors
// may come out; a read that fails delivers nothing and leaves the caller's list as it was; a read that
// succeeds delivers one list, in name order ignoring case, with every entry's required fields present.
// A policy that trusts no certificate lets no signed leaf through, so the verifying read of any input
// must fail or deliver an empty container's list.

#include <cstdint>
#include <cstdio>
#include <string>
#include <typeinfo>
#include <vector>

#include "FuzzSupport.h"
#include "core/Compression.h"
#include "core/Containers.h"
#include "core/Hex.h"
#include "core/Text.h"
#include "core/Time.h"
#include "crypto/Digest.h"
#include "formats/Multipart.h"
#include "formats/SignatureErrors.h"
#include "formats/StructuredField.h"
#include "net/URL.h"
#include "net/URLInfo.h"
#include "sitefiles/AgentTransform.h"
#include "sitefiles/FileListReading.h"
#include "text/ICUResult.h"
#include "text/Parser.h"
#include "text/SimpleIANATranscoder.h"
#include "text/TimeText.h"

namespace {

using FuzzSupport::Check;

class NoTrustPolicy : public PKCS7SignaturePolicy {
protected:
  void CheckAuthorization(const PKCS7SignaturePolicyParameter&) const override {}
};

struct Collected : FileListReceiver {
  int starts = 0;
  int ends = 0;
  std::vector<STDFileItem> entries;
  void Start(const FileListHeaderSet&) override {
    Check(starts == 0);
    ++starts;
  }
  void ReceiveFileListEntry(const STDFileItem& e) override {
    Check(starts == 1 && ends == 0);
    Check(!e.type.IsEmpty() && !e.url.UTextWithFragment().IsEmpty());
    Check(Dominates(e.modificationVersions, e.creationVersions));
    entries.push_back(e);
  }
  void ReceiveEnd() override {
    Check(starts == 1 && ends == 0);
    ++ends;
  }
  void CheckOrder() const {
    for (size_t i = 1; i < entries.size(); ++i)
      Check(CompareIgnoreCase(entries[i - 1].name.NameText().Ref(), entries[i].name.NameText().Ref()) <= 0);
  }
};

// The errors the reader may raise on any input.
template <class Read>
bool ReadsOrFailsAsNamed(Read&& read) {
  try {
    read();
    return true;
  } catch (const NotAFileList&) {
  } catch (const NoAuthorizedSignature&) { // NotASignedMessage and NoVerifiedSignature among them
  } catch (const StackFull&) {
  } catch (const InvalidMIMEData&) {
  } catch (const DataOverflow&) { // a micalg name longer than any digest's
  } catch (const BadHashInfo&) {
  } catch (const InvalidHexDigit&) {
  } catch (const OpenSSLBadHashValueAlgorithm&) {
  } catch (const ICUResult&) { // CharacterSetResult among them
  } catch (const EncodingUnknownToSimpleIANATranscoder&) {
  } catch (const InvalidSTDFileTransform&) {
  } catch (const ZlibError&) {
  } catch (const URLNonAscii&) {
  } catch (const InvalidURLInfoUse&) { // a "url" field the re-encoding cannot take apart (a bad port)
  } catch (const ParsingFailure&) {
  } catch (const NoSuchDate&) {
  } catch (const NoSuchTimeOfDay&) {
  } catch (const WrongDayOfWeek&) {
  } catch (const NoTimeZone&) {
  } catch (const InvalidTime&) {
  } catch (const InvalidDay&) {
  } catch (const InvalidMonth&) {
  }
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzSupport::OnCryptoInput(data, size, [](ConstData input) {
    const FileLocation& file = FuzzSupport::ScratchFile("filelistdoc");
    FILE* f = std::fopen(EncodingCast<std::string>(file.PathText().Ref()).c_str(), "wb");
    Check(f != nullptr);
    Check(std::fwrite(input.Start(), 1, input.Length(), f) == input.Length());
    std::fclose(f);

    static const NoTrustPolicy policy;
    Collected unverified;
    if (ReadsOrFailsAsNamed([&] { ReadFileList(file, unverified, nullptr); })) {
      Check(unverified.starts == 1 && unverified.ends == 1);
      unverified.CheckOrder();
    } else {
      Check(unverified.starts == 0 && unverified.entries.empty());
    }

    Collected verified;
    if (ReadsOrFailsAsNamed([&] { ReadFileList(file, verified, policy, nullptr, nullptr); })) {
      Check(verified.starts == 1 && verified.ends == 1 && verified.entries.empty());
    } else {
      Check(verified.starts == 0);
    }

    // The list is changed only by a read that succeeds.
    STDFileList list(0);
    list.version = 77;
    FileListHeaderSet headers;
    headers.version = 77;
    if (ReadsOrFailsAsNamed([&] { ReadSTDFileList(file, 3, list, headers, nullptr); })) {
      Check(list.version == headers.version);
    } else {
      Check(list.version == 77 && list.Count() == 0 && headers.version == 77);
    }
  });
}
