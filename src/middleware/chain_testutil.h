// Test support: runs a chain of stages on one request to completion on a private io_context, a
// `next` that records that it ran and then does what the test asks, and the severity log's lines.
#pragma once

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "logging/logging_testutil.h"
#include "server/context.h"
#include "support/run_to_end.h"

namespace hostprobe::middleware::testing {

struct Outcome {
  std::optional<base::Status> result;  // empty when a fault escaped the chain
  std::exception_ptr fault;
  std::unique_ptr<server::Context> context;  // the response as the chain left it
};

inline Outcome RunChain(server::Request request, const std::vector<server::Handler>& chain) {
  Outcome out;
  out.context = std::make_unique<server::Context>(std::move(request), std::span<const server::Handler>(chain));
  try {
    out.result.emplace(support::RunToEnd(out.context->Run()));
  } catch (...) {
    out.fault = std::current_exception();
  }
  return out;
}

inline server::Request MakeRequest(std::string method = "GET", std::string path = "/robots.txt",
                                   std::vector<http::Field> headers = {},
                                   std::string peer = "127.0.0.1") {
  server::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  r.peer_address = std::move(peer);
  return r;
}

// The end of a chain under test: counts its calls, then runs `act` (which may set the response,
// return an error or throw).
class RecordingNext {
 public:
  using Act = std::function<base::Status(server::Context&)>;

  explicit RecordingNext(Act act = nullptr) : act_(std::move(act)) {}

  server::Handler Handler() {
    return [this](server::Context& c) -> boost::asio::awaitable<base::Status> {
      ++calls_;
      if (act_) co_return act_(c);
      co_return base::Status::Ok();
    };
  }
  int calls() const { return calls_; }

 private:
  Act act_;
  int calls_ = 0;
};

// A log directory of the test's own for the object's lifetime (the severity log is what the
// logging stage writes).
class LogCapture {
 public:
  // Every line of every severity-log day file, in file-name order.
  std::vector<std::string> LogLines() const {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(logs_.logs())) {
      for (const auto& e : std::filesystem::directory_iterator(logs_.logs())) {
        if (e.path().extension() == ".log") files.push_back(e.path());
      }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& f : files) {
      std::ifstream in(f);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

 private:
  logging::test_support::TempLogDir logs_;
};

}  // namespace hostprobe::middleware::testing
