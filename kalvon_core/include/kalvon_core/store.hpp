// The data store of a tool: the folders of its data folder, its SQLite
// database (one connection per operation, through the scope `conn`), the
// settings kept in the database with the network-access flag, the upload
// registry with its retention sweeps, and safe file names for results.
//
// Every path is worked out anew on each call from product::current(), so
// product::configure() must run before the first call; without it every
// function throws the product module's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kalvon_core/json.hpp"
#include "kalvon_core/system.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kalvon_core::store {

namespace detail {
// What closes a database and finalizes a statement, for the handles' owners
// (store/sqlite_handles.hpp).
struct CloseDatabase {
  void operator()(sqlite3* db) const noexcept;
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* stmt) const noexcept;
};
}  // namespace detail

// How long a connection waits for another writer before it fails with
// SQLite's busy error.
inline constexpr std::chrono::milliseconds BUSY_TIMEOUT{10'000};

// A failure reported by SQLite; code() is SQLite's extended result code
// (SQLITE_BUSY, SQLITE_CORRUPT, ...). what() is technical text for the log.
// A full disk is not reported this way: wherever SQLite meets one (its
// SQLITE_FULL, or an I/O error whose system error means a full disk), the
// store throws std::filesystem::filesystem_error with "no space on device"
// and the database file's path instead, which the error net answers with
// its full-disk advice.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// ---------------------------------------------------------------------------
// Folders. Each returns a UTF-8 path and creates nothing.

// The current product's data folder.
std::string data_dir();
// data folder / "uploads": files the user uploaded.
std::string upload_dir();
// data folder / "output": results.
std::string output_dir();
// data folder / "backups": backup archives.
std::string backup_dir();
// data folder / "branding": the hosted application's branding files.
std::string branding_dir();
// data folder / the product's db_name.
std::string db_path();

// Creates the data, upload, output, backup and branding folders with any
// missing parents; throws std::filesystem::filesystem_error when one cannot
// be made.
void ensure_dirs();

// The version of the SQLite library in use ("3.40.1").
std::string sqlite_version();

// The current local time as "YYYY-MM-DDTHH:MM:SS".
std::string now();

// ---------------------------------------------------------------------------
// The SQLite connection.

// A value bound to a statement's "?" parameter.
using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// One prepared statement of a Connection; finalized when it goes away.
// Must not outlive its connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds `value` to the 1-based parameter `index`. Throws SqliteError.
  Statement& bind(int index, const Param& value);
  // Runs the statement to its next row: true while a row is ready, false when
  // done. A row-changing statement first opens the connection's transaction.
  // Throws SqliteError.
  bool step();
  // The current row as a map from column name to value (NULL → null,
  // INTEGER → integer, REAL → number, TEXT and BLOB → text).
  json row() const;
  // Makes the statement ready to run again; bindings stay.
  void reset();

 private:
  friend class Connection;
  Statement(sqlite3* db, std::unique_ptr<sqlite3_stmt, detail::FinalizeStatement> stmt, bool changes_rows);
  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, detail::FinalizeStatement> stmt_;
  bool changes_rows_ = false;
};

// One open SQLite connection, closed when it goes away; closing without
// commit() discards the open transaction. Statements that change rows
// (INSERT, UPDATE, DELETE, REPLACE) join one transaction, opened before the
// first of them; schema statements, PRAGMAs and queries do not open it.
class Connection {
 public:
  // Opens (creating when missing) the database at `path` with the given busy
  // timeout and runs the WAL, synchronous=NORMAL and foreign-key PRAGMAs;
  // a failing PRAGMA silently skips the remaining ones. Throws SqliteError
  // when the database cannot be opened.
  Connection(const std::string& path, std::chrono::milliseconds busy_timeout = BUSY_TIMEOUT);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares the single statement `sql`. Throws SqliteError.
  Statement prepare(std::string_view sql);
  // Runs every statement of `script` in turn, discarding their rows.
  void exec(std::string_view script);
  // Runs `sql` with `params` and returns all its rows (see Statement::row).
  std::vector<json> query(std::string_view sql, const std::vector<Param>& params = {});
  // Runs `sql` with `params` and returns the number of rows it changed.
  int execute(std::string_view sql, const std::vector<Param>& params = {});
  // Commits the open transaction, if any. Throws SqliteError.
  void commit();
  // True while a transaction is open.
  bool in_transaction() const;
  // The raw handle, for what this wrapper does not cover.
  sqlite3* handle() const { return db_.get(); }

 private:
  std::unique_ptr<sqlite3, detail::CloseDatabase> db_;
};

// A connection scope: opens a fresh connection to db_path(), hands it to
// `block`, commits when `block` returns normally and returns its result.
// When `block` throws, nothing of it is committed and the exception goes on;
// when the commit fails, SqliteError goes on. The connection is always closed.
template <class Block>
auto conn(Block&& block, std::chrono::milliseconds busy_timeout = BUSY_TIMEOUT) {
  Connection connection(db_path(), busy_timeout);
  if constexpr (std::is_void_v<std::invoke_result_t<Block, Connection&>>) {
    std::forward<Block>(block)(connection);
    connection.commit();
  } else {
    auto result = std::forward<Block>(block)(connection);
    connection.commit();
    return result;
  }
}

// Copies the SQLite database at `database` into the new file `target` with
// SQLite's online backup: one consistent snapshot, all pages in one step, so
// that connections writing meanwhile neither wait long nor make the copy
// start over, and a plain file copy cannot miss what still sits in the
// write-ahead log. The copy is left in rollback-journal mode, one
// self-contained file. Both are UTF-8 paths. Throws
// std::filesystem::filesystem_error (no space on device) when the disk is
// full, SqliteError for any other failure; `target` may then hold a part.
void backup_to(const std::string& database, const std::string& target);

// ---------------------------------------------------------------------------
// Start-up and settings.

// Start-up of the store, once before the hosted application makes its own
// tables: ensure_dirs(), the database check and repair, the tables
// `settings` and `uploads` (adding the columns older databases lack), and
// the network-access flag brought in line with the stored program settings.
// Every failure goes to the caller.
void init(std::chrono::milliseconds busy_timeout = BUSY_TIMEOUT);

// The stored value of `key`; `fallback` when there is no such row or its text
// is not valid JSON.
std::optional<json> get_setting(const std::string& key, std::optional<json> fallback = std::nullopt);
// Stores `value` under `key` as one-line JSON (letters beyond ASCII as
// themselves). Saving the key "settings" then brings the network-access flag
// in line. A value that cannot be written as JSON throws before anything is
// stored.
void set_setting(const std::string& key, const json& value);
// Removes the row of `key`; the network-access flag is left alone.
void delete_setting(const std::string& key);

// The program settings: `defaults` overlaid by the map stored under
// "settings" (keys of `defaults` first, then stored keys they lack). A
// missing, invalid or false-like stored value counts as an empty map; a
// stored value that is any other non-map throws std::runtime_error.
json settings(const json& defaults);
// Sets the members of `patch` whose keys may change (the keys of `allowed`
// when given, else those of `defaults`; others are ignored), stores the whole
// merged map under "settings" and returns it. Updates within this process run
// one after another, so none is lost. A `patch` that is neither a map nor
// false-like throws errors::UserError and changes nothing.
json update_settings(const json& defaults, const json& patch,
                     const std::optional<std::set<std::string>>& allowed = std::nullopt);
// Creates the flag file "lan_enabled" (holding "1") when `ustawienia` is a map
// whose "lan_full_access" is true-like, removes it otherwise. File-system
// failures are ignored.
void zsynchronizuj_dostep_z_sieci(const json& ustawienia);

// ---------------------------------------------------------------------------
// The upload registry and retention.

// Records an upload, replacing any record of `file_id`: `filename` as
// nazwa_wyswietlana leaves it, the size of the file at `path` (0 when none
// is there), `meta` as JSON text ("{}" when false-like) and now() as its
// time, or `created_at` when given (an upload recorded again from its file
// keeps the file's time). A failure to measure the file or to store the row
// is thrown, and then no row is written.
void add_upload(const std::string& file_id, const std::string& filename, const std::string& path,
                const std::string& kind = "", std::int64_t pages = 0, const json& meta = nullptr,
                const std::optional<std::string>& created_at = std::nullopt);
// The record of `file_id` with `meta` decoded (empty, null or invalid text
// gives an empty map), or nothing. Records read back have their `filename`
// through nazwa_wyswietlana, those written by older versions too.
std::optional<json> get_upload(const std::string& file_id);
// At most `limit` records (a negative limit: all), newest first, of `kind`
// when given and not empty, else of every kind; `meta` stays JSON text and
// `filename` is read back as get_upload reads it.
std::vector<json> list_uploads(const std::optional<std::string>& kind = std::nullopt,
                               std::int64_t limit = 500);
// Deletes the record of `file_id` (none is no failure) and, when
// `remove_file`, the file it names; failures to delete the file are ignored.
void delete_upload(const std::string& file_id, bool remove_file = true);
// Removes the uploads not in `used_ids` whose file is gone or was last
// modified more than `keep_days` days ago (0 or less: every upload not in
// use); records without a path stay. Never throws: a failure ends the sweep.
// Returns the number removed.
int cleanup_uploads(std::int64_t keep_days, const std::set<std::string>& used_ids);
// Deletes the regular files directly in the output folder that are not in
// `used_names` and were last modified more than `keep_days` days ago; 0 or
// less switches the sweep off. Never throws: a failure ends the sweep.
// Returns the number deleted.
int cleanup_output(std::int64_t keep_days, const std::set<std::string>& used_names);

// ---------------------------------------------------------------------------
// Safe file names and output paths. None of these fails on any text.

// Cleans `s` into a file name every system accepts, Polish letters kept, at
// most `max_len` characters; `fallback` when nothing is left. The result
// never is a name Windows reserves for a device: such a name gets "_" after
// its core once cut, one character past `max_len` ("CON.pdf", 7 → "CON_.pdf").
std::string safe_name(std::string_view s, std::size_t max_len = 80, std::string_view fallback = "plik");
// Adds "_" after a core (the text before the first ".") that, without white
// space at its ends, Windows reserves for a device (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9, COM¹-³, LPT¹-³, any case): "nul.pdf" → "nul_.pdf". Other
// names come back unchanged.
std::string bez_zastrzezonych(std::string_view nazwa);
// `nazwa` fit to be shown to a person and sent in a download header: every
// run of control characters (C0 and C1 controls, DEL, the line and paragraph
// separators) and of bidirectional controls (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) becomes one "_", as safe_name treats what a
// file name cannot hold; such characters could make "fdp.exe" read as
// "exe.pdf" or break a line. Everything else stays as it was.
std::string nazwa_wyswietlana(std::string_view nazwa);
// The last component of `name` (backslashes count as "/" everywhere, a NUL
// becomes "_"; on Windows every drive prefix goes); "_" when that is empty,
// "." or "..", or on Windows only dots and spaces. Joined to a folder, the
// result always names an entry directly inside it.
std::string sama_nazwa(std::string_view name, System system = this_system);
// The output folder joined with sama_nazwa(name). Creates and checks nothing.
std::string output_path(std::string_view name);
// A stamp "YYYYMMDD-HHMMSS" (local time), with "-2", "-3", ... added while
// "{prefix}{stamp}{ext}" already names an entry of the output folder.
std::string unique_stamp(std::string_view prefix = "", std::string_view ext = ".pdf");
// The store's re-entrant lock, under which unique_stamp tests names. Hold it
// across unique_stamp and the creation of the result file to keep two
// threads of this process from being handed the same stamp.
std::recursive_mutex& _lock();

}  // namespace kalvon_core::store
