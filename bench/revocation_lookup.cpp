// IsRevoked of a listed and an unlisted serial against a 100,000-entry list ("openssl ca -gencrl" over an
// index written directly), compared with the library's own lookup in that list: X509_CRL_get0_by_serial
// after one X509_CRL_verify, the check that "openssl verify -crl_check" rests on. The "ratio" counter is the
// library's time over ours (above 1: we are faster; at least 0.5 is the goal). Run from the build directory
// The indirect form: another authority's list carries that list's body; IsIndirectlyRevoked against the
// carrier's X509_CRL_verify and X509_CRL_get0_by_serial in the carried list.
// (the crypto library is opened from ./cryptolib, or QRN_BENCH_CRYPTO_DIR); needs the openssl tool.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/IndirectRevocation.h"
#include "crypto/OpenSSLInitialization.h"
#include "crypto/PrivateObjects.h"
#include "crypto/X509CRL.h"
#include "crypto/X509Certificate.h"
#include "crypto/X509RevocationStore.h"
#include "crypto/X509Stack.h"

namespace {

constexpr int kEntries = 100000;
constexpr int kLookups = 20000;

std::string Hex(int serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%06X", serial);
  return text;
}

struct Fixture {
  BenchSupport::TempDir temp{"qrn-bench-crl"};
  const std::string& dir = temp.Path();
  AutoX509 ca, listed, unlisted, carrierCA;
  AutoX509_CRL crl, carrier;
  bool ok = false, carrierOk = false;

  Fixture() {
    BenchSupport::InitializeCrypto();
    if (dir.empty())
      return;
    {
      std::ofstream index(dir + "/index.txt");
      for (int serial = 1; serial <= kEntries; ++serial)
        index << "R\t301231235959Z\t230101000000Z\t" << Hex(serial) << "\tunknown\t/CN=r\n";
    }
    std::ofstream(dir + "/crlnumber") << "01\n";
    WriteConfiguration("ca", "index.txt");
    const std::string o = "openssl ";
    ok = BenchSupport::RunQuietly(o + "ecparam -name prime256v1 -genkey -noout -out " + dir + "/ca.key") &&
         BenchSupport::RunQuietly(o + "req -new -x509 -key " + dir +
                                  "/ca.key -subj /CN=CA -days 2 -set_serial 1 -out " + dir + "/ca.pem") &&
         BenchSupport::RunQuietly(o + "ecparam -name prime256v1 -genkey -noout -out " + dir + "/leaf.key") &&
         BenchSupport::RunQuietly(o + "req -new -key " + dir + "/leaf.key -subj /CN=leaf -out " + dir +
                                  "/leaf.csr");
    for (const auto& [name, serial] :
         {std::pair<const char*, int>{"listed", 54321}, {"unlisted", kEntries + 7}})
      ok = ok && BenchSupport::RunQuietly(o + "x509 -req -in " + dir + "/leaf.csr -CA " + dir +
                                          "/ca.pem -CAkey " + dir + "/ca.key -days 2 -set_serial 0x" +
                                          Hex(serial) + " -out " + dir + "/" + name + ".pem");
    ok = ok &&
         BenchSupport::RunQuietly(o + "ca -gencrl -config " + dir +
                                  "/ca.cnf -crl_lastupdate 20240101000000Z -out " + dir + "/crl.pem") &&
         BenchSupport::RunQuietly(o + "crl -in " + dir + "/crl.pem -outform DER -out " + dir + "/crl.der");
    if (!ok)
      return;
    ca = Load(dir + "/ca.pem");
    listed = Load(dir + "/listed.pem");
    unlisted = Load(dir + "/unlisted.pem");
    const std::string der = BenchSupport::ReadWholeFile(dir + "/crl.der");
    crl = Decode(der);
    MakeCarrier();
  }

  // The "openssl ca" configuration <name>.cnf of the authority <name>.pem and <name>.key over the index.
  void WriteConfiguration(const std::string& name, const std::string& index) const {
    std::ofstream(dir + "/" + name + ".cnf")
        << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << dir << "/" << index << "\ncrlnumber=" << dir
        << "/crlnumber\ncertificate=" << dir << "/" << name << ".pem\nprivate_key=" << dir << "/" << name
        << ".key\ndefault_md=sha256\ndefault_crl_days=30\ncrl_extensions=e\n[e]\n"
        << "authorityKeyIdentifier=keyid:always\n";
  }

  static AutoX509_CRL Decode(const std::string& der) {
    AutoX509_CRL decoded = CreateX509_CRL();
    ConstBuffer in(ConstData(der.data(), static_cast<uint32_t>(der.size())));
    ReadX509_CRL(in, decoded.Get());
    return decoded;
  }

  // An empty list of another authority, given the extension carrying the big list's body and signed again.
  void MakeCarrier() {
    std::ofstream(dir + "/empty.txt").flush();
    WriteConfiguration("carrier", "empty.txt");
    const std::string o = "openssl ";
    carrierOk = BenchSupport::RunQuietly(o + "ecparam -name prime256v1 -genkey -noout -out " + dir +
                                         "/carrier.key") &&
                BenchSupport::RunQuietly(o + "req -new -x509 -key " + dir +
                                         "/carrier.key -subj /CN=Carrier -days 2 -set_serial 2 -out " + dir +
                                         "/carrier.pem") &&
                BenchSupport::RunQuietly(o + "ca -gencrl -config " + dir +
                                         "/carrier.cnf -crl_lastupdate 20240101000000Z -out " + dir +
                                         "/carrier.crl.pem") &&
                BenchSupport::RunQuietly(o + "crl -in " + dir + "/carrier.crl.pem -outform DER -out " + dir +
                                         "/carrier.der");
    if (!carrierOk)
      return;
    carrierCA = Load(dir + "/carrier.pem");
    carrier = Decode(BenchSupport::ReadWholeFile(dir + "/carrier.der"));
    const std::string pem = BenchSupport::ReadWholeFile(dir + "/carrier.key");
    BIO* bio = CryptoLib::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    AutoEVP_PKEY key(CryptoLib::PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    CryptoLib::BIO_free(bio);
    AutoX509Extension extension = MakeQRNIndirectRevocationExtension(crl.Get());
    AddExtension(carrier.Get(), extension.Get());
    Sign(carrier.Get(), key.Get(), CryptoLib::EVP_sha256());
  }

  static AutoX509 Load(const std::string& path) {
    const std::string pem = BenchSupport::ReadWholeFile(path);
    BIO* bio = CryptoLib::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    AutoX509 certificate(CryptoLib::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    CryptoLib::BIO_free(bio);
    return certificate;
  }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// Times kLookups of ours against the library's: one X509_CRL_verify of the signed list with the key, then
// kLookups of X509_CRL_get0_by_serial in the listing one; sets the counters and prints the line.
template <class Lookup>
void AgainstLibrary(benchmark::State& state, const std::string& what, Lookup ours, X509_CRL* signedList,
                    EVP_PKEY* key, X509_CRL* listing, X509* certificate) {
  const ASN1_INTEGER* serial = CryptoLib::X509_get_serialNumber(certificate);
  const auto [oursSeconds, theirs] = BenchSupport::TimeInTurn(
      state,
      [&] {
        for (int i = 0; i < kLookups; ++i)
          benchmark::DoNotOptimize(ours());
      },
      [&] {
        if (CryptoLib::X509_CRL_verify(signedList, key) <= 0)
          state.SkipWithError("the list does not verify");
        for (int i = 0; i < kLookups; ++i) {
          X509_REVOKED* entry = nullptr;
          benchmark::DoNotOptimize(
              CryptoLib::X509_CRL_get0_by_serial(listing, &entry, const_cast<ASN1_INTEGER*>(serial)));
        }
      });
  const double n = static_cast<double>(state.iterations()) * kLookups;
  state.counters["ours_ns"] = oursSeconds / n * 1e9;
  state.counters["library_ns"] = theirs / n * 1e9;
  state.counters["ratio"] = theirs / oursSeconds;
  std::printf("%s, %d entries: ours %.1f ns, library %.1f ns, ratio %.2f\n", what.c_str(), kEntries,
              oursSeconds / n * 1e9, theirs / n * 1e9, theirs / oursSeconds);
}

void Compare(benchmark::State& state, bool listedSerial) {
  Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("the list could not be made");
    return;
  }
  X509RevocationStore store;
  AutoX509Stack signers = CreateX509Stack();
  PushX509(signers, f.ca.Get());
  store.Add(f.crl.Get(), signers.Get());
  X509* certificate = listedSerial ? f.listed.Get() : f.unlisted.Get();
  if (store.IsRevoked(certificate, f.ca.Get()) != listedSerial) {
    state.SkipWithError("wrong answer");
    return;
  }
  AgainstLibrary(
      state, std::string(listedSerial ? "listed" : "unlisted") + " serial",
      [&] { return store.IsRevoked(certificate, f.ca.Get()); }, f.crl.Get(),
      CryptoLib::X509_get0_pubkey(f.ca.Get()), f.crl.Get(), certificate);
}

class Accept : public IndirectRevocationPolicy {
public:
  bool IndirectRevocationIsAuthorized(X509*, X509_CRL*) const override { return true; }
};

void CompareIndirect(benchmark::State& state, bool listedSerial) {
  Fixture& f = TheFixture();
  if (!f.carrierOk) {
    state.SkipWithError("the carrying list could not be made");
    return;
  }
  X509RevocationStore store;
  AutoX509Stack signers = CreateX509Stack();
  PushX509(signers, f.carrierCA.Get());
  store.Add(f.carrier.Get(), signers.Get());
  X509* certificate = listedSerial ? f.listed.Get() : f.unlisted.Get();
  const Accept policy;
  if (store.IsIndirectlyRevoked(certificate, policy) != listedSerial) {
    state.SkipWithError("wrong answer");
    return;
  }
  AgainstLibrary(
      state, std::string("indirect, ") + (listedSerial ? "listed" : "unlisted") + " serial",
      [&] { return store.IsIndirectlyRevoked(certificate, policy); }, f.carrier.Get(),
      CryptoLib::X509_get0_pubkey(f.carrierCA.Get()), f.crl.Get(), certificate);
}

void BM_IsRevokedListedAgainstLibrary(benchmark::State& state) {
  Compare(state, true);
}
void BM_IsRevokedUnlistedAgainstLibrary(benchmark::State& state) {
  Compare(state, false);
}
BENCHMARK(BM_IsRevokedListedAgainstLibrary)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IsRevokedUnlistedAgainstLibrary)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IsIndirectlyRevokedListedAgainstLibrary(benchmark::State& state) {
  CompareIndirect(state, true);
}
void BM_IsIndirectlyRevokedUnlistedAgainstLibrary(benchmark::State& state) {
  CompareIndirect(state, false);
}
BENCHMARK(BM_IsIndirectlyRevokedListedAgainstLibrary)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_IsIndirectlyRevokedUnlistedAgainstLibrary)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
