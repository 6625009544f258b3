#include "ferrox/internal/rsa/rsa.h"

#include "ferrox/internal/ossl.h"

namespace varnel::ferrox::internal::rsa {

namespace {

// Uniform in [0, n) by rejection; bits above n's length are masked off so a
// draw succeeds at least half of the time.
BN randomBelow(const RandomSource& random, const BIGNUM* n) {
  std::size_t bytes = static_cast<std::size_t>(BN_num_bytes(n));
  int topBits = BN_num_bits(n) % 8;
  std::uint8_t mask = topBits == 0 ? 0xFF : static_cast<std::uint8_t>((1u << topBits) - 1);
  Bytes buf(bytes);
  for (;;) {
    random(buf);
    buf[0] &= mask;
    BN r = BNFromBytes(buf);
    if (BN_cmp(r.get(), n) < 0) {
      Cleanse(buf);
      return r;
    }
  }
}

void check(int ok) {
  if (ok != 1) throw util::openssl::Failure("crypto/rsa: decryption");
}

}  // namespace

Bytes HackedDecrypt(const RandomSource& random, const asymmetric::PrivateKey& key, ByteView ciphertext) {
  const auto& parts = key.Parts();
  std::size_t k = parts.n.size();  // leading zeros are dropped when the key is made
  if (k < 11) throw ErrDecryption;
  BN n = BNFromBytes(parts.n);
  BN c = BNFromBytes(ciphertext);
  if (BN_is_zero(n.get()) || BN_cmp(c.get(), n.get()) > 0) throw ErrDecryption;
  if (!parts.d || parts.d->empty()) throw ErrDecryption;

  util::openssl::Owned<BN_CTX> ctx(BN_CTX_new());
  if (!ctx) throw util::openssl::Failure("crypto/rsa: decryption");
  BN e = BNFromWord(static_cast<std::uint64_t>(parts.e));
  BN d = BNFromBytes(*parts.d);
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);

  // Blinding: work on c * r^e so the timing of the exponentiation says
  // nothing about c, then take r out again.
  BN r, rInv(BN_new());
  if (!rInv) throw util::openssl::Failure("crypto/rsa: decryption");
  for (;;) {
    r = randomBelow(random, n.get());
    if (BN_is_zero(r.get())) check(BN_one(r.get()));
    if (BN_mod_inverse(rInv.get(), r.get(), n.get(), ctx.get()) != nullptr) break;
    util::openssl::ClearErrors();
  }
  BN blinded(BN_new()), m(BN_new());
  if (!blinded || !m) throw util::openssl::Failure("crypto/rsa: decryption");
  check(BN_mod_exp(blinded.get(), r.get(), e.get(), n.get(), ctx.get()));
  check(BN_mod_mul(blinded.get(), blinded.get(), c.get(), n.get(), ctx.get()));
  check(BN_mod_exp_mont_consttime(m.get(), blinded.get(), d.get(), n.get(), ctx.get(), nullptr));
  check(BN_mod_mul(m.get(), m.get(), rInv.get(), n.get(), ctx.get()));
  return BNToBytes(m.get(), k);
}

}  // namespace varnel::ferrox::internal::rsa
