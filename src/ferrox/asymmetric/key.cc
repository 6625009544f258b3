#include "ferrox/asymmetric/key.h"

namespace varnel::ferrox::asymmetric {

namespace {

void trim(std::optional<Bytes>& value) {
  if (value) *value = internal::TrimLeadingZeros(*value);
}

std::optional<ByteView> view(const std::optional<Bytes>& value) {
  if (!value) return std::nullopt;
  return ByteView(*value);
}

}  // namespace

PublicKey::PublicKey(ByteView n, std::int64_t e) : n_(internal::TrimLeadingZeros(n)), e_(e) {
  if (e_ <= 0) return;
  internal::RSAParts parts;
  parts.n = n_;
  parts.e = static_cast<std::uint64_t>(e_);
  handle_ = internal::BuildRSAKey(parts);
}

PrivateKey::PrivateKey(PrivateKeyParts parts) : parts_(std::move(parts)) {
  parts_.n = internal::TrimLeadingZeros(parts_.n);
  for (auto* v : {&parts_.d, &parts_.p, &parts_.q, &parts_.dp, &parts_.dq, &parts_.qinv}) trim(*v);
  if (!parts_.p || !parts_.q) {
    parts_.p.reset();
    parts_.q.reset();
  }
  if (parts_.e <= 0) return;
  handle_ = internal::BuildRSAKey({.n = parts_.n,
                                   .e = static_cast<std::uint64_t>(parts_.e),
                                   .d = view(parts_.d),
                                   .p = view(parts_.p),
                                   .q = view(parts_.q),
                                   .dp = view(parts_.dp),
                                   .dq = view(parts_.dq),
                                   .qinv = view(parts_.qinv)});
}

PrivateKey::~PrivateKey() {
  for (auto* v : {&parts_.d, &parts_.p, &parts_.q, &parts_.dp, &parts_.dq, &parts_.qinv}) {
    if (*v) Cleanse(**v);
  }
}

}  // namespace varnel::ferrox::asymmetric
