// The stamps of the account refreshed last, kept between requests with the
// connection that wrote them. A server's user tends to ask several times in
// a row (a search refined, a sync after a search): the next refresh of that
// account then neither reads every stamp from the database again nor
// rebuilds their table. One account only, so that a node of many accounts
// holds one table at most.
#pragma once

#include "index/db.h"
#include "index/stamp_table.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace norrith {

// A kept table is let go after this long without a request (a user refining
// a search, or a sync following a search, asks within it): its connection
// closes, and the database's write-ahead log is folded in and removed, as
// when no connection is open.
inline constexpr std::chrono::seconds kKeptStampsIdle{10};

// What one refresh leaves for the next. Closing its connection is safe
// whatever happened to the files since: the last connection to a database
// removes the log files by name, so a connection whose file is no longer the
// one at its path leaves them alone (they belong to the new file).
struct KeptStamps {
  KeptStamps() = default;
  KeptStamps(KeptStamps&& other) noexcept = default;
  KeptStamps& operator=(KeptStamps&& other) = delete;  // would close a connection unseen
  ~KeptStamps();

  std::string configured_path;  // the account's database as the settings name it: the key
  std::string database_path;    // the same, free of links, as SQLite opened it
  FileIdentity identity{};      // the file `db` has open
  std::optional<FileIdentity> log_identity;     // its write-ahead log when kept
  std::optional<FileIdentity> shared_identity;  // its shared-memory index when kept
  Connection db;                // the connection that last wrote, and read, these stamps
  int64_t data_version = 0;     // `db`'s data_version when they were kept
  StampTable stamps;            // exactly the database's stamps then, none seen

 private:
  void close();
};

// Holds what one refresh leaves for the next: one table at most, behind a
// lock, since a refresh may run on any thread. The index store owns one.
class StampKeeper {
 public:
  StampKeeper() = default;
  StampKeeper(const StampKeeper&) = delete;
  StampKeeper& operator=(const StampKeeper&) = delete;

  // Keeps `kept`, with the identities of its log files as they are now,
  // replacing whatever was kept (whose connection closes).
  void keep(KeptStamps kept);

  // Takes what is kept for `configured_path` when it still tells the truth:
  // the database and its log files at that path are the ones the kept
  // connection has open, and no other connection has committed since.
  // Otherwise whatever was kept is let go. Called before the database is
  // opened again: a connection that no longer tells the truth must be closed
  // before another connection of this process opens the same files.
  std::optional<KeptStamps> take(const std::string& configured_path);

  bool has() const;

  // Lets go of what is kept, if anything.
  void forget() { take_any(); }

 private:
  // Takes what is kept, leaving nothing; closed by the caller, outside the lock.
  std::optional<KeptStamps> take_any();

  mutable std::mutex mutex_;
  std::optional<KeptStamps> kept_;  // guarded by mutex_
};

}  // namespace norrith
