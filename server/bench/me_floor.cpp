// The floor of GET /api/users/me: its one store read, the caller's record by _id
// with a limit of one, issued straight through the MongoDB C driver by as many
// threads as the load has connections, for a fixed time. A read that finds no record
// counts as a failure, so a floor that read nothing cannot pass.
//
// Usage: me_floor URI DB USER_ID THREADS SECONDS
// Prints: requests=<n> seconds=<s> p50_ms=<x> p90_ms=<x> p99_ms=<x> errors=<n>
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "floor.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s URI DB USER_ID THREADS SECONDS\n", argv[0]);
    return 2;
  }
  const std::string db = argv[2];
  if (!bson_oid_is_valid(argv[3], std::strlen(argv[3]))) return 2;
  bson_oid_t user;
  bson_oid_init_from_string(&user, argv[3]);
  const std::optional<floorbench::Run> run = floorbench::run(
      argv[0], argv[1], std::atoi(argv[4]), std::atoi(argv[5]), [&](mongoc_client_t* client) {
        mongoc_collection_t* users = mongoc_client_get_collection(client, db.c_str(), "users");
        bson_t* filter = BCON_NEW("_id", BCON_OID(&user));
        bson_t* one = BCON_NEW("limit", BCON_INT64(1));
        mongoc_cursor_t* cur = mongoc_collection_find_with_opts(users, filter, one, nullptr);
        const bson_t* doc;
        const bool found = mongoc_cursor_next(cur, &doc);
        bson_error_t err;
        const bool ok = found && !mongoc_cursor_error(cur, &err);
        mongoc_cursor_destroy(cur);
        bson_destroy(one);
        bson_destroy(filter);
        mongoc_collection_destroy(users);
        return ok;
      });
  if (!run) return 2;
  std::printf("requests=%zu seconds=%.3f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f errors=%lld\n",
              run->requests, run->seconds, run->p50, run->p90, run->p99,
              static_cast<long long>(run->failures));
  return 0;
}
