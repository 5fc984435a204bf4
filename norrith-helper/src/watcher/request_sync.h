// The watcher's side of a request's synchronisation: what it can vouch for
// per account, and the sync cookies requests wait on. Shared by the request
// thread (through WatchSync) and the watch thread.
//
// A request on an account the watcher vouches for makes a cookie, a file
// with a name of its own in the cookie folder, a helper-owned folder that is
// never an entry of any account (beside the executable). The notifier
// watches that folder in the same kernel queue as the storage, so the
// cookie's creation is read after every change completed before it; the
// notifier then hands over every change it holds at once, with the cookie's
// name, and the watch thread applies them and answers. The request waits at
// most its bound, then walks.
//
// The watcher vouches for an account while all of these hold: its roots are
// armed in the current arming; a request's walk that started after the
// arming completed since, with no doubt raised after its start (lost events,
// a notifier's rescan, notifier errors, changes given up, a new arming);
// that walk found the index of this version; and, when the cookie comes
// back, no change is still to be written, no repair walk is queued, no
// folder waits to be read again for it, and each link it holds leads where
// the watcher sees every change (see links_standing below).
#pragma once

#include "beneath.h"
#include "index/watch_sync.h"
#include "watcher/root_lookup.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norrith {

class RequestSync final : public WatchSync {
 public:
  // `roots`: every served storage root; `cookie_folder`: where cookies are
  // made (created when missing); `rule`: the link rule of the walks.
  RequestSync(const std::vector<WatchRoot>& roots, std::string cookie_folder, LinkRule rule);

  SyncVerdict synchronise(const std::string& storage_root, std::chrono::steady_clock::duration bound) override;
  uint64_t walk_starting(const std::string& storage_root) override;
  void walk_ended(const std::string& storage_root, uint64_t token, const WalkReport& report) override;

  // The watch thread's.
  const std::string& cookie_folder() const { return cookie_folder_; }
  // An arming begins or ends: nothing is vouched for until the next one is
  // armed and each account walked again.
  void disarmed();
  // The arming is in place. `unwatched`: folders or trees it could not
  // watch (an account at, above or below one is not armed); `cookie_error`:
  // why cookies cannot be read, empty when they can.
  void armed(const std::vector<std::string>& unwatched, std::string cookie_error);
  // Changes at these paths (absolute) may have gone unseen; an empty list:
  // anywhere.
  void doubt(const std::vector<std::string>& paths);
  bool follows_links() const { return rule_ != LinkRule::kNone; }
  // The storage root each cookie still awaited was made for, by cookie.
  std::vector<std::pair<std::string, std::string>> awaited(const std::vector<std::string>& cookies);
  // Answers a cookie: `reason` empty when the watch thread holds nothing
  // more for its account (the account's standing is checked again).
  void answer(const std::string& cookie, std::string reason);

 private:
  struct Account {
    std::string root;
    uint64_t doubted_at = 0;   // the clock at the last doubt
    uint64_t walked_from = 0;  // the token of the last walk that vouches; 0 none
    bool unarmed = false;
  };
  struct Waiter {
    std::size_t account;
    bool answered = false;
    std::string reason;
  };

  // Caller holds `mutex_`. Why the account cannot be vouched for now; empty when it can.
  std::string standing(const Account& account) const;
  std::optional<std::size_t> find(const std::string& storage_root) const;
  // Caller holds `mutex_`.
  std::optional<std::size_t> owner(std::string_view path) const;

  const std::string cookie_folder_;
  const LinkRule rule_;
  const RootLookup lookup_;
  std::map<std::string, std::size_t, std::less<>> by_root_;       // root as registered -> account
  std::map<std::pair<uint64_t, uint64_t>, std::size_t> by_identity_;  // the root folder's device and inode

  std::mutex mutex_;
  std::condition_variable answered_;
  std::vector<Account> accounts_;
  uint64_t clock_ = 0;          // counts walks' starts and doubts
  uint64_t all_doubted_at_ = 0;
  bool armed_ = false;
  std::string cookie_error_ = "the watcher is not armed yet";
  uint64_t cookies_made_ = 0;
  std::map<std::string, Waiter, std::less<>> waiters_;
};

// Whether the watcher keeps an account holding links exact, from the watch
// thread's link map of its root (`links`: link -> target, raw paths below
// the root, the target as the kernel resolves it) and its unseen links
// (`unseen`), both exact since the arming began: the links were listed
// then, and every change applied since files the links it shows.
// `unwatched`: the folders no change is applied in. Empty when it does: a
// change below a target reaches the index below each link to it, since the
// target lies in the watched tree, where both backends name it by the
// target's own path (inotify's arming never watches such a folder through a
// link; fanotify names the real path), and a change named through a link is
// applied at its target too; otherwise why a request walks:
// - an unseen link: it leads nowhere, through a folder that cannot be read,
//   or out of the storage (`follow_links = all`): a change that would make
//   its entries differ may be reported nowhere in this account;
// - a target at, in or above a folder that is not watched (private/index,
//   IM, logs): the walk indexes what lies there through the link, and no
//   change there is applied;
// - a link inside its own target: the walk stops there, and the link's
//   entry carries the times of a folder whose changes are not followed to
//   it.
std::string links_standing(const std::map<std::string, std::string>* links,
                           const std::map<std::string, std::string>* unseen,
                           const std::vector<std::string>& unwatched);

}  // namespace norrith
