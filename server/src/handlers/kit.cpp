/*
 * Carries a handler run from its first checks to the publication of its changes, with the answered
 * state of ctx_ as the shared switch: the first failing step answers, and later steps return empty
 * values. caller() has to run before access checks and changed(), which read me_. Changes are only
 * queued while the handler works; the destructor decides by the final status whether they go out.
 * The helpers at the end serve store reads and do not touch a Request.
 */
#include "handlers/kit.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "base/settings.h"
#include "database/fanout.h"
#include "json/writer.h"
#include "log/log.h"

namespace handlers {

models::ObjectId Request::caller() {
  if (failed()) return {};
  auto id = models::ObjectId::parse(ctx_.local("user_id"));
  if (!id) {
    fail(401, "Invalid user");
    return {};
  }
  me_ = *id;
  return me_;
}

models::ObjectId Request::pathId(std::string_view param, std::string_view text) {
  if (failed()) return {};
  auto id = models::ObjectId::parse(ctx_.param(param));
  if (!id) {
    fail(400, text);
    return {};
  }
  return *id;
}

// Returns 0 both on failure and for an admitted caller whose flags are 0, so callers must test
// failed(), not the number.
int64_t Request::admit(const database::Result<int64_t>& role, std::optional<int64_t> min,
                       std::string_view refusal) {
  if (failed()) return 0;
  // Comes before the role test so that a store failure answers 503 instead of passing for a
  // missing role.
  if (!heard(role.status, kAccessUnknown)) return 0;
  if (!role.ok() || (min && !hasPermission(role.value, *min))) {
    fail(403, refusal);
    return 0;
  }
  return role.value;
}

bool Request::writable(std::string_view failText) {
  if (failed()) return false;
  // An earlier read that found nothing also counts as an answer, so most routes that check access
  // first send no ping.
  if (storeAnswered_) return true;
  return heard(database::ping(dl()), failText);
}

void Request::unavailable(std::string_view text) {
  if (failed()) return;
  ctx_.setHeader("Retry-After", "1");
  fail(503, text);
}

// Members are destroyed after this body, so a board held by board_ stays locked until its events
// are published.
Request::~Request() {
  if (stated_.empty()) return;
  const int status = ctx_.res.status;
  if (!ctx_.answered || status < 200 || status >= 300) return;
  try {
    for (Stated& s : stated_) {
      // Filled in here because the answer's body does not exist yet when changed() is called.
      if (s.answer) s.event.data = ctx_.res.body;
      live::publish(s.event);
    }
  } catch (const std::exception& e) {
    logging::printf("live changes not published: {}", e.what());
  }
}

bool Request::holdBoard(const models::ObjectId& projectId, std::string_view failText) {
  if (failed()) return false;
  // A second call succeeds without looking at projectId, since locking the same mutex again from
  // this thread would be undefined.
  if (board_.owns_lock()) return true;
  std::timed_mutex& hold = live::boardHold(projectId);
  if (!hold.try_lock_until(dl().at())) {
    unavailable(failText);
    return false;
  }
  // try_lock_until already took the mutex, so the guard adopts it and only has to release it.
  board_ = std::unique_lock<std::timed_mutex>(hold, std::adopt_lock);
  return true;
}

void Request::state(live::Event event, bool answer) {
  if (failed()) return;
  stated_.push_back({std::move(event), answer});
}

void Request::changed(live::Kind what, const models::ObjectId& projectId) {
  live::Event e = live::event(what);
  e.project = projectId;
  e.actor = me_;
  state(std::move(e), true);
}

void Request::removed(live::Kind what, const models::ObjectId& projectId,
                      const models::ObjectId& id) {
  live::Event e = live::event(what);
  e.project = projectId;
  e.actor = me_;
  e.data = json::object({{"id", json::str(id.hex())}});
  state(std::move(e));
}

void Request::notified(const models::Notification& n) {
  state(live::notificationEvent(n));
}

void Request::projectAccessChanged(const models::ObjectId& projectId,
                                   const std::optional<models::ObjectId>& user, live::Access how) {
  live::Event e = live::event(live::Kind::kAccessChanged);
  e.project = projectId;
  e.user = user.value_or(models::ObjectId{});
  e.access = how;
  state(std::move(e));
}

void Request::teamAccessChanged(const models::ObjectId& teamId,
                                const std::optional<models::ObjectId>& user, live::Access how) {
  live::Event e = live::event(live::Kind::kAccessChanged);
  e.team = teamId;
  e.user = user.value_or(models::ObjectId{});
  e.access = how;
  state(std::move(e));
}

void Request::projectDeleted(const models::ObjectId& projectId) {
  live::Event e = live::event(live::Kind::kProjectDeleted);
  e.project = projectId;
  state(std::move(e));
}

database::Deadline storeDeadline(int seconds) {
  // Read once: the setting does not change while the process runs.
  static const int cap = [] {
    const std::string text = base::setting("VOKT_TEST_DEADLINE_SECONDS");
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text with trailing characters, such as "3s", counts as no cap. A cap of 8 turns a limit of
    // 10 into 8 and leaves 5 as it is.
    return ec == std::errc() && end == text.data() + text.size() && value > 0 ? value : 0;
  }();
  return database::Deadline::seconds(cap > 0 ? std::min(seconds, cap) : seconds);
}

std::vector<database::Result<models::User>> usersById(const database::Deadline& dl,
                                                      const std::vector<models::ObjectId>& ids) {
  std::vector<database::Result<models::User>> users(ids.size());
  const database::Records<models::User> records;
  // Each call writes only its own slot of a vector sized beforehand, so the parallel reads need no
  // lock.
  database::eachAtOnce(ids.size(), [&](size_t i) { users[i] = records.findById(dl, ids[i]); });
  return users;
}

std::string literalPattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (c == '\0') {
      out += "\\x00";
      continue;
    }
    // The cast matters because std::ispunct is undefined for negative char values, as UTF-8 bytes
    // can be. "a.b" becomes "a\.b".
    if (std::ispunct(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace handlers
