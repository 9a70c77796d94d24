// The process's operating figures: lock-free counters, gauges and fixed-bucket histograms that any
// module bumps on its hot path (one relaxed atomic add each), and their rendering in the Prometheus
// text exposition format (version 0.0.4) for the metrics listener.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/probe_phase.h"

namespace hostprobe::metrics {

class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Set(std::int64_t n) { value_.store(n, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Raises a gauge for its own lifetime.
class GaugeHold {
 public:
  explicit GaugeHold(Gauge& gauge) : gauge_(gauge) { gauge_.Add(1); }
  ~GaugeHold() { gauge_.Add(-1); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  Gauge& gauge_;
};

// Observations in whole units (microseconds, items); `scale` units make one exposed unit, so a
// duration histogram with scale 1e6 is exposed in seconds. Bucket bounds are in exposed units.
class Histogram {
 public:
  static constexpr std::size_t kMaxBuckets = 16;
  // Durations observed in microseconds, exposed in seconds, 1 ms to 30 s.
  Histogram();
  Histogram(std::initializer_list<double> bounds, double scale);

  void Observe(std::uint64_t units);

  // Appends the _bucket, _sum and _count lines of the series `name{labels}` (labels may be empty).
  void Render(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::array<std::uint64_t, kMaxBuckets> bounds_{};  // in units, ascending
  std::array<double, kMaxBuckets> exposed_bounds_{};
  std::size_t size_ = 0;
  double scale_;
  std::array<std::atomic<std::uint64_t>, kMaxBuckets + 1> counts_{};  // per bucket, last is +Inf
  std::atomic<std::uint64_t> sum_{0};
};

// Requests answered by the pipeline, per route (registered paths; everything else is "other") and
// status code. Routes are registered before serving; Slot and Record are then thread-safe.
class RequestMetrics {
 public:
  static constexpr std::size_t kMaxRoutes = 8;  // "other" included

  RequestMetrics();
  void RegisterRoute(std::string path);
  std::size_t Slot(std::string_view path) const;
  void Record(std::size_t slot, int status, std::uint64_t micros);
  void Render(std::string& out) const;

 private:
  static constexpr int kFirstStatus = 100;
  static constexpr int kStatuses = 500;  // 100 to 599
  std::vector<std::string> routes_;  // slot 0: "other"
  std::array<std::array<Counter, kStatuses>, kMaxRoutes> counts_;
  std::array<Histogram, kMaxRoutes> durations_;
};

enum class ProbeKind { kPing, kResponseTime };
enum class ProbeOutcome { kAlive, kRefused, kAnswered, kFailed };

// The process's figures. Each is bumped where the event happens; see the exposed names in Render.
struct Registry {
  RequestMetrics requests;
  // [kind][outcome]
  std::array<std::array<Counter, 4>, 2> probes;
  std::array<Histogram, 2> probe_seconds;
  // [kind][phase]: how long each phase of a probe took, and where probes failed.
  std::array<std::array<Histogram, base::kProbePhases>, 2> phase_seconds;
  std::array<std::array<Counter, base::kProbePhases>, 2> phase_failures;
  std::array<Histogram, 2> batch_items{Histogram({1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000}, 1),
                                       Histogram({1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000}, 1)};
  Counter rate_limit_refusals;
  Counter rate_limit_fallbacks;  // requests counted in memory because Redis did not answer
  Counter redis_errors;          // failed connection attempts, lost connections, late or error replies
  Gauge redis_up;                // 1 while the shared windows are in use
  Counter descriptor_gate_waits;
  Gauge lookups_in_flight;
  Counter log_entries_dropped;  // day-log entries and urls.csv rows not written: below the free-space floor
};

// The process-wide registry (never destroyed: detached tasks may bump it during exit).
Registry& Global();

void RecordProbe(ProbeKind kind, ProbeOutcome outcome);
void ObserveProbeTime(ProbeKind kind, std::uint64_t micros);
void ObserveBatch(ProbeKind kind, std::size_t items);
// Every phase that ran (PhaseTimes::Ran) into its histogram; parse and redirect have no time.
void ObservePhases(ProbeKind kind, const base::PhaseTimes& times);
void RecordFailure(ProbeKind kind, base::ProbePhase phase);
// Whether a phase has a time of its own (parse and redirect only fail).
bool HasTime(base::ProbePhase phase);

// A value the caller reads at rendering time (open connections, readiness).
struct Sample {
  std::string name;
  std::string help;
  std::string type;  // "gauge" or "counter"
  double value = 0;
};

// The whole exposition of `registry`: its figures, then `extra`, then hostprobe_build_info with
// the version label.
std::string Render(const Registry& registry, std::string_view version, const std::vector<Sample>& extra);

}  // namespace hostprobe::metrics
