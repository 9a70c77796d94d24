// The address cutter: takes a caller's target text apart into a URL record (scheme, user
// information, subdomain, registrable domain and public suffix, port, path, query, fragment),
// resolves the registrable domain and appends a row to the resolved-address log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace hostprobe::address {

struct Query {
  std::string Key;    // "key"
  std::string Value;  // "value"
};

struct URL {
  std::string FullURL;    // "full_url"
  std::string Protocol;   // "protocol"
  std::string Subdomain;  // "subdomain"
  std::string Hostname;   // "hostname": the registrable domain
  std::string Domain;     // "domain"
  std::string TLD;        // "tld": the public suffix
  std::int64_t Port = 0;  // "port"
  std::string Path;       // "path"
  std::vector<::hostprobe::address::Query> Query;  // "query"
  std::string Fragment;   // "fragment"
  std::string Username;   // "username"
  std::string Password;   // "password"
  std::string IPAddress;  // "ip_address"
};

// No address of any use is this long; longer texts are refused before any work.
inline constexpr std::size_t kMaxAddressBytes = 64 * 1024;

// Blocking (resolution through the system resolver). Returns a complete record, or the first
// failure: "address longer than 65536 bytes" (kMaxAddressBytes), the port conversion, the public-suffix lookup or the resolution error. A success
// appends one row to logs/urls.csv. Thread-safe.
base::Result<URL> FromString(std::string_view url);

// The same from a coroutine: the resolution runs on the shared blocking pool.
boost::asio::awaitable<base::Result<URL>> FromStringAsync(std::string url);

// Many addresses, in list order, as if each went through FromStringAsync after the one before it:
// the records of all, or the first failure, with one row in logs/urls.csv for each address before
// it and none after. The names are looked up some way ahead of the parse in parallel (a list costs
// about as much as its slowest lookups, not the sum of all), so names behind a failing address may
// be looked up, never logged.
boost::asio::awaitable<base::Result<std::vector<URL>>> FromStringEachAsync(std::vector<std::string> urls);

// Receives the records of ForEachFromStringAsync, one at a time, in list order.
using RecordSink = std::function<void(URL&&)>;

// FromStringEachAsync handing each record to on_each as soon as it and every record before it are
// complete, instead of holding them all: for a list of millions, the caller keeps of each record
// only what it needs. Returns the first failure, after on_each has had the records in front of it.
// on_each runs on the caller's executor, never two calls at once.
// With on_failure, a failing address does not end the list: on_failure has its place in the list,
// its text and its failure, in its turn among the on_each calls, and the list goes on (Ok at the end).
using FailureSink = std::function<void(std::size_t index, std::string&& text, base::Error&&)>;
boost::asio::awaitable<base::Status> ForEachFromStringAsync(std::vector<std::string> urls, RecordSink on_each,
                                                            FailureSink on_failure = {});

// The scheme, its well-known port (-1 for none) and the text behind the first "://".
std::tuple<std::string, std::int64_t, std::string_view> SplitScheme(std::string_view url);

}  // namespace hostprobe::address
