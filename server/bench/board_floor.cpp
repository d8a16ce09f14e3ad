// The floor of the board benchmark: a board read's store queries issued straight
// through the C driver, by as many threads as the load has connections, for a
// given time. Prints one line: reads, seconds and latency percentiles in ms.
//
//   board_floor URI DB PROJECT_HEX MODE THREADS SECONDS
//
// MODE "per-column" issues the server's queries: the columns, then one cards query
// per column, one after the other; "two" issues the columns query and then one for
// the cards of all of them by their ids ($in), for comparison.
#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "floor.h"

namespace {

// Reads every document of a find; false on a failure.
bool drain(mongoc_collection_t* coll, const bson_t* filter, const bson_t* opts,
           std::vector<bson_oid_t>* ids) {
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t it;
    if (ids && bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_OID(&it))
      ids->push_back(*bson_iter_oid(&it));
  }
  bson_error_t error;
  const bool ok = !mongoc_cursor_error(cursor, &error);
  if (!ok) std::fprintf(stderr, "board_floor: %s\n", error.message);
  mongoc_cursor_destroy(cursor);
  return ok;
}

bool readBoard(mongoc_client_t* client, const char* db, const bson_oid_t& project, bool perColumn) {
  mongoc_collection_t* columns = mongoc_client_get_collection(client, db, "board_columns");
  mongoc_collection_t* cards = mongoc_client_get_collection(client, db, "cards");
  bson_t* byPosition = BCON_NEW("sort", "{", "position", BCON_INT32(1), "}");
  bson_t* byPositionThenId =
      BCON_NEW("sort", "{", "position", BCON_INT32(1), "_id", BCON_INT32(1), "}");
  bson_t* ofProject = BCON_NEW("project_id", BCON_OID(&project));

  std::vector<bson_oid_t> ids;
  bool ok = drain(columns, ofProject, byPosition, &ids);
  if (ok && perColumn) {
    for (const bson_oid_t& id : ids) {
      bson_t* ofColumn = BCON_NEW("column_id", BCON_OID(&id));
      ok = drain(cards, ofColumn, byPosition, nullptr) && ok;
      bson_destroy(ofColumn);
    }
  } else if (ok && !ids.empty()) {
    bson_t filter, in, list;
    bson_init(&filter);
    bson_append_document_begin(&filter, "column_id", -1, &in);
    bson_append_array_begin(&in, "$in", -1, &list);
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string key = std::to_string(i);
      bson_append_oid(&list, key.c_str(), -1, &ids[i]);
    }
    bson_append_array_end(&in, &list);
    bson_append_document_end(&filter, &in);
    ok = drain(cards, &filter, byPositionThenId, nullptr);
    bson_destroy(&filter);
  }

  bson_destroy(ofProject);
  bson_destroy(byPositionThenId);
  bson_destroy(byPosition);
  mongoc_collection_destroy(cards);
  mongoc_collection_destroy(columns);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: board_floor URI DB PROJECT_HEX two|per-column THREADS SECONDS\n");
    return 2;
  }
  const char* db = argv[2];
  if (!bson_oid_is_valid(argv[3], std::strlen(argv[3]))) {
    std::fprintf(stderr, "board_floor: bad project id\n");
    return 2;
  }
  bson_oid_t project;
  bson_oid_init_from_string(&project, argv[3]);
  const bool perColumn = std::string(argv[4]) == "per-column";
  const int threads = std::max(1, std::atoi(argv[5]));
  const int seconds = std::max(1, std::atoi(argv[6]));

  const std::optional<floorbench::Run> run = floorbench::run(
      "board_floor", argv[1], threads, seconds,
      [&](mongoc_client_t* client) { return readBoard(client, db, project, perColumn); });
  if (!run) return 1;
  std::printf("reads=%zu seconds=%.3f p50=%.3f p90=%.3f p99=%.3f failed=%d\n", run->requests,
              run->seconds, run->p50, run->p90, run->p99, run->failures > 0 ? 1 : 0);
  return run->failures > 0 ? 1 : 0;
}
