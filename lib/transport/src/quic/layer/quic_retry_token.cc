/*
 * Seals and opens the tokens with BoringSSL's AES-256-GCM and keeps no record of those handed out.
 * The constructor draws the random key; if that fails, make() returns 0 and check() never answers
 * kValid. Both rebuild the same bound data from the client's address and the connection ID and
 * pass it as associated data, so the address is not in the token, yet a different one breaks the
 * tag.
 */
#include "quic/layer/quic_retry_token.h"

#include <netinet/in.h>
#include <openssl/mem.h>
#include <openssl/rand.h>

#include <cstring>

namespace velto::remote::quic {

namespace {

// The first byte of every token: [kind][nonce][sealed: time, ID length, ID].
constexpr uint8_t kKind = 0xb4;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kTimeLen = 8;
constexpr size_t kSealedOffset = 1 + kNonceLen;
// The shortest token holds an empty ID: 13 + 8 + 1 + 16 = 38 bytes.
constexpr size_t kMinLen = kSealedOffset + kTimeLen + 1 + kTagLen;
// Room for an IPv6 address and the longest ID. boundData() does not check the ID's length, so its
// callers do that first.
constexpr size_t kMaxBoundLen = 1 + 1 + 16 + 2 + 1 + NGTCP2_MAX_CIDLEN;

// What the token is bound to besides its contents: its kind, the client's
// address and port, and the ID the Retry gave the client.
size_t boundData(uint8_t* out, const sockaddr* peer, const ngtcp2_cid& retryScid) {
  size_t n = 0;
  out[n++] = kKind;
  out[n++] = static_cast<uint8_t>(peer->sa_family);
  if (peer->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(peer);
    memcpy(out + n, &in6->sin6_addr, sizeof(in6->sin6_addr));
    n += sizeof(in6->sin6_addr);
    memcpy(out + n, &in6->sin6_port, sizeof(in6->sin6_port));
    n += sizeof(in6->sin6_port);
  } else {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(peer);
    memcpy(out + n, &in4->sin_addr, sizeof(in4->sin_addr));
    n += sizeof(in4->sin_addr);
    memcpy(out + n, &in4->sin_port, sizeof(in4->sin_port));
    n += sizeof(in4->sin_port);
  }
  out[n++] = static_cast<uint8_t>(retryScid.datalen);
  memcpy(out + n, retryScid.data, retryScid.datalen);
  return n + retryScid.datalen;
}

}  // namespace

RetryTokens::RetryTokens() {
  uint8_t key[32];
  ready_ = RAND_bytes(key, sizeof(key)) == 1 &&
           EVP_AEAD_CTX_init(aead_.get(), EVP_aead_aes_256_gcm(), key, sizeof(key), kTagLen, nullptr) == 1;
  OPENSSL_cleanse(key, sizeof(key));
}

size_t RetryTokens::make(uint8_t* out, const sockaddr* peer, const ngtcp2_cid& odcid, const ngtcp2_cid& retryScid,
                         uint64_t nowNs) const {
  if (!ready_ || odcid.datalen > NGTCP2_MAX_CIDLEN || retryScid.datalen > NGTCP2_MAX_CIDLEN) return 0;
  uint8_t plain[kTimeLen + 1 + NGTCP2_MAX_CIDLEN];
  for (size_t i = 0; i < kTimeLen; ++i) plain[i] = static_cast<uint8_t>(nowNs >> (8 * (kTimeLen - 1 - i)));
  plain[kTimeLen] = static_cast<uint8_t>(odcid.datalen);
  memcpy(plain + kTimeLen + 1, odcid.data, odcid.datalen);
  const size_t plainLen = kTimeLen + 1 + odcid.datalen;
  uint8_t bound[kMaxBoundLen];
  const size_t boundLen = boundData(bound, peer, retryScid);
  out[0] = kKind;
  // Each token needs a fresh nonce, because GCM breaks down when one repeats under the same key.
  // It travels in clear since check() needs it to open the token.
  if (RAND_bytes(out + 1, kNonceLen) != 1) return 0;
  size_t sealedLen = 0;
  if (EVP_AEAD_CTX_seal(aead_.get(), out + kSealedOffset, &sealedLen, kMaxLen - kSealedOffset, out + 1, kNonceLen,
                        plain, plainLen, bound, boundLen) != 1) {
    return 0;
  }
  return kSealedOffset + sealedLen;
}

RetryTokens::Verdict RetryTokens::check(const uint8_t* token, size_t len, const sockaddr* peer,
                                        const ngtcp2_cid& dcid, uint64_t nowNs, ngtcp2_cid* odcid) const {
  if (len == 0 || token[0] != kKind) return Verdict::kNotOurs;
  // The length bounds keep len - kSealedOffset from wrapping and the plaintext within `plain`.
  if (!ready_ || len < kMinLen || len > kMaxLen || dcid.datalen > NGTCP2_MAX_CIDLEN) return Verdict::kRefused;
  uint8_t bound[kMaxBoundLen];
  // After a Retry the client sends to the ID that the Retry gave it, so `dcid` must equal the
  // `retryScid` passed to make().
  const size_t boundLen = boundData(bound, peer, dcid);
  uint8_t plain[kMaxLen];
  size_t plainLen = 0;
  if (EVP_AEAD_CTX_open(aead_.get(), plain, &plainLen, sizeof(plain), token + 1, kNonceLen, token + kSealedOffset,
                        len - kSealedOffset, bound, boundLen) != 1) {
    return Verdict::kRefused;
  }
  if (plainLen < kTimeLen + 1 || plain[kTimeLen] != plainLen - kTimeLen - 1 || plain[kTimeLen] > NGTCP2_MAX_CIDLEN) {
    return Verdict::kRefused;
  }
  uint64_t made = 0;
  for (size_t i = 0; i < kTimeLen; ++i) made = made << 8 | plain[i];
  // Has to precede the unsigned subtraction, which would wrap for a future time. A token made at
  // 10 s is still valid at exactly 15 s and expired one nanosecond later.
  if (made > nowNs) return Verdict::kRefused;
  if (nowNs - made > kLifetimeNs) return Verdict::kExpired;
  ngtcp2_cid_init(odcid, plain + kTimeLen + 1, plain[kTimeLen]);
  return Verdict::kValid;
}

}  // namespace velto::remote::quic
