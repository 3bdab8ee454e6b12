// The vectors of RFC 9001, Appendix A.
#include "quic/layer/quic_crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace velto::remote::quic {
namespace {

// Reads two digits per byte, so "c300" gives 0xc3, 0x00. The bound i + 1 < size leaves out an
// unpaired last digit, and std::stoi throws if a pair does not start with a hex digit.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes the high nibble first and in lower case; expected strings must be lower case too, since
// they are compared as text.
std::string toHex(const uint8_t* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// ngtcp2_cid_init copies the bytes into the ID, so the local vector may go when this returns.
ngtcp2_cid cidOf(const std::string& text) {
  std::vector<uint8_t> bytes = hex(text);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, bytes.data(), bytes.size());
  return cid;
}

// The destination ID of the client's first Initial. Both directions' Initial secrets are derived
// from it, and the Retry tag covers it as well.
const ngtcp2_cid kDcid = cidOf("8394c8f03e515708");

// Packet protection for one direction, built from a single traffic secret. It owns the AEAD and
// header protection contexts and frees them when it goes; the receiving side of a test can borrow
// them for decryption.
struct ProtectedKeys {
  ngtcp2_crypto_ctx ctx;
  PacketKeys keys;
  ngtcp2_crypto_aead_ctx aead{};
  ngtcp2_crypto_cipher_ctx hp{};
  // The checks are EXPECT because a constructor cannot use ASSERT, which returns from the
  // function. The keys must be derived first, as both contexts are made from them.
  ProtectedKeys(const ngtcp2_crypto_ctx& c, const std::vector<uint8_t>& secret) : ctx(c) {
    EXPECT_TRUE(derivePacketKeys(ctx, secret.data(), secret.size(), &keys));
    EXPECT_TRUE(makeAeadCtx(&aead, ctx.aead, keys.key, keys.keyLen));
    EXPECT_TRUE(makeHpCtx(&hp, ctx.hp, keys.hp, keys.hpLen));
  }
  ~ProtectedKeys() {
    freeAeadCtx(&aead);
    freeHpCtx(&hp);
  }
  // Protects a packet whose header (with the unprotected packet number of
  // `pnLen` bytes at its end) is `header`, the way a sender does.
  std::vector<uint8_t> protect(const std::vector<uint8_t>& header, uint64_t pn, size_t pnLen,
                               const std::vector<uint8_t>& payload) {
    uint8_t nonce[16];
    memcpy(nonce, keys.iv, keys.ivLen);
    // XORs the packet number, big-endian, into the last 8 bytes of the IV. With a 12-byte IV, i =
    // 0 changes nonce[11]; 654360564 is 0x2700bff4, so nonce[8] to nonce[11] take 27, 00, bf and
    // f4, although the header carries only the low three bytes.
    for (size_t i = 0; i < 8; ++i) nonce[keys.ivLen - 1 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
    std::vector<uint8_t> packet(header);
    packet.resize(header.size() + payload.size() + ctx.aead.max_overhead);
    // Encryption has to come before the masking below: the header is authenticated in its unmasked
    // form, and the mask is computed from the ciphertext.
    EXPECT_EQ(cryptoEncrypt(packet.data() + header.size(), &ctx.aead, &aead, payload.data(), payload.size(), nonce,
                            keys.ivLen, header.data(), header.size()),
              0);
    // The sample starts 4 bytes after the packet number's offset whatever pnLen is, because a
    // receiver does not know the length yet. A 22-byte header with a 4-byte number gives offset 18
    // and a sample at 22, the first ciphertext byte; with a 2-byte number the sample starts two
    // bytes into the ciphertext.
    size_t pnOffset = header.size() - pnLen;
    uint8_t mask[NGTCP2_HP_SAMPLELEN];
    EXPECT_EQ(cryptoHpMask(mask, &ctx.hp, &hp, packet.data() + pnOffset + 4), 0);
    // A long header (top bit set) has its low 4 bits masked, a short one its low 5. The top bit
    // itself is never changed, so a receiver can make the same choice. With mask byte 0x43, 0xc3
    // becomes 0xc0; with 0xae, 0x42 becomes 0x4c.
    packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
    // mask[0] went to the first byte, so the packet number starts at mask[1].
    for (size_t i = 0; i < pnLen; ++i) packet[pnOffset + i] ^= mask[1 + i];
    return packet;
  }
};

TEST(QuicCryptoTest, InitialSecretsAndKeys) {
  uint8_t client[kInitialSecretLen];
  uint8_t server[kInitialSecretLen];
  ASSERT_TRUE(deriveInitialSecrets(kDcid, client, server));
  EXPECT_EQ(toHex(client, sizeof(client)), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(toHex(server, sizeof(server)), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");

  ngtcp2_crypto_ctx ctx;
  initialCryptoCtx(&ctx);
  struct Case {
    const uint8_t* secret;
    const char *key, *iv, *hp;
  };
  // Both rows go through the same derivation; only the secret tells the directions apart.
  const Case cases[] = {
      {client, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2"},
      {server, "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e", "c206b8d9b9f0f37644430b490eeaa314"},
  };
  for (const Case& c : cases) {
    PacketKeys keys;
    ASSERT_TRUE(derivePacketKeys(ctx, c.secret, kInitialSecretLen, &keys));
    EXPECT_EQ(toHex(keys.key, keys.keyLen), c.key);
    EXPECT_EQ(toHex(keys.iv, keys.ivLen), c.iv);
    EXPECT_EQ(toHex(keys.hp, keys.hpLen), c.hp);
  }
}

TEST(QuicCryptoTest, ClientInitialSampleMaskAndFirstCiphertext) {
  uint8_t client[kInitialSecretLen];
  uint8_t server[kInitialSecretLen];
  ASSERT_TRUE(deriveInitialSecrets(kDcid, client, server));
  ngtcp2_crypto_ctx ctx;
  initialCryptoCtx(&ctx);
  ProtectedKeys keys(ctx, std::vector<uint8_t>(client, client + sizeof(client)));

  // The sample is the first ciphertext block of the CRYPTO frame that
  // carries the ClientHello; with GCM it depends on that block only.
  std::vector<uint8_t> header = hex("c300000001088394c8f03e5157080000449e00000002");
  std::vector<uint8_t> payload = hex("060040f1010000ed0303ebf8fa56f129");
  // Zero bytes are PADDING frames. The header's length field 0x449e encodes 1182, which is 4 bytes
  // of packet number, 1162 of payload and 16 of tag; with the 22-byte header the packet is 1200
  // bytes.
  payload.resize(1162, 0);
  std::vector<uint8_t> packet = keys.protect(header, 2, 4, payload);
  EXPECT_EQ(toHex(packet.data() + header.size(), 16), "d1b1c98dd7689fb8ec11d242b123dc9b");

  uint8_t mask[NGTCP2_HP_SAMPLELEN];
  std::vector<uint8_t> sample = hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  ASSERT_EQ(cryptoHpMask(mask, &ctx.hp, &keys.hp, sample.data()), 0);
  EXPECT_EQ(toHex(mask, 5), "437b9aec36");
  // Only the first byte and the packet number differ from the plain header: 00000002 XOR 7b9aec36
  // is 7b9aec34.
  EXPECT_EQ(toHex(packet.data(), header.size()), "c000000001088394c8f03e5157080000449e7b9aec34");
}

TEST(QuicCryptoTest, ServerInitialPacket) {
  uint8_t client[kInitialSecretLen];
  uint8_t server[kInitialSecretLen];
  ASSERT_TRUE(deriveInitialSecrets(kDcid, client, server));
  ngtcp2_crypto_ctx ctx;
  initialCryptoCtx(&ctx);
  ProtectedKeys keys(ctx, std::vector<uint8_t>(server, server + sizeof(server)));
  std::vector<uint8_t> packet = keys.protect(
      hex("c1000000010008f067a5502a4262b50040750001"), 1, 2,
      hex("02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100002e"
          "00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304"));
  EXPECT_EQ(toHex(packet.data(), packet.size()),
            "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a99f"
            "5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd93795"
            "d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee");

  // And the receiver's side: the payload decrypts back.
  std::vector<uint8_t> header = hex("c1000000010008f067a5502a4262b50040750001");
  // 135 bytes of packet less the 20-byte header and the 16-byte tag leave 99 of plaintext.
  std::vector<uint8_t> plain(packet.size() - header.size() - 16);
  uint8_t nonce[12];
  memcpy(nonce, keys.keys.iv, 12);
  // Packet number 1 alters only the last nonce byte. Decryption also needs the unmasked header
  // rebuilt above, since that is what was authenticated.
  nonce[11] ^= 1;
  EXPECT_EQ(cryptoDecrypt(plain.data(), &ctx.aead, &keys.aead, packet.data() + header.size(),
                          packet.size() - header.size(), nonce, 12, header.data(), header.size()),
            0);
  EXPECT_EQ(plain[0], 0x02);  // ACK frame
  // One flipped bit in the tag must make the same call fail.
  packet.back() ^= 1;
  EXPECT_EQ(cryptoDecrypt(plain.data(), &ctx.aead, &keys.aead, packet.data() + header.size(),
                          packet.size() - header.size(), nonce, 12, header.data(), header.size()),
            NGTCP2_ERR_DECRYPT);
}

TEST(QuicCryptoTest, RetryIntegrityTag) {
  std::vector<uint8_t> retry = hex("ff000000010008f067a5502a4262b5746f6b656e");
  uint8_t tag[16];
  // The packet carries a different connection ID, so the original one has to be passed separately.
  // The input ends at the token, without a tag.
  ASSERT_TRUE(retryIntegrityTag(tag, kDcid, retry.data(), retry.size()));
  EXPECT_EQ(toHex(tag, sizeof(tag)), "04a265ba2eff4d829058fb3f0f2496ba");
}

TEST(QuicCryptoTest, ChaCha20Poly1305ShortHeaderPacketAndKeyUpdate) {
  ngtcp2_crypto_ctx ctx;
  ASSERT_TRUE(cryptoCtxForProtocolId(0x1303, &ctx));
  std::vector<uint8_t> secret = hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  ProtectedKeys keys(ctx, secret);
  EXPECT_EQ(toHex(keys.keys.key, keys.keys.keyLen), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(toHex(keys.keys.iv, keys.keys.ivLen), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(toHex(keys.keys.hp, keys.keys.hpLen), "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");

  uint8_t next[32];
  // The update yields a secret as long as the current one, 32 bytes here.
  ASSERT_TRUE(deriveKeyUpdateSecret(ctx, secret.data(), secret.size(), next));
  EXPECT_EQ(toHex(next, sizeof(next)), "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");

  uint8_t mask[NGTCP2_HP_SAMPLELEN];
  std::vector<uint8_t> sample = hex("5e5cd55c41f69080575d7999c25a5bfb");
  ASSERT_EQ(cryptoHpMask(mask, &ctx.hp, &keys.hp, sample.data()), 0);
  EXPECT_EQ(toHex(mask, 5), "aefefe7d03");

  // The smallest case for sampling: the number starts at offset 1, so the sample covers bytes 5 to
  // 20. One byte of payload and 16 of tag end the packet at exactly 21 bytes.
  std::vector<uint8_t> packet = keys.protect(hex("4200bff4"), 654360564, 3, hex("01"));
  EXPECT_EQ(toHex(packet.data(), packet.size()), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
}

TEST(QuicCryptoTest, CipherSuitesMapToTheirPrimitives) {
  struct Case {
    uint16_t id;
    size_t keyLen, hpLen, secretLen;
  };
  // 0x1302 uses SHA-384, hence its 48-byte secret; the other two use SHA-256 and 32 bytes.
  const Case cases[] = {{0x1301, 16, 16, 32}, {0x1302, 32, 32, 48}, {0x1303, 32, 32, 32}};
  for (const Case& c : cases) {
    ngtcp2_crypto_ctx ctx;
    ASSERT_TRUE(cryptoCtxForProtocolId(c.id, &ctx));
    // The contents do not matter, as only lengths are compared.
    std::vector<uint8_t> secret(c.secretLen, 0x42);
    PacketKeys keys;
    ASSERT_TRUE(derivePacketKeys(ctx, secret.data(), secret.size(), &keys));
    EXPECT_EQ(keys.keyLen, c.keyLen) << c.id;
    EXPECT_EQ(keys.ivLen, 12u) << c.id;
    EXPECT_EQ(keys.hpLen, c.hpLen) << c.id;
    EXPECT_EQ(ctx.aead.max_overhead, 16u) << c.id;
  }
  ngtcp2_crypto_ctx ctx;
  EXPECT_FALSE(cryptoCtxForProtocolId(0x1304, &ctx));  // CCM: not used by QUIC here
}

TEST(QuicCryptoTest, PacketKeysAreWipedWhenTheyGo) {
  // Raw storage outlives the object built in it, so its bytes can still be read after the explicit
  // destructor call, and no second destructor runs at the end of the scope.
  alignas(PacketKeys) unsigned char storage[sizeof(PacketKeys)];
  auto* keys = new (storage) PacketKeys;
  ngtcp2_crypto_ctx ctx;
  initialCryptoCtx(&ctx);
  const uint8_t secret[kInitialSecretLen] = {1, 2, 3};
  ASSERT_TRUE(derivePacketKeys(ctx, secret, sizeof(secret), keys));
  keys->~PacketKeys();
  // The whole object must read zero, lengths and any padding included, so a field added to
  // PacketKeys has to be wiped too.
  for (unsigned char b : storage) ASSERT_EQ(b, 0);
}

}  // namespace
}  // namespace velto::remote::quic
