// The upload registry (the table `uploads`) and the two retention sweeps:
// old uploads no longer in use, and old results in the output folder.
#include <chrono>
#include <filesystem>

#include "kalvon_core/file_ops.hpp"
#include "kalvon_core/store.hpp"
#include "kalvon_core/utf8_paths.hpp"
#include "platform/platform.hpp"

namespace kalvon_core::store {

namespace fs = std::filesystem;

namespace {

// The most records one upload sweep looks at.
constexpr std::int64_t SWEEP_LIMIT = 100000;

// Times as seconds since the Unix epoch, in floating point: the cut-off of a
// sweep may lie centuries away without overflowing any clock. File times are
// read as such seconds too, since the standard file clock ends in 2262.
double cutoff(std::int64_t keep_days) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now - static_cast<double>(keep_days) * 86400.0;
}

// A record as it is handed out: its display name fit to be shown, also when
// an older version stored it as it came.
json with_display_name(json record) {
  if (auto name = record.find("filename"); name != record.end() && name->is_string())
    *name = nazwa_wyswietlana(name->get_ref<const std::string&>());
  return record;
}

json decode_meta(const json& stored) {
  if (stored.is_null()) return json::object();
  if (!stored.is_string()) return stored;
  const std::string& text = stored.get_ref<const std::string&>();
  if (text.empty()) return json::object();
  json value = parse_untrusted(text);
  return value.is_discarded() ? json::object() : value;
}

}  // namespace

void add_upload(const std::string& file_id, const std::string& filename, const std::string& path,
                const std::string& kind, std::int64_t pages, const json& meta,
                const std::optional<std::string>& created_at) {
  // Measured and written out before the connection opens, so that neither a
  // file that cannot be measured nor a meta that is no valid JSON leaves a row.
  std::int64_t size = 0;
  if (!path.empty()) {
    std::error_code error;
    const fs::file_status status = fs::status(utf8_path(path), error);
    if (status.type() != fs::file_type::not_found)
      size = static_cast<std::int64_t>(fs::file_size(utf8_path(path)));
  }
  const std::string meta_text = true_like(meta) ? to_json_text(meta) : "{}";
  conn([&](Connection& c) {
    c.execute(
        "INSERT OR REPLACE INTO uploads(file_id, filename, path, kind, pages, size, sha1, meta, created_at) "
        "VALUES(?,?,?,?,?,?,?,?,?)",
        {file_id, nazwa_wyswietlana(filename), path, kind, pages, size, std::string(), meta_text,
         created_at.value_or(now())});
  });
}

std::optional<json> get_upload(const std::string& file_id) {
  auto rows = conn([&](Connection& c) { return c.query("SELECT * FROM uploads WHERE file_id=?", {file_id}); });
  if (rows.empty()) return std::nullopt;
  json record = with_display_name(std::move(rows.front()));
  if (record.contains("meta")) record["meta"] = decode_meta(record["meta"]);
  return record;
}

std::vector<json> list_uploads(const std::optional<std::string>& kind, std::int64_t limit) {
  std::vector<json> records = conn([&](Connection& c) {
    if (kind && !kind->empty())
      return c.query("SELECT * FROM uploads WHERE kind=? ORDER BY created_at DESC LIMIT ?", {*kind, limit});
    return c.query("SELECT * FROM uploads ORDER BY created_at DESC LIMIT ?", {limit});
  });
  for (json& record : records) record = with_display_name(std::move(record));
  return records;
}

void delete_upload(const std::string& file_id, bool remove_file) {
  const std::optional<json> record = get_upload(file_id);
  conn([&](Connection& c) { c.execute("DELETE FROM uploads WHERE file_id=?", {file_id}); });
  if (!record || !remove_file) return;
  const json& path = record->contains("path") ? record->at("path") : json();
  if (!path.is_string() || path.get_ref<const std::string&>().empty()) return;
  // Only a file goes: a record that names a folder must not take the folder.
  std::error_code ignored;
  const fs::path file = utf8_path(path.get_ref<const std::string&>());
  if (fs::is_directory(fs::symlink_status(file, ignored))) return;
  file_ops::remove(file, ignored);
}

int cleanup_uploads(std::int64_t keep_days, const std::set<std::string>& used_ids) {
  int removed = 0;
  try {
    const double oldest_kept = cutoff(keep_days);
    // Only the two columns the sweep needs, in the order list_uploads gives.
    const auto records = conn([](Connection& c) {
      return c.query("SELECT file_id, path FROM uploads ORDER BY created_at DESC LIMIT ?", {SWEEP_LIMIT});
    });
    for (const json& record : records) {
      const json& file_id = record.at("file_id");
      const json& path = record.at("path");
      if (!file_id.is_string() || used_ids.contains(file_id.get_ref<const std::string&>())) continue;
      if (!path.is_string() || path.get_ref<const std::string&>().empty()) continue;
      const fs::path file = utf8_path(path.get_ref<const std::string&>());
      // One look at the file per record: its time, or the news that it is
      // gone. A file that cannot be examined ends the sweep and stays, with
      // its record.
      std::error_code error;
      const std::int64_t modified = platform::mtime_seconds(file, error);
      const bool gone = error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
      if (error && !gone) break;
      if (gone || static_cast<double>(modified) < oldest_kept) {
        delete_upload(file_id.get<std::string>(), true);
        ++removed;
      }
    }
  } catch (...) {
    // A sweep is housekeeping: whatever stops it, what it removed stays
    // removed and the next sweep carries on.
  }
  return removed;
}

int cleanup_output(std::int64_t keep_days, const std::set<std::string>& used_names) {
  int removed = 0;
  if (keep_days <= 0) return removed;
  try {
    const double oldest_kept = cutoff(keep_days);
    for (const fs::directory_entry& entry : fs::directory_iterator(utf8_path(output_dir()))) {
      if (!entry.is_regular_file()) continue;  // follows links: a link to a file counts
      if (used_names.contains(utf8_text(entry.path().filename()))) continue;
      std::error_code error;
      const std::int64_t modified = platform::mtime_seconds(entry.path(), error);
      if (error) break;
      if (static_cast<double>(modified) >= oldest_kept) continue;
      if (file_ops::remove(entry.path())) ++removed;
    }
  } catch (...) {
    // Housekeeping: a failure ends the sweep, the count so far stands.
  }
  return removed;
}

}  // namespace kalvon_core::store
