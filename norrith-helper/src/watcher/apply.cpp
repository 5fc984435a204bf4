// Change application: one changed path, two short-lived connections (write,
// then read-back) to the index of the root that was watched, one short hold
// of the pending lock.
#include "watcher/apply.h"

#include "beneath.h"
#include "config.h"
#include "file_meta.h"
#include "fs_util.h"
#include "index/db.h"
#include "index/entry.h"
#include "index/repair_marks.h"
#include "log.h"
#include "obfuscate.h"
#include "text.h"
#include "utf7.h"
#include "watcher/watch_scope.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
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
  std::string raw_name;           // the target's name as stored on disk
  std::string name;               // decoded last component
  std::string target;             // the path on disk whose state is applied, for log lines
};

// The target as found beneath its storage root, under the link rule.
struct Located {
  const StorageRoot* storage = nullptr;
  DirectoryHandle parent;  // the folder holding the target
  Lookup target;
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
      change.raw_name = components[i];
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
bool has_contents(const Change& folder, const Located& found, const std::vector<std::string>& unwatched) {
  DirectoryHandle opened = found.storage->open_folder(found.parent.fd(), folder.raw_parent, folder.raw_name.c_str(),
                                                      found.target.is_link);
  std::vector<std::string> names;
  if (opened.is_open()) list_directory(opened.fd(), names);
  return std::ranges::any_of(names, [&](const std::string& name) {
    std::string child = folder.raw_relative_path + "/" + name;
    return std::ranges::none_of(unwatched, [&](const std::string& skip) { return is_path_or_below(child, skip); });
  });
}

// Writes the target's current state. Nothing when it could not be written
// (then nothing was); otherwise true when entries below it are left
// unpublished: a folder gone while the index holds entries below it (moved
// out of the tree), or a new folder with contents whose parent is watched
// for its own entries only (so nothing inside it is reported).
std::optional<bool> write_current_state(const Config& config, const Change& change, const Located& found,
                                        const std::vector<std::string>& unwatched, sqlite3* db) {
  std::optional<FileMeta> meta;
  if (found.target.found == Found::kEntry) meta = found.target.meta;
  IndexWriter writer = make_index_writer(db);
  // The statements run as one transaction that really holds the write lock,
  // so that a refresh writing the same path at the same time never sees, or
  // leaves, a row without its stamp; a failed write takes the transaction
  // back with it.
  auto write_locked = [&](auto&& write) -> bool {
    if (!begin_write(db)) return false;
    if (!write()) {
      rollback(db);
      return false;
    }
    return commit(db);
  };
  if (!meta) {
    bool orphans = has_entries_below(db, change.relative_path);
    if (!write_locked([&] { return remove_entry(writer, change.relative_path); })) return std::nullopt;
    return orphans;
  }
  bool unreported_contents = meta->is_directory && is_watched_flat(change.raw_parent, unwatched) &&
                             !has_row(db, reveal(kStampExists), change.relative_path) &&
                             has_contents(change, found, unwatched);

  EntrySource source;
  source.relative_path = change.relative_path;
  source.decoded_name = change.name;
  source.disk_path = change.target;
  source.meta = meta;
  const std::string sidecar_name = change.raw_name + std::string(kSidecarSuffix);
  Lookup sidecar = found.storage->look_up(found.parent.fd(), change.raw_parent, sidecar_name.c_str());
  if (sidecar.found == Found::kEntry) source.sidecar_meta = sidecar.meta;
  source.place = {found.storage, found.parent.fd(), change.raw_parent, change.raw_name};
  source.extract_keywords = keywords_enabled(config);
  std::string meta_modified;
  FileEntry entry = build_entry(source, meta_modified);
  if (!write_locked([&] { return write_entry(writer, entry, meta_modified); })) return std::nullopt;
  return unreported_contents;
}

// The stored entry as a file entry object with all twelve keys, or null.
Json read_back(const AccountIndex& index, const std::string& relative_path) {
  Connection db = open_another_connection(index);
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

ApplyOutcome apply_one(const Config& config, const std::string& changed_path, const RootLookup& lookup,
                       PendingMap& pending) {
  const WatchRoot* owner = find_owning_root(lookup, changed_path);
  if (owner == nullptr) return ApplyOutcome::Done;
  std::optional<Change> change = describe_change(owner->root, changed_path);
  if (!change) return ApplyOutcome::Done;
  const std::vector<std::string> unwatched = unwatched_folders(config);
  if (is_excluded_change(change->relative_path, change->raw_relative_path, unwatched)) return ApplyOutcome::Done;

  // The index of the root that was watched, never one found anew by name: an
  // account deleted or renamed meanwhile would resolve to another account
  // (the main domain's namesake) or have its folders made again. A root that
  // is gone has nothing left to apply to. Only a path that is present may
  // create a missing index: the removals of a deletion still running never
  // bring back the index folder inside the tree being deleted.
  if (!is_directory(owner->root)) return ApplyOutcome::Done;
  if (index_database_path(config, owner->account).empty()) return ApplyOutcome::Done;  // a refused account name

  // The target is looked at beneath its root: a link leading out of the
  // storage is no entry, as in the refresh.
  const StorageRoot storage(owner->root, link_rule_from_setting(config.get("follow_links")));
  Located found;
  found.storage = &storage;
  found.parent = storage.open_folder(change->raw_parent);
  if (found.parent.is_open()) {
    found.target = storage.look_up(found.parent.fd(), change->raw_parent, change->raw_name.c_str());
  } else if (errno != ENOENT && errno != ENOTDIR && errno != EXDEV && errno != ELOOP) {
    found.target.found = Found::kUnreadable;
  }
  // What cannot be read now is left as stored, as the refresh leaves it.
  if (found.target.found == Found::kUnreadable) return ApplyOutcome::Done;
  const bool present = found.target.found == Found::kEntry;
  const std::string account_directory = parent_directory(owner->root);
  AccountIndex index = open_account_db(config, account_directory, IndexOpening::Existing);
  if (!index.db && index.error.empty() && present) {
    index = open_account_db(config, account_directory, IndexOpening::Prepare);
  }

  bool rescan = false;
  if (!index.error.empty()) {
    // Not something a later attempt mends: reported, published without its
    // entry, and left to the next refresh (which reports it too).
    log_write("[Watcher] apply_one " + owner->account + "/" + change->relative_path + ": " + index.error,
              LogLevel::Error);
    mark_for_repair(owner->account, change->relative_path);
  } else if (index.db) {
    prepare_connection(index.db.get());
    std::optional<bool> written = write_current_state(config, *change, found, unwatched, index.db.get());
    if (!written) {
      // Locked past the busy timeout or a failed write: applied again later;
      // should that fail too, the next refresh writes the path again.
      log_write("[Watcher] apply_one " + owner->account + "/" + change->relative_path +
                    ": not written: " + sqlite3_errmsg(index.db.get()),
                LogLevel::Warn);
      mark_for_repair(owner->account, change->relative_path);
      return ApplyOutcome::NotWritten;
    }
    rescan = *written;
    index.db.reset();
  }
  Json stored = present && !index.database_path.empty() && index.error.empty()
                    ? read_back(index, change->relative_path)
                    : Json();
  record(pending, owner->account, std::move(change->relative_path), present, std::move(stored), rescan);
  return ApplyOutcome::Done;
}

}  // namespace norrith
