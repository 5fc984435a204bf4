// Live watcher entry point: account discovery, the shared state and the
// three detached threads.
#include "watcher/supervisor.h"

#include "file_meta.h"
#include "fs_util.h"
#include "log.h"
#include "paths.h"
#include "platform.h"
#include "text.h"
#include "watcher/hub.h"
#include "watcher/hub_client.h"
#include "watcher/watch_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>

namespace norrith {

namespace {

// Finds the account storage roots by listing the accounts folder of each served domain, then hands
// them to the watch thread in one shared input. The hub publisher and the silence watchdog run
// beside it and meet it only through the pending map and the last event time. Each thread's
// closure owns what it uses, so nothing depends on start_watcher's locals once it returns.
constexpr std::string_view kAccountSuffix = ".macnt";

// The tests of what a re-arm keeps set NORRITH_REARM_PERIOD_MS to see
// re-arms within seconds; anything else keeps the period.
std::chrono::steady_clock::duration rearm_period() {
  const char* text = std::getenv("NORRITH_REARM_PERIOD_MS");
  if (text == nullptr || *text == '\0') return kRearmPeriod;
  char* end = nullptr;
  const long long milliseconds = std::strtoll(text, &end, 10);
  // "1500" is read to its end and gives 1500 ms; "1500ms" stops at the "m" and "-5" is not
  // positive, so both keep the period.
  if (*end != '\0' || milliseconds <= 0) return kRearmPeriod;
  return std::chrono::milliseconds(milliseconds);
}

// The account name of a user folder found in a domain directory.
std::string account_name(std::string_view user, const DomainRoot& domain, const std::optional<std::string>& main_domain) {
  std::string name(user);
  // A domain's own name wins over the main domain; with neither, the bare user name is the account
  // name.
  if (!domain.name.empty()) return name + "@" + domain.name;
  if (main_domain) return name + "@" + *main_domain;
  return name;
}

void add_domain_accounts(std::vector<WatchRoot>& roots, const DomainRoot& domain,
                         const std::optional<std::string>& main_domain) {
  std::vector<std::string> names;
  list_directory(domain.accounts_dir, names);  // an unreadable directory adds nothing
  for (const std::string& raw_name : names) {
    // Only the account name is made valid UTF-8. The path below is built from the raw bytes, since
    // a repaired name might not exist on disk.
    std::string name = to_valid_utf8(raw_name);
    if (!name.ends_with(kAccountSuffix)) continue;
    std::string storage_root = join_path(join_path(domain.accounts_dir, raw_name), "account.web");
    if (!is_directory(storage_root)) continue;
    // "alice.macnt" is 11 bytes, less 6 for the suffix leaves "alice". The view points into
    // `name`, which must outlive the account_name call.
    std::string_view user = std::string_view(name).substr(0, name.size() - kAccountSuffix.size());
    roots.push_back({std::move(storage_root), account_name(user, domain, main_domain)});
  }
}

// The program directory's parent, or the program directory when it has none.
std::string main_domain_directory(const std::string& program_dir) {
  std::string parent = parent_directory(program_dir);
  return parent.empty() ? program_dir : parent;
}

// A failure inside one watcher thread ends that thread alone; only memory
// exhaustion ends the process.
template <typename Body>
void start_detached(const char* name, Body body) {
  // `name` is kept as a bare pointer by a thread that outlives this call, so it must be static
  // text such as a literal. `body` is moved in and lives as long as the thread runs.
  std::thread([name, body = std::move(body)]() mutable {
    name_this_thread(name);
    try {
      body();
    } catch (const std::bad_alloc&) {
      std::terminate();
    } catch (...) {
    }
  }).detach();
}

}  // namespace

std::vector<WatchRoot> discover_watch_roots(const Config& config, const std::string& program_dir) {
  std::vector<WatchRoot> roots;
  std::vector<DomainRoot> domains = served_domain_roots(config);
  if (domains.empty()) return roots;
  const std::optional<std::string> main_domain = read_main_domain(main_domain_directory(program_dir));
  for (const DomainRoot& domain : domains) add_domain_accounts(roots, domain, main_domain);
  return roots;
}

std::shared_ptr<WatchStop> start_watcher(const Config& config, const std::string& program_dir, IndexStore& store,
                                         std::shared_ptr<PendingMap>* pending_out, std::shared_ptr<WatchSync>* sync_out) {
  std::vector<WatchRoot> registration = discover_watch_roots(config, program_dir);
  if (registration.empty()) {
    log_write("[Watcher] no accounts discovered, watcher disabled", LogLevel::Info);
    // No thread runs in this case, and neither `pending_out` nor `sync_out` has been written, so a
    // caller must not count on them being set.
    return nullptr;
  }
  log_write("[Watcher] starting, " + std::to_string(registration.size()) + " account roots", LogLevel::Info);

  auto watch = std::make_shared<WatchThreadInput>();
  // Copies the list before the next line moves it away, so these two must stay in this order.
  // `registration` keeps discovery order, while `lookup` is sorted longest first.
  watch->lookup = lookup_order(registration);
  watch->registration = std::move(registration);
  watch->config = config;
  watch->pending = std::make_shared<PendingMap>();
  watch->last_event = std::make_shared<LastEventTime>();
  watch->rearm_period = rearm_period();
  watch->stop = std::make_shared<WatchStop>();
  watch->connections = store.watch_connections();
  // Without a receiver `sync` stays null, and the watch thread then skips its doubts and cookies.
  // This must be settled before the threads start, as they read the pointer without a lock.
  if (sync_out != nullptr) {
    watch->sync = std::make_shared<RequestSync>(watch->registration, join_path(program_dir, "sync-cookies"),
                                                link_rule_from_setting(config.get("follow_links")));
    *sync_out = watch->sync;
  }
  std::shared_ptr<WatchStop> stop = watch->stop;
  std::shared_ptr<PendingMap> pending = watch->pending;
  if (pending_out != nullptr) *pending_out = pending;
  std::shared_ptr<LastEventTime> last_event = watch->last_event;

  prepare_hub_client();  // before any thread can make a request
  start_detached("norrith-hub", [config, pending] { run_hub_publisher(config, *pending); });
  start_detached("norrith-watch", [watch] { run_watch_thread(*watch); });
  start_detached("norrith-silence", [last_event] { run_silence_watchdog(*last_event); });

  log_write("[Watcher] supervisor started (re-arm every " + std::to_string(kRearmPeriod.count()) + "s, debounce " +
                std::to_string(kDebounce.count()) + " ms)",
            LogLevel::Info);
  // The watch thread shares this object and marks it done however it ends, so request_and_wait can
  // return before its bound.
  return stop;
}

}  // namespace norrith
