/*
 * Computes digests and keeps them as values that carry their algorithm's NID. EVPInitializer
 * registers a digest with the library when it is first asked for, and the lookup functions below
 * go through it. An OpenSSLHashReceiver pushes data through a digest BIO into a null sink and
 * reads the result out when Value is called; a HashSet passes the same data to several such
 * receivers. The HashFile functions choose the digest, let ReadFile drive the receiver, and then
 * leave the value to be taken from it. Set-up must have run before a digest is requested.
 */
#include "crypto/Digest.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include "core/Hex.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/OpenSSLInitialization.h"
#include "platform/FileReader.h"

OpenSSLBadHashValueAlgorithm::OpenSSLBadHashValueAlgorithm(long nid)
    : ExceptionPL("Bad OpenSSLHashValue algorithm NID (" + std::to_string(nid) + ")") {}

OpenSSLNoAlgorithm::OpenSSLNoAlgorithm() : ExceptionPL("No algorithm specified in OpenSSLHashValue.") {}

OpenSSLHashValue::OpenSSLHashValue(long nid) : algorithm_(SanitizeAlgorithm(nid)) {}

OpenSSLHashValue::OpenSSLHashValue(const UStringRef<UTF8>& name) : algorithm_(GetAlgorithmByName(name)) {}

OpenSSLHashValue::OpenSSLHashValue(ConstData bytes, long nid) : algorithm_(SanitizeAlgorithm(nid)) {
  SetData(bytes);
}

OpenSSLHashValue::OpenSSLHashValue(ConstData bytes, const UStringRef<UTF8>& name)
    : algorithm_(GetAlgorithmByName(name)) {
  SetData(bytes);
}

// Bytes past length_ may remain from an earlier, longer value; comparisons and the conversion to
// ConstData stop at length_. The algorithm is not touched, so a value given too many bytes is
// empty but keeps its NID.
void OpenSSLHashValue::SetData(ConstData bytes) noexcept {
  if (bytes.Length() > kMaxLength) {
    length_ = 0;
    return;
  }
  // An empty view may have a null start, which memcpy must not be given even for zero bytes.
  if (!bytes.IsEmpty())
    std::memcpy(data_, bytes.Start(), bytes.Length());
  length_ = bytes.Length();
}

// The check throws before the assignment, so a bad NID leaves the old algorithm in place. Bytes
// already held are kept and now count as a digest of the new algorithm.
void OpenSSLHashValue::SetAlgorithm(long nid) {
  algorithm_ = SanitizeAlgorithm(nid);
}

void OpenSSLHashValue::SetAlgorithm(const UStringRef<UTF8>& name) {
  algorithm_ = GetAlgorithmByName(name);
}

long OpenSSLHashValue::SanitizeAlgorithm(long nid) {
  if (!IsValidHashAlgorithmNID(nid))
    throw OpenSSLBadHashValueAlgorithm(nid);
  return nid;
}

long OpenSSLHashValue::GetAlgorithmByName(const UStringRef<UTF8>& name) {
  return SanitizeAlgorithm(LookupHashAlgorithmNID(name));
}

// 0 stands for no algorithm. It comes from default construction, since the setters and the other
// constructors reject it.
long OpenSSLHashValue::GetAlgorithm() const {
  if (algorithm_ == 0)
    throw OpenSSLNoAlgorithm();
  return algorithm_;
}

AutoUString<UTF8> OpenSSLHashValue::GetAlgorithmName() const {
  return MakeUString(LookupHashAlgorithmName(algorithm_));
}

AutoUString<UTF8> OpenSSLHashValue::AsHexUString() const {
  return HexEncodeU(*this);
}

std::string OpenSSLHashValue::AsHexString() const {
  return HexEncode(*this);
}

// The algorithm counts here, so equal bytes under different NIDs are not equal. The emptiness
// check comes first, which is why an empty value differs even from itself.
bool operator==(const OpenSSLHashValue& a, const OpenSSLHashValue& b) noexcept {
  if (a.IsEmpty() || b.IsEmpty())
    return false;
  return a.algorithm_ == b.algorithm_ && a.length_ == b.length_ &&
         std::memcmp(a.data_, b.data_, a.length_) == 0;
}

// When one value is a prefix of the other, the shorter comes first: 01 02 before 01 02 00. Because
// the algorithm is ignored, an ordered container treats equal bytes under two NIDs as the same
// key, although operator== tells them apart.
bool operator<(const OpenSSLHashValue& a, const OpenSSLHashValue& b) noexcept {
  const uint32_t common = a.length_ < b.length_ ? a.length_ : b.length_;
  const int order = common == 0 ? 0 : std::memcmp(a.data_, b.data_, common);
  return order < 0 || (order == 0 && a.length_ < b.length_);
}

// The NID is recorded as given and not compared with the BIO's digest, so the caller must pass the
// matching one. It is checked by the constructor before the BIO is read, so a bad NID does not use
// up the digest.
OpenSSLHashValue MakeOpenSSLHashValue(BIO* digestBIO, long nid) {
  OpenSSLHashValue value(nid);
  unsigned char bytes[OpenSSLHashValue::kMaxLength];
  // On a digest BIO, BIO_gets finalises the digest and returns its raw bytes, not a line of text;
  // zero bytes may occur among them, so the count is what gives the length.
  const int count = CryptoLib::BIO_gets(digestBIO, reinterpret_cast<char*>(bytes), sizeof bytes);
  if (count <= 0 || count > static_cast<int>(sizeof bytes))
    throw BIOReadFailed();
  value.SetData(ConstData(bytes, static_cast<uint32_t>(count)));
  return value;
}

OpenSSLHashValue MakeOpenSSLHashValue(BIO* digestBIO, const UStringRef<UTF8>& name) {
  return MakeOpenSSLHashValue(digestBIO, OpenSSLHashValue::GetAlgorithmByName(name));
}

namespace {

// Expects a NID that has passed SanitizeAlgorithm: whatever is not listed gets 64, the size of
// SHA-512.
uint32_t DigestSize(long nid) {
  switch (nid) {
  case HashAlgorithmNID::kMD5:
    return 16;
  case HashAlgorithmNID::kSHA1:
    return 20;
  case HashAlgorithmNID::kSHA224:
    return 28;
  case HashAlgorithmNID::kSHA256:
    return 32;
  case HashAlgorithmNID::kSHA384:
    return 48;
  default:
    return 64;
  }
}

} // namespace

OpenSSLHashValue MakeOpenSSLHashValueFromHex(ConstData hex, long nid) {
  const long algorithm = OpenSSLHashValue::SanitizeAlgorithm(nid);
  // A short or cut digest is never a value.
  const uint32_t length = DigestSize(algorithm);
  // SHA-256 needs exactly 64 digits, for example. This check also keeps the indexing below within
  // the text.
  if (hex.Length() != 2 * length)
    throw InvalidHexDigit();
  // Straight into the value's bytes: stored digests are read one per row, a stream filter each is too dear.
  // The digits of either case have their values in a table; every other byte has none.
  static constexpr std::array<signed char, 256> kValues = [] {
    std::array<signed char, 256> values{};
    for (int c = 0; c < 256; ++c)
      values[c] = static_cast<signed char>(c >= '0' && c <= '9'   ? c - '0'
                                           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                  : -1);
    return values;
  }();
  // Filled completely before a value is made, so a bad digit near the end leaves no partial
  // result.
  std::array<unsigned char, OpenSSLHashValue::kMaxLength> bytes{};
  const unsigned char* h = hex.begin();
  for (uint32_t i = 0; i < length; ++i) {
    const int high = kValues[h[2 * i]];
    const int low = kValues[h[2 * i + 1]];
    if (high < 0 || low < 0)
      throw InvalidHexDigit();
    // The digits "a7" give 10 * 16 + 7 = 167.
    bytes[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return OpenSSLHashValue(ConstData(bytes.data(), length), algorithm);
}

OpenSSLHashValue MakeOpenSSLHashValueFromHex(ConstData hex, const UStringRef<UTF8>& name) {
  return MakeOpenSSLHashValueFromHex(hex, OpenSSLHashValue::GetAlgorithmByName(name));
}

// Catches whatever is thrown, so a bad algorithm and bad digits look the same to the caller. Use
// the throwing form where the reason matters.
NullOr<OpenSSLHashValue> TryMakeOpenSSLHashValueFromHex(ConstData hex, long nid) {
  try {
    return MakeOpenSSLHashValueFromHex(hex, nid);
  } catch (...) {
    return NullOr<OpenSSLHashValue>();
  }
}

NullOr<OpenSSLHashValue> TryMakeOpenSSLHashValueFromHex(ConstData hex, const UStringRef<UTF8>& name) {
  try {
    return MakeOpenSSLHashValueFromHex(hex, name);
  } catch (...) {
    return NullOr<OpenSSLHashValue>();
  }
}

namespace {
// Counts successful registrations. Atomic because different slots may be filled by different
// threads at once.
std::atomic<unsigned> registrations{0};
} // namespace

unsigned EVPInitializerTesting::RegistrationCount() {
  return registrations.load();
}

// The set-up check runs on each call, not just the first, and comes before the instance is
// created. The language makes the creation of the local static happen once even when threads race.
const EVPInitializer& EVPInitializer::The() {
  CheckOpenSSLInitialized();
  // Never destroyed: the library's own clean-up at exit does nothing for digests any more.
  static const EVPInitializer* const instance = new EVPInitializer();
  return *instance;
}

const EVP_MD* EVPInitializer::AddHash(const EVP_MD* digest) {
  if (CryptoLib::EVP_add_digest(digest) == 0)
    throw EVP_add_digest_Failed();
  registrations.fetch_add(1);
  return digest;
}

// A throw leaves the flag unset, so the next request tries again.
const EVP_MD* EVPInitializer::Fill(const Slot& slot, const EVP_MD* (*source)()) const {
  // Threads that ask for the same digest wait here until the first has stored it, so the read
  // below sees a finished slot. The slot's members are mutable because the const accessors fill
  // them.
  std::call_once(slot.once, [&] { slot.digest = AddHash(source()); });
  return slot.digest;
}

// The library wrappers are templates, so a lambda without captures supplies the plain function
// pointer that Fill takes. The other five accessors follow the same pattern.
const EVP_MD* EVPInitializer::MD5() const {
  return Fill(md5_, [] { return CryptoLib::EVP_md5(); });
}
const EVP_MD* EVPInitializer::SHA1() const {
  return Fill(sha1_, [] { return CryptoLib::EVP_sha1(); });
}
const EVP_MD* EVPInitializer::SHA224() const {
  return Fill(sha224_, [] { return CryptoLib::EVP_sha224(); });
}
const EVP_MD* EVPInitializer::SHA256() const {
  return Fill(sha256_, [] { return CryptoLib::EVP_sha256(); });
}
const EVP_MD* EVPInitializer::SHA384() const {
  return Fill(sha384_, [] { return CryptoLib::EVP_sha384(); });
}
const EVP_MD* EVPInitializer::SHA512() const {
  return Fill(sha512_, [] { return CryptoLib::EVP_sha512(); });
}

// Touches just the requested slot, so digests nobody asks for are not registered.
const EVP_MD* EVPInitializer::Get(long nid) const {
  switch (nid) {
  case HashAlgorithmNID::kMD5:
    return MD5();
  case HashAlgorithmNID::kSHA1:
    return SHA1();
  case HashAlgorithmNID::kSHA256:
    return SHA256();
  case HashAlgorithmNID::kSHA384:
    return SHA384();
  case HashAlgorithmNID::kSHA512:
    return SHA512();
  case HashAlgorithmNID::kSHA224:
    return SHA224();
  default:
    return nullptr;
  }
}

const EVP_MD* GetEVP_MD(long nid) {
  return EVPInitializer::The().Get(nid);
}
const EVP_MD* GetEVP_MD(const UStringRef<UTF8>& name) {
  return GetEVP_MD(LookupHashAlgorithmNID(name));
}
const EVP_MD* MD5() {
  return EVPInitializer::The().MD5();
}
const EVP_MD* SHA1() {
  return EVPInitializer::The().SHA1();
}
const EVP_MD* SHA224() {
  return EVPInitializer::The().SHA224();
}
const EVP_MD* SHA256() {
  return EVPInitializer::The().SHA256();
}
const EVP_MD* SHA384() {
  return EVPInitializer::The().SHA384();
}
const EVP_MD* SHA512() {
  return EVPInitializer::The().SHA512();
}
const EVP_MD* DefaultNonSecurityHash() {
  return SHA256();
}
// Must name the digest that DefaultNonSecurityHash returns; change the two together.
const char* DefaultNonSecurityHashName() {
  return "sha256";
}

OpenSSLHashReceiver::~OpenSSLHashReceiver() = default;

// Drops the cached value, but the BIO chain still belongs to the former digest until Start
// rebuilds it.
DataReceiver& OpenSSLHashReceiver::operator()(const EVP_MD* digest) {
  digest_ = digest;
  value_ = OpenSSLHashValue();
  return *this;
}

// An unknown NID gives a null digest without complaint here; the failure comes at Start.
DataReceiver& OpenSSLHashReceiver::operator()(long nid) {
  return (*this)(EVPInitializer::The().Get(nid));
}

void OpenSSLHashReceiver::Start() {
  // Both BIOs are made before chain_ is replaced, so if either creation throws, the previous chain
  // stays.
  AutoBIO digest = NewDigestBIO(digest_);
  AutoBIO sink = NewBIO(CryptoLib::BIO_s_null());
  chain_ = std::move(digest);
  // The digest BIO must come first and needs something behind it: it passes writes on and digests
  // what the next BIO accepted. The null sink accepts everything and stores nothing.
  chain_.PushBack(sink);
  value_ = OpenSSLHashValue();
}

void OpenSSLHashReceiver::Receive(ConstData bytes) {
  chain_.Get() << bytes;
  // More data makes a value read earlier out of date, so the next Value call reads the BIO again.
  value_ = OpenSSLHashValue();
}

void OpenSSLHashReceiver::ReceiveEnd() {
  FlushBIO(chain_.Get());
  value_ = OpenSSLHashValue();
}

const OpenSSLHashValue& OpenSSLHashReceiver::Value() const {
  // Reading finalises the digest in the BIO, so the result is cached and further calls do not read
  // again. An empty value_ marks that nothing has been read since the last reset.
  if (value_.IsEmpty())
    value_ = MakeOpenSSLHashValue(Bio(), CryptoLib::EVP_MD_get_type(digest_));
  return value_;
}

HashSet::~HashSet() = default;

// Receivers from an earlier call would stay in the map beside the new ones, so the set should be
// fresh. The receivers have no chain until Start.
DataReceiver& HashSet::operator()(HashAlgorithmSet algorithms) {
  algorithms_ = algorithms;
  for (long nid : algorithms_) {
    auto receiver = std::make_unique<OpenSSLHashReceiver>();
    (*receiver)(GetEVP_MD(nid));
    receivers_[nid] = std::move(receiver);
  }
  return *this;
}

// The pointer stays owned by the set and is valid as long as the set keeps that receiver.
const OpenSSLHashReceiver* HashSet::Get(long nid) const {
  const auto found = receivers_.find(nid);
  return found == receivers_.end() ? nullptr : found->second.get();
}

void HashSet::Start() {
  for (const auto& [nid, receiver] : receivers_)
    receiver->Start();
}

// Receivers are served one after another in NID order. If one throws, those after it have not seen
// these bytes, and the digests no longer cover the same data.
void HashSet::Receive(ConstData bytes) {
  for (const auto& [nid, receiver] : receivers_)
    receiver->Receive(bytes);
}

void HashSet::ReceiveEnd() {
  for (const auto& [nid, receiver] : receivers_)
    receiver->ReceiveEnd();
}

// Value returns a reference into the local receiver; returning by value copies the digest out
// before the receiver is destroyed.
OpenSSLHashValue HashFile(const FileLocation& location, const EVP_MD* digest, unsigned long long start) {
  OpenSSLHashReceiver receiver;
  receiver(digest);
  ReadFile(location, receiver, start, nullptr);
  return receiver.Value();
}

OpenSSLHashValue HashFile(const FileLocation& location, const EVP_MD* digest, unsigned long long start,
                          unsigned long long end) {
  OpenSSLHashReceiver receiver;
  receiver(digest);
  ReadFile(location, receiver, start, end, nullptr);
  return receiver.Value();
}

// Reads the file once for all the algorithms. The digests are not finalised here: the caller takes
// them with Get and Value, and Get returns null for an algorithm that was not in the set.
void HashFile(const FileLocation& location, const HashAlgorithmSet& algorithms, HashSet& hashSet) {
  hashSet(algorithms);
  ReadFile(location, hashSet, 0, nullptr);
}
