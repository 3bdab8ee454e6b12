/*
 * Judges peer certificates, picks the ALPN protocol, traces handshakes and writes TLS key-log
 * lines, as hooks that BoringSSL calls on the contexts built by SslContextBuilder. Being plain
 * functions, the hooks carry no state of their own: the certificate hook goes from the X509 store
 * to the SSL, from there to its SSL_CTX, and reads the UUID callback and the key provider out of
 * two ex-data slots. It leaves its chain verdict in the context's verificationFailed flag. The key
 * log depends on an environment variable and one process-wide flag instead.
 */
#include "quic/ssl_callbacks.h"

#include <sys/uio.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "file_closer.h"
#include "log.h"
#include "private_files.h"
#include "quic/ssl_context_builder.h"
#include "quic/ssl_context_indices.h"

namespace velto::remote {
namespace {

// ALPN protocol list in wire form: the one protocol a server accepts.
constexpr uint8_t kAlpnProtocols[] = {6, 'D', 'E', 'D', 'I', 'Z', 'U'};

// The two answers the TLS library takes from a verify callback: 1 lets the chain check go on, 0
// ends it and fails the handshake.
constexpr int kCertPreVerifySuccess = 1;
constexpr int kCertPreVerifyFailure = 0;

// Holds names for the log lines alone. X509_NAME_oneline cuts a longer name to fit, so at most 255
// characters survive; the UUID test reads the certificate itself and is not affected.
constexpr size_t kNameBufferSize = 256;
constexpr size_t kInfoTextSize = 65536;

// Cleared by the first key-log line of the process: only that one truncates.
std::atomic<bool> isNewSession{true};

bool isUuidCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// The leftmost match of "UUID=([0-9a-fA-F-]+);": a scan does it without
// std::regex's cost, and the class excludes ';', so no backtracking is needed.
std::optional<std::string> findUuid(const std::string& text) {
  static constexpr std::string_view kKey = "UUID=";
  // After a failed candidate the search resumes one character further, so a later one can still
  // win: in "UUID=;UUID=ab-1;" the match at 0 has no digits, and the next, at 6, gives "ab-1".
  for (size_t start = text.find(kKey); start != std::string::npos; start = text.find(kKey, start + 1)) {
    const size_t first = start + kKey.size();
    size_t end = first;
    while (end < text.size() && isUuidCharacter(text[end])) ++end;
    // The closing ';' is required, so a name that breaks off early, such as "UUID=12ab", gives
    // nothing rather than a shortened UUID.
    if (end > first && end < text.size() && text[end] == ';') return text.substr(first, end - first);
  }
  return std::nullopt;
}

}  // namespace

bool verifyCommonName(X509* certificate, int depth, const VerifyUuidCallback& verifyUuid) {
  if (depth != 0) return true;
  X509_NAME* subject = X509_get_subject_name(certificate);
  if (!subject) return false;
  // Starting at -1 makes the search begin with the first entry. Further common names of the
  // subject are not looked at, and a subject without one is refused.
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return false;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  if (!data) return false;
  // Copied by length, because an ASN.1 string may hold a zero byte inside. Such a byte stays in
  // the text and, not being a UUID character, spoils a UUID that it falls in.
  const std::string commonName(reinterpret_cast<const char*>(ASN1_STRING_data(data)),
                               static_cast<size_t>(ASN1_STRING_length(data)));
  const std::optional<std::string> uuid = findUuid(commonName);
  if (!uuid) return false;
  return verifyUuid(*uuid);
}

int sslCbSelectAlpn(SSL*, const uint8_t** out, uint8_t* outLength, const uint8_t* in, unsigned inLength, void*) {
  // When the two lists share nothing, the library still fills `out` with a fallback, so the return
  // value has to decide. The fatal alert then ends the handshake instead of letting it go on
  // without an agreed protocol.
  if (SSL_select_next_proto(const_cast<uint8_t**>(out), outLength, in, inLength, kAlpnProtocols,
                            sizeof kAlpnProtocols) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

void sslCbInfo(const SSL* ssl, int where, int result) {
  // `where` mixes event bits with role bits; clearing the low part leaves the role, connect for a
  // client and accept for a server.
  const int stage = where & ~SSL_ST_MASK;
  const char* side = "undefined";
  if (stage & SSL_ST_CONNECT) {
    side = "SSL_connect";
  } else if (stage & SSL_ST_ACCEPT) {
    side = "SSL_accept";
  }

  char text[kInfoTextSize];
  // An event that fits none of the branches, such as an exit with result 1, is logged with this
  // empty text.
  text[0] = '\0';
  if (where & SSL_CB_LOOP) {
    std::snprintf(text, sizeof text, "%s:%s\n", side, SSL_state_string_long(ssl));
  } else if (where & SSL_CB_ALERT) {
    std::snprintf(text, sizeof text, "SSL3 alert %s:%s:%s\n", (where & SSL_CB_READ) ? "read" : "write",
                  SSL_alert_type_string_long(result), SSL_alert_desc_string_long(result));
  } else if ((where & SSL_CB_EXIT) && result == 0) {
    std::snprintf(text, sizeof text, "%s:failed in %s\n", side, SSL_state_string_long(ssl));
  } else if ((where & SSL_CB_EXIT) && result < 0) {
    std::snprintf(text, sizeof text, "%s:error in %s\n", side, SSL_state_string_long(ssl));
  }
  _stub_log(kTagTransport, kLogTrace, "%s %s(%d): %s", __FILE__, __func__, __LINE__, text);
}

int sslCbVerifyFilter(int preverified, X509_STORE_CTX* store) {
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  char issuer[kNameBufferSize] = {};
  char subject[kNameBufferSize] = {};
  X509_NAME_oneline(X509_get_issuer_name(certificate), issuer, sizeof issuer);
  X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);

  // The library puts the SSL into the store's ex-data when it verifies a peer. Without one, both
  // lookups below give null and `preverified` alone decides.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  SSL_CTX* context = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
  auto* exData =
      context ? static_cast<SslContextExData*>(SSL_CTX_get_ex_data(context, kSslContextExDataIndex)) : nullptr;

  // A refusal here is final: a certificate that passed the chain check can still fail, and the
  // provider is not asked. Returning before the flag is stored keeps UUID refusals out of
  // verificationFailed, which speaks of chain verdicts.
  if (exData && exData->verifyUuidCb && !verifyCommonName(certificate, depth, exData->verifyUuidCb)) {
    _stub_log(kTagTransport, kLogWarn, "UUID verification failed for certificate with subject=%s", subject);
    return kCertPreVerifyFailure;
  }

  int verdict = preverified ? kCertPreVerifySuccess : kCertPreVerifyFailure;
  auto* provider =
      context ? static_cast<PKeyProvider*>(SSL_CTX_get_ex_data(context, kSslContextPkeyProviderExDataIndex)) : nullptr;
  // The provider overrules chain failures, never a name the application
  // asked for.
  const int error = X509_STORE_CTX_get_error(store);
  const bool nameMismatch = error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH;
  // Example: an unknown issuer arrives with `preverified` 0, and the provider's yes turns the
  // verdict into 1; on a host name mismatch the verdict stays 0 and the provider is not called.
  if (provider && verdict == kCertPreVerifyFailure && !nameMismatch) {
    verdict = provider->verifyCertificate(certificate) ? kCertPreVerifySuccess : kCertPreVerifyFailure;
    _stub_log(kTagTransport, kLogDebug, "%s(%d): Certificate pre verification failed. Result of checking against PKey provider: %d", __func__, __LINE__, verdict);
  }
  // Each call overwrites the flag. Since a 0 ends the check, a failure is not overwritten by a
  // later certificate of the same chain.
  if (exData) exData->verificationFailed.store(verdict == kCertPreVerifyFailure);

  if (verdict == kCertPreVerifySuccess) {
    _stub_log(kTagTransport, kLogTrace, "%s(%d): Certificate validation succeeded. depth=%d, issuer=%s, subject=%s", __func__, __LINE__, depth, issuer, subject);
  } else {
    _stub_log(kTagTransport, kLogError, "%s(%d): Error with certificate at depth=%d, issuer=%s, subject=%s, error='%d %s'", __func__, __LINE__, depth, issuer, subject, error, X509_verify_cert_error_string(error));
  }
  return verdict;
}

void sslCbKeylogLogLine(const SSL*, const char* line) {
  const char* path = std::getenv("VX_SSL_KEYS_PATH");
  if (!path || !*path) {
    _stub_log(kTagTransport, kLogTrace, "%s(%d): SSL key path was not provided. SSL keys will not be logged.", __func__, __LINE__);
    return;
  }
  // The file holds session secrets: only a regular file of this user, never
  // reached through a link, owner-only and never inherited by a child.
  const bool truncate = isNewSession.exchange(false);
  std::error_code error;
  const UniqueFd fd = openPrivateFile(path, truncate ? PrivateFileMode::kTruncate : PrivateFileMode::kAppend, error);
  if (!fd) {
    _stub_log(kTagTransport, kLogError, "Failed to open keylog file: %s! SSL keys will not be logged.", path);
    return;
  }
  _stub_log(kTagTransport, kLogDebug, "%s(%d): SSL keys will be logged to: %s", __func__, __LINE__, path);
  // One write per line, so lines of concurrent handshakes never interleave.
  char newline = '\n';
  // The library passes the line without a line end, so it is added here. writev only reads the
  // buffers, which makes the const_cast harmless; a failed or short write is ignored and the
  // handshake goes on.
  iovec parts[] = {{const_cast<char*>(line), std::char_traits<char>::length(line)}, {&newline, 1}};
  (void)!::writev(fd.get(), parts, 2);
}

}  // namespace velto::remote
