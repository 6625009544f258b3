#include "ferrox/internal/ossl.h"

#include <string>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

namespace varnel::ferrox::internal {

Error OpenSSLError(std::string_view step) {
  unsigned long code = ERR_get_error();
  std::string text(step);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    text += reason != nullptr ? reason : "unknown error";
  } else {
    text += " failed";
  }
  ERR_clear_error();
  return errors::New(std::move(text));
}

void ClearOpenSSLErrors() { ERR_clear_error(); }

BN BNFromBytes(ByteView bigEndian) {
  BN bn(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
  if (!bn) throw OpenSSLError("ferrox: big integer");
  return bn;
}

BN BNFromWord(std::uint64_t value) {
  BN bn(BN_new());
  if (!bn || BN_set_word(bn.get(), value) != 1) throw OpenSSLError("ferrox: big integer");
  return bn;
}

Bytes BNToBytes(const BIGNUM* bn, std::size_t width) {
  std::size_t n = static_cast<std::size_t>(BN_num_bytes(bn));
  if (width < n) width = n;
  Bytes out(width);
  if (width > 0 && BN_bn2binpad(bn, out.data(), static_cast<int>(width)) < 0) {
    throw OpenSSLError("ferrox: big integer");
  }
  return out;
}

Bytes TrimLeadingZeros(ByteView bigEndian) {
  std::size_t i = 0;
  while (i < bigEndian.size() && bigEndian[i] == 0) ++i;
  return Bytes(bigEndian.begin() + static_cast<std::ptrdiff_t>(i), bigEndian.end());
}

namespace {

struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

}  // namespace

PKey BuildRSAKey(const RSAParts& parts) {
  // OpenSSL refuses an empty modulus or exponent; such keys simply cannot be
  // used, which is reported when they are.
  if (TrimLeadingZeros(parts.n).empty() || parts.e == 0) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  std::vector<BN> keep;
  auto push = [&](const char* name, ByteView value) {
    keep.push_back(BNFromBytes(value));
    return OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get()) == 1;
  };
  keep.push_back(BNFromWord(parts.e));
  bool ok = push(OSSL_PKEY_PARAM_RSA_N, parts.n) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, keep.front().get()) == 1;
  bool isPrivate = parts.d.has_value() && !TrimLeadingZeros(*parts.d).empty();
  if (ok && isPrivate) {
    ok = push(OSSL_PKEY_PARAM_RSA_D, *parts.d);
    if (ok && parts.p && parts.q && parts.dp && parts.dq && parts.qinv) {
      ok = push(OSSL_PKEY_PARAM_RSA_FACTOR1, *parts.p) && push(OSSL_PKEY_PARAM_RSA_FACTOR2, *parts.q) &&
           push(OSSL_PKEY_PARAM_RSA_EXPONENT1, *parts.dp) &&
           push(OSSL_PKEY_PARAM_RSA_EXPONENT2, *parts.dq) &&
           push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, *parts.qinv);
    }
  }
  if (!ok) {
    ERR_clear_error();
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return PKey(key, PKeyFree{});
}

}  // namespace varnel::ferrox::internal
