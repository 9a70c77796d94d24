// The entry: settings, the signal watcher, the app (and its metrics listener), then serving on
// HOSTPROBE_LISTEN (0.0.0.0:8080) until a signal ends the process with status 1 (or status 1 at once
// when a port cannot be had). SIGTERM with HOSTPROBE_DRAIN_SECONDS first lets requests in flight
// finish. Nothing is ever written to standard output.
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/settings.h"
#include "app/tls_upkeep.h"
#include "app/usage.h"
#include "base/duration.h"
#include "logging/free_space.h"
#include "logging/logging.h"
#include "net/fd_gate.h"
#include "server/server.h"

namespace {

// Standard output is the service's only for these two answers; serving never writes to it.
int Print(const std::string& text) {
  [[maybe_unused]] auto written = write(STDOUT_FILENO, text.data(), text.size());
  return 0;
}

// A setting or argument that cannot serve: one line, then status 2, before any port opens.
int RefuseToStart(const std::string& text) {
  const std::string line = text + "\n";
  // One write, so the line reaches standard error whole.
  [[maybe_unused]] auto written = write(STDERR_FILENO, line.data(), line.size());
  return 2;
}

// Set once the API listens; read by the signal watcher, which starts before it exists.
std::atomic<hostprobe::server::Server*> g_api{nullptr};
// What /readyz reports: listening, and not draining.
std::atomic<bool> g_ready{false};

// Said once in each place an operator looks, then a failure status, so that a supervisor restarts or
// reports the service instead of keeping an idle process that looks healthy.
[[noreturn]] void FailToListen(const std::string& text) {
  hostprobe::logging::log(text, "CRITICAL");
  const std::string line = text + "\n";
  [[maybe_unused]] auto written = write(STDERR_FILENO, line.data(), line.size());
  _exit(1);
}

// After SIGTERM with a drain time: no new connections, not ready, idle connections closed, then exit
// once every request begun is answered (each with "Connection: close") or the time is up. Another
// signal meanwhile ends the process at once.
[[noreturn]] void Drain(hostprobe::server::Server& api, std::size_t seconds, sigset_t stop_signals) {
  g_ready.store(false, std::memory_order_relaxed);
  api.Drain();
  std::thread([stop_signals] {
    int again = 0;
    sigwait(&stop_signals, &again);
    _exit(1);
  }).detach();
  hostprobe::logging::Info("Draining: no new connections, up to " + std::to_string(seconds) +
                           "s for the requests in flight");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Polled: the count changes on serving threads that must not wait on this one. Idle connections
  // are closed by now, so those left are requests begun, from their first byte to their answer.
  while (api.ActiveConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  _exit(1);
}

// With TLS, SIGHUP reloads the pair (ExecReload=kill -HUP $MAINPID): blocked here, before any
// thread exists, so that only the upkeep thread takes it. Without TLS it stays ignored.
sigset_t ReloadSignals(bool tls) {
  sigset_t reload;
  sigemptyset(&reload);
  if (tls) {
    sigaddset(&reload, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &reload, nullptr);
    std::signal(SIGHUP, SIG_DFL);
  }
  return reload;
}

// The expiry warning at start, then the thread that reloads on SIGHUP and warns once a day.
void KeepTlsCurrent(const std::shared_ptr<hostprobe::server::TlsCredentials>& tls, const std::string& cert_file,
                    sigset_t reload) {
  hostprobe::app::WarnIfExpiring(*tls, cert_file, std::chrono::system_clock::now());
  std::thread([tls, cert_file, reload] { hostprobe::app::KeepTlsCurrent(*tls, cert_file, reload); }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hostprobe;
  const auto command = app::ParseCommandLine(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
  if (!command.ok()) return RefuseToStart(command.error().Text());
  if (*command == app::Command::kHelp) return Print(app::UsageText());
  if (*command == app::Command::kVersion) return Print(app::VersionText());

  auto settings = app::LoadSettings([](const char* name) { return std::getenv(name); });
  if (!settings.ok()) return RefuseToStart(settings.error().Text());
  std::shared_ptr<server::TlsCredentials> tls;
  if (settings->Tls) {
    auto loaded = app::LoadTlsAtStart(*settings->Tls);
    if (!loaded.ok()) return RefuseToStart(loaded.error().Text());
    tls = std::move(loaded).value();
  }
  logging::SetLogDirectory(settings->LogDirectory);
  logging::SetFreeSpaceFloor({settings->LogMinFreeBytes, settings->LogMinFreePercent});
  net::RaiseOpenFileLimit();
  // A batch allocates thousands of small objects on several threads at once. Growing each thread's
  // heap by 16 MiB of address space at a time (touched pages only become resident) spares a system
  // call per few kilobytes of growth, which otherwise costs a batch about one call per item.
  mallopt(M_TOP_PAD, 16 << 20);

  const auto launched = std::chrono::steady_clock::now();

  // Blocked before any thread exists, so every thread inherits the mask and only the watcher
  // ever takes these signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A peer that goes away mid-answer must not end the process, nor may a stray signal that a
  // terminal, a supervisor or a mistyped kill sends: only interrupt and terminate stop the service.
  for (const int ignored : {SIGPIPE, SIGHUP, SIGUSR1, SIGUSR2}) std::signal(ignored, SIG_IGN);
  const sigset_t reload_signals = ReloadSignals(tls != nullptr);
  const std::size_t drain_seconds = settings->DrainSeconds;
  std::thread watcher([stop_signals, drain_seconds] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server::Server* api = g_api.load();
    if (signal_number == SIGTERM && drain_seconds > 0 && api != nullptr) Drain(*api, drain_seconds, stop_signals);
    // No graceful stop: connections in progress are dropped, and every log line is already on disk.
    _exit(1);
  });

  auto server = app::BuildApp(*settings);
  if (tls) server->SetTls(tls);

  logging::Info("Launched app in " + base::FormatDuration(std::chrono::steady_clock::now() - launched));
  if (tls) KeepTlsCurrent(tls, settings->Tls->cert_file, reload_signals);

  // The metrics listener opens first and answers only once the API listens, so that whoever
  // finds the API port open finds the metrics port open too, and /readyz never answers "draining"
  // for a service that has not started yet.
  std::unique_ptr<server::Server> metrics;
  if (settings->MetricsListen) {
    metrics = app::BuildMetricsApp(*server, g_ready);
    if (settings->MetricsTls) metrics->SetTls(tls);
    auto opened = metrics->Listen(settings->MetricsListen->address, settings->MetricsListen->port);
    if (!opened.ok()) FailToListen(opened.error().Text());
  }
  auto listening = server->Listen(settings->Listen.address, settings->Listen.port);
  if (!listening.ok()) FailToListen(listening.error().Text());
  g_api.store(server.get());
  g_ready.store(true, std::memory_order_relaxed);
  std::thread metrics_thread;
  // Its own thread: scrapes and health checks answer even while the API's threads are busy.
  if (metrics) metrics_thread = std::thread([&metrics] { metrics->Run(1); });
  server->Run(std::max(2u, std::thread::hardware_concurrency()));
  watcher.join();
  return 1;
}
