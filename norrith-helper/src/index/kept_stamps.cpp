// The one kept stamp table, behind a lock: a refresh may run on any thread.
#include "index/kept_stamps.h"

#include <mutex>

namespace norrith {

namespace {

std::mutex kept_mutex;
std::optional<KeptStamps> kept_now;  // guarded by kept_mutex

// Takes what is kept, leaving nothing.
std::optional<KeptStamps> take_any() {
  std::lock_guard<std::mutex> lock(kept_mutex);
  std::optional<KeptStamps> taken = std::move(kept_now);
  kept_now.reset();
  return taken;
}

}  // namespace

void KeptStamps::close() {
  if (!db) return;
  // Without the checkpoint on closing, the log files are not removed either.
  if (identity_at(database_path) != identity) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  db.reset();
}

KeptStamps::~KeptStamps() { close(); }

void keep_stamps(KeptStamps kept) {
  kept.log_identity = identity_at(kept.database_path + "-wal");
  kept.shared_identity = identity_at(kept.database_path + "-shm");
  std::optional<KeptStamps> replaced = take_any();  // closed outside the lock
  std::lock_guard<std::mutex> lock(kept_mutex);
  kept_now.emplace(std::move(kept));
}

std::optional<KeptStamps> take_kept_stamps(const std::string& configured_path) {
  std::optional<KeptStamps> taken = take_any();
  if (!taken || taken->configured_path != configured_path) return std::nullopt;
  if (identity_at(taken->database_path) != taken->identity ||
      identity_at(taken->database_path + "-wal") != taken->log_identity ||
      identity_at(taken->database_path + "-shm") != taken->shared_identity ||
      data_version(taken->db.get()) != taken->data_version) {
    return std::nullopt;
  }
  return taken;
}

bool has_kept_stamps() {
  std::lock_guard<std::mutex> lock(kept_mutex);
  return kept_now.has_value();
}

void forget_kept_stamps() { take_any(); }

}  // namespace norrith
