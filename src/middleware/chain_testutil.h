// Test support: runs a chain of stages on one request to completion on a private io_context, and
// a `next` that records that it ran and then does what the test asks.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/context.h"

namespace hostprobe::middleware::testing {

struct Outcome {
  std::optional<base::Status> result;  // empty when a fault escaped the chain
  std::exception_ptr fault;
  std::unique_ptr<server::Context> context;  // the response as the chain left it
};

inline Outcome RunChain(server::Request request, const std::vector<server::Handler>& chain) {
  Outcome out;
  out.context = std::make_unique<server::Context>(std::move(request), std::span<const server::Handler>(chain));
  boost::asio::io_context io;
  boost::asio::co_spawn(io, out.context->Run(), [&out](std::exception_ptr e, base::Status s) {
    if (e) {
      out.fault = e;
    } else {
      out.result.emplace(std::move(s));
    }
  });
  io.run();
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

// Moves the process into a fresh temporary directory for the object's lifetime (the severity log
// writes to ./logs), and back again, removing it, on every way out of the test.
class TempWorkingDir {
 public:
  TempWorkingDir() : previous_(std::filesystem::current_path()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hostprobe-mw-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
  }
  ~TempWorkingDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  TempWorkingDir(const TempWorkingDir&) = delete;
  TempWorkingDir& operator=(const TempWorkingDir&) = delete;

  // Every line of every severity-log day file, in file-name order.
  std::vector<std::string> LogLines() const {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(dir_ / "logs")) {
      for (const auto& e : std::filesystem::directory_iterator(dir_ / "logs")) {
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
  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

}  // namespace hostprobe::middleware::testing
