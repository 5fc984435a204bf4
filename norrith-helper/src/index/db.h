// The per-account index database `files.db`: opening and preparing it, the
// change stamps, and writing and removing entries. Every statement text is
// kept hidden and revealed at its use.
#pragma once

#include "file_meta.h"
#include "index/entry.h"
#include "index/stamp_table.h"

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace norrith {

struct Config;

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Prepares a statement; an empty pointer when it cannot be prepared.
Statement prepare_statement(sqlite3* db, std::string_view text);

// Binds a text parameter (1-based) without copying; the text must outlive the step.
void bind_text(sqlite3_stmt* statement, int index, std::string_view text);

// The database path of an account ("" when the account name is refused), for
// messages and tests; the index itself is opened with `open_account_db`.
std::string index_database_path(const Config& config, std::string_view account);

// The index directory relative to the storage root when it lies inside it
// (for example "private/index"), else nothing.
std::optional<std::string> index_dir_inside_storage(const Config& config);

// How an account's index is opened.
enum class IndexOpening {
  // The refresh: missing index folders and database are created, and a
  // database whose schema is not exactly this helper's, or that is damaged,
  // is rebuilt empty.
  Prepare,
  // Readers and change application: only an index that is there, as it is.
  // Nothing is created, so a deleted account is never brought back.
  Existing,
};

// One account's index in use: the connection and its folder, held open.
struct AccountIndex {
  Connection db;                // empty when there is no index or it cannot be used
  DirectoryHandle folder;       // for the files written beside the database
  std::string database_path;    // free of links; what SQLite opened
  std::string error;            // why the index cannot be used safely; "" otherwise
  // Prepare only: the index is of the previous version (no whole-document
  // words). It stays usable as it is; the indexer builds its successor.
  bool outdated = false;
};

// Opens the index of the account whose directory is `account_directory`
// (see index/index_folder.h for what is refused and created). The database
// is opened in write-ahead-log mode; SQLite refuses a link anywhere in its
// path. Without an index (Existing) the result holds neither a connection
// nor an error. Busy, I/O and memory failures leave the file alone and set
// the error.
AccountIndex open_account_db(const Config& config, const std::string& account_directory, IndexOpening how);

// Gives a connection already open on the database at `database_path`, or
// none, in which case a new one is opened.
using ConnectionSource = std::function<Connection(const std::string& database_path)>;

// `open_account_db` with `Existing`, the folder and files checked as there,
// that asks `reuse` for its connection before opening one.
AccountIndex open_existing_account_db(const Config& config, const std::string& account_directory,
                                      const ConnectionSource& reuse);

// A second connection to an index opened by `open_account_db`.
Connection open_another_connection(const AccountIndex& index);

// Moves a damaged database aside (logging why) and prepares a new one; false,
// with the error set, when that fails too.
bool rebuild_account_db(AccountIndex& index, const std::string& damage);

// The successor of an index of the previous version, built beside it in
// the same folder while the old one goes on answering, and put in its place
// by one rename once complete: a crash or a stop before that leaves the old
// index in use and the successor's files behind, removed by the next
// `open_successor_db`. Opens a new, empty successor with this helper's
// schema (a connection and no error), or says why it cannot.
AccountIndex open_successor_db(const Config& config, const std::string& account_directory);

// Removes the successor's files from the index folder.
void discard_successor(int folder_fd);

// Puts the successor, complete and no longer open anywhere, in the place of
// the database `index` has open, under that database's write lock: its log
// files go first, so that the successor is never read with them. `index`'s
// connection is closed (without folding its log into the file now there);
// the caller opens the index again. False, with the reason, when the
// successor is not there whole or the old index cannot be locked; the old
// index is then left as it was.
bool take_successor(AccountIndex& index, std::string& error);

// Empties the index (rows and stamps) in one transaction, as a schema change
// does, so that the next writes start over; false when it could not be done.
bool reset_index(sqlite3* db);

// How the stamps compare with the rows of `files`.
enum class StampCheck {
  Agree,       // one stamp per row
  Disagree,    // a row no stamp points at, or a stamp without its row
  Unreadable,  // the stamps or the rows could not be read
};

// Every stored stamp, marked stored, its times as keys (a value that cannot
// be read as text counts as ""); a row whose path cannot be read is left
// out. Read in one snapshot with the number of `files` rows, compared in
// `check`. `damage` receives SQLite's message when the database turns out
// to be corrupt.
StampTable load_stamps(sqlite3* db, std::string& damage, StampCheck& check);

// Adds the stored stamps of `path` and of every path below it (all of them
// for ""), marked stored, to `stamps`, which holds none of them yet. One
// statement, so one snapshot; false when they could not all be read.
bool load_stamps_of(sqlite3* db, std::string_view path, StampTable& stamps);

// SQLite's `PRAGMA data_version` of this connection: it changes exactly when
// another connection (of this process or another) commits to the database.
// Nothing when it cannot be read.
std::optional<int64_t> data_version(sqlite3* db);

using FileIdentity = std::pair<uint64_t, uint64_t>;  // device and inode

// The identity of the database file in the opened index folder, as it is
// now; nothing when there is none, or a link.
std::optional<FileIdentity> database_identity(const AccountIndex& index);

// The identity of the file at `path` (a database or one of its log files),
// not following a link; nothing when there is none, or a link.
std::optional<FileIdentity> identity_at(const std::string& path);

// The write-side statements of one connection, prepared once per operation.
struct IndexWriter {
  sqlite3* db = nullptr;
  Statement find_row;
  Statement delete_row;
  Statement insert_row;
  Statement upsert_stamp;
  Statement delete_stamp;
  Statement unmark_scan;  // none without the recognition queue
  // The table has the whole-document words' column (an index of the
  // previous version has not, and its rows are written without them).
  bool whole_text = false;

  bool complete() const { return find_row && delete_row && insert_row && upsert_stamp && delete_stamp; }
};

IndexWriter make_index_writer(sqlite3* db);

// Stores the entry and its stamp, replacing the row the path held. Runs
// inside the caller's write transaction: false when any statement failed,
// and then the caller rolls the transaction back, so that the row and its
// stamp are written together or not at all. A stamp pointing at a row that
// holds another path never removes that row.
bool write_entry(IndexWriter& writer, const FileEntry& entry, std::string_view meta_modified);

// Removes the row and stamp of exactly this path; false as for write_entry.
bool remove_entry(IndexWriter& writer, std::string_view path);

// True when the index has the column of whole-document words.
bool has_document_text(sqlite3* db);

enum class TextWrite { Written, NoRow, Failed };

// Sets the whole-document words of the stored entry of `path` from `text`
// (text found later, such as the words of a scanned page): its distinct
// words beyond the entry's keywords replace the ones stored. The entry's
// stamp and everything returned for it stay as they are. NoRow when the
// path has no entry; Failed when a statement failed (an index of the
// previous version has no such column). Runs in the caller's transaction,
// or in its own.
TextWrite set_document_text(sqlite3* db, std::string_view path, std::string_view text);

// Runs statements that need no parameters; failures are ignored.
void execute_batch(sqlite3* db, std::string_view text);

// Write transactions. `begin_write` takes the write lock up front (BEGIN
// IMMEDIATE, waiting out another writer up to the busy timeout) and is false
// when it could not: then nothing may be written. `commit` is false when the
// transaction could not be committed, and then it has been rolled back;
// `error`, when given, receives SQLite's reason, read before the rollback.
bool begin_write(sqlite3* db);
bool commit(sqlite3* db, std::string* error = nullptr);
void rollback(sqlite3* db);

}  // namespace norrith
