// The entry: settings, the signal watcher, the app, then serving on :8080 until a signal ends the
// process with status 1 (or status 1 at once when the port cannot be had). Nothing is ever written to standard output.
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/settings.h"
#include "app/usage.h"
#include "base/duration.h"
#include "logging/logging.h"
#include "net/fd_gate.h"

namespace {

// Standard output is the service's only for these two answers; serving never writes to it.
int Print(const std::string& text) {
  [[maybe_unused]] auto written = write(STDOUT_FILENO, text.data(), text.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hostprobe;
  // Anything else on the command line is ignored, as it always was.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return Print(app::UsageText());
    if (arg == "--version") return Print(app::VersionText());
  }

  auto settings = app::LoadSettings([](const char* name) { return std::getenv(name); });
  if (!settings.ok()) {
    const std::string line = settings.error().Text() + "\n";
    // One write, so the line reaches standard error whole.
    [[maybe_unused]] auto written = write(STDERR_FILENO, line.data(), line.size());
    return 2;
  }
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
  std::thread watcher([stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    // No graceful stop: connections in progress are dropped, and every log line is already on disk.
    _exit(1);
  });

  auto server = app::BuildApp(*settings);

  logging::Info("Launched app in " + base::FormatDuration(std::chrono::steady_clock::now() - launched));

  auto listening = server->Listen(8080);
  if (!listening.ok()) {
    // Said once in each place an operator looks, then a failure status, so that a supervisor
    // restarts or reports the service instead of keeping an idle process that looks healthy.
    const std::string& text = listening.error().Text();
    logging::log(text, "CRITICAL");
    const std::string line = text + "\n";
    [[maybe_unused]] auto written = write(STDERR_FILENO, line.data(), line.size());
    _exit(1);
  }
  server->Run(std::max(2u, std::thread::hardware_concurrency()));
  watcher.join();
  return 1;
}
