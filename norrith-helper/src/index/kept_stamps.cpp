// The kept stamp table of one store, behind a lock: a refresh may run on any thread.
#include "index/kept_stamps.h"

namespace norrith {

void KeptStamps::close() {
  if (!db) return;
  // Without the checkpoint on closing, the log files are not removed either.
  if (identity_at(database_path) != identity) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  db.reset();
}

KeptStamps::~KeptStamps() { close(); }

void StampKeeper::keep(KeptStamps kept) {
  kept.log_identity = identity_at(kept.database_path + "-wal");
  kept.shared_identity = identity_at(kept.database_path + "-shm");
  std::optional<KeptStamps> replaced = take_any();  // closed outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.emplace(std::move(kept));
}

std::optional<KeptStamps> StampKeeper::take_any() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<KeptStamps> taken = std::move(kept_);
  kept_.reset();
  return taken;
}

std::optional<KeptStamps> StampKeeper::take(const std::string& configured_path) {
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

bool StampKeeper::has() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.has_value();
}

}  // namespace norrith
