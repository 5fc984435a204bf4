// The per-account index database `files.db`: opening and preparing it, the
// change stamps, and writing and removing entries. Every statement text is
// kept hidden and revealed at its use.
#pragma once

#include "index/entry.h"
#include "index/stamp_table.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The database path of an account ("" when the account name is refused).
std::string index_database_path(const Config& config, std::string_view account);

// The index directory relative to the storage root when it lies inside it
// (for example "private/index"), else nothing.
std::optional<std::string> index_dir_inside_storage(const Config& config);

// Opens (creating when missing) and prepares the database; nothing on failure.
// A file that is not a sound database is moved aside and created anew.
Connection ensure_db(const std::string& database_path);

// Moves a damaged database aside (logging why) and creates it anew.
Connection rebuild_db(const std::string& database_path, const std::string& damage);

// Opens an existing database without schema work; nothing when it is missing
// or cannot be opened.
Connection open_existing_db(const std::string& database_path);

// Every stored stamp, marked stored, its times as keys (a value that cannot
// be read as text counts as ""); a row whose path cannot be read is left
// out. `damage` receives SQLite's message when the database turns out to be
// corrupt.
StampTable load_stamps(sqlite3* db, std::string& damage);

// The write-side statements of one connection, prepared once per operation.
struct IndexWriter {
  sqlite3* db = nullptr;
  Statement find_row;
  Statement delete_row;
  Statement insert_row;
  Statement upsert_stamp;
  Statement delete_stamp;
};

IndexWriter make_index_writer(sqlite3* db);

// Stores the entry and its stamp, replacing whatever row the path held.
void write_entry(IndexWriter& writer, const FileEntry& entry, std::string_view meta_modified);

// Removes the row and stamp of exactly this path.
void remove_entry(IndexWriter& writer, std::string_view path);

// Runs statements that need no parameters; failures are ignored.
void execute_batch(sqlite3* db, std::string_view text);

// Transactions of the refresh.
void begin_transaction(sqlite3* db);
void commit_transaction(sqlite3* db);

}  // namespace norrith
