// AES2 encryption and decryption of a small record and of a large file
// chunk. The large payload should run at the speed of OpenSSL's AES-CBC
// and HMAC-SHA256: nothing is copied more than once.
#include <benchmark/benchmark.h>

#include "ferrox/symmetric/symmetric.h"

namespace {

using varnel::ferrox::Bytes;
namespace symmetric = varnel::ferrox::symmetric;

const Bytes& key() {
  static const Bytes k(32, 0x5C);
  return k;
}

void BM_EncryptAES2(benchmark::State& state) {
  Bytes plain(static_cast<std::size_t>(state.range(0)), 0xA5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(symmetric::EncryptAES2(key(), plain));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_DecryptAES2(benchmark::State& state) {
  Bytes plain(static_cast<std::size_t>(state.range(0)), 0xA5);
  Bytes record = symmetric::EncryptAES2(key(), plain);
  for (auto _ : state) {
    benchmark::DoNotOptimize(symmetric::DecryptAES2(key(), record));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_EncryptAES2)->Arg(1024)->Arg(5 << 20);
BENCHMARK(BM_DecryptAES2)->Arg(1024)->Arg(5 << 20);

}  // namespace
