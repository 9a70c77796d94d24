// The public-suffix matcher: finds a host's public suffix by the rules of the Public Suffix List
// (https://publicsuffix.org/list/), ICANN and private sections alike, and derives the registrable
// domain (eTLD+1) from it.
#pragma once

#include <string_view>

#include "base/result.h"

namespace hostprobe::address {

// The public suffix of host, a tail of host made of whole labels: the longest matching rule wins,
// a wildcard rule covers one further label, an exception rule takes one label off again, and with
// no matching rule the last label is the suffix. Labels are compared byte for byte with the list's
// lower-case ASCII ("xn--") rules, so an upper-case or non-ASCII label matches no rule. An IPv4
// address in dotted-decimal form is its own suffix. Allocates nothing; the list is loaded on first
// use. Thread-safe.
std::string_view PublicSuffix(std::string_view host);

// The registrable domain of host (a tail of it): its public suffix and the one label in front.
// Errors, in this order of checks:
//   publicsuffix: empty label in domain "H"              host begins or ends with "." or holds ".."
//   publicsuffix: cannot derive eTLD+1 for domain "H"    the suffix is the whole host
//   publicsuffix: invalid public suffix "S" for domain "H"   the suffix does not follow a "."
// ("H" and "S" quoted as base::Quote does). Thread-safe.
base::Result<std::string_view> EffectiveTLDPlusOne(std::string_view host);

// The last two checks above for a given suffix of host; EffectiveTLDPlusOne's final step.
base::Result<std::string_view> RegistrableDomain(std::string_view host, std::string_view suffix);

// How many rules the compiled-in list holds, wildcard and exception rules included.
std::size_t PublicSuffixRuleCount();

}  // namespace hostprobe::address
