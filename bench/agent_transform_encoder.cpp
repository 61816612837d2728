// The agent transform encoder with an encrypted transform against the command-line tool on the same file:
// 256 MiB read from the page cache in 64 KiB pieces and pushed through STDFileEncoder into a receiver that
// drops the cipher text, against "openssl enc -aes-256-cbc" of the file to /dev/null. Both are timed in
// turn in every iteration; the ratio is the tool's time over ours (above 1 means we are faster; goal: at
// least 1.0). Run from the build directory (the crypto library is opened from ./cryptolib, or
// QRN_BENCH_CRYPTO_DIR).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "OpensslEncBenchSupport.h"
#include "core/Hex.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/SymmetricCipher.h"
#include "sitefiles/AgentTransform.h"

namespace {

void BM_EncryptingEncoderVersusOpensslEnc(benchmark::State& state) {
  BenchSupport::InitializeCrypto();
  constexpr std::size_t kSize = std::size_t{256} << 20;
  constexpr std::size_t kPiece = 64 * 1024;
  const BenchSupport::BenchDataFile data(kSize, "qrn-bench-transform");
  const SymmetricKeyAndIV key(CryptoLib::EVP_aes_256_cbc());
  const STDFileTransform transform =
      STDFileTransform::Encrypted(ConstData(key.iv.data(), static_cast<uint32_t>(key.iv.size())),
                                  ConstData(key.key.data(), static_cast<uint32_t>(key.key.size())));
  const std::string peer = BenchSupport::OpensslEncCommand(key, data.file);
  // Also warms the page cache.
  BenchSupport::RunOpensslEnc(state, peer);
  std::vector<unsigned char> piece(kPiece);
  IgnoreDataReceiver sink;
  STDFileEncoder encoder;
  const auto [ours, theirs] = BenchSupport::TimeInTurn(
      state,
      [&] {
        const int fd = ::open(data.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          state.SkipWithError("open failed");
          return;
        }
        DataReceiver& in = encoder(sink, transform);
        in.Start();
        for (;;) {
          const ssize_t n = ::read(fd, piece.data(), piece.size());
          if (n <= 0)
            break;
          in.Receive(ConstData(piece.data(), static_cast<uint32_t>(n)));
        }
        in.ReceiveEnd();
        ::close(fd);
      },
      [&] { BenchSupport::RunOpensslEnc(state, peer); });
  BenchSupport::SetOpensslEncCounters(state, 256, ours, theirs);
}
BENCHMARK(BM_EncryptingEncoderVersusOpensslEnc)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
