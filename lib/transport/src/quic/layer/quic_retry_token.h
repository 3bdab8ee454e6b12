// The address-validation tokens that a server's Retry packets carry. A token
// is sealed (AES-256-GCM) with a random key of the endpoint that made it and
// holds the client's first destination ID and when it was made; it is bound
// to the client's address and port and to the ID that the Retry gave the
// client. Only the endpoint that made a token can read it.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <openssl/aead.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace velto::remote::quic {

class RetryTokens {
 public:
  // How long a token is accepted after it was made: enough for a client's
  // first Initials after the Retry and their retransmissions (about 0.3,
  // 0.9, 2.1 and 4.5 s later), no longer.
  static constexpr uint64_t kLifetimeNs = 5'000'000'000;
  static constexpr size_t kMaxLen = 1 + 12 + 8 + 1 + NGTCP2_MAX_CIDLEN + 16;

  enum class Verdict {
    kValid,
    kNotOurs,   // not a Retry token of this kind: as if the Initial had none
    kRefused,   // forged, damaged, made by another endpoint, for another
                // address or ID, or from the future
    kExpired,
  };

  RetryTokens();
  RetryTokens(const RetryTokens&) = delete;
  RetryTokens& operator=(const RetryTokens&) = delete;

  // Writes a token for a client at `peer` whose first destination ID was
  // `odcid` and that the Retry tells to use `retryScid`; returns its length
  // (at most kMaxLen), or 0 on failure.
  size_t make(uint8_t* out, const sockaddr* peer, const ngtcp2_cid& odcid, const ngtcp2_cid& retryScid,
              uint64_t nowNs) const;

  // Judges `token` from an Initial of `peer` sent to `dcid`. When valid,
  // stores the client's first destination ID in `odcid`.
  Verdict check(const uint8_t* token, size_t len, const sockaddr* peer, const ngtcp2_cid& dcid, uint64_t nowNs,
                ngtcp2_cid* odcid) const;

 private:
  bssl::ScopedEVP_AEAD_CTX aead_;
  bool ready_ = false;
};

}  // namespace velto::remote::quic
