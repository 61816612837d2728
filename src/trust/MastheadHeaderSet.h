#pragma once

// The header fields of a masthead's signed content: the receivers a masthead reader hands fields and the
// relevance text to, MastheadHeaderSet that holds them, MastheadHeaderSetMaker that fills it field by field,
// the small value readers it uses (periods, version comparison) and DelimitedStringLoop, the splitter of
// ";"-separated lists. Mastheads come from the parent: no value raises, long values are cut.

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Streams.h"
#include "core/Time.h"
#include "core/UString.h"
#include "trust/AllowableHashAlgorithms.h"

// Takes the fields of a masthead header; the masthead reader feeds it.
class MastheadHeaderReceiver {
public:
  virtual ~MastheadHeaderReceiver() = default;
  // Forgets every field received so far.
  virtual void Reset() = 0;
  // The receiver of the value of the field; the name arrives in lower case.
  virtual DataReceiver& StartField(unsigned long long position, ConstData name) = 0;
};

// The guard of a masthead: takes the text of its relevance expression. The relay never evaluates relevance,
// so this base ignores the text and is always relevant.
class GuardReceiverBase : public DataReceiver {
public:
  void Start() override {}
  void Receive(ConstData) override {}
  void ReceiveEnd() override {}
  using DataReceiver::Receive;
  virtual void Reset() {}
  virtual void ReceiveUTF8(const UStringRef<UTF8>&) {}
  virtual void Test() {}
  virtual bool IsRelevant() const { return true; }
};

// A value of n bytes at most; the rest of a longer value is dropped.
template <uint32_t N>
struct HeaderText {
  char bytes[N] = {};
  uint32_t size = 0;

  UStringRef<UTF8> Ref() const {
    const auto* b = reinterpret_cast<const uint8_t*>(bytes);
    return UStringRef<UTF8>(b, b + size);
  }
  std::string String() const { return std::string(bytes, size); }
  bool IsEmpty() const { return size == 0; }
  void Clear() { size = 0; }
  static constexpr uint32_t Capacity() { return N; }
};

// 0 no comparison made, 1 the masthead's version is lower than expected, 2 equal, 3 higher.
using VersionComparison = uint32_t;

// Values kept whole (relevance, TLS ciphers, the hash-list texts) are cut at this size, and no more omitted
// sites are kept than this: a masthead is small, and these come from the parent.
constexpr uint32_t kMastheadLongValueLimit = 1u << 20;
constexpr uint32_t kMastheadOmittedSiteLimit = 1024;

struct MastheadHeaderSet {
  MastheadHeaderSet() = default;
  MastheadHeaderSet(const MastheadHeaderSet&) = default;
  MastheadHeaderSet& operator=(const MastheadHeaderSet&) = default;

  uint32_t expectedMastheadVersion = 0;
  HeaderText<256> organizationCommonName;
  HeaderText<256> organization;
  HeaderText<256> from;
  HeaderText<256> subject;
  HeaderText<256> webPage;
  HeaderText<256> siteBulletinBoard;
  HeaderText<256> siteLocation;
  HeaderText<256> gatherURL;
  HeaderText<256> siteName;
  TimeInterval updateFrequency = TimeInterval(86400000000LL);
  HeaderText<256> siteLocationAbsoluteDirectory;
  HeaderText<256> date;
  HeaderText<512> siteAssertion;
  HeaderText<512> siteCodicil;
  HeaderText<256> reportURL;
  HeaderText<256> mirrorGatherURL;
  HeaderText<256> mirrorDownloadURL;
  HeaderText<256> registrationURL;
  CopiedUString<UTF8> relevance;
  HeaderText<32> actionLockController;
  HeaderText<32> actionLockInitialState;
  // The latest occurrence; the earlier non-empty ones are in actionLockOmitSites.
  mutable HeaderText<256> actionLockOmitSite;
  mutable std::vector<CopiedUString<UTF8>> actionLockOmitSites;
  mutable std::string downloadHashAlgorithmsText;
  mutable HashAlgorithms downloadHashAlgorithms;
  mutable std::string signatureHashAlgorithmsText;
  mutable HashAlgorithms signatureHashAlgorithms;
  CopiedUString<UTF8> tlsCiphers;
  uint32_t serialNumber = 0;
  VersionComparison mastheadVersionComparison = 0;
  uint32_t uniqueSiteID = 0;
  uint32_t requireFIPSCryptography = 0;
  uint32_t requireTLS12 = 0;
  uint32_t archiveAllowUTF8 = 0;
  HeaderText<256> vdfCharset;
  HeaderText<256> reportCharset;
  HeaderText<8> minimumSupportedClientLevel;
  HeaderText<16> minimumSupportedRelayLevel;
  HeaderText<256> fallbackServer;

  // Every field to its reset value; the expected version stays.
  void Reset();

  // The non-empty occurrences of "x-qrn-action-lock-omit-site", in order. GetOmit's index must be below
  // GetOmitCount(), which it follows.
  unsigned long GetOmitCount() const;
  UStringRef<UTF8> GetOmit(unsigned long index) const;
  // The ";"-separated names of the field, or "sha256", "sha1" when it names none. InvalidHashAlgorithmName
  // for a name no digest has, at each query until the field changes.
  const HashAlgorithms& GetDownloadHashAlgorithmList() const;
  const HashAlgorithms& GetSignatureHashAlgorithmList() const;
  // Whether the list lacks "sha1" written exactly so.
  bool DisableSHA1Downloads() const;
  bool DisableSHA1Signatures() const;

  // For the maker: a new occurrence of the omitted-site field starts.
  void StartOmitSite();

private:
  // The lazily filled parts are filled once under this lock, so const queries of one set may run on several
  // threads. A copy gets a lock of its own.
  struct Guard {
    Guard() = default;
    Guard(const Guard&) {}
    Guard& operator=(const Guard&) { return *this; }
    std::mutex mutex;
  };
  void MoveCurrentOmitSite() const;
  mutable Guard guard_;
};

// Splits a text at a delimiter byte: items without trailing blanks, the rest trimmed of white space.
class DelimitedStringLoop {
public:
  // The text trimmed of ASCII white space, or the substitute when that leaves nothing.
  void Start(ConstData text, uint8_t delimiter, const UStringRef<UTF8>& substitute);
  bool IsEmpty() const { return remaining_.empty(); }
  // Up to the first delimiter, without trailing blanks (0x20).
  UStringRef<UTF8> GetStringItem() const;
  void Next();
  // Empty items between two delimiters count; a trailing delimiter adds none.
  std::vector<CopiedUString<UTF8>> GetAllStringItems();

private:
  std::string remaining_;
  uint8_t delimiter_ = ';';
};

// A period word ("Two Weeks", any case) into microseconds; any other text is one day.
class MastheadPeriodMaker : public DataReceiver {
public:
  DataReceiver& operator()(TimeInterval& target) {
    target_ = &target;
    return *this;
  }
  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  char buffer_[16] = {};
  uint32_t size_ = 0;
  TimeInterval* target_ = nullptr;
};

// The masthead's version against the expected one: equal sets 2 over anything; lower (1) or higher (3) only
// while no comparison was made. A value that is not a clean decimal number changes nothing.
class VersionComparisonMaker : public DataReceiver {
public:
  DataReceiver& operator()(unsigned long expected, VersionComparison& target) {
    expected_ = expected;
    target_ = &target;
    return *this;
  }
  void Start() override { number_.Start(); }
  void Receive(ConstData bytes) override { number_.Receive(bytes); }
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  IntegerMaker number_;
  unsigned long expected_ = 0;
  VersionComparison* target_ = nullptr;
};

// The masthead format version every load expects; the set records how the file's version compares to it.
constexpr unsigned long kExpectedMastheadVersion = 2;

// Fills a MastheadHeaderSet from the fields of one masthead header.
class MastheadHeaderSetMaker : public MastheadHeaderReceiver {
public:
  explicit MastheadHeaderSetMaker(GuardReceiverBase& guard);
  ~MastheadHeaderSetMaker() override;

  // Binds the set; every masthead load expects kExpectedMastheadVersion.
  MastheadHeaderReceiver& operator()(MastheadHeaderSet& set, unsigned long expectedVersion);
  void Reset() override;
  DataReceiver& StartField(unsigned long long position, ConstData name) override;
  // The guard's Test, then its answer.
  bool TestRelevance();

  MastheadHeaderSetMaker(const MastheadHeaderSetMaker&) = delete;
  MastheadHeaderSetMaker& operator=(const MastheadHeaderSetMaker&) = delete;

private:
  class TextFiller;
  class StringFiller;
  class RelevanceReceiver;

  GuardReceiverBase& guard_;
  MastheadHeaderSet* set_ = nullptr;
  std::unique_ptr<TextFiller> text_;
  std::unique_ptr<StringFiller> string_;
  std::unique_ptr<RelevanceReceiver> relevance_;
  MastheadPeriodMaker period_;
  VersionComparisonMaker version_;
  IntegerMaker integer_;
};
