#include "server/tls.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509err.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/str_cat.h"
#include "server/texts.h"
#include "server/tls_session.h"

namespace hostprobe::server {

namespace {

// Forward secrecy and AEAD only, strongest first; TLS 1.3 has its own list, all of them fine.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
constexpr const char* kGroups = "X25519:P-256";
// Any fixed bytes: sessions are only resumed by the context that made them.
constexpr unsigned char kSessionContext[] = "hostprobe";
constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// A ticket key seals new tickets for kTicketKeyTurn, then opens old ones for one more turn, then is
// forgotten: a stolen key opens at most two turns' sessions. Kept in memory only, made at random.
constexpr std::chrono::hours kTicketKeyTurn{12};
// What a client is told a ticket is good for; within the two turns of its key.
constexpr std::chrono::seconds kTicketLifetime{12 * 3600};

class TicketKeys {
 public:
  struct Key {
    unsigned char name[16];
    unsigned char aes[32];
    unsigned char hmac[32];
  };
  // Shared by every context, so that a reload does not cost returning clients their sessions.
  static TicketKeys& Shared() {
    static TicketKeys keys;
    return keys;
  }
  // The key that seals new tickets, turned first when its time is up; false when no random bytes
  // could be had.
  bool Sealing(Key& key) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!made_ || now - turned_ >= kTicketKeyTurn) {
      Key fresh;
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&fresh), sizeof fresh) != 1) return false;
      previous_ = current_;
      has_previous_ = made_;
      current_ = fresh;
      made_ = true;
      turned_ = now;
    }
    key = current_;
    return true;
  }
  // The key named `name`: 1 the current one, 2 the previous one (the ticket is then renewed), 0 none.
  int Opening(const unsigned char* name, Key& key) {
    std::lock_guard lock(mutex_);
    if (made_ && CRYPTO_memcmp(name, current_.name, sizeof current_.name) == 0) {
      key = current_;
      return 1;
    }
    if (has_previous_ && CRYPTO_memcmp(name, previous_.name, sizeof previous_.name) == 0) {
      key = previous_;
      return 2;
    }
    return 0;
  }

 private:
  std::mutex mutex_;  // guards the members below
  Key current_{};
  Key previous_{};
  bool made_ = false;
  bool has_previous_ = false;
  std::chrono::steady_clock::time_point turned_{};
};

// OpenSSL's ticket callback: AES-256-CBC and HMAC-SHA256 under the keys above (enc 1: seal a new
// ticket; 0: open one). Returns -1 on failure, 0 for a ticket no key opens (a full handshake).
int SealTicket(SSL*, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int enc) {
  TicketKeys::Key key;
  int found = 1;
  if (enc == 1) {
    if (!TicketKeys::Shared().Sealing(key) || RAND_bytes(iv, 16) != 1) return -1;
    std::memcpy(key_name, key.name, sizeof key.name);
    if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv) != 1) return -1;
  } else {
    found = TicketKeys::Shared().Opening(key_name, key);
    if (found == 0) return 0;
    if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv) != 1) return -1;
  }
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.hmac, sizeof key.hmac),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_CTX_set_params(mac, params) != 1) return -1;
  OPENSSL_cleanse(&key, sizeof key);
  return found;
}

// OpenSSL's reason for the latest failure on this thread, and the thread's queue emptied, so that
// a later call on the same thread (an outbound probe's handshake) does not read it as its own.
std::string TakeReason() {
  // The first entry is the cause; later ones only say who passed it on.
  const unsigned long code = ERR_peek_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "not loadable";
}

// An unreadable file is told by the system's reason, before OpenSSL words it as a PEM failure.
std::optional<std::string> Unreadable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::string(std::strerror(errno));
  std::fclose(f);
  return std::nullopt;
}

base::Error FileError(std::string_view what, const std::string& path, const std::string& reason) {
  return base::Error(base::StrCat({texts::kTlsPrefix, what, " ", path, ": ", reason}));
}

// The key is never asked for a passphrase: a service has nobody to type it, and OpenSSL's default
// would wait on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

// RFC 7301: http/1.1 when the client offers it; a client that offers only other protocols is told
// so by the no_application_protocol alert rather than served one it did not ask for.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned int in_len,
               void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_len, kHttp11, sizeof kHttp11, in, in_len) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

std::chrono::system_clock::time_point NotAfterOf(SSL_CTX* ctx) {
  const X509* cert = SSL_CTX_get0_certificate(ctx);
  std::tm tm{};
  if (cert == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) {
    return std::chrono::system_clock::time_point::max();
  }
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

base::Status LoadPair(SSL_CTX* ctx, const TlsFiles& files) {
  if (auto reason = Unreadable(files.cert_file)) return FileError(texts::kTlsCertificate, files.cert_file, *reason);
  // OpenSSL's own reasons ("no start line", "unsupported") say less than which file lacks what.
  if (SSL_CTX_use_certificate_chain_file(ctx, files.cert_file.c_str()) != 1) {
    ERR_clear_error();
    return FileError(texts::kTlsCertificate, files.cert_file, std::string(texts::kTlsNoCertificate));
  }
  if (auto reason = Unreadable(files.key_file)) return FileError(texts::kTlsKey, files.key_file, *reason);
  // OpenSSL checks the key against the certificate as it loads it.
  if (SSL_CTX_use_PrivateKey_file(ctx, files.key_file.c_str(), SSL_FILETYPE_PEM) != 1 &&
      ERR_GET_REASON(ERR_peek_error()) != X509_R_KEY_VALUES_MISMATCH) {
    ERR_clear_error();
    return FileError(texts::kTlsKey, files.key_file, std::string(texts::kTlsNoKey));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return base::Error(base::StrCat({texts::kTlsPrefix, texts::kTlsKey, " ", files.key_file, texts::kTlsMismatch,
                                     files.cert_file}));
  }
  return base::Status::Ok();
}

base::Status LoadClientCa(SSL_CTX* ctx, const std::string& path) {
  if (auto reason = Unreadable(path)) return FileError(texts::kTlsClientCa, path, *reason);
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(path.c_str());
  if (names == nullptr || SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr) != 1) {
    if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
    ERR_clear_error();
    return FileError(texts::kTlsClientCa, path, std::string(texts::kTlsNoCertificate));
  }
  SSL_CTX_set_client_CA_list(ctx, names);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return base::Status::Ok();
}

base::Result<std::shared_ptr<const TlsContext>> MakeContext(const TlsFiles& files) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return base::Error(base::StrCat({texts::kTlsPrefix, TakeReason()}));
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> owned(ctx, SSL_CTX_free);
  SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // A client that closes without close_notify has ended its stream, as a plain one would by FIN:
  // nothing it sent can be cut short unseen, since HTTP/1.1 frames every message itself.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                               SSL_OP_NO_COMPRESSION);
  // Buffers go back while a connection waits: an idle keep-alive connection holds no 34 KiB.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record's header and body in one read, and several records in one when they are there.
  SSL_CTX_set_read_ahead(ctx, 1);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 || SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return base::Error(base::StrCat({texts::kTlsPrefix, TakeReason()}));
  }
  // A returning client resumes by a session ticket (RFC 5077, RFC 8446 section 4.6.1) that it
  // keeps, sealed with keys that rotate (TicketKeys): the server stores nothing per session, which
  // measured cheaper per handshake than a session cache. One ticket per handshake is enough.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_timeout(ctx, static_cast<long>(kTicketLifetime.count()));
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, SealTicket);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  if (base::Status pair = LoadPair(ctx, files); !pair.ok()) return std::move(pair).error();
  if (!files.client_ca_file.empty()) {
    if (base::Status ca = LoadClientCa(ctx, files.client_ca_file); !ca.ok()) return std::move(ca).error();
  }
  const auto not_after = NotAfterOf(ctx);
  return std::make_shared<const TlsContext>(owned.release(), not_after);
}

}  // namespace

base::Result<std::shared_ptr<TlsCredentials>> TlsCredentials::Load(TlsFiles files) {
  auto context = MakeContext(files);
  if (!context.ok()) return std::move(context).error();
  return std::make_shared<TlsCredentials>(std::move(files), std::move(context).value());
}

base::Status TlsCredentials::Reload() {
  auto context = MakeContext(files_);
  if (!context.ok()) return std::move(context).error();
  std::lock_guard lock(mutex_);
  current_ = std::move(context).value();
  return base::Status::Ok();
}

std::shared_ptr<const TlsContext> TlsCredentials::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::chrono::system_clock::time_point TlsCredentials::NotAfter() const { return Current()->not_after(); }

}  // namespace hostprobe::server
