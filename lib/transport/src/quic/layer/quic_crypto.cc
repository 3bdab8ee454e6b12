/*
 * Supplies the packet-protection crypto that ngtcp2 needs, built on BoringSSL primitives. A cipher
 * suite is first turned into an ngtcp2_crypto_ctx whose void handles point at static algorithm
 * descriptors. Secrets then pass through HKDF label expansion to become packet keys, IVs and
 * header-protection keys, and the make functions turn those keys into heap contexts. The crypto
 * callbacks use these contexts per packet, and the delete callbacks release them. No mutable
 * global state is kept; each context belongs to whoever holds its handle until the matching free
 * function runs.
 */
#include "quic/layer/quic_crypto.h"

#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/chacha.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/mem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace velto::remote::quic {

namespace {

enum class HpKind { kAes, kChaCha };

// Static descriptor placed behind the hp handle, so later code can tell AES from ChaCha20 without
// knowing the suite.
struct HpCipher {
  HpKind kind;
};

constexpr HpCipher kAesHp{HpKind::kAes};
constexpr HpCipher kChaChaHp{HpKind::kChaCha};

// A header-protection key schedule.
struct HpKey {
  HpKind kind;
  // The kind decides which of the two key members is filled: aes holds an expanded encryption
  // schedule, chacha the raw 32-byte key. Reading the other one gives no usable key.
  AES_KEY aes;
  uint8_t chacha[32];
};

constexpr uint8_t kInitialSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kRetryKeyV1[] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonceV1[] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

// Usage limits (RFC 9001, section 6.6).
constexpr uint64_t kAesGcmMaxEncryption = uint64_t{1} << 23;
constexpr uint64_t kAesGcmMaxDecryptionFailure = uint64_t{1} << 52;
constexpr uint64_t kChaChaMaxEncryption = uint64_t{1} << 62;
constexpr uint64_t kChaChaMaxDecryptionFailure = uint64_t{1} << 36;

// Casts the handle back to what fillCtx or retryAead stored; a handle filled by anything else
// would be misread.
const EVP_AEAD* aeadOf(const ngtcp2_crypto_aead& aead) { return static_cast<const EVP_AEAD*>(aead.native_handle); }
const EVP_MD* mdOf(const ngtcp2_crypto_md& md) { return static_cast<const EVP_MD*>(md.native_handle); }

// The descriptors are static objects, so the context can be copied freely and needs no release.
// The const_casts exist because ngtcp2 stores plain void pointers; nothing here writes through
// them.
void fillCtx(ngtcp2_crypto_ctx* ctx, const EVP_AEAD* aead, const EVP_MD* md, const HpCipher* hp,
             uint64_t maxEncryption, uint64_t maxDecryptionFailure) {
  ctx->aead.native_handle = const_cast<EVP_AEAD*>(aead);
  ctx->aead.max_overhead = EVP_AEAD_max_overhead(aead);
  ctx->md.native_handle = const_cast<EVP_MD*>(md);
  ctx->hp.native_handle = const_cast<HpCipher*>(hp);
  ctx->max_encryption = maxEncryption;
  ctx->max_decryption_failure = maxDecryptionFailure;
}

// For AES the header-protection key is as long as the packet key, 16 bytes for AES-128 and 32 for
// AES-256.
size_t hpKeyLen(const ngtcp2_crypto_ctx& ctx) {
  if (static_cast<const HpCipher*>(ctx.hp.native_handle)->kind == HpKind::kChaCha) return 32;
  return EVP_AEAD_key_length(aeadOf(ctx.aead));
}

}  // namespace

void initialCryptoCtx(ngtcp2_crypto_ctx* ctx) {
  fillCtx(ctx, EVP_aead_aes_128_gcm(), EVP_sha256(), &kAesHp, kAesGcmMaxEncryption, kAesGcmMaxDecryptionFailure);
}

// An unknown suite returns false and leaves ctx untouched, so callers must check the result before
// using it.
bool cryptoCtxForProtocolId(uint16_t protocolId, ngtcp2_crypto_ctx* ctx) {
  switch (protocolId) {
    case 0x1301:
      fillCtx(ctx, EVP_aead_aes_128_gcm(), EVP_sha256(), &kAesHp, kAesGcmMaxEncryption, kAesGcmMaxDecryptionFailure);
      return true;
    case 0x1302:
      // This suite alone pairs with SHA-384, so its traffic secrets are 48 bytes, not 32. Secret
      // lengths are therefore passed along rather than assumed.
      fillCtx(ctx, EVP_aead_aes_256_gcm(), EVP_sha384(), &kAesHp, kAesGcmMaxEncryption, kAesGcmMaxDecryptionFailure);
      return true;
    case 0x1303:
      fillCtx(ctx, EVP_aead_chacha20_poly1305(), EVP_sha256(), &kChaChaHp, kChaChaMaxEncryption,
              kChaChaMaxDecryptionFailure);
      return true;
    default:
      return false;
  }
}

bool cryptoCtxForCipher(const SSL_CIPHER* cipher, ngtcp2_crypto_ctx* ctx) {
  return cipher != nullptr && cryptoCtxForProtocolId(SSL_CIPHER_get_protocol_id(cipher), ctx);
}

void retryAead(ngtcp2_crypto_aead* aead) {
  aead->native_handle = const_cast<EVP_AEAD*>(EVP_aead_aes_128_gcm());
  aead->max_overhead = EVP_AEAD_max_overhead(EVP_aead_aes_128_gcm());
}

// Builds the TLS 1.3 HkdfLabel structure and expands the secret with it. The label is passed
// without its "tls13 " prefix, which is added here.
bool hkdfExpandLabel(uint8_t* out, size_t outLen, const ngtcp2_crypto_md& md, const uint8_t* secret,
                     size_t secretLen, const char* label) {
  static constexpr char kPrefix[] = "tls13 ";
  size_t labelLen = strlen(label);
  size_t fullLen = sizeof(kPrefix) - 1 + labelLen;
  // These limits keep the length within its two bytes and the label within its one byte, and also
  // guarantee that info cannot overflow.
  if (outLen > 0xffff || fullLen > 255) return false;
  uint8_t info[2 + 1 + 255 + 1];
  size_t n = 0;
  // For "quic key" with outLen 16, the length bytes are 0x00 0x10, fullLen is 6 + 8 = 14, and info
  // ends up 3 + 14 + 1 = 18 bytes long.
  info[n++] = static_cast<uint8_t>(outLen >> 8);
  info[n++] = static_cast<uint8_t>(outLen);
  info[n++] = static_cast<uint8_t>(fullLen);
  memcpy(info + n, kPrefix, sizeof(kPrefix) - 1);
  n += sizeof(kPrefix) - 1;
  memcpy(info + n, label, labelLen);
  n += labelLen;
  info[n++] = 0;  // empty context
  return HKDF_expand(out, outLen, mdOf(md), secret, secretLen, info, n) == 1;
}

// Both sides can compute these secrets from the destination connection ID alone, before any
// handshake. The direction is set by the label, so a client sends with client and reads with
// server, and a server does the reverse.
bool deriveInitialSecrets(const ngtcp2_cid& dcid, uint8_t client[kInitialSecretLen],
                          uint8_t server[kInitialSecretLen]) {
  ngtcp2_crypto_ctx ctx;
  initialCryptoCtx(&ctx);
  uint8_t prk[EVP_MAX_MD_SIZE];
  size_t prkLen = 0;
  if (HKDF_extract(prk, &prkLen, EVP_sha256(), dcid.data, dcid.datalen, kInitialSaltV1, sizeof(kInitialSaltV1)) != 1) {
    return false;
  }
  bool ok = hkdfExpandLabel(client, kInitialSecretLen, ctx.md, prk, prkLen, "client in") &&
            hkdfExpandLabel(server, kInitialSecretLen, ctx.md, prk, prkLen, "server in");
  OPENSSL_cleanse(prk, sizeof(prk));
  return ok;
}

// The lengths are stored in keys before the expansions, which read them back. On false, some
// buffers may already be filled, so the result must be discarded as a whole.
bool derivePacketKeys(const ngtcp2_crypto_ctx& ctx, const uint8_t* secret, size_t secretLen, PacketKeys* keys) {
  const EVP_AEAD* aead = aeadOf(ctx.aead);
  keys->keyLen = EVP_AEAD_key_length(aead);
  // QUIC requires an IV of at least 8 bytes; the suites selected here have 12-byte nonces, so
  // ivLen becomes 12.
  keys->ivLen = std::max<size_t>(8, EVP_AEAD_nonce_length(aead));
  keys->hpLen = hpKeyLen(ctx);
  return hkdfExpandLabel(keys->key, keys->keyLen, ctx.md, secret, secretLen, "quic key") &&
         hkdfExpandLabel(keys->iv, keys->ivLen, ctx.md, secret, secretLen, "quic iv") &&
         hkdfExpandLabel(keys->hp, keys->hpLen, ctx.md, secret, secretLen, "quic hp");
}

// The new secret has the same length as the old one, so the step can be repeated for each later
// key update.
bool deriveKeyUpdateSecret(const ngtcp2_crypto_ctx& ctx, const uint8_t* secret, size_t secretLen, uint8_t* out) {
  return hkdfExpandLabel(out, secretLen, ctx.md, secret, secretLen, "quic ku");
}

// On success the caller owns the handle and releases it with freeAeadCtx; on failure the handle is
// null.
bool makeAeadCtx(ngtcp2_crypto_aead_ctx* ctx, const ngtcp2_crypto_aead& aead, const uint8_t* key, size_t keyLen) {
  ctx->native_handle = EVP_AEAD_CTX_new(aeadOf(aead), key, keyLen, EVP_AEAD_DEFAULT_TAG_LENGTH);
  return ctx->native_handle != nullptr;
}

// The handle stays null until the key is fully set up, so a failed call leaves nothing to release.
// On success ownership moves to ctx, to be ended by freeHpCtx.
bool makeHpCtx(ngtcp2_crypto_cipher_ctx* ctx, const ngtcp2_crypto_cipher& hp, const uint8_t* key, size_t keyLen) {
  ctx->native_handle = nullptr;
  auto hpKey = std::make_unique<HpKey>();
  hpKey->kind = static_cast<const HpCipher*>(hp.native_handle)->kind;
  if (hpKey->kind == HpKind::kChaCha) {
    if (keyLen != sizeof(hpKey->chacha)) return false;
    // AES_set_encrypt_key takes its length in bits, so a 16-byte key is passed as 128.
    memcpy(hpKey->chacha, key, keyLen);
  } else if (keyLen > 32 || AES_set_encrypt_key(key, static_cast<unsigned>(keyLen * 8), &hpKey->aes) != 0) {
    return false;
  }
  ctx->native_handle = hpKey.release();
  return true;
}

void freeAeadCtx(ngtcp2_crypto_aead_ctx* ctx) {
  EVP_AEAD_CTX_free(static_cast<EVP_AEAD_CTX*>(ctx->native_handle));
  ctx->native_handle = nullptr;
}

void freeHpCtx(ngtcp2_crypto_cipher_ctx* ctx) {
  auto* hpKey = static_cast<HpKey*>(ctx->native_handle);
  // The key bytes must be wiped before delete, while the memory is still owned. OPENSSL_cleanse is
  // used because a plain memset just before a free may be optimized away.
  if (hpKey != nullptr) OPENSSL_cleanse(hpKey, sizeof(*hpKey));
  delete hpKey;
  ctx->native_handle = nullptr;
}

bool makeRetryAeadCtx(ngtcp2_crypto_aead_ctx* ctx) {
  ngtcp2_crypto_aead aead;
  retryAead(&aead);
  return makeAeadCtx(ctx, aead, kRetryKeyV1, sizeof(kRetryKeyV1));
}

// The tag is what AES-128-GCM yields for an empty plaintext with the pseudo-packet as associated
// data. The retry bytes must not include the tag itself.
bool retryIntegrityTag(uint8_t tag[16], const ngtcp2_cid& odcid, const uint8_t* retry, size_t retryLen) {
  bssl::ScopedEVP_AEAD_CTX aeadCtx;
  if (EVP_AEAD_CTX_init(aeadCtx.get(), EVP_aead_aes_128_gcm(), kRetryKeyV1, sizeof(kRetryKeyV1),
                        EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr) != 1) {
    return false;
  }
  // The pseudo-packet: the original destination ID with its length byte,
  // then the Retry packet.
  std::unique_ptr<uint8_t[]> pseudo(new uint8_t[1 + odcid.datalen + retryLen]);
  // With an 8-byte ID and a 50-byte Retry, the buffer holds 1 + 8 + 50 = 59 bytes and starts with
  // 8.
  pseudo[0] = static_cast<uint8_t>(odcid.datalen);
  memcpy(pseudo.get() + 1, odcid.data, odcid.datalen);
  memcpy(pseudo.get() + 1 + odcid.datalen, retry, retryLen);
  size_t outLen = 0;
  // Sealing nothing produces only the tag, hence the check for exactly 16 bytes.
  return EVP_AEAD_CTX_seal(aeadCtx.get(), tag, &outLen, 16, kRetryNonceV1, sizeof(kRetryNonceV1), nullptr, 0,
                           pseudo.get(), 1 + odcid.datalen + retryLen) == 1 &&
         outLen == 16;
}

int cryptoEncrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aeadCtx,
                  const uint8_t* plaintext, size_t plaintextLen, const uint8_t* nonce, size_t nonceLen,
                  const uint8_t* aad, size_t aadLen) {
  size_t outLen = 0;
  // dest must have room for the plaintext plus max_overhead, since the tag is written after the
  // ciphertext.
  if (EVP_AEAD_CTX_seal(static_cast<EVP_AEAD_CTX*>(aeadCtx->native_handle), dest, &outLen,
                        plaintextLen + aead->max_overhead, nonce, nonceLen, plaintext, plaintextLen, aad,
                        aadLen) != 1) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int cryptoDecrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aeadCtx,
                  const uint8_t* ciphertext, size_t ciphertextLen, const uint8_t* nonce, size_t nonceLen,
                  const uint8_t* aad, size_t aadLen) {
  size_t outLen = 0;
  // The length test must come first: a ciphertext shorter than the tag would make the unsigned
  // subtraction below wrap to a huge output size.
  if (ciphertextLen < aead->max_overhead ||
      EVP_AEAD_CTX_open(static_cast<EVP_AEAD_CTX*>(aeadCtx->native_handle), dest, &outLen,
                        ciphertextLen - aead->max_overhead, nonce, nonceLen, ciphertext, ciphertextLen, aad,
                        aadLen) != 1) {
    // A distinct error code lets ngtcp2 tell an undecryptable packet from a failure of the
    // callback itself.
    return NGTCP2_ERR_DECRYPT;
  }
  return 0;
}

int cryptoHpMask(uint8_t* dest, const ngtcp2_crypto_cipher* /*hp*/, const ngtcp2_crypto_cipher_ctx* hpCtx,
                 const uint8_t* sample) {
  const auto* hpKey = static_cast<const HpKey*>(hpCtx->native_handle);
  if (hpKey->kind == HpKind::kAes) {
    uint8_t block[AES_BLOCK_SIZE];
    AES_encrypt(sample, block, &hpKey->aes);
    // AES encrypts the whole 16-byte sample, but only the first NGTCP2_HP_MASKLEN bytes form the
    // mask.
    memcpy(dest, block, NGTCP2_HP_MASKLEN);
    return 0;
  }
  // The first four sample bytes are the block counter (little-endian), the
  // other twelve the nonce; the mask is the key stream over five zeros.
  static constexpr uint8_t kZeros[NGTCP2_HP_MASKLEN] = {};
  // Sample bytes 01 02 00 00 give counter 0x0201, or 513. Assembling it by shifts makes the result
  // independent of host byte order.
  uint32_t counter = uint32_t{sample[0]} | uint32_t{sample[1]} << 8 | uint32_t{sample[2]} << 16 |
                     uint32_t{sample[3]} << 24;
  CRYPTO_chacha_20(dest, kZeros, sizeof(kZeros), hpKey->chacha, sample + 4, counter);
  return 0;
}

// Moves both directions to the next key generation. The new secrets are written out first because
// the packet keys derive from them, not from the current ones. Header-protection keys do not
// change in a QUIC key update, so just the AEAD contexts and IVs are handed back.
int cryptoUpdateKey(ngtcp2_conn* conn, uint8_t* rxSecret, uint8_t* txSecret, ngtcp2_crypto_aead_ctx* rxAeadCtx,
                    uint8_t* rxIv, ngtcp2_crypto_aead_ctx* txAeadCtx, uint8_t* txIv, const uint8_t* currentRxSecret,
                    const uint8_t* currentTxSecret, size_t secretLen, void* /*userData*/) {
  const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(conn);
  PacketKeys rx;
  PacketKeys tx;
  if (!deriveKeyUpdateSecret(*ctx, currentRxSecret, secretLen, rxSecret) ||
      !deriveKeyUpdateSecret(*ctx, currentTxSecret, secretLen, txSecret) ||
      !derivePacketKeys(*ctx, rxSecret, secretLen, &rx) || !derivePacketKeys(*ctx, txSecret, secretLen, &tx)) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (!makeAeadCtx(rxAeadCtx, ctx->aead, rx.key, rx.keyLen)) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (!makeAeadCtx(txAeadCtx, ctx->aead, tx.key, tx.keyLen)) {
    // Releases the receive context already built, so a failed update leaves no half-installed pair
    // behind.
    freeAeadCtx(rxAeadCtx);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  memcpy(rxIv, rx.iv, rx.ivLen);
  memcpy(txIv, tx.iv, tx.ivLen);
  return 0;
}

void cryptoDeleteAeadCtx(ngtcp2_conn* /*conn*/, ngtcp2_crypto_aead_ctx* ctx, void* /*userData*/) {
  freeAeadCtx(ctx);
}

void cryptoDeleteCipherCtx(ngtcp2_conn* /*conn*/, ngtcp2_crypto_cipher_ctx* ctx, void* /*userData*/) {
  freeHpCtx(ctx);
}

void cryptoRand(uint8_t* dest, size_t destLen, const ngtcp2_rand_ctx* /*randCtx*/) { RAND_bytes(dest, destLen); }

}  // namespace velto::remote::quic
