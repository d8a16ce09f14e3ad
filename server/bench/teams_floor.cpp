// The floor of the team-list scenario: the store reads of one GET /api/teams, issued
// straight through the MongoDB C driver by as many threads as the load has
// connections, for a fixed time.
//
// One "request" is: find the caller's rows in team_members, then either
//   rows:     for each row, read its team by _id and count the team's rows
//             (1 + 2 x teams store calls), as the server does, or
//   batched:  read all the teams by {_id: {$in: ...}} and count all their rows with
//             one $group aggregation (3 store calls), for comparison.
// The teams and counts read are checked against the expected numbers, so a floor
// that read nothing cannot pass.
//
// Usage: teams_floor URI DB USER_ID THREADS SECONDS TEAMS MEMBERS rows|batched
// Prints: requests=<n> seconds=<s> p50_ms=<x> p90_ms=<x> p99_ms=<x> errors=<n>
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "floor.h"

namespace {

struct Config {
  std::string db;
  bool batched = false;
  bson_oid_t user;
  int64_t teams = 0;
  int64_t members = 0;
};

// The reads of one team list; false when a read fails or the numbers are off.
bool oneRequest(mongoc_client_t* client, const Config& cfg) {
  mongoc_collection_t* rows = mongoc_client_get_collection(client, cfg.db.c_str(), "team_members");
  mongoc_collection_t* teams = mongoc_client_get_collection(client, cfg.db.c_str(), "teams");
  bool ok = true;

  bson_t* filter = BCON_NEW("user_id", BCON_OID(&cfg.user));
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(rows, filter, nullptr, nullptr);
  std::vector<bson_oid_t> teamIds;
  const bson_t* doc;
  while (mongoc_cursor_next(cur, &doc)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "team_id") && BSON_ITER_HOLDS_OID(&it)) {
      teamIds.push_back(*bson_iter_oid(&it));
    }
  }
  bson_error_t err;
  if (mongoc_cursor_error(cur, &err)) ok = false;
  mongoc_cursor_destroy(cur);
  bson_destroy(filter);
  if (static_cast<int64_t>(teamIds.size()) != cfg.teams) ok = false;

  if (cfg.batched) {
    bson_t in;
    bson_t list;
    bson_init(&in);
    bson_append_array_begin(&in, "$in", -1, &list);
    for (size_t i = 0; i < teamIds.size(); ++i) {
      const std::string key = std::to_string(i);
      bson_append_oid(&list, key.c_str(), -1, &teamIds[i]);
    }
    bson_append_array_end(&in, &list);

    bson_t byIds;
    bson_init(&byIds);
    bson_append_document(&byIds, "_id", -1, &in);
    mongoc_cursor_t* c = mongoc_collection_find_with_opts(teams, &byIds, nullptr, nullptr);
    int64_t found = 0;
    while (mongoc_cursor_next(c, &doc)) ++found;
    if (mongoc_cursor_error(c, &err) || found != cfg.teams) ok = false;
    mongoc_cursor_destroy(c);
    bson_destroy(&byIds);

    bson_t* pipeline = BCON_NEW("pipeline", "[", "{", "$match", "{", "team_id", BCON_DOCUMENT(&in),
                                "}", "}", "{", "$group", "{", "_id", BCON_UTF8("$team_id"), "n",
                                "{", "$sum", BCON_INT32(1), "}", "}", "}", "]");
    c = mongoc_collection_aggregate(rows, MONGOC_QUERY_NONE, pipeline, nullptr, nullptr);
    int64_t groups = 0;
    while (mongoc_cursor_next(c, &doc)) {
      bson_iter_t it;
      if (!bson_iter_init_find(&it, doc, "n") || bson_iter_as_int64(&it) != cfg.members) ok = false;
      ++groups;
    }
    if (mongoc_cursor_error(c, &err) || groups != cfg.teams) ok = false;
    mongoc_cursor_destroy(c);
    bson_destroy(pipeline);
    bson_destroy(&in);
  } else {
    bson_t* one = BCON_NEW("limit", BCON_INT64(1));
    for (const bson_oid_t& id : teamIds) {
      bson_t* byId = BCON_NEW("_id", BCON_OID(&id));
      mongoc_cursor_t* c = mongoc_collection_find_with_opts(teams, byId, one, nullptr);
      if (!mongoc_cursor_next(c, &doc)) ok = false;
      mongoc_cursor_destroy(c);
      bson_destroy(byId);

      bson_t* byTeam = BCON_NEW("team_id", BCON_OID(&id));
      const int64_t n =
          mongoc_collection_count_documents(rows, byTeam, nullptr, nullptr, nullptr, &err);
      if (n != cfg.members) ok = false;
      bson_destroy(byTeam);
    }
    bson_destroy(one);
  }
  mongoc_collection_destroy(teams);
  mongoc_collection_destroy(rows);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s URI DB USER_ID THREADS SECONDS TEAMS MEMBERS rows|batched\n",
                 argv[0]);
    return 2;
  }
  Config cfg;
  cfg.db = argv[2];
  if (!bson_oid_is_valid(argv[3], std::strlen(argv[3]))) return 2;
  bson_oid_init_from_string(&cfg.user, argv[3]);
  const int threads = std::atoi(argv[4]);
  const int seconds = std::atoi(argv[5]);
  cfg.teams = std::atoll(argv[6]);
  cfg.members = std::atoll(argv[7]);
  cfg.batched = std::string(argv[8]) == "batched";

  const std::optional<floorbench::Run> run =
      floorbench::run(argv[0], argv[1], threads, seconds,
                      [&](mongoc_client_t* client) { return oneRequest(client, cfg); });
  if (!run) return 2;
  std::printf("requests=%zu seconds=%.3f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f errors=%lld\n",
              run->requests, run->seconds, run->p50, run->p90, run->p99,
              static_cast<long long>(run->failures));
  return 0;
}
