#include "metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace hostprobe::metrics {
namespace {

constexpr std::string_view kKindNames[] = {"ping", "response_time"};
// Per kind, the outcomes that kind can have; the others stay unexposed.
constexpr std::string_view kOutcomeNames[] = {"alive", "refused", "answered", "failed"};
constexpr bool kOutcomeOf[2][4] = {{true, true, false, true}, {false, false, true, true}};

// Shortest text that reads back as the same double; integers without a fraction.
std::string Number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", v);
    for (int precision = 1; precision < 17; ++precision) {
      char shorter[32];
      std::snprintf(shorter, sizeof shorter, "%.*g", precision, v);
      if (std::strtod(shorter, nullptr) == v) {
        std::snprintf(buf, sizeof buf, "%s", shorter);
        break;
      }
    }
  }
  return buf;
}

void Head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Line(std::string& out, std::string_view name, std::string_view labels, const std::string& value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

// The phases a kind of probe goes through: a reachability probe only looks up and connects.
bool PhaseOf(std::size_t kind, base::ProbePhase phase) {
  if (kind == static_cast<std::size_t>(ProbeKind::kResponseTime)) return true;
  return phase == base::ProbePhase::kParse || phase == base::ProbePhase::kDns || phase == base::ProbePhase::kConnect;
}

}  // namespace

bool HasTime(base::ProbePhase phase) {
  return phase != base::ProbePhase::kParse && phase != base::ProbePhase::kRedirect;
}

Histogram::Histogram() : Histogram({0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}, 1e6) {}

Histogram::Histogram(std::initializer_list<double> bounds, double scale) : scale_(scale) {
  for (const double b : bounds) {
    if (size_ == kMaxBuckets) break;
    exposed_bounds_[size_] = b;
    bounds_[size_] = static_cast<std::uint64_t>(std::llround(b * scale));
    ++size_;
  }
}

void Histogram::Observe(std::uint64_t units) {
  // Linear: a dozen compares beat a branchy binary search at this size.
  std::size_t i = 0;
  while (i < size_ && units > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(units, std::memory_order_relaxed);
}

void Histogram::Render(std::string& out, std::string_view name, std::string_view labels) const {
  const std::string bucket = std::string(name) + "_bucket";
  const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
  // Read once: a scrape racing observations still shows cumulative, non-decreasing buckets.
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= size_; ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    const std::string le = i < size_ ? Number(exposed_bounds_[i]) : "+Inf";
    Line(out, bucket, prefix + "le=\"" + le + "\"", std::to_string(running));
  }
  Line(out, std::string(name) + "_sum", labels, Number(static_cast<double>(sum_.load(std::memory_order_relaxed)) / scale_));
  Line(out, std::string(name) + "_count", labels, std::to_string(running));
}

RequestMetrics::RequestMetrics() { routes_.push_back("other"); }

void RequestMetrics::RegisterRoute(std::string path) {
  if (routes_.size() < kMaxRoutes && Slot(path) == 0) routes_.push_back(std::move(path));
}

std::size_t RequestMetrics::Slot(std::string_view path) const {
  for (std::size_t i = 1; i < routes_.size(); ++i) {
    if (routes_[i] == path) return i;
  }
  return 0;
}

void RequestMetrics::Record(std::size_t slot, int status, std::uint64_t micros) {
  if (slot >= kMaxRoutes) slot = 0;
  if (status >= kFirstStatus && status < kFirstStatus + kStatuses) counts_[slot][status - kFirstStatus].Add();
  durations_[slot].Observe(micros);
}

void RequestMetrics::Render(std::string& out) const {
  Head(out, "hostprobe_http_requests_total", "counter", "Requests answered by the API pipeline, by route and status.");
  for (std::size_t r = 0; r < routes_.size(); ++r) {
    for (int s = 0; s < kStatuses; ++s) {
      const std::uint64_t n = counts_[r][s].Value();
      if (n == 0) continue;
      Line(out, "hostprobe_http_requests_total",
           "route=\"" + routes_[r] + "\",status=\"" + std::to_string(kFirstStatus + s) + "\"", std::to_string(n));
    }
  }
  Head(out, "hostprobe_http_request_duration_seconds", "histogram",
       "Time from the start of the pipeline to its answer, by route.");
  for (std::size_t r = 0; r < routes_.size(); ++r) {
    durations_[r].Render(out, "hostprobe_http_request_duration_seconds", "route=\"" + routes_[r] + "\"");
  }
}

Registry& Global() {
  static Registry* registry = new Registry();
  return *registry;
}

void RecordProbe(ProbeKind kind, ProbeOutcome outcome) {
  Global().probes[static_cast<std::size_t>(kind)][static_cast<std::size_t>(outcome)].Add();
}

void ObserveProbeTime(ProbeKind kind, std::uint64_t micros) {
  Global().probe_seconds[static_cast<std::size_t>(kind)].Observe(micros);
}

void ObserveBatch(ProbeKind kind, std::size_t items) {
  Global().batch_items[static_cast<std::size_t>(kind)].Observe(items);
}

void ObservePhases(ProbeKind kind, const base::PhaseTimes& times) {
  auto& histograms = Global().phase_seconds[static_cast<std::size_t>(kind)];
  for (std::size_t p = 0; p < base::kProbePhases; ++p) {
    const std::int64_t micros = times.micros[p];
    if (micros >= 0 && HasTime(static_cast<base::ProbePhase>(p)))
      histograms[p].Observe(static_cast<std::uint64_t>(micros));
  }
}

void RecordFailure(ProbeKind kind, base::ProbePhase phase) {
  Global().phase_failures[static_cast<std::size_t>(kind)][static_cast<std::size_t>(phase)].Add();
}

namespace {

void RenderPhases(std::string& out, const Registry& registry) {
  Head(out, "hostprobe_probe_phase_seconds", "histogram",
       "Time each phase of a probe took (lookup, connect, TLS handshake, request written, first byte, rest of the "
       "head), by kind and phase.");
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t p = 0; p < base::kProbePhases; ++p) {
      const auto phase = static_cast<base::ProbePhase>(p);
      if (!PhaseOf(k, phase) || !HasTime(phase)) continue;
      registry.phase_seconds[k][p].Render(
          out, "hostprobe_probe_phase_seconds",
          "kind=\"" + std::string(kKindNames[k]) + "\",phase=\"" + std::string(base::PhaseName(phase)) + "\"");
    }
  }
  Head(out, "hostprobe_probe_failures_total", "counter", "Probes that failed, by kind and the phase they failed in.");
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t p = 0; p < base::kProbePhases; ++p) {
      const auto phase = static_cast<base::ProbePhase>(p);
      if (!PhaseOf(k, phase) || phase == base::ProbePhase::kFirstByte) continue;
      Line(out, "hostprobe_probe_failures_total",
           "kind=\"" + std::string(kKindNames[k]) + "\",phase=\"" + std::string(base::PhaseName(phase)) + "\"",
           std::to_string(registry.phase_failures[k][p].Value()));
    }
  }
}

}  // namespace

std::string Render(const Registry& registry, std::string_view version, const std::vector<Sample>& extra) {
  std::string out;
  out.reserve(16384);
  registry.requests.Render(out);

  Head(out, "hostprobe_probes_total", "counter", "Probes by kind and outcome.");
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t o = 0; o < 4; ++o) {
      if (!kOutcomeOf[k][o]) continue;
      Line(out, "hostprobe_probes_total",
           "kind=\"" + std::string(kKindNames[k]) + "\",outcome=\"" + std::string(kOutcomeNames[o]) + "\"",
           std::to_string(registry.probes[k][o].Value()));
    }
  }
  Head(out, "hostprobe_probe_duration_seconds", "histogram",
       "Measured time of probes that reached their target (connect time, or time to response headers).");
  for (std::size_t k = 0; k < 2; ++k) {
    registry.probe_seconds[k].Render(out, "hostprobe_probe_duration_seconds",
                                     "kind=\"" + std::string(kKindNames[k]) + "\"");
  }
  RenderPhases(out, registry);
  Head(out, "hostprobe_batch_items", "histogram", "Items per batch request, by kind.");
  for (std::size_t k = 0; k < 2; ++k) {
    registry.batch_items[k].Render(out, "hostprobe_batch_items", "kind=\"" + std::string(kKindNames[k]) + "\"");
  }

  const struct {
    std::string_view name, type, help;
    double value;
  } plain[] = {
      {"hostprobe_rate_limit_refusals_total", "counter", "Requests refused with 429 by the rate limit.",
       static_cast<double>(registry.rate_limit_refusals.Value())},
      {"hostprobe_rate_limit_fallbacks_total", "counter",
       "Requests counted in the in-memory windows because Redis did not answer in time.",
       static_cast<double>(registry.rate_limit_fallbacks.Value())},
      {"hostprobe_redis_errors_total", "counter",
       "Failed Redis connection attempts, lost connections, and replies that were late or errors.",
       static_cast<double>(registry.redis_errors.Value())},
      {"hostprobe_redis_up", "gauge", "1 while the rate-limit windows are shared in Redis.",
       static_cast<double>(registry.redis_up.Value())},
      {"hostprobe_descriptor_gate_waits_total", "counter",
       "Probes that waited for a free file descriptor before dialling.",
       static_cast<double>(registry.descriptor_gate_waits.Value())},
      {"hostprobe_lookups_in_flight", "gauge", "Name lookups running on the resolver pool.",
       static_cast<double>(registry.lookups_in_flight.Value())},
      {"hostprobe_log_entries_dropped_total", "counter",
       "Day-log entries and urls.csv rows dropped because the log directory's file system was below its "
       "free-space floor.",
       static_cast<double>(registry.log_entries_dropped.Value())},
  };
  for (const auto& p : plain) {
    Head(out, p.name, p.type, p.help);
    Line(out, p.name, "", Number(p.value));
  }
  for (const Sample& s : extra) {
    Head(out, s.name, s.type, s.help);
    Line(out, s.name, "", Number(s.value));
  }
  Head(out, "hostprobe_build_info", "gauge", "Always 1; the version is in its label.");
  Line(out, "hostprobe_build_info", "version=\"" + std::string(version) + "\"", "1");
  return out;
}

}  // namespace hostprobe::metrics
