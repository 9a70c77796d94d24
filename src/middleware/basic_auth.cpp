// HTTP Basic authentication (RFC 7617) against one configured user. Every kind of refusal gets the
// same 401 so that a caller learns nothing about which test failed.
#include "middleware/basic_auth.h"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "middleware/texts.h"

namespace hostprobe::middleware {
namespace {

constexpr std::string_view kScheme = "basic ";

int Base64Value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

bool StartsWithSchemeIgnoringCase(std::string_view header) {
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char ch = header[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != kScheme[i]) return false;
  }
  return true;
}

// Credentials are compared as SHA-256 digests: equal-length values whose compare takes the same
// time whatever the guess, so neither the length of the user name or password nor how much of a
// guess was right shows in the answer time.
using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest Sha256(std::string_view text) {
  Digest digest{};
  // The one-shot SHA256() looks the algorithm up among the providers and makes a context on every
  // call, which cost more than hashing a few bytes: the algorithm is fetched once, and each thread
  // keeps a context of its own.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                     &EVP_MD_CTX_free);
  unsigned int length = 0;
  if (sha256 != nullptr && context != nullptr && EVP_DigestInit_ex2(context.get(), sha256, nullptr) == 1 &&
      EVP_DigestUpdate(context.get(), text.data(), text.size()) == 1 &&
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length == digest.size()) {
    return digest;
  }
  digest = {};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

bool SameDigest(const Digest& a, const Digest& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace

std::optional<std::string> DecodeStrictBase64(std::string_view text) {
  // RFC 4648 section 4 with padding required (section 3.2) and no characters outside the alphabet
  // (section 3.3). OpenSSL's block decoder is lenient about blanks and trailing bits, so the input
  // is vetted here first: only the padded standard alphabet gets through.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;
  for (std::size_t i = 0; i < data_chars; ++i) {
    if (Base64Value(text[i]) < 0) return std::nullopt;
  }
  // Unused low bits of the last data character are dropped, not refused: RFC 4648 section 3.5
  // leaves that to the decoder, and common clients' standard decoders accept them.
  if (text.empty()) return std::string();

  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  return out;
}

struct BasicCredentials::Digests {
  Digest user;
  Digest password;
};

BasicCredentials::BasicCredentials(std::string_view user, std::string_view password)
    : expected_(std::make_shared<const Digests>(Digests{Sha256(user), Sha256(password)})) {}

std::optional<std::string> BasicCredentials::Admit(std::string_view header) const {
  // Exactly one blank after the scheme: a second one becomes part of the Base64 and fails it.
  if (header.size() <= kScheme.size() || !StartsWithSchemeIgnoringCase(header)) return std::nullopt;
  const std::optional<std::string> decoded = DecodeStrictBase64(header.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  const std::string_view credentials = *decoded;
  const auto colon = credentials.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Both compares always run (no short circuit), so a right user name costs no less time.
  const bool user_ok = SameDigest(Sha256(credentials.substr(0, colon)), expected_->user);
  const bool password_ok = SameDigest(Sha256(credentials.substr(colon + 1)), expected_->password);
  if (!(user_ok & password_ok)) return std::nullopt;
  return std::string(credentials.substr(0, colon));
}

server::Handler BasicAuthMiddleware(std::string user, std::string password) {
  BasicCredentials credentials(user, password);
  return [credentials](server::Context& c) -> boost::asio::awaitable<base::Status> {
    std::optional<std::string> name = credentials.Admit(c.Header("Authorization"));
    if (!name) {
      c.SetHeader(std::string(texts::kChallengeHeader), std::string(texts::kChallenge));
      c.SetStatus(401);
      c.SetBody(std::string(texts::kUnauthorized));
      co_return base::Status::Ok();
    }
    c.SetLocal("username", std::move(*name));
    co_return co_await c.Next();
  };
}

}  // namespace hostprobe::middleware
