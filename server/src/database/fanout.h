// Independent store calls of one request, side by side.
//
//   std::vector<Result<Team>> teams(ids.size());
//   database::eachAtOnce(ids.size(), [&](size_t i) { teams[i] = records.findById(dl, ids[i]); });
//
// The store answers each indexed read in about a millisecond, most of it waiting; a
// list of twenty such reads one after the other takes twenty. eachAtOnce runs
// fn(0) ... fn(n - 1) and returns when every call has returned: the calling thread
// runs calls itself, and up to kFanOutWidth - 1 threads of a process-wide pool help
// it, so the calls take about as long as the few slowest. Each store call lends its
// own client (database.h), so the calls need no lock between them; fn must only
// keep each call to its own index. An exception of a call is thrown again by
// eachAtOnce once every call has ended.
#pragma once

#include <cstddef>
#include <functional>

namespace database {

// The most calls of one eachAtOnce that run at the same time.
inline constexpr size_t kFanOutWidth = 8;

void eachAtOnce(size_t n, const std::function<void(size_t)>& fn);

}  // namespace database
