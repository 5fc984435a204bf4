// One indexed file or folder: its fields, how they are computed from the
// file system (shared by the full refresh and the live watcher, so both store
// the same values), and its JSON form read back from a row of `files`.
#pragma once

#include "beneath.h"
#include "file_meta.h"
#include "index/entry_row.h"
#include "json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace norrith {

struct Config;

struct FileEntry {
  std::string path;
  std::string name;
  std::string extension;
  int32_t is_directory = 0;
  int64_t size = 0;
  std::string date_modified;
  std::string date_created;
  std::string acl = "[]";
  std::string access_key;
  std::string content_keywords;
  std::string parent_path;
  std::string locks = "[]";
  // The words of the whole document beyond its keywords: searched, never
  // returned.
  std::string content_text;
  // Its reader found no page for recognition (a PDF whose every page has a
  // text layer): the write leaves it out of the recognition queue.
  bool without_scans = false;
};

struct ChangeStamp {
  std::string path;
  std::string date_modified;
  std::string meta_modified;
};

struct FileTimes {
  std::string modified;
  std::string created;
};

// "%Y-%m-%dT%H:%M:%S" in UTC of whole seconds since 1970; "" before 1970 or
// past year 9999.
std::string format_file_time(int64_t seconds_since_epoch);

// Time texts as integers, so that a refresh compares stamps without
// formatting a text per entry: two time texts are equal exactly when their
// keys are. The key of a formatted time is its seconds, of "" `kNoTime`, and
// of any other stored text `kOddTime`, which no fresh time ever has.
inline constexpr int64_t kNoTime = -1;
inline constexpr int64_t kOddTime = -2;
int64_t time_key(int64_t seconds_since_epoch);  // the key of format_file_time(seconds)
int64_t time_key_of_text(std::string_view text);

// Time texts of metadata; both empty when there is none.
FileTimes file_times(const std::optional<FileMeta>& meta);

// Files: the lower-cased part after the last "." (the whole name without one).
std::string file_extension(std::string_view name);

// The relative path without its last component ("" at the top).
std::string parent_path_of(std::string_view relative_path);

// True for the extensions that have a document reader.
bool is_indexed_extension(std::string_view extension);

// The extensions whose files get extracted text and keywords: the
// `indexed_extensions` setting (extensions separated by commas or spaces,
// any case, a leading "." allowed; those without a reader are left out), or
// every extension that has a reader when it is absent or names none.
class IndexedExtensions {
 public:
  IndexedExtensions() = default;  // every extension with a reader
  explicit IndexedExtensions(const Config& config);
  bool contains(std::string_view extension) const;

 private:
  bool all_ = true;
  std::vector<std::string> listed_;
};

// Keywords are on unless the setting is exactly "off".
bool keywords_enabled(const Config& config);

// Bytes of a document's whole text read past its keyword part: the
// `max_document_text` setting (a number of bytes; 8 MiB when absent or not a
// number of 0 or more; at most 64 MiB).
std::size_t max_document_text(const Config& config);

// The entry's sharing state from its sidecar file "<name>.meta".
struct SidecarState {
  std::string meta_modified;  // "" without a sidecar
  std::string acl = "[]";
  std::string access_key;
  std::string locks = "[]";
};

// Where an entry lies in its storage: every read of it goes through
// `storage`, relative to the folder holding it.
struct EntryPlace {
  const StorageRoot* storage = nullptr;  // outlives every build of the entry
  // The open folder holding the entry, or -1 when the entry is built after
  // that folder was closed: it is then opened again from the root by
  // `folder_path`, under the same link rule.
  int folder_fd = -1;
  std::string folder_path;  // raw, "/"-joined, relative to the root ("" at the top)
  std::string name;         // the entry's name on disk
  // Whose storage it is (the storage root's path), as long as `storage`:
  // documents of different accounts are parsed by different processes.
  std::string_view account;
};

// Reads the sidecar of the entry at `place` in its open folder `folder_fd`,
// whose metadata is `sidecar_meta` (nothing: no sidecar).
SidecarState sidecar_state(const EntryPlace& place, int folder_fd, const std::optional<FileMeta>& sidecar_meta);

// Fills every field of an entry the same way for the walk and the watcher.
struct EntrySource {
  std::string relative_path;  // decoded, "/"-joined
  std::string decoded_name;
  EntryPlace place;
  std::string disk_path;  // the entry's path on disk, for log lines only
  std::optional<FileMeta> meta;
  std::optional<FileMeta> sidecar_meta;
  bool extract_keywords = false;  // the keywords setting
  std::size_t max_document_text = 0;  // the max_document_text setting
  // The indexed_extensions setting; nullptr: every extension with a reader.
  // Outlives every build of the entry.
  const IndexedExtensions* indexed = nullptr;
};
FileEntry build_entry(const EntrySource& source, std::string& meta_modified);

// True when `build_entry` reads the file's text for its keywords (keywords
// on, a file of an indexed type within the size limit): the slow part of
// building an entry.
bool entry_extracts_text(const EntrySource& source);

// The file entry object of one row whose columns are those of `files` in
// order; column 11 ("locks") only when `with_locks`.
Json entry_object_from_row(sqlite3_stmt* row, bool with_locks);
inline Json entry_object_from_row(const EntryRow& row, bool with_locks) {
  return entry_object_from_row(row.statement(), with_locks);
}

}  // namespace norrith
