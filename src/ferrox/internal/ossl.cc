/*
 * Converts between OpenSSL big integers and big-endian bytes, and assembles RSA keys from raw
 * parts. BuildRSAKey turns the parts into BIGNUMs, gathers them in a parameter builder and imports
 * the finished list as a public key or a key pair. A failed conversion throws, while a failed
 * build or import gives a null key.
 */
#include "ferrox/internal/ossl.h"

#include <string>

#include <openssl/core_names.h>
#include <openssl/param_build.h>

namespace varnel::ferrox::internal {

BN BNFromBytes(ByteView bigEndian) {
  BN bn(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
  if (!bn) throw util::openssl::Failure("ferrox: big integer");
  return bn;
}

BN BNFromWord(std::uint64_t value) {
  BN bn(BN_new());
  if (!bn || BN_set_word(bn.get(), value) != 1) throw util::openssl::Failure("ferrox: big integer");
  return bn;
}

Bytes BNToBytes(const BIGNUM* bn, std::size_t width) {
  std::size_t n = static_cast<std::size_t>(BN_num_bytes(bn));
  // A width too small for the value is raised, never truncated: 0x010203 with width 2 gives three
  // bytes, with width 5 gives 00 00 01 02 03.
  if (width < n) width = n;
  Bytes out(width);
  if (width > 0 && BN_bn2binpad(bn, out.data(), static_cast<int>(width)) < 0) {
    throw util::openssl::Failure("ferrox: big integer");
  }
  return out;
}

Bytes TrimLeadingZeros(ByteView bigEndian) {
  std::size_t i = 0;
  while (i < bigEndian.size() && bigEndian[i] == 0) ++i;
  return Bytes(bigEndian.begin() + static_cast<std::ptrdiff_t>(i), bigEndian.end());
}

PKey BuildRSAKey(const RSAParts& parts) {
  // OpenSSL refuses an empty modulus or exponent; such keys simply cannot be
  // used, which is reported when they are.
  if (TrimLeadingZeros(parts.n).empty() || parts.e == 0) return nullptr;
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  // The builder holds only pointers to the pushed BIGNUMs until OSSL_PARAM_BLD_to_param copies
  // them out, so they must stay alive in this vector until then.
  std::vector<BN> keep;
  auto push = [&](const char* name, ByteView value) {
    keep.push_back(BNFromBytes(value));
    return OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get()) == 1;
  };
  // The exponent goes in first so that keep.front() still finds it after push has appended the
  // modulus.
  keep.push_back(BNFromWord(parts.e));
  bool ok = push(OSSL_PKEY_PARAM_RSA_N, parts.n) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, keep.front().get()) == 1;
  // A missing or all-zero d makes a public key, and the import below selects its key type by the
  // same flag.
  bool isPrivate = parts.d.has_value() && !TrimLeadingZeros(*parts.d).empty();
  if (ok && isPrivate) {
    ok = push(OSSL_PKEY_PARAM_RSA_D, *parts.d);
    if (ok && parts.p && parts.q && parts.dp && parts.dq && parts.qinv) {
      ok = push(OSSL_PKEY_PARAM_RSA_FACTOR1, *parts.p) && push(OSSL_PKEY_PARAM_RSA_FACTOR2, *parts.q) &&
           push(OSSL_PKEY_PARAM_RSA_EXPONENT1, *parts.dp) && push(OSSL_PKEY_PARAM_RSA_EXPONENT2, *parts.dq) &&
           push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, *parts.qinv);
    }
  }
  if (!ok) {
    util::openssl::ClearErrors();
    return nullptr;
  }
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    util::openssl::ClearErrors();
    return nullptr;
  }
  return util::openssl::Share(key);
}

}  // namespace varnel::ferrox::internal
