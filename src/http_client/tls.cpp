#include "http_client/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/str_cat.h"
#include "http_client/connection.h"
#include "http_client/texts.h"
#include "http_client/trace.h"
#include "net/dial.h"

namespace hostprobe::http_client {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

std::vector<std::string> SubjectAltNames(X509* cert, bool want_ip) {
  std::vector<std::string> names;
  if (cert == nullptr) return names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (!want_ip && gn->type == GEN_DNS) {
      const auto* s = gn->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    } else if (want_ip && gn->type == GEN_IPADD) {
      const auto* s = gn->d.iPAddress;
      const unsigned char* p = ASN1_STRING_get0_data(s);
      const int len = ASN1_STRING_length(s);
      if (len == 4) {
        names.push_back(asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{p[0], p[1], p[2], p[3]}).to_string());
      } else if (len == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(p, p + 16, b.begin());
        names.push_back(asio::ip::make_address_v6(b).to_string());
      }
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// The reason a handshake failed, in the words of certificate verification where that was it.
std::string HandshakeFailure(SSL* ssl, const error_code& ec, const std::string& host, bool is_ip,
                             const std::vector<std::string>& names) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    std::string why;
    switch (verify) {
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH: {
        if (names.empty()) {
          why = is_ip ? base::StrCat({texts::kNoIpSansPrefix, host, texts::kNoIpSansSuffix})
                      : base::StrCat({texts::kNoNamesPrefix, host});
        } else {
          why = base::StrCat({texts::kValidForPrefix, Join(names), texts::kValidForMiddle, host});
        }
        break;
      }
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: why = std::string(texts::kUnknownAuthority); break;
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        why = base::StrCat({texts::kExpiredPrefix, X509_verify_cert_error_string(verify)});
        break;
      default: why = base::StrCat({texts::kX509Prefix, X509_verify_cert_error_string(verify)});
    }
    return base::StrCat({texts::kVerifyPrefix, why});
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return std::string(texts::kEof);
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) return base::StrCat({texts::kTlsPrefix, reason});
  }
  return net::Reason(ec);
}

// Unix seconds of an ASN.1 time; 0 when it cannot be read.
std::int64_t UnixSeconds(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, n > 0 ? static_cast<std::size_t>(n) : 0);
  BIO_free(bio);
  return text;
}

// The leaf the verifier checks and the chain as the server sent it, at the first chance the
// verifier gives (a failed check may stop before it reaches the leaf's own depth).
void NoteCertificates(TlsFacts& facts, X509_STORE_CTX* store) {
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return;
  facts.has_leaf = true;
  facts.subject = NameText(X509_get_subject_name(leaf));
  facts.issuer = NameText(X509_get_issuer_name(leaf));
  facts.dns_names = SubjectAltNames(leaf, false);
  facts.not_before = UnixSeconds(X509_get0_notBefore(leaf));
  facts.not_after = UnixSeconds(X509_get0_notAfter(leaf));
  facts.chain_not_after = facts.not_after;
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    const std::int64_t until = UnixSeconds(X509_get0_notAfter(sk_X509_value(sent, i)));
    if (until != 0 && until < facts.chain_not_after) facts.chain_not_after = until;
  }
}

}  // namespace

ssl::context NewTlsContext(const std::string& ca_file) {
  ssl::context tls(ssl::context::tls_client);
  error_code ignored;
  if (ca_file.empty()) {
    tls.set_default_verify_paths(ignored);
  } else {
    tls.load_verify_file(ca_file, ignored);
  }
  tls.set_verify_mode(ssl::verify_peer, ignored);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  // Only HTTP/1.1 is spoken, so only HTTP/1.1 is offered (RFC 7301).
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(tls.native_handle(), kAlpn, sizeof kAlpn);
  return tls;
}

asio::awaitable<base::Status> Handshake(Connection& conn, ssl::context& context, const std::string& host,
                                        TlsFacts* facts) {
  error_code not_ip;
  asio::ip::make_address(host, not_ip);
  const bool is_ip = !not_ip;
  conn.tls.emplace(conn.socket, context);
  SSL* handle = conn.tls->native_handle();
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str());
  } else {
    // RFC 6066 section 3: server name indication carries host names only, never addresses.
    SSL_set_tlsext_host_name(handle, host.c_str());
    SSL_set1_host(handle, host.c_str());
  }
  // A failed handshake leaves no peer certificate to ask, so its names are kept on the way.
  conn.tls->set_verify_callback([c = &conn, is_ip, facts](bool preverified, ssl::verify_context& ctx) {
    X509_STORE_CTX* store = ctx.native_handle();
    if (facts != nullptr && !facts->has_leaf) NoteCertificates(*facts, store);
    if (X509_STORE_CTX_get_error_depth(store) == 0) {
      c->leaf_names = SubjectAltNames(X509_STORE_CTX_get_current_cert(store), is_ip);
    }
    return preverified;
  });
  auto [ec] = co_await conn.tls->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (facts != nullptr) {
    const long verify = SSL_get_verify_result(handle);
    facts->verified = !ec && verify == X509_V_OK;
    if (verify != X509_V_OK) facts->verify_error = X509_verify_cert_error_string(verify);
    if (!ec) {
      facts->version = SSL_get_version(handle);
      facts->cipher = SSL_get_cipher_name(handle);
    }
  }
  if (ec) co_return base::Error(HandshakeFailure(handle, ec, host, is_ip, conn.leaf_names));
  co_return base::Status::Ok();
}

}  // namespace hostprobe::http_client
