// A project's board: its columns in ascending position, each with its cards in
// ascending position, and the four column operations.
//
// The board is no record of its own: it is the project's BoardColumn records and,
// for each, the Card records whose column_id is that column. Positions are the
// client's: creation appends (position = the project's column count), and neither a
// position change nor a deletion renumbers the other columns, so positions can
// repeat or leave gaps. Deleting a column destroys its cards.
//
// The board read costs two store queries whatever the number of columns: the
// columns, then the cards of all of them at once, grouped in memory. Its answer is
// the one a query per column would give, also for a column whose cards cannot be
// read (that column is listed with no cards).
//
// Store failures after the access check are silent, except a columns query that
// cannot start (500 "Failed to fetch columns").
#pragma once

#include <string>
#include <string_view>

#include "database/database.h"
#include "database/records.h"
#include "handlers/groups.h"
#include "models/records.h"
#include "models/types.h"

namespace web {
class Ctx;
}

namespace handlers {

// {"_id": column, "project_id": project}: a column only through its own project.
database::Fields<models::BoardColumn> columnOf(const models::ObjectId& projectId,
                                               const models::ObjectId& columnId);

// The board answer of the project, {"columns": [...], "project_id": "..."}. A
// query of the columns or of the cards that fails, also part way, fails the read;
// *failText, when given, then names the read that failed. Records that do not
// decode are answers: a column leaves the board without columns, a card its
// columns without cards.
database::Result<std::string> readBoard(const database::Deadline& dl,
                                        const models::ObjectId& projectId,
                                        std::string_view* failText = nullptr);

void GetBoard(web::Ctx& ctx);
void CreateColumn(web::Ctx& ctx);
void UpdateColumn(web::Ctx& ctx);
void ReorderColumn(web::Ctx& ctx);
void DeleteColumn(web::Ctx& ctx);

// The board's routes: the board and its columns, and the cards (handlers/cards.h).
void boardRoutes(Groups& g);

}  // namespace handlers
