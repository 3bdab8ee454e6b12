// Packet protection for ngtcp2 on BoringSSL: key derivation (HKDF with the
// TLS 1.3 "tls13 " labels), the AEADs AES-128-GCM, AES-256-GCM and
// ChaCha20-Poly1305, header protection, key update and the Retry
// integrity tag. The ngtcp2 callbacks at the end plug these into a
// connection; ngtcp2 owns every context once it has been installed.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <openssl/mem.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

namespace velto::remote::quic {

// Key material of one direction of one encryption level, wiped when it
// goes out of scope on whatever path.
struct PacketKeys {
  uint8_t key[32];
  size_t keyLen = 0;
  uint8_t iv[16];
  size_t ivLen = 0;  // max(8, nonce length)
  uint8_t hp[32];
  size_t hpLen = 0;
  ~PacketKeys() { OPENSSL_cleanse(this, sizeof(*this)); }
};

inline constexpr size_t kInitialSecretLen = 32;  // SHA-256
inline constexpr size_t kMaxSecretLen = 64;

// The primitives of the Initial packets (AES-128-GCM, SHA-256).
void initialCryptoCtx(ngtcp2_crypto_ctx* ctx);
// The primitives of a TLS 1.3 cipher suite; false for a suite QUIC does not
// use.
bool cryptoCtxForCipher(const SSL_CIPHER* cipher, ngtcp2_crypto_ctx* ctx);
bool cryptoCtxForProtocolId(uint16_t protocolId, ngtcp2_crypto_ctx* ctx);
// The AEAD of the Retry integrity tag (AES-128-GCM).
void retryAead(ngtcp2_crypto_aead* aead);

// HKDF-Expand-Label(secret, label, "", outLen) of TLS 1.3; `label` without
// the "tls13 " prefix.
bool hkdfExpandLabel(uint8_t* out, size_t outLen, const ngtcp2_crypto_md& md, const uint8_t* secret,
                     size_t secretLen, const char* label);

// The client's and the server's Initial secrets of QUIC v1 for the
// client's first destination connection ID.
bool deriveInitialSecrets(const ngtcp2_cid& dcid, uint8_t client[kInitialSecretLen],
                          uint8_t server[kInitialSecretLen]);
// "quic key", "quic iv" and "quic hp" of `secret`.
bool derivePacketKeys(const ngtcp2_crypto_ctx& ctx, const uint8_t* secret, size_t secretLen, PacketKeys* keys);
// "quic ku": the next generation's secret, of the same length.
bool deriveKeyUpdateSecret(const ngtcp2_crypto_ctx& ctx, const uint8_t* secret, size_t secretLen, uint8_t* out);

// Contexts handed to ngtcp2 (native_handle set; null handle on failure).
bool makeAeadCtx(ngtcp2_crypto_aead_ctx* ctx, const ngtcp2_crypto_aead& aead, const uint8_t* key, size_t keyLen);
bool makeHpCtx(ngtcp2_crypto_cipher_ctx* ctx, const ngtcp2_crypto_cipher& hp, const uint8_t* key, size_t keyLen);
void freeAeadCtx(ngtcp2_crypto_aead_ctx* ctx);
void freeHpCtx(ngtcp2_crypto_cipher_ctx* ctx);

// The AEAD and header-protection contexts of one set of keys, freed with it
// unless ngtcp2 took them (owned cleared).
struct KeyCtxs {
  ngtcp2_crypto_aead_ctx aead{};
  ngtcp2_crypto_cipher_ctx hp{};
  bool owned = true;
  KeyCtxs() = default;
  KeyCtxs(const KeyCtxs&) = delete;
  KeyCtxs& operator=(const KeyCtxs&) = delete;
  ~KeyCtxs() {
    if (!owned) return;
    freeAeadCtx(&aead);
    freeHpCtx(&hp);
  }
  bool make(const ngtcp2_crypto_ctx& ctx, const PacketKeys& keys) {
    return makeAeadCtx(&aead, ctx.aead, keys.key, keys.keyLen) && makeHpCtx(&hp, ctx.hp, keys.hp, keys.hpLen);
  }
};

// A context for ngtcp2's check of Retry integrity tags (the fixed v1 key).
bool makeRetryAeadCtx(ngtcp2_crypto_aead_ctx* ctx);

// The 16-byte Retry integrity tag over `retry` (a Retry packet without its
// tag) for the client's original destination connection ID.
bool retryIntegrityTag(uint8_t tag[16], const ngtcp2_cid& odcid, const uint8_t* retry, size_t retryLen);

// ngtcp2 callbacks.
int cryptoEncrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aeadCtx,
                  const uint8_t* plaintext, size_t plaintextLen, const uint8_t* nonce, size_t nonceLen,
                  const uint8_t* aad, size_t aadLen);
int cryptoDecrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aeadCtx,
                  const uint8_t* ciphertext, size_t ciphertextLen, const uint8_t* nonce, size_t nonceLen,
                  const uint8_t* aad, size_t aadLen);
int cryptoHpMask(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hpCtx,
                 const uint8_t* sample);
int cryptoUpdateKey(ngtcp2_conn* conn, uint8_t* rxSecret, uint8_t* txSecret, ngtcp2_crypto_aead_ctx* rxAeadCtx,
                    uint8_t* rxIv, ngtcp2_crypto_aead_ctx* txAeadCtx, uint8_t* txIv, const uint8_t* currentRxSecret,
                    const uint8_t* currentTxSecret, size_t secretLen, void* userData);
void cryptoDeleteAeadCtx(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* ctx, void* userData);
void cryptoDeleteCipherCtx(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* ctx, void* userData);
void cryptoRand(uint8_t* dest, size_t destLen, const ngtcp2_rand_ctx* randCtx);

}  // namespace velto::remote::quic
