// Requests synchronised with the watch thread by sync cookies.
#include "watcher/request_sync.h"

#include "fs_util.h"
#include "path_parts.h"
#include "text.h"
#include "utf7.h"
#include "watcher/notifier_support.h"
#include "watcher/watch_scope.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace norrith {

namespace {

// Lets a requesting thread wait until the watcher has dealt with the changes completed before the
// request. synchronise() makes a uniquely named file in the cookie folder and sleeps; awaited()
// tells which cookies read have a waiter, and answer() wakes it with an empty reason for success
// or a text for refusal. Whether an account can be vouched for rests on a counter, `clock_`:
// walk_starting() hands out a number, walk_ended() records it, and doubt(), armed() and disarmed()
// stamp later numbers that outdate it. `mutex_` guards this changing state.
std::optional<std::pair<uint64_t, uint64_t>> identity_of(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return std::pair<uint64_t, uint64_t>(status.st_dev, status.st_ino);
}

// Cookies are named "<pid>-<number>": another helper process of the same
// program folder (one asked from the command line) shares the folder, and
// each answers only its own. A process that ended without removing its
// cookies (killed) leaves them; they are removed here.
void remove_orphan_cookies(const std::string& folder) {
  std::vector<std::string> names;
  list_directory(folder, names);
  for (const std::string& name : names) {
    char* end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    // Names without a positive number before the "-" are left alone; zero or a negative number
    // would also make kill() address process groups.
    if (pid <= 0 || end == nullptr || *end != '-') continue;
    // Signal 0 only asks whether the process exists. ESRCH alone proves it gone: a refusal for
    // lack of permission means it is running.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink(join_path(folder, name).c_str());
  }
}

}  // namespace

RequestSync::RequestSync(const std::vector<WatchRoot>& roots, std::string cookie_folder, LinkRule rule)
    : cookie_folder_(std::move(cookie_folder)), rule_(rule), lookup_(roots) {
  for (const WatchRoot& root : roots) {
    // The size before the push is the index the new account gets. A root listed twice keeps its
    // first account.
    auto [entry, added] = by_root_.try_emplace(root.root, accounts_.size());
    if (!added) continue;
    accounts_.push_back(Account{root.root});
    if (auto identity = identity_of(root.root)) by_identity_.try_emplace(*identity, entry->second);
  }
  ::mkdir(cookie_folder_.c_str(), 0700);  // an existing one is kept
  remove_orphan_cookies(cookie_folder_);
}

// Takes no lock, so it can be called with or without `mutex_` held; it may touch the disk when the
// name is not known.
std::optional<std::size_t> RequestSync::find(const std::string& storage_root) const {
  if (auto named = by_root_.find(storage_root); named != by_root_.end()) return named->second;
  // The request's path to the root may be written otherwise than the
  // discovered one: the folder itself decides.
  if (auto identity = identity_of(storage_root)) {
    if (auto found = by_identity_.find(*identity); found != by_identity_.end()) return found->second;
  }
  return std::nullopt;
}

std::optional<std::size_t> RequestSync::owner(std::string_view path) const {
  const WatchRoot* root = lookup_.owner(path);
  if (root == nullptr) return std::nullopt;
  // Used without a check because the lookup and this map are built from the same roots.
  return by_root_.find(root->root)->second;
}

// The caller holds `mutex_`. An empty result means the account can be vouched for.
std::string RequestSync::standing(const Account& account) const {
  if (!armed_) return "the watcher is not armed";
  if (!cookie_error_.empty()) return "no sync cookies: " + cookie_error_;
  if (account.unarmed) return "part of its storage is not watched";
  if (account.walked_from == 0 || account.walked_from <= all_doubted_at_) return "no walk since its watch was armed";
  // A walk numbered 6 followed by a doubt stamped 7 is refused; a later walk numbered 8 clears it.
  // The walk's starting number counts, so a doubt raised during the walk still stands.
  if (account.walked_from <= account.doubted_at) return "changes may have gone unseen since its last walk";
  // Links are judged by the watch thread when it answers: it owns the link map.
  return {};
}

SyncVerdict RequestSync::synchronise(const std::string& storage_root, std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const std::optional<std::size_t> account = find(storage_root);
  if (!account) return {false, "the watcher does not serve it"};
  std::string cookie;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::string reason = standing(accounts_[*account]); !reason.empty()) return {false, std::move(reason)};
    cookie = std::to_string(::getpid()) + "-" + std::to_string(++cookies_made_);
    // Registered before the file exists: the watch thread may read the cookie before open()
    // returns, and answer() ignores names without a waiter.
    waiters_.emplace(cookie, Waiter{*account, false, {}});
  }
  const std::string path = join_path(cookie_folder_, cookie);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Saved at once, since the calls that follow may change errno before the text is built.
  const int made_error = errno;
  if (fd >= 0) ::close(fd);
  Waiter waiter{*account, false, {}};
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto waiting = waiters_.find(cookie);
    // The condition is tested before sleeping, so an answer that came between making the file and
    // taking the lock is not missed.
    if (fd >= 0) answered_.wait_until(lock, deadline, [&] { return waiting->second.answered; });
    waiter = std::move(waiting->second);
    // Erased under the lock on every outcome, so an answer after the deadline finds no waiter.
    waiters_.erase(waiting);
  }
  if (fd < 0) return {false, error_text("cannot make a sync cookie in " + cookie_folder_, made_error)};
  ::unlink(path.c_str());
  // Tested before the reason, which is empty after a timeout as well as after a success.
  if (!waiter.answered) return {false, "the watcher did not answer within the bound"};
  if (!waiter.reason.empty()) return {false, std::move(waiter.reason)};
  return {true, {}};
}

uint64_t RequestSync::walk_starting(const std::string& storage_root) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A walk that starts while nothing is armed vouches for nothing.
  if (!armed_ || !find(storage_root)) return 0;
  // Higher than each stamp given so far, so earlier doubts do not count against this walk.
  return ++clock_;
}

void RequestSync::walk_ended(const std::string& storage_root, uint64_t token, const WalkReport& report) {
  const std::optional<std::size_t> found = find(storage_root);
  if (!found) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Account& account = accounts_[*found];
  // A walk that proves nothing leaves the account's earlier standing as it was.
  if (token == 0 || !report.complete || report.outdated) return;
  // Walks may end out of order: if number 4 ends after number 6, 6 stays.
  account.walked_from = std::max(account.walked_from, token);
}

void RequestSync::disarmed() {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = false;
  all_doubted_at_ = ++clock_;
  // Cleared for the next armed() call, which only ever sets this flag.
  for (Account& account : accounts_) account.unarmed = false;
}

void RequestSync::armed(const std::vector<std::string>& unwatched, std::string cookie_error) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& path : unwatched) {
    for (Account& account : accounts_) {
      // Both directions count: an unwatched folder above the root hides the whole storage, one
      // below it hides a part.
      if (is_path_or_below(account.root, path) || is_path_or_below(path, account.root)) account.unarmed = true;
    }
  }
  cookie_error_ = std::move(cookie_error);
  all_doubted_at_ = ++clock_;  // walks started while arming vouch for nothing
  armed_ = true;
}

void RequestSync::doubt(const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One number serves the whole call, so all accounts named in it are doubted at the same moment.
  const uint64_t now = ++clock_;
  if (paths.empty()) {
    all_doubted_at_ = now;
    return;
  }
  for (const std::string& path : paths) {
    if (std::optional<std::size_t> account = owner(path)) accounts_[*account].doubted_at = now;
  }
}

// Cookies without a waiter here, such as those of another process or of a request that timed out,
// are left out.
std::vector<std::pair<std::string, std::string>> RequestSync::awaited(const std::vector<std::string>& cookies) {
  std::vector<std::pair<std::string, std::string>> found;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& cookie : cookies) {
    auto waiting = waiters_.find(cookie);
    if (waiting != waiters_.end()) found.emplace_back(cookie, accounts_[waiting->second.account].root);
  }
  return found;
}

void RequestSync::answer(const std::string& cookie, std::string reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto waiting = waiters_.find(cookie);
    if (waiting == waiters_.end()) return;  // the request stopped waiting
    Waiter& waiter = waiting->second;
    // What the changes just applied raised counts too.
    if (reason.empty()) reason = standing(accounts_[waiter.account]);
    waiter.reason = std::move(reason);
    waiter.answered = true;
  }
  // The waiters share one condition variable, so all are woken and each checks its own flag.
  answered_.notify_all();
}

std::string links_standing(const std::map<std::string, std::string>* links,
                           const std::map<std::string, std::string>* unseen,
                           const std::vector<std::string>& unwatched) {
  // Tested first, as a link that cannot be seen has no target to judge by.
  if (unseen != nullptr && !unseen->empty()) return "it holds a link the watcher cannot see";
  if (links == nullptr) return {};
  for (const auto& [link, linked] : *links) {
    const std::string& target = linked;  // a variable, so that a lambda may capture it
    // The root ("") holds every unwatched folder, and every link.
    if (target.empty() || is_path_or_below(link, target)) return "it holds a link into a folder that holds it";
    std::string decoded;  // the change rule reads the index folder's name decoded
    // Decoded one folder name at a time, so that a "/" in the result between names comes from the
    // path's own structure.
    for (std::string_view rest = target; !rest.empty();) {
      const std::size_t slash = rest.find('/');
      if (!decoded.empty()) decoded.push_back('/');
      decoded += decode_mailbox_name(to_valid_utf8(rest.substr(0, slash)));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    // The second test looks the other way: with "a/b" left out, a link to "a" reaches it from
    // above.
    if (is_excluded_change(decoded, target, unwatched) ||
        std::ranges::any_of(unwatched, [&](const std::string& folder) { return is_path_or_below(folder, target); })) {
      return "it holds a link into a folder the watcher leaves out";
    }
  }
  return {};
}

}  // namespace norrith
