// SQLite's handles, each with one owner: a database is closed and a
// statement finalized when its owner goes. A statement must go before its
// database, so that closing the database can checkpoint and clean up.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "kalvon_core/store.hpp"

namespace kalvon_core::store::detail {

using DatabaseHandle = std::unique_ptr<sqlite3, CloseDatabase>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// sqlite3_open_v2's result and handle; the handle is there to tell why
// opening failed, unless SQLite could not even allocate it.
struct OpenedDatabase {
  DatabaseHandle db;
  int result;
};
inline OpenedDatabase open_database(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  const int result = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  return {DatabaseHandle(db), result};
}

// sqlite3_prepare_v2's result and statement, for the first statement of
// `sql`; `tail` (when given) is set to what follows it. The statement is
// empty for white space or a comment alone.
struct PreparedStatement {
  StatementHandle stmt;
  int result;
};
inline PreparedStatement prepare_statement(sqlite3* db, std::string_view sql, const char** tail = nullptr) {
  sqlite3_stmt* stmt = nullptr;
  const int result = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, tail);
  return {StatementHandle(stmt), result};
}

}  // namespace kalvon_core::store::detail
