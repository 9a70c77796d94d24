// The public-suffix matcher over the compiled-in list. The rules sit in one hash map of views into
// a string that lives for the process, so a lookup walks the host's labels from the right and only
// hashes views of the host: no allocation per lookup.
#include "address/public_suffix.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "address/idna.h"
#include "address/texts.h"
#include "base/decimal.h"
#include "base/quote.h"
#include "base/str_cat.h"

namespace hostprobe::address {

// Generated at build time from third_party/psl/public_suffix_list.dat: one rule per line.
extern const std::string_view kPublicSuffixRules;

namespace {

class RuleSet {
 public:
  RuleSet() {
    std::size_t rule_count = 0;
    for (std::string_view rest = kPublicSuffixRules; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.empty()) continue;
      if (const std::optional<std::string> ascii = ToAsciiName(line)) {
        storage_ += *ascii;
        storage_.push_back('\n');
        ++rule_count;
      }
    }
    // storage_ is complete before the first view into it is taken.
    rules_.reserve(rule_count);
    for (std::string_view rest = storage_; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      std::string_view rule = rest.substr(0, end);
      rest = rest.substr(end + 1);
      if (rule == "*") continue;
      std::size_t labels = 1;
      for (char c : rule) labels += c == '.' ? 1 : 0;
      max_labels_ = std::max(max_labels_, labels);
      std::uint8_t kind = kNormal;
      if (rule.starts_with("!")) {
        kind = kException;
        rule.remove_prefix(1);
      } else if (rule.starts_with("*.")) {
        kind = kWildcard;
        rule.remove_prefix(2);
      }
      rules_[rule] |= kind;
    }
    size_ = rule_count;
  }

  // Suffix of host per the list's algorithm; host holds no empty label here.
  std::string_view Match(std::string_view host) const {
    // Default rule "*": the last label.
    std::size_t best = LabelStart(host, host.size());
    // Walk tails of one, two, ... labels (no rule is longer than max_labels_); pos is where the
    // current tail begins, parent the tail one label shorter (empty for the last label).
    std::size_t pos = best;
    std::string_view parent;
    std::uint8_t parent_kinds = 0;
    for (std::size_t labels = 1; labels <= max_labels_; ++labels) {
      const std::string_view tail = host.substr(pos);
      const auto it = rules_.find(tail);
      const std::uint8_t kinds = it == rules_.end() ? 0 : it->second;
      // An exception beats every other rule: its suffix is the tail without its first label.
      if (kinds & kException) return parent;
      if ((kinds & kNormal) || (parent_kinds & kWildcard)) best = pos;
      if (pos == 0) break;
      parent = tail;
      parent_kinds = kinds;
      pos = LabelStart(host, pos - 1);
    }
    return host.substr(best);
  }

  std::size_t Size() const { return size_; }

 private:
  // Start of the label that ends just before index end.
  static std::size_t LabelStart(std::string_view host, std::size_t end) {
    const std::size_t dot = end == 0 ? std::string_view::npos : host.rfind('.', end - 1);
    return dot == std::string_view::npos ? 0 : dot + 1;
  }

  // A rule "X" is kNormal, "*.X" kWildcard and "!X" kException under the key X; one name can be
  // more than one kind, so that each tail of a host costs one hash lookup.
  static constexpr std::uint8_t kNormal = 1, kWildcard = 2, kException = 4;

  std::string storage_;
  std::unordered_map<std::string_view, std::uint8_t> rules_;
  std::size_t max_labels_ = 1;
  std::size_t size_ = 0;
};

const RuleSet& Rules() {
  static const RuleSet rules;
  return rules;
}

// Four decimal numbers 0-255 without leading zeros, joined by ".".
bool IsDottedDecimalIPv4(std::string_view host) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? host.find('.') : host.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view number = host.substr(0, dot);
    if (number.size() > 3 || (number.size() > 1 && number.front() == '0')) return false;
    if (!base::ParseDecimalIn<unsigned>(number, 0, 255)) return false;
    host.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return true;
}

}  // namespace

std::string_view PublicSuffix(std::string_view host) {
  if (IsDottedDecimalIPv4(host)) return host;
  return Rules().Match(host);
}

base::Result<std::string_view> RegistrableDomain(std::string_view host, std::string_view suffix) {
  if (suffix.size() >= host.size()) {
    return base::Error(base::StrCat({texts::kNoRegistrableDomainPrefix, base::Quote(host)}));
  }
  const std::size_t dot = host.size() - suffix.size() - 1;
  if (host[dot] != '.') {
    return base::Error(base::StrCat(
        {texts::kInvalidSuffixPrefix, base::Quote(suffix), texts::kInvalidSuffixMiddle, base::Quote(host)}));
  }
  const std::size_t label_dot = dot == 0 ? std::string_view::npos : host.rfind('.', dot - 1);
  return host.substr(label_dot == std::string_view::npos ? 0 : label_dot + 1);
}

base::Result<std::string_view> EffectiveTLDPlusOne(std::string_view host) {
  if (host.starts_with('.') || host.ends_with('.') || host.find("..") != std::string_view::npos) {
    return base::Error(base::StrCat({texts::kEmptyLabelPrefix, base::Quote(host)}));
  }
  return RegistrableDomain(host, PublicSuffix(host));
}

std::size_t PublicSuffixRuleCount() { return Rules().Size(); }

}  // namespace hostprobe::address
