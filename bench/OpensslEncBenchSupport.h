#pragma once

// What the benches of our AES-256-CBC encryption against "openssl enc" share: the tool's command over the
// same file with the same key and IV, its run, and the counters of the two timings.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/Hex.h"
#include "crypto/SymmetricCipher.h"

namespace BenchSupport {

// "openssl enc -aes-256-cbc" of the file to /dev/null with the key and IV.
inline std::string OpensslEncCommand(const SymmetricKeyAndIV& key, const std::string& file) {
  return "openssl enc -aes-256-cbc -K " +
         HexEncode(ConstData(key.key.data(), static_cast<uint32_t>(key.key.size()))) + " -iv " +
         HexEncode(ConstData(key.iv.data(), static_cast<uint32_t>(key.iv.size()))) + " -in '" + file +
         "' -out /dev/null";
}

// Runs the command; a failure ends the bench with an error.
inline void RunOpensslEnc(benchmark::State& state, const std::string& command) {
  if (std::system(command.c_str()) != 0)
    state.SkipWithError("openssl enc failed");
}

// The counters of MiB encrypted each iteration in ours and the tool's seconds: both rates and the tool's
// time over ours.
inline void SetOpensslEncCounters(benchmark::State& state, double mib, double ours, double theirs) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_MiB_per_s"] = mib * n / ours;
  state.counters["openssl_MiB_per_s"] = mib * n / theirs;
  state.counters["ratio"] = theirs / ours;
}

} // namespace BenchSupport
