// What a write request pays for the live events it states, in the CPU time of its
// own thread: holding the project's board, stating the change, and handing it to
// the delivery lanes when the request ends with its answer (a card of about 400
// bytes), against the same request without them. The fan-out to the subscribers
// runs on the lanes, not on the request's thread, and is measured by
// bench/live_bench.py against the running server.
//
// Usage: live_seam [requests]   prints "seam_us=<us> base_us=<us>"
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "handlers/kit.h"
#include "handlers/live.h"
#include "web/ctx.h"

namespace {

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

const std::string kCard =
    R"({"id":"6b2fb10e95e0a7cfd6042ed3","column_id":"6b2fb10e95e0a7cfd6042ed1",)"
    R"("project_id":"6b2fb10e293c529e830388b5","title":"Write the release notes",)"
    R"("description":"Collect what changed since the last release and write it up.",)"
    R"("priority":"Medium","color":"neutral","due_date":"2030-01-02T00:00:00Z",)"
    R"("assignees":["ann@example.com","bob@example.com"],"subtasks":[],"position":3,)"
    R"("created_by":"6b2fb10e293c529e830388b2","created_at":"2026-12-26T12:20:30.751Z",)"
    R"("updated_at":"2026-12-26T12:20:31.2Z"})";

// The CPU seconds of n requests' answers, with or without the live change.
double requests(int n, bool live, const models::ObjectId& project) {
  const double start = threadSeconds();
  for (int i = 0; i < n; ++i) {
    web::Ctx ctx;
    ctx.setLocal("user_id", "6b2fb10e293c529e830388b2");
    handlers::Request r(ctx);
    r.caller();
    if (live) {
      r.holdBoard(project, "Failed to move card");
      r.changed(handlers::live::Kind::kCardMoved, project);
    }
    ctx.json(200, kCard);
  }
  return threadSeconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  const models::ObjectId project = models::ObjectId::generate();
  requests(n / 10, true, project);  // the lanes started, the allocator warm
  requests(n / 10, false, project);
  const double base = requests(n, false, project);
  const double live = requests(n, true, project);
  std::printf("seam_us=%.3f base_us=%.3f\n", (live - base) / n * 1e6, base / n * 1e6);
  return 0;
}
