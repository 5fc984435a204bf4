// Change application: one changed path, two short-lived connections (write,
// then read-back), one short hold of the pending lock.
#include "watcher/apply.h"

#include "config.h"
#include "file_meta.h"
#include "index/db.h"
#include "index/entry.h"
#include "log.h"
#include "obfuscate.h"
#include "text.h"
#include "utf7.h"
#include "watcher/watch_scope.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace norrith {

namespace {

// Through the stamp's row id: matching `path` in the full-text table itself
// would scan every row.
constexpr auto kReadBack = hide(
    "SELECT path, name, extension, is_directory, size, date_modified, date_created, acl, access_key, "
    "content_keywords, parent_path, locks FROM files "
    "WHERE rowid = (SELECT row_id FROM file_stamps WHERE path = ?1) AND path = ?1 LIMIT 1;");
constexpr auto kStampExists = hide("SELECT 1 FROM file_stamps WHERE path = ?1;");
// Paths below "p" are those from "p/" up to, not including, "p0" ('0' follows '/').
constexpr auto kEntryBelow = hide("SELECT 1 FROM file_stamps WHERE path > ?1 AND path < ?2 LIMIT 1;");

constexpr std::string_view kSidecarSuffix = ".meta";

// One changed path, resolved against its storage root.
struct Change {
  std::string relative_path;      // decoded, "/"-joined: the entry's `path`
  std::string raw_relative_path;  // the target's path as stored on disk
  std::string raw_parent;         // the folder holding the target, as stored on disk
  std::string name;               // decoded last component
  std::string target;             // the path on disk whose state is applied
};

void append_component(std::string& path, std::string_view component) {
  if (!path.empty()) path.push_back('/');
  path.append(component);
}

// Nothing for the storage root itself and for a sidecar without a target
// name (".meta"): neither can be an entry.
std::optional<Change> describe_change(std::string_view root, const std::string& changed_path) {
  std::string_view rest = std::string_view(changed_path).substr(root.size());
  std::vector<std::string_view> components;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    if (!component.empty()) components.push_back(component);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (components.empty()) return std::nullopt;

  Change change;
  change.target = changed_path;
  std::string_view& last = components.back();
  if (last.ends_with(kSidecarSuffix)) {
    last.remove_suffix(kSidecarSuffix.size());
    change.target.resize(change.target.size() - kSidecarSuffix.size());
    if (last.empty()) return std::nullopt;
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    std::string decoded = decode_mailbox_name(to_valid_utf8(components[i]));
    append_component(change.relative_path, decoded);
    append_component(change.raw_relative_path, components[i]);
    if (i + 1 < components.size()) {
      append_component(change.raw_parent, components[i]);
    } else {
      change.name = std::move(decoded);
    }
  }
  return change;
}

// Closing the last connection of a database in write-ahead-log mode would
// checkpoint and sync it: two syncs per changed path, which made a burst of
// changes crawl. The writing connection leaves that to the automatic
// checkpoint every few hundred pages; the read-back connection, closed last,
// still checkpoints on close, so that the log stays short and the next
// opening does not have to read all of it back (measured: skipping that too
// made a 1000-file burst take ten times as long once writes ran in
// transactions).
constexpr int kCheckpointPages = 256;

void prepare_connection(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_autocheckpoint(db, kCheckpointPages);
}

bool has_row(sqlite3* db, std::string_view statement_text, std::string_view first, std::string_view second = {}) {
  Statement statement = prepare_statement(db, statement_text);
  if (!statement) return false;
  bind_text(statement.get(), 1, first);
  if (!second.empty()) bind_text(statement.get(), 2, second);
  return sqlite3_step(statement.get()) == SQLITE_ROW;
}

bool has_entries_below(sqlite3* db, const std::string& folder) {
  return has_row(db, reveal(kEntryBelow), folder + '/', folder + '0');
}

// True when the folder holds anything that could become an entry (a folder
// holding only the index directory, like a fresh `private`, does not).
// Listed only for new folders whose parent is watched for its own entries.
bool has_contents(const Change& folder, const std::vector<std::string>& unwatched) {
  std::vector<std::string> names;
  list_directory(folder.target, names);
  return std::ranges::any_of(names, [&](const std::string& name) {
    std::string child = folder.raw_relative_path + "/" + name;
    return std::ranges::none_of(unwatched, [&](const std::string& skip) { return is_path_or_below(child, skip); });
  });
}

// Writes the target's current state. True when entries below it are left
// unpublished: a folder gone while the index holds entries below it (moved
// out of the tree), or a new folder with contents whose parent is watched
// for its own entries only (so nothing inside it is reported).
bool write_current_state(const Config& config, const Change& change, const std::vector<std::string>& unwatched,
                         sqlite3* db) {
  std::optional<FileMeta> meta = read_file_meta(change.target);
  IndexWriter writer = make_index_writer(db);
  if (!meta) {
    bool orphans = has_entries_below(db, change.relative_path);
    begin_transaction(db);
    remove_entry(writer, change.relative_path);
    commit_transaction(db);
    return orphans;
  }
  bool unreported_contents = meta->is_directory && is_watched_flat(change.raw_parent, unwatched) &&
                             !has_row(db, reveal(kStampExists), change.relative_path) &&
                             has_contents(change, unwatched);

  EntrySource source;
  source.relative_path = change.relative_path;
  source.decoded_name = change.name;
  source.disk_path = change.target;
  source.meta = meta;
  source.sidecar_meta = read_file_meta(change.target + std::string(kSidecarSuffix));
  source.extract_keywords = keywords_enabled(config);
  std::string meta_modified;
  FileEntry entry = build_entry(source, meta_modified);
  // write_entry replaces whatever row and stamp the path held. Its statements
  // run as one transaction, so that a refresh writing the same path at the
  // same time never sees, or leaves, a row without its stamp.
  begin_transaction(db);
  write_entry(writer, entry, meta_modified);
  commit_transaction(db);
  return unreported_contents;
}

// The stored entry as a file entry object with all twelve keys, or null.
Json read_back(const std::string& database_path, const std::string& relative_path) {
  Connection db = open_existing_db(database_path);
  if (!db) return Json();
  Statement statement = prepare_statement(db.get(), reveal(kReadBack));
  if (!statement) return Json();
  bind_text(statement.get(), 1, relative_path);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return Json();
  return entry_object_from_row(statement.get(), true);
}

void record(PendingMap& pending, const std::string& account, std::string relative_path, bool present,
            Json stored, bool rescan) {
  std::lock_guard<std::mutex> lock(pending.mutex);
  PendingChanges& changes = pending.accounts[account];
  if (present) {
    changes.deletes.erase(relative_path);
    changes.upserts.insert_or_assign(std::move(relative_path), std::move(stored));
  } else {
    changes.upserts.erase(relative_path);
    changes.deletes.insert(std::move(relative_path));
  }
  if (rescan) changes.rescan = true;
}

}  // namespace

void apply_one(const Config& config, const std::string& changed_path, const RootLookup& lookup,
               PendingMap& pending) {
  const WatchRoot* owner = find_owning_root(lookup, changed_path);
  if (owner == nullptr) return;
  std::optional<Change> change = describe_change(owner->root, changed_path);
  if (!change) return;
  const std::vector<std::string> unwatched = unwatched_folders(config);
  if (is_excluded_change(change->relative_path, change->raw_relative_path, unwatched)) return;

  const bool present = read_file_meta(change->target).has_value();
  const std::string database_path = index_database_path(config, owner->account);
  if (database_path.empty()) return;  // the account name is refused

  bool rescan = false;
  if (Connection db = ensure_db(database_path)) {
    prepare_connection(db.get());
    rescan = write_current_state(config, *change, unwatched, db.get());
  } else {
    log_write("[Watcher] apply_one " + owner->account + "/" + change->relative_path + ": ensure_db failed",
              LogLevel::Error);
  }
  Json stored = present ? read_back(database_path, change->relative_path) : Json();
  record(pending, owner->account, std::move(change->relative_path), present, std::move(stored), rescan);
}

}  // namespace norrith
