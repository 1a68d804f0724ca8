// The store's folders, its thin RAII wrapper over SQLite's C API, start-up
// (check, tables, column migration) and the settings with the
// network-access flag. Uploads live in store_uploads.cpp, names in
// store_names.cpp.
#include "kalvon_core/store.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "kalvon_core/errors.hpp"
#include "kalvon_core/file_ops.hpp"
#include "kalvon_core/naprawa_bazy.hpp"
#include "kalvon_core/product.hpp"
#include "kalvon_core/utf8_paths.hpp"
#include "platform/platform.hpp"
#include "store/sqlite_handles.hpp"

namespace kalvon_core::store {

namespace fs = std::filesystem;

namespace {

std::string in_data_dir(std::string_view name) { return utf8_text(utf8_path(data_dir()) / utf8_path(name)); }

// Whether the program settings `ustawienia` switch network access on.
bool dostep_z_sieci(const json& ustawienia) {
  return ustawienia.is_object() && ustawienia.contains("lan_full_access") && true_like(ustawienia.at("lan_full_access"));
}

// The system's error number behind `db`'s last I/O failure, 0 when none.
int system_errno(sqlite3* db) { return db ? sqlite3_system_errno(db) : 0; }

// SQLite's failure `code` becomes SqliteError, except for a full disk: its
// own SQLITE_FULL, or an I/O error whose system error `errno_code` says so
// (the write-ahead log's shared-memory file that cannot grow gives one, also
// to a connection that only reads). That becomes the operating system's
// failure, which the error net answers with its advice and 507; `file` names
// the database, so the advice names its folder.
[[noreturn]] void throw_sqlite_failure(int code, int errno_code, const std::string& message, const std::string& file) {
  const int primary = code & 0xff;
  if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && platform::disk_full_error(errno_code)))
    throw fs::filesystem_error(fmt::format("{} (błąd systemu {})", message, errno_code), utf8_path(file),
                               std::make_error_code(std::errc::no_space_on_device));
  throw SqliteError(code, message);
}

// The database file of `db`'s main schema; empty for a database in memory.
std::string file_of(sqlite3* db) {
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  return file ? file : "";
}

[[noreturn]] void throw_sqlite(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  const int extended = db ? sqlite3_extended_errcode(db) : code;
  throw_sqlite_failure(extended, system_errno(db), fmt::format("SQLite: {} ({})", message, extended), file_of(db));
}

// The statement's first keyword in upper case, comments and white space
// skipped.
std::string first_keyword(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      i = sql.find('\n', i);
      if (i == std::string_view::npos) return {};
    } else if (sql.substr(i, 2) == "/*") {
      i = sql.find("*/", i + 2);
      if (i == std::string_view::npos) return {};
      i += 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  return word;
}

bool changes_rows(std::string_view sql, sqlite3_stmt* stmt) {
  const std::string word = first_keyword(sql);
  if (word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE") return true;
  // A common table expression may lead into any of them.
  return word == "WITH" && !sqlite3_stmt_readonly(stmt);
}

// Uploads created by older versions lack these columns; they are added in
// this order.
constexpr std::pair<const char*, const char*> UPLOAD_MIGRATIONS[] = {
    {"kind", "TEXT DEFAULT ''"},
    {"size", "INTEGER DEFAULT 0"},
    {"sha1", "TEXT DEFAULT ''"},
    {"meta", "TEXT DEFAULT '{}'"},
};

constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS uploads (
  file_id TEXT PRIMARY KEY,
  filename TEXT,
  path TEXT,
  kind TEXT DEFAULT '',
  pages INTEGER DEFAULT 0,
  size INTEGER DEFAULT 0,
  sha1 TEXT DEFAULT '',
  meta TEXT DEFAULT '{}',
  created_at TEXT
);
)sql";

}  // namespace

SqliteError::SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}

// ---------------------------------------------------------------------------
// Folders

std::string data_dir() { return product::current().data_dir(); }
std::string upload_dir() { return in_data_dir("uploads"); }
std::string output_dir() { return in_data_dir("output"); }
std::string backup_dir() { return in_data_dir("backups"); }
std::string branding_dir() { return in_data_dir("branding"); }
std::string db_path() { return in_data_dir(product::current().db_name); }

void ensure_dirs() {
  for (const std::string& dir : {data_dir(), upload_dir(), output_dir(), backup_dir(), branding_dir()})
    fs::create_directories(utf8_path(dir));
}

std::string sqlite_version() { return sqlite3_libversion(); }

std::string now() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::localtime(std::time(nullptr)));
}

// ---------------------------------------------------------------------------
// Statement

void detail::CloseDatabase::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
void detail::FinalizeStatement::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

Statement::Statement(sqlite3* db, detail::StatementHandle stmt, bool changes_rows)
    : db_(db), stmt_(std::move(stmt)), changes_rows_(changes_rows) {}

Statement::Statement(Statement&& other) noexcept = default;
Statement& Statement::operator=(Statement&& other) noexcept = default;
Statement::~Statement() = default;

Statement& Statement::bind(int index, const Param& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_.get(), index);
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_.get(), index, *number);
  } else if (const auto* real = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_.get(), index, *real);
  } else {
    const std::string& text = std::get<std::string>(value);
    rc = sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  return *this;
}

bool Statement::step() {
  // The transaction opens before the statement's first step, so a later
  // failure of the block discards this change with all the others.
  if (changes_rows_ && !sqlite3_stmt_busy(stmt_.get()) && sqlite3_get_autocommit(db_)) {
    const int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  }
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_sqlite(db_, rc);
}

json Statement::row() const {
  json result = json::object();
  const int columns = sqlite3_column_count(stmt_.get());
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt_.get(), i);
    json& cell = result[name ? name : ""];
    switch (sqlite3_column_type(stmt_.get(), i)) {
      case SQLITE_INTEGER:
        cell = static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), i));
        break;
      case SQLITE_FLOAT:
        cell = sqlite3_column_double(stmt_.get(), i);
        break;
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_.get(), i));
        cell = std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), i)));
        break;
      }
      default:
        cell = nullptr;
    }
  }
  return result;
}

void Statement::reset() { sqlite3_reset(stmt_.get()); }

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(const std::string& path, std::chrono::milliseconds busy_timeout) {
  auto [db, rc] = detail::open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (rc != SQLITE_OK) {
    const int code = db ? sqlite3_extended_errcode(db.get()) : rc;
    throw_sqlite_failure(code, system_errno(db.get()),
                         fmt::format("SQLite: {} ({}): {}", db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc),
                                     code, path),
                         path);
  }
  db_ = std::move(db);
  sqlite3_extended_result_codes(db_.get(), 1);
  sqlite3_busy_timeout(db_.get(), static_cast<int>(std::min<std::int64_t>(busy_timeout.count(), INT32_MAX)));
  // A database that refuses one of these still works, only slower or
  // without the checks; the first refusal ends the list.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    if (sqlite3_exec(db_.get(), pragma, nullptr, nullptr, nullptr) != SQLITE_OK) break;
  }
}

Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
// Closing with a transaction open rolls it back.
Connection::~Connection() = default;

Statement Connection::prepare(std::string_view sql) {
  auto [stmt, rc] = detail::prepare_statement(db_.get(), sql);
  if (rc != SQLITE_OK) throw_sqlite(db_.get(), rc);
  if (!stmt) throw SqliteError(SQLITE_MISUSE, "SQLite: empty statement");
  const bool changes = changes_rows(sql, stmt.get());
  return Statement(db_.get(), std::move(stmt), changes);
}

void Connection::exec(std::string_view script) {
  while (!script.empty()) {
    const char* tail = nullptr;
    auto [stmt, rc] = detail::prepare_statement(db_.get(), script, &tail);
    if (rc != SQLITE_OK) throw_sqlite(db_.get(), rc);
    const std::string_view sql = script.substr(0, static_cast<std::size_t>(tail - script.data()));
    script.remove_prefix(sql.size());
    if (!stmt) continue;  // white space or a comment
    const bool changes = changes_rows(sql, stmt.get());
    Statement statement(db_.get(), std::move(stmt), changes);
    while (statement.step()) {
    }
  }
}

std::vector<json> Connection::query(std::string_view sql, const std::vector<Param>& params) {
  Statement statement = prepare(sql);
  for (std::size_t i = 0; i < params.size(); ++i) statement.bind(static_cast<int>(i + 1), params[i]);
  std::vector<json> rows;
  while (statement.step()) rows.push_back(statement.row());
  return rows;
}

int Connection::execute(std::string_view sql, const std::vector<Param>& params) {
  Statement statement = prepare(sql);
  for (std::size_t i = 0; i < params.size(); ++i) statement.bind(static_cast<int>(i + 1), params[i]);
  while (statement.step()) {
  }
  return sqlite3_changes(db_.get());
}

void Connection::commit() {
  if (!in_transaction()) return;
  const int rc = sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_sqlite(db_.get(), rc);
}

bool Connection::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_.get()); }

// ---------------------------------------------------------------------------
// Backup

namespace {

[[noreturn]] void throw_backup_failure(sqlite3* db, int code, const std::string& file, std::string_view what) {
  throw_sqlite_failure(code, system_errno(db),
                       fmt::format("SQLite: {} {}: {}", what, file, db ? sqlite3_errmsg(db) : sqlite3_errstr(code)),
                       file);
}

}  // namespace

void backup_to(const std::string& database, const std::string& target) {
  // Opened for writing but never written: a read-only connection could not
  // take part in the write-ahead log's shared index. Plain handles rather
  // than Connections: the source must not be switched to WAL here, nor the
  // copy, which leaves it below.
  const auto [source, opened] = detail::open_database(database, SQLITE_OPEN_READWRITE);
  if (opened != SQLITE_OK) throw_backup_failure(source.get(), opened, database, "backup: cannot open");
  sqlite3_busy_timeout(source.get(), static_cast<int>(BUSY_TIMEOUT.count()));
  const auto [copy, created] = detail::open_database(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (created != SQLITE_OK) throw_backup_failure(copy.get(), created, target, "backup: cannot create");

  sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
  if (!backup) throw_backup_failure(copy.get(), sqlite3_errcode(copy.get()), target, "backup: cannot start");
  const auto deadline = std::chrono::steady_clock::now() + BUSY_TIMEOUT;
  int rc;
  do {
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throw_backup_failure(copy.get(), rc, target, "backup: copy failed");

  rc = sqlite3_exec(copy.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_backup_failure(copy.get(), rc, target, "backup: cannot leave WAL mode");
}

// ---------------------------------------------------------------------------
// Start-up and settings

namespace {

// After start-up one idle connection stays open on the database for the
// rest of the run. Every operation still opens and closes its own; but while
// another connection is open, closing one does not fold the write-ahead log
// into the database and delete it, which costs several disk flushes per
// operation. SQLite's automatic checkpoints fold the log in as it grows, the
// last close at the end of the run folds in the rest, and after a crash the
// check at the next start reads it. The idle connection holds no lock.
std::mutex keeper_mutex;
std::optional<Connection> keeper;

void keep_open(const std::string& path, std::chrono::milliseconds busy_timeout) {
  std::lock_guard lock(keeper_mutex);
  keeper.reset();
  if (!path.empty()) keeper.emplace(path, busy_timeout);
}

}  // namespace

void init(std::chrono::milliseconds busy_timeout) {
  ensure_dirs();
  // The check must be the first to open the file, and may set it aside.
  keep_open("", busy_timeout);
  naprawa_bazy::sprawdz_i_napraw(db_path(), backup_dir(), {"settings"}, busy_timeout);
  // Kept open from here on, so that the start's own connections after it do
  // not each fold and delete the write-ahead log as they close.
  keep_open(db_path(), busy_timeout);
  conn(
      [](Connection& c) {
        c.exec(SCHEMA);
        std::vector<std::string> columns;
        for (const json& column : c.query("PRAGMA table_info(uploads)"))
          columns.push_back(column.at("name").get<std::string>());
        for (const auto& [column, ddl] : UPLOAD_MIGRATIONS) {
          if (std::find(columns.begin(), columns.end(), column) == columns.end())
            c.exec(fmt::format("ALTER TABLE uploads ADD COLUMN {} {}", column, ddl));
        }
      },
      busy_timeout);
  zsynchronizuj_dostep_z_sieci(get_setting("settings").value_or(json::object()));
}

std::optional<json> get_setting(const std::string& key, std::optional<json> fallback) {
  const auto rows = conn([&](Connection& c) { return c.query("SELECT value FROM settings WHERE key=?", {key}); });
  if (rows.empty() || !rows.front().at("value").is_string()) return fallback;
  json value = parse_untrusted(rows.front().at("value").get<std::string>());
  if (value.is_discarded()) return fallback;
  return value;
}

void set_setting(const std::string& key, const json& value) {
  // Written before the connection opens: a value that is no valid JSON
  // (text that is not UTF-8, a number that is not finite) stores nothing.
  const std::string text = to_json_text(value);
  // The flag is what the next start listens by. Network access switched off
  // loses its flag before the row commits, switched on gets it after: a
  // program killed in between never listens on the network against the
  // last choice the user saw saved.
  const bool flaga = key == "settings";
  if (flaga && !dostep_z_sieci(value)) zsynchronizuj_dostep_z_sieci(value);
  conn([&](Connection& c) {
    c.execute(
        "INSERT INTO settings(key, value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
        {key, text});
  });
  if (flaga && dostep_z_sieci(value)) zsynchronizuj_dostep_z_sieci(value);
}

void delete_setting(const std::string& key) {
  conn([&](Connection& c) { c.execute("DELETE FROM settings WHERE key=?", {key}); });
}

json settings(const json& defaults) {
  if (!defaults.is_null() && !defaults.is_object())
    throw std::invalid_argument("store::settings: defaults must be a JSON object");
  json result = defaults.is_null() ? json::object() : defaults;
  const std::optional<json> stored = get_setting("settings");
  if (!stored || !true_like(*stored)) return result;
  if (!stored->is_object())
    throw std::runtime_error("Zapisane ustawienia programu mają niewłaściwą postać (oczekiwano mapy).");
  for (const auto& [key, value] : stored->items()) result[key] = value;
  return result;
}

json update_settings(const json& defaults, const json& patch, const std::optional<std::set<std::string>>& allowed) {
  if (true_like(patch) && !patch.is_object())
    throw errors::UserError(
        "Nie udało się zapisać ustawień: przesłane dane nie mają postaci listy nazw i wartości. Odśwież okno "
        "programu i spróbuj ponownie.");
  // The read and the write are two connection scopes; running the updates of
  // this process one after another keeps one from undoing another.
  static std::mutex updating;
  const std::lock_guard guard(updating);
  json merged = settings(defaults);
  if (true_like(patch)) {
    for (const auto& [key, value] : patch.items()) {
      const bool may_change = allowed ? allowed->contains(key) : defaults.is_object() && defaults.contains(key);
      if (may_change) merged[key] = value;
    }
  }
  set_setting("settings", merged);
  return merged;
}

void zsynchronizuj_dostep_z_sieci(const json& ustawienia) {
  const fs::path flag = utf8_path(in_data_dir("lan_enabled"));
  std::error_code ignored;
  if (!dostep_z_sieci(ustawienia)) {
    file_ops::remove(flag, ignored);
    return;
  }
  if (fs::exists(flag, ignored)) return;
  // Whole or not at all: a program killed while writing it leaves at most
  // the hidden file, which the next write replaces.
  const fs::path nowa = flag.parent_path() / ".lan_enabled.zapis";
  std::error_code blad;
  file_ops::write(nowa, "1", blad);
  if (!blad) file_ops::sync(nowa, blad);
  if (!blad) file_ops::rename(nowa, flag, blad);
  if (blad) file_ops::remove(nowa, ignored);
}

}  // namespace kalvon_core::store
