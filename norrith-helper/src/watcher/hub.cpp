// Hub publisher: drain, message, log lines and the publishing cycle.
#include "watcher/hub.h"

#include "log.h"
#include "watcher/hub_client.h"

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>

namespace norrith {

namespace {

// Each cycle moves the recorded changes out of the shared map, turns them into one sorted batch
// per account and posts the batches one after another on the calling thread. The map's mutex
// guards only the first step; from there on the batches belong to this thread alone, so a slow hub
// delays the next drain but not the recording of changes. Changes leave the map before they are
// posted, so a failed post does not put them back.
constexpr std::string_view kMiddleDot = "·";

// The member's text, or nothing when it is missing or not a string.
const std::string* find_text(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer leads into `object` itself and holds only while that object lives unchanged.
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string_view text_member(const Json& object, const char* key) {
  const std::string* text = find_text(object, key);
  return text ? std::string_view(*text) : std::string_view();
}

// A sharing field counts as set when it is a text other than "" and "[]".
std::string_view mark(const Json& object, const char* key, std::string_view set_mark) {
  // A missing member and one that is not a string both read as "", so they get the dot too: "[]"
  // gives "·", "[7]" gives the mark.
  std::string_view value = text_member(object, key);
  return !value.empty() && value != "[]" ? set_mark : kMiddleDot;
}

HubBatch make_batch(std::string account, PendingChanges changes) {
  HubBatch batch;
  batch.account = std::move(account);
  batch.rescan = changes.rescan;
  batch.upserts.reserve(changes.upserts.size());
  for (auto& [path, object] : changes.upserts) {
    // Null entries are left out, so a batch can hold fewer upserts than were recorded, even none.
    if (!object.is_null()) batch.upserts.push_back(std::move(object));
  }
  // The order comes from the object's own "path", not the map key; an object without one sorts
  // first, as "".
  std::ranges::sort(batch.upserts, {}, [](const Json& object) { return text_member(object, "path"); });
  batch.deletes.assign(changes.deletes.begin(), changes.deletes.end());
  std::ranges::sort(batch.deletes);
  return batch;
}

}  // namespace

std::vector<HubBatch> drain_pending(PendingMap& pending) {
  std::vector<std::pair<std::string, PendingChanges>> taken;
  {
    std::lock_guard<std::mutex> lock(pending.mutex);
    for (auto& [account, changes] : pending.accounts) {
      // The exchange leaves an empty record in place, so the account keeps its entry in the map.
      if (!changes.empty()) taken.emplace_back(account, std::exchange(changes, PendingChanges{}));
    }
  }
  // Sorting happens after the lock is released: change application keeps
  // recording meanwhile.
  std::vector<HubBatch> batches;
  batches.reserve(taken.size());
  for (auto& [account, changes] : taken) batches.push_back(make_batch(std::move(account), std::move(changes)));
  return batches;
}

std::string hub_message(const HubBatch& batch) {
  Json payload = Json::object();
  // An empty vector becomes [], not null, so all three members are present even for a bare rescan.
  payload["deletes"] = batch.deletes;
  payload["rescan"] = batch.rescan;
  payload["upserts"] = batch.upserts;
  Json message = Json::object();
  message["account"] = batch.account;
  message["kind"] = "filesChanged";
  message["payload"] = std::move(payload);
  return dump_json(message);
}

// One upsert "a.txt" with locks "[7]" and no acl, for account "x", gives "[Watcher][push] x up=1
// del=0 :: a.txt[LOCK/·]". Deletes are only counted, and a rescan is not shown.
std::string push_summary(const HubBatch& batch) {
  std::string line = "[Watcher][push] " + batch.account + " up=" + std::to_string(batch.upserts.size()) +
                     " del=" + std::to_string(batch.deletes.size()) + " :: ";
  for (std::size_t i = 0; i < batch.upserts.size(); ++i) {
    const Json& object = batch.upserts[i];
    if (i > 0) line += ' ';
    const std::string* path = find_text(object, "path");
    line += path ? std::string_view(*path) : std::string_view("?");
    line += '[';
    line += mark(object, "locks", "LOCK");
    line += '/';
    line += mark(object, "acl", "acl");
    line += ']';
  }
  return line;
}

void publish_batch(const std::string& hub_url, const HubBatch& batch) {
  log_write(push_summary(batch), LogLevel::Info);
  HubResponse response = post_json(hub_url, hub_message(batch));
  if (!response.answered) {
    log_write("[Watcher] hub /publish for " + batch.account + " failed: " + response.error +
                  " (files.db still updated; drift recovers on next fetchFilesIndex)",
              LogLevel::Error);
    return;
  }
  log_write("[Watcher][push] hub -> " + std::to_string(response.status) + " " + response.body, LogLevel::Info);
  // A status below 400, redirects included, leaves only the Info line above.
  if (response.status >= 400) {
    log_write("[Watcher] hub /publish for " + batch.account + " returned " + std::to_string(response.status),
              LogLevel::Error);
  }
}

void publish_pending(const Config& config, PendingMap& pending) {
  std::vector<HubBatch> batches = drain_pending(pending);
  if (batches.empty()) return;
  const std::string hub_url = config.get_or("hub_url", kDefaultHubUrl);
  for (const HubBatch& batch : batches) publish_batch(hub_url, batch);
}

void run_hub_publisher(const Config& config, PendingMap& pending) {
  for (;;) {
    // The interval is a pause between cycles, not a fixed rate: after 300 ms of posting, the next
    // drain starts about 400 ms after the previous one.
    std::this_thread::sleep_for(kPublishInterval);
    publish_pending(config, pending);
  }
}

}  // namespace norrith
