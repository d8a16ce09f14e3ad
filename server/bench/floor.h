// What the benchmark floors share: a pool of C-driver clients on one URI, as many
// threads as the load has connections, each issuing one request after another for
// a given time, and the percentiles of their latencies.
#pragma once

#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace floorbench {

struct Run {
  size_t requests = 0;
  double seconds = 0;
  double p50 = 0, p90 = 0, p99 = 0;  // milliseconds
  int64_t failures = 0;              // requests for which request() returned false
};

inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i =
      std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[i];
}

// Runs request on threads threads for seconds seconds; nullopt (with the driver's
// message on standard error, after name) when the URI does not parse.
inline std::optional<Run> run(const char* name, const char* uriText, int threads, int seconds,
                              const std::function<bool(mongoc_client_t*)>& request) {
  mongoc_init();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uriText, &error);
  if (uri == nullptr) {
    std::fprintf(stderr, "%s: %s\n", name, error.message);
    mongoc_cleanup();
    return std::nullopt;
  }
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  mongoc_client_pool_max_size(pool, static_cast<uint32_t>(threads));

  using Clock = std::chrono::steady_clock;
  std::atomic<int64_t> failures{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(seconds);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      mongoc_client_t* client = mongoc_client_pool_pop(pool);
      while (Clock::now() < end) {
        const Clock::time_point t0 = Clock::now();
        if (!request(client)) ++failures;
        latencies[static_cast<size_t>(t)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      mongoc_client_pool_push(pool, client);
    });
  }
  for (auto& w : workers) w.join();

  Run out;
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  out.requests = all.size();
  out.p50 = percentile(all, 0.50);
  out.p90 = percentile(all, 0.90);
  out.p99 = percentile(all, 0.99);
  out.failures = failures.load();

  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(uri);
  mongoc_cleanup();
  return out;
}

}  // namespace floorbench
