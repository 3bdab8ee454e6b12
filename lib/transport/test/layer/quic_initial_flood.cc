#include "quic_initial_flood.h"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "quic/layer/quic_crypto.h"
#include "quic_test_peer.h"

namespace velto::remote::quic::test {

namespace {

constexpr size_t kTagLen = 16;
constexpr size_t kSampleOffset = 4;  // from the packet number's first byte
constexpr size_t kSampleLen = 16;

// The client's Initial keys for `dcid`, ready for use.
class InitialKeys {
 public:
  explicit InitialKeys(const ngtcp2_cid& dcid) {
    initialCryptoCtx(&ctx_);
    uint8_t client[kInitialSecretLen];
    uint8_t server[kInitialSecretLen];
    ok_ = deriveInitialSecrets(dcid, client, server) && derivePacketKeys(ctx_, client, sizeof(client), &keys_) &&
          ctxs_.make(ctx_, keys_);
  }

  bool ok() const { return ok_; }

  bool mask(const uint8_t* sample, uint8_t out[NGTCP2_HP_MASKLEN]) const {
    return cryptoHpMask(out, &ctx_.hp, &ctxs_.hp, sample) == 0;
  }
  bool seal(uint8_t* inOut, size_t len, uint64_t pn, const uint8_t* aad, size_t aadLen) const {
    uint8_t n[16];
    nonce(pn, n);
    return cryptoEncrypt(inOut, &ctx_.aead, &ctxs_.aead, inOut, len, n, keys_.ivLen, aad, aadLen) == 0;
  }
  bool open(uint8_t* out, const uint8_t* in, size_t len, uint64_t pn, const uint8_t* aad, size_t aadLen) const {
    uint8_t n[16];
    nonce(pn, n);
    return cryptoDecrypt(out, &ctx_.aead, &ctxs_.aead, in, len, n, keys_.ivLen, aad, aadLen) == 0;
  }

 private:
  void nonce(uint64_t pn, uint8_t out[16]) const {
    memcpy(out, keys_.iv, keys_.ivLen);
    for (size_t i = 0; i < 8; ++i) out[keys_.ivLen - 1 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  }

  ngtcp2_crypto_ctx ctx_;
  PacketKeys keys_;
  KeyCtxs ctxs_;
  bool ok_ = false;
};

// A well-mixed 64-bit value of `x` (SplitMix64's finaliser).
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void fillId(uint8_t* out, size_t len, uint64_t seed) {
  for (size_t i = 0; i < len; i += 8) {
    const uint64_t word = mix(seed + i);
    memcpy(out + i, &word, std::min<size_t>(8, len - i));
  }
}

}  // namespace

InitialFlood::InitialFlood(SSL_CTX* clientCtx, const FloodSources& from, size_t count) : count_(count) {
  std::vector<uint8_t> first;
  {
    const sockaddr_in anyServer = loopback(4433);
    TestPeer maker(QuicMode::kClient, clientCtx, 6000);
    maker.packetsOut = [&](const QuicOutSpec* specs, unsigned n) {
      if (first.empty() && n > 0) {
        const auto* base = static_cast<const uint8_t*>(specs[0].iov[0].iov_base);
        first.assign(base, base + specs[0].iov[0].iov_len);
      }
      return static_cast<int>(n);
    };
    if (maker.connect(reinterpret_cast<const sockaddr*>(&anyServer)) == nullptr) return;
    maker.endpoint().processConns();
  }
  // Unprotect the header and decrypt the payload once; each Initial of the
  // flood is the same plaintext under keys of its own.
  ngtcp2_pkt_hd hd;
  const ngtcp2_ssize headerLen = ngtcp2_pkt_decode_hd_long(&hd, first.data(), first.size());
  if (headerLen <= 0 || hd.type != NGTCP2_PKT_INITIAL) return;
  pnOffset_ = static_cast<size_t>(headerLen);
  if (pnOffset_ + kSampleOffset + kSampleLen > first.size() || pnOffset_ + hd.len > first.size()) return;
  dcidOffset_ = 6;
  dcidLen_ = hd.dcid.datalen;
  scidOffset_ = dcidOffset_ + dcidLen_ + 1;
  scidLen_ = hd.scid.datalen;
  InitialKeys keys(hd.dcid);
  uint8_t mask[NGTCP2_HP_MASKLEN];
  if (!keys.ok() || !keys.mask(first.data() + pnOffset_ + kSampleOffset, mask)) return;
  first[0] ^= mask[0] & 0x0f;
  pnLen_ = (first[0] & 0x03) + 1u;
  for (size_t i = 0; i < pnLen_; ++i) {
    first[pnOffset_ + i] ^= mask[1 + i];
    pn_ = pn_ << 8 | first[pnOffset_ + i];
  }
  const size_t payloadOffset = pnOffset_ + pnLen_;
  const size_t sealedLen = pnOffset_ + hd.len - payloadOffset;
  if (sealedLen < kTagLen) return;
  std::vector<uint8_t> plain(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(payloadOffset));
  plain.resize(payloadOffset + sealedLen);
  if (!keys.open(plain.data() + payloadOffset, first.data() + payloadOffset, sealedLen, pn_, first.data(),
                 payloadOffset)) {
    return;
  }
  plain.resize(payloadOffset + sealedLen - kTagLen);
  pattern_ = std::move(plain);
  RAND_bytes(reinterpret_cast<uint8_t*>(&seed_), sizeof(seed_));

  // Port-major, so that consecutive Initials come from different addresses.
  in_addr base{};
  if (inet_pton(AF_INET, from.firstAddress, &base) != 1) return;
  for (size_t p = 0; p < from.portsPerAddress; ++p) {
    for (size_t a = 0; a < from.addresses; ++a) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(ntohl(base.s_addr) + static_cast<uint32_t>(a));
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return;
      }
      fds_.push_back(fd);
    }
  }
}

InitialFlood::~InitialFlood() {
  stop();
  for (int fd : fds_) close(fd);
}

std::vector<uint8_t> InitialFlood::initial(uint64_t index) const {
  std::vector<uint8_t> out(pattern_);
  fillId(out.data() + dcidOffset_, dcidLen_, mix(seed_ ^ (index << 1)));
  fillId(out.data() + scidOffset_, scidLen_, mix(seed_ ^ (index << 1 | 1)));
  ngtcp2_cid dcid;
  ngtcp2_cid_init(&dcid, out.data() + dcidOffset_, dcidLen_);
  InitialKeys keys(dcid);
  const size_t payloadOffset = pnOffset_ + pnLen_;
  const size_t plainLen = out.size() - payloadOffset;
  out.resize(out.size() + kTagLen);
  uint8_t mask[NGTCP2_HP_MASKLEN];
  if (!keys.ok() || !keys.seal(out.data() + payloadOffset, plainLen, pn_, out.data(), payloadOffset) ||
      !keys.mask(out.data() + pnOffset_ + kSampleOffset, mask)) {
    return {};
  }
  out[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < pnLen_; ++i) out[pnOffset_ + i] ^= mask[1 + i];
  return out;
}

void InitialFlood::start(const sockaddr_in& server, double perSecond) {
  // Joins an earlier thread first, because assigning to a joinable std::thread terminates the
  // process.
  stop();
  stopping_ = false;
  thread_ = std::thread([this, server, perSecond] { run(server, perSecond); });
}

void InitialFlood::stop() {
  {
    // Setting the flag under the mutex keeps run() from missing the wake-up between its check and
    // its wait. The lock is released before join(), since run() needs it to finish.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool InitialFlood::waitSent(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return sent_ >= n; });
}

double InitialFlood::achievedRate() const {
  const double seconds = static_cast<double>(elapsedNs_.load()) / 1e9;
  return seconds > 0 ? static_cast<double>(sent_.load()) / seconds : 0;
}

void InitialFlood::run(sockaddr_in server, double perSecond) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (;;) {
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const size_t due = std::min(count_, static_cast<size_t>(perSecond * elapsed) + 1);
    for (size_t i = sent_; i < due; ++i) {
      const std::vector<uint8_t> datagram = initial(i);
      // Answers are never read: the sockets' buffers fill and drop them.
      sendto(fds_[i % fds_.size()], datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&server),
             sizeof(server));
      sent_ = i + 1;
    }
    elapsedNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.notify_all();
    if (sent_ >= count_) return;
    // The pace of the flood, not a wait for anything.
    if (cv_.wait_until(lock, now + std::chrono::milliseconds(1), [this] { return stopping_.load(); })) return;
  }
}

}  // namespace velto::remote::quic::test
