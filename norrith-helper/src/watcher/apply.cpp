// Change application: the changes of a window grouped by account; per
// account the paths are looked at and their entries built outside any
// transaction, then written a chunk at a time on the kept connection, read
// back on it after the commit and recorded under one hold of the pending lock.
#include "watcher/apply.h"

#include "beneath.h"
#include "config.h"
#include "file_meta.h"
#include "fs_util.h"
#include "index/db.h"
#include "index/entry.h"
#include "index/indexer.h"
#include "log.h"
#include "path_parts.h"
#include "text.h"
#include "utf7.h"
#include "watcher/watch_scope.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace norrith {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSidecarSuffix = ".meta";

// One changed path, resolved against its storage root.
struct Change {
  std::string relative_path;      // decoded, "/"-joined: the entry's `path`
  std::string raw_relative_path;  // the target's path as stored on disk
  std::string raw_parent;         // the folder holding the target, as stored on disk
  std::string raw_name;           // the target's name as stored on disk
  std::string name;               // decoded last component
  std::string target;             // the path on disk whose state is applied, for log lines
};

// The folder holding a target, opened once for the consecutive changes of a
// chunk that lie in it (a burst usually fills one folder).
struct ParentFolder {
  bool opened = false;
  std::string raw_path;
  DirectoryHandle handle;
  int error = 0;  // errno of a failed opening
};

// The target as found beneath its storage root, under the link rule.
struct Located {
  const StorageRoot* storage = nullptr;
  int parent_fd = -1;  // the folder holding the target
  Lookup target;
};

// One change of a chunk: looked at on disk, its entry built, waiting for
// the chunk's transaction and then for publishing.
struct Staged {
  std::string changed_path;
  std::string relative_path;
  std::string raw_relative_path;
  bool present = false;
  bool to_write = false;  // the index is at hand: written in the transaction
  FileEntry entry;        // present only
  std::string meta_modified;
  // The folder of a changed path, looked at for its times: written only when
  // they differ from the stored ones, and removed only when it was stored.
  bool folder_of_change = false;
  bool unchanged = false;  // such a folder as stored: nothing written or published
  bool walk = false;       // a folder new to the index: walked whole after its chunk
  std::vector<std::string> removed_below;  // entries below it that went with it
  bool not_written = false;  // its transaction failed
  // A name the walk leaves out: never an entry, and never announced (no
  // client was ever told of it); a row an earlier version wrote still goes.
  bool silent = false;
  Json stored;
};

// True when the walk leaves the path out: a component of it has a skipped
// name, and the walk descends into no such folder.
bool has_skipped_component(std::string_view relative_path) {
  while (!relative_path.empty()) {
    const std::size_t slash = relative_path.find('/');
    if (is_skipped_name(relative_path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    relative_path.remove_prefix(slash + 1);
  }
  return false;
}

void append_component(std::string& path, std::string_view component) {
  if (!path.empty()) path.push_back('/');
  path.append(component);
}

// Nothing for the storage root itself and for a sidecar without a target
// name (".meta"): neither can be an entry.
std::optional<Change> describe_change(std::string_view root, const std::string& changed_path) {
  std::string_view rest = std::string_view(changed_path).substr(root.size());
  std::vector<std::string_view> components;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    if (!component.empty()) components.push_back(component);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (components.empty()) return std::nullopt;

  Change change;
  change.target = changed_path;
  std::string_view& last = components.back();
  if (last.ends_with(kSidecarSuffix)) {
    last.remove_suffix(kSidecarSuffix.size());
    change.target.resize(change.target.size() - kSidecarSuffix.size());
    if (last.empty()) return std::nullopt;
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    std::string decoded = decode_mailbox_name(to_valid_utf8(components[i]));
    append_component(change.relative_path, decoded);
    append_component(change.raw_relative_path, components[i]);
    if (i + 1 < components.size()) {
      append_component(change.raw_parent, components[i]);
    } else {
      change.raw_name = components[i];
      change.name = std::move(decoded);
    }
  }
  return change;
}

// Removes every entry below the folder, collecting their paths; false when a
// statement failed.
bool remove_below(KeptConnection& kept, const std::string& folder, std::vector<std::string>& removed) {
  const std::size_t first = removed.size();
  if (!kept.stamped_below(folder, removed)) return false;
  for (std::size_t i = first; i < removed.size(); ++i) {
    if (!kept.remove_entry(removed[i])) return false;
  }
  return true;
}

Located locate(const StorageRoot& storage, ParentFolder& parent, const Change& change) {
  if (!parent.opened || parent.raw_path != change.raw_parent) {
    parent.opened = true;
    parent.raw_path = change.raw_parent;
    parent.handle = storage.open_folder(change.raw_parent);
    parent.error = parent.handle.is_open() ? 0 : errno;
  }
  Located found;
  found.storage = &storage;
  found.parent_fd = parent.handle.fd();
  if (parent.handle.is_open()) {
    found.target = storage.look_up(parent.handle.fd(), change.raw_parent, change.raw_name.c_str());
  } else if (parent.error != ENOENT && parent.error != ENOTDIR && parent.error != EXDEV && parent.error != ELOOP) {
    found.target.found = Found::kUnreadable;
  }
  return found;
}

// The entry of a present target, as the refresh builds it.
void build_staged_entry(const Config& config, const Change& change, const Located& found, std::string_view owner_root,
                        Staged& staged) {
  const FileMeta& meta = found.target.meta;
  EntrySource source;
  source.relative_path = change.relative_path;
  source.decoded_name = change.name;
  source.disk_path = change.target;
  source.meta = meta;
  const std::string sidecar_name = change.raw_name + std::string(kSidecarSuffix);
  Lookup sidecar = found.storage->look_up(found.parent_fd, change.raw_parent, sidecar_name.c_str());
  if (sidecar.found == Found::kEntry) source.sidecar_meta = sidecar.meta;
  source.place = {found.storage, found.parent_fd, change.raw_parent, change.raw_name, owner_root};
  source.extract_keywords = keywords_enabled(config);
  source.max_document_text = max_document_text(config);
  const IndexedExtensions indexed(config);
  source.indexed = &indexed;
  staged.entry = build_entry(source, staged.meta_modified);
}

// Writes the chunk's changes as one transaction that really holds the write
// lock, so that a refresh writing the same paths at the same time never sees,
// or leaves, a row without its stamp; a failed statement takes the whole
// transaction back. Inside it only statements run: every entry was built
// before. The checks for entries left unpublished look at the index as the
// earlier changes of the chunk left it, as they did change by change.
enum class ChunkWrite { Written, Locked, Failed };

// `reason` receives SQLite's message of a failure, read before the rollback
// that would replace it.
ChunkWrite write_chunk(KeptConnection& kept, std::vector<Staged>& chunk, std::string& reason) {
  if (std::ranges::none_of(chunk, &Staged::to_write)) return ChunkWrite::Written;
  if (!kept.begin_write()) {
    reason = kept.failure();
    return ChunkWrite::Locked;
  }
  for (Staged& staged : chunk) {
    if (!staged.to_write) continue;
    staged.removed_below.clear();
    staged.walk = false;
    staged.unchanged = false;
    bool written = true;
    if (staged.present) {
      const bool stored = kept.has_stamp(staged.relative_path);
      if (staged.folder_of_change && stored &&
          kept.stored_with_times(staged.relative_path, staged.entry.date_modified, staged.meta_modified)) {
        staged.unchanged = true;
        continue;
      }
      // A folder the index does not know may hold anything (moved in, or
      // filled before anyone watched it): walked whole once written. So is
      // a stored folder whose own change was reported: it may be another
      // folder that took the place of one that left within the window (the
      // kernel names one path for both; neither birth time, stored in
      // seconds, nor anything else stored tells them apart). What is no
      // folder now has nothing below it.
      staged.walk = staged.entry.is_directory != 0 && (!stored || !staged.folder_of_change);
      if (staged.entry.is_directory == 0) written = remove_below(kept, staged.relative_path, staged.removed_below);
      written = written && kept.write_entry(staged.entry, staged.meta_modified);
    } else {
      if (staged.folder_of_change && !kept.has_stamp(staged.relative_path)) {
        staged.unchanged = true;
        continue;
      }
      // A folder that left takes what is below it.
      written = remove_below(kept, staged.relative_path, staged.removed_below) &&
                kept.remove_entry(staged.relative_path);
    }
    if (!written) {
      reason = kept.failure();
      kept.rollback();
      return ChunkWrite::Failed;
    }
  }
  return kept.commit(reason) ? ChunkWrite::Written : ChunkWrite::Failed;
}

// The stored entries of the written present paths as file entry objects with
// all twelve keys (null when not found), read in one snapshot after the commit.
void read_back(KeptConnection& kept, std::vector<Staged>& chunk) {
  if (std::ranges::none_of(chunk, [](const Staged& staged) { return staged.present && staged.to_write && !staged.unchanged; })) {
    return;
  }
  KeptConnection::ReadBack snapshot(kept);
  for (Staged& staged : chunk) {
    if (!staged.present || !staged.to_write || staged.unchanged) continue;
    snapshot.entry(staged.relative_path, staged.stored);
  }
}

void record(PendingMap& pending, const std::string& account, std::vector<Staged>& chunk) {
  std::lock_guard<std::mutex> lock(pending.mutex);
  PendingChanges& changes = pending.accounts[account];
  for (Staged& staged : chunk) {
    if (staged.not_written || staged.unchanged || staged.silent) continue;
    for (std::string& below : staged.removed_below) {
      changes.upserts.erase(below);
      changes.deletes.insert(std::move(below));
    }
    if (staged.present) {
      changes.deletes.erase(staged.relative_path);
      changes.upserts.insert_or_assign(std::move(staged.relative_path), std::move(staged.stored));
    } else {
      changes.upserts.erase(staged.relative_path);
      changes.deletes.insert(std::move(staged.relative_path));
    }
  }
}

bool in_folder(std::string_view path, std::string_view folder);
std::optional<std::string> link_target(int parent_fd, const std::string& root, const std::string& raw_parent,
                                       const std::string& raw_name);

// True when `path` lies inside the folder `top` (an absolute real path) or is it.
bool inside(std::string_view path, std::string_view top) {
  return path == top || (path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/');
}

// Where the way of a link that leads to no entry inside the storage stops,
// as a raw path below the root: the first name on it that does not resolve
// now (missing, in a folder that cannot be searched, a loop) or that leads
// out of the storage; the link itself when nothing inside the storage lies
// on its way. A change there (or above it) is what may make the link lead
// somewhere else.
std::string where_link_stops(int parent_fd, const std::string& root, const std::string& raw_link) {
  const std::size_t slash = raw_link.rfind('/');
  const std::string name = slash == std::string::npos ? raw_link : raw_link.substr(slash + 1);
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(parent_fd, name.c_str(), buffer, sizeof(buffer));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(buffer)) return raw_link;
  const std::string text(buffer, static_cast<std::size_t>(length));
  if (::realpath(root.c_str(), buffer) == nullptr) return raw_link;
  const std::string top = buffer;
  std::string current;  // real, absolute; "" is "/"
  if (text.front() != '/') {
    if (::realpath(("/proc/self/fd/" + std::to_string(parent_fd)).c_str(), buffer) == nullptr) return raw_link;
    current = buffer;
    if (current == "/") current.clear();
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('/');
    const std::string_view component = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (component.empty() || component == ".") continue;
    const bool was_inside = inside(current, top);
    if (component == "..") {
      current.resize(current.empty() ? 0 : current.rfind('/'));
      if (was_inside && !inside(current, top)) return raw_link;  // out past the root: nothing inside decides
      continue;
    }
    std::string candidate = current + "/" + std::string(component);
    if (::realpath(candidate.c_str(), buffer) == nullptr || (was_inside && !inside(buffer, top))) {
      return was_inside ? candidate.substr(top.size() + 1) : raw_link;
    }
    current = buffer;
    if (current == "/") current.clear();
  }
  // Resolved whole meanwhile (or leading out of the storage from outside it).
  return inside(current, top) && current != top ? current.substr(top.size() + 1) : raw_link;
}

// Files the link `raw_link` (in the folder open as `parent_fd`; `found` as
// looking at it said) in the root's link map or among its unseen links, and
// takes it out of the other.
void file_link(std::map<std::string, std::string>& links, std::map<std::string, std::string>& unseen,
               const std::string& root, LinkRule rule, int parent_fd, const std::string& raw_link, Found found) {
  links.erase(raw_link);
  unseen.erase(raw_link);
  if (rule == LinkRule::kNone) return;  // no link is an entry, whatever it leads to
  const std::size_t slash = raw_link.rfind('/');
  const std::string raw_parent = slash == std::string::npos ? std::string() : raw_link.substr(0, slash);
  const std::string raw_name = slash == std::string::npos ? raw_link : raw_link.substr(slash + 1);
  if (found == Found::kEntry) {
    if (std::optional<std::string> target = link_target(parent_fd, root, raw_parent, raw_name)) {
      links[raw_link] = std::move(*target);
      return;
    }
  }
  std::string stop = where_link_stops(parent_fd, root, raw_link);
  // Left out by the rule and out of the storage on its own: no change
  // inside the storage makes it an entry.
  if (found == Found::kNotFollowed && stop == raw_link) return;
  unseen[raw_link] = std::move(stop);
}

// The links of the root's map at or below the walked path are those the walk
// followed (a folder that arrived brings its links; one that left takes
// them); below a folder it could not list they stay as they were.
void update_links(std::map<std::string, std::string>& links, std::map<std::string, std::string>& unseen,
                  const std::string& root, LinkRule rule, std::string_view raw_path, const WalkChanges& walked) {
  auto walked_here = [&](const auto& link) {
    return in_folder(link.first, raw_path) &&
           std::ranges::none_of(walked.unlisted, [&](const std::string& kept) { return in_folder(link.first, kept); });
  };
  std::erase_if(links, walked_here);
  std::erase_if(unseen, walked_here);
  auto file = [&](const std::string& link, bool followed) {
    const std::size_t slash = link.rfind('/');
    const std::string raw_parent = slash == std::string::npos ? std::string() : link.substr(0, slash);
    DirectoryHandle parent(::open(raw_parent.empty() ? root.c_str() : (root + "/" + raw_parent).c_str(),
                                  O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.is_open()) return;
    // What the walk did not follow is looked at again: the rule tells a
    // link it leaves out from one that leads nowhere now.
    const Found found = followed ? Found::kEntry
                                 : StorageRoot(root, rule).look_up(parent.fd(), raw_parent,
                                                                   link.substr(slash + 1).c_str()).found;
    file_link(links, unseen, root, rule, parent.fd(), link, found);
  };
  for (const std::string& link : walked.links) file(link, true);
  for (const std::string& link : walked.unseen_links) file(link, false);
}

// Walks the path with the refresh's walk on the kept connection and records
// what it wrote (read back in one snapshot after its commits) and removed;
// the links it followed go into `links`, when given.
PathWalk walk_and_record(const Config& config, const WatchRoot& owner, std::string_view raw_path, KeptConnection& kept,
                         PendingMap& pending, std::set<std::string>& unread,
                         std::map<std::string, std::string>* links = nullptr,
                         std::map<std::string, std::string>* unseen_links = nullptr) {
  WalkChanges walked;
  std::string error;
  const PathWalk outcome = kept.walk(config, owner.root, raw_path, walked, error);
  if (links != nullptr && unseen_links != nullptr && outcome == PathWalk::kDone) {
    update_links(*links, *unseen_links, owner.root, link_rule_from_setting(config.get("follow_links")), raw_path,
                 walked);
  }
  if (outcome == PathWalk::kFailed) {
    log_write("[Watcher] walk of " + owner.account + "/" + std::string(raw_path) + " not written: " + error,
              LogLevel::Warn);
  }
  std::vector<Json> stored(walked.written.size());
  if (!walked.written.empty()) {
    KeptConnection::ReadBack snapshot(kept);
    for (std::size_t i = 0; i < walked.written.size(); ++i) snapshot.entry(walked.written[i], stored[i]);
  }
  kept.mark_used();
  // A folder made unreadable again before its walk came is walked once more
  // on the next change on its line (its own, when it becomes readable).
  for (std::string& folder : walked.unlisted) unread.insert(std::move(folder));
  std::lock_guard<std::mutex> lock(pending.mutex);
  PendingChanges& changes = pending.accounts[owner.account];
  for (std::string& path : walked.removed) {
    changes.upserts.erase(path);
    changes.deletes.insert(std::move(path));
  }
  for (std::size_t i = 0; i < walked.written.size(); ++i) {
    changes.deletes.erase(walked.written[i]);
    changes.upserts.insert_or_assign(std::move(walked.written[i]), std::move(stored[i]));
  }
  return outcome;
}

// True when `path` is `folder` or lies below it; every path lies in the storage root "".
bool in_folder(std::string_view path, std::string_view folder) {
  return folder.empty() || is_path_or_below(path, folder);
}

// The marked folders of `marks` on the line of `raw_path` (at, above or
// below it), taken out.
void take_marks_on_line(std::set<std::string>& marks, std::string_view raw_path, std::vector<std::string>& out) {
  for (auto it = marks.begin(); it != marks.end();) {
    if (in_folder(*it, raw_path) || in_folder(raw_path, *it)) {
      out.push_back(*it);
      it = marks.erase(it);
    } else {
      ++it;
    }
  }
}

// The raw path below the storage root that the link `raw_name` in the folder
// `raw_parent` (open as `parent_fd`) leads to, as the kernel resolves it (the
// folder holding the link may itself be reached through a link, and so may
// the target); nothing when it leads out of the storage or nowhere.
std::optional<std::string> link_target(int parent_fd, const std::string& root, const std::string& /*raw_parent*/,
                                       const std::string& raw_name) {
  char resolved[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(parent_fd) + "/" + raw_name;
  if (::realpath(link.c_str(), resolved) == nullptr) return std::nullopt;
  char real_root[PATH_MAX];
  if (::realpath(root.c_str(), real_root) == nullptr) return std::nullopt;
  const std::string_view target(resolved);
  const std::string_view top(real_root);
  if (target == top) return std::string();
  if (target.size() <= top.size() || !target.starts_with(top) || target[top.size()] != '/') return std::nullopt;
  return std::string(target.substr(top.size() + 1));
}

// The changes of one account, in order.
class AccountWindow {
 public:
  AccountWindow(const Config& config, const WatchRoot& owner, const std::vector<std::string>& unwatched,
                LinkRule rule, PendingMap& pending, KeptConnections& connections,
                std::vector<std::string>& not_written, UnreadFolders* unread)
      : unread_(unread),
        config_(config),
        owner_(owner),
        unwatched_(unwatched),
        storage_(owner.root, rule),
        account_directory_(parent_directory(owner.root)),
        pending_(pending),
        connections_(connections),
        not_written_(not_written) {
    if (unread_ != nullptr) {
      auto found = unread_->by_root.find(owner.root);
      if (found != unread_->by_root.end()) marks_ = &found->second;
      auto links = unread_->links_by_root.find(owner.root);
      if (links != unread_->links_by_root.end()) links_ = &links->second;
      auto unseen = unread_->unseen_links_by_root.find(owner.root);
      if (unseen != unread_->unseen_links_by_root.end()) unseen_ = &unseen->second;
    }
  }

  void apply(const std::vector<const std::string*>& changed_paths) {
    for (const std::string* changed_path : changed_paths) stage_and_write(*changed_path, false);
    stage_retries();
    // The same changes seen through the links that lead to their folders.
    through_link_ = true;
    for (behind_at_ = 0; behind_at_ < behind_links_.size(); ++behind_at_) {
      const std::string path = behind_links_[behind_at_].path;  // the list grows while it is staged
      stage_and_write(path, false);
    }
    // The folders of the changes: the kernel reports no change of their times.
    for (std::size_t i = 0; i < folders_.size(); ++i) stage_and_write(folders_[i], true);
    through_link_ = false;
    stage_retries();  // woken by the links' and folders' changes
    finish_chunk();
    walk_folders();
    // Changes behind links were left out: the whole storage is walked at
    // its next change, and until then the watcher vouches for nothing in it.
    if (behind_links_full_ && unread_ != nullptr) unread_->by_root[owner_.root].insert("");
  }

 private:
  // The index for the next change: the kept connection, else looked for
  // again for each change (as each change did before): only a present path
  // creates a missing index.
  KeptConnection& index_for(bool present) {
    if (kept_ == nullptr) {
      kept_ = &connections_.use(config_, account_directory_, IndexOpening::Existing);
    } else if (!kept_->is_open()) {
      kept_ = &connections_.reopen(config_, account_directory_, IndexOpening::Existing);
    }
    if (!kept_->is_open() && kept_->error().empty() && present) {
      kept_ = &connections_.reopen(config_, account_directory_, IndexOpening::Prepare);
    }
    return *kept_;
  }

  // The changes that could not be read before, under the marks taken: their
  // folder's walk trusts the stored times, and a change within the second
  // of the stored state shows in none, so each is applied again as it is now.
  void stage_retries() {
    for (; retried_ < retries_.size(); ++retried_) {
      const std::string path = retries_[retried_];  // the list may grow while it is staged
      stage_and_write(path, false);
    }
  }

  void stage_and_write(const std::string& changed_path, bool folder_of_change) {
    stage(changed_path, folder_of_change);
    if (chunk_.size() >= kChunkChanges || keyword_bytes_ >= kChunkKeywordBytes ||
        (!chunk_.empty() && Clock::now() - chunk_started_ >= kChunkBuildTime)) {
      finish_chunk();
    }
  }

  void stage(const std::string& changed_path, bool folder_of_change) {
    std::optional<Change> change = describe_change(owner_.root, changed_path);
    if (!change) return;
    if (is_excluded_change(change->relative_path, change->raw_relative_path, unwatched_)) return;
    if (!folder_of_change && !change->raw_parent.empty() && folders_seen_.insert(change->raw_parent).second) {
      folders_.push_back(owner_.root + "/" + change->raw_parent);
    }
    if (marks_ != nullptr) {
      const std::size_t taken = walks_.size();
      take_marks_on_line(*marks_, change->raw_relative_path, walks_);
      if (walks_.size() > taken && unread_ != nullptr) {
        auto unread_changes = unread_->changes_by_root.find(owner_.root);
        if (unread_changes != unread_->changes_by_root.end()) {
          std::erase_if(unread_changes->second, [&](const std::string& path) {
            const std::string_view raw = std::string_view(path).substr(owner_.root.size() + 1);
            // Once per window: one still unreadable is marked again, and
            // waits for the next change on its line.
            const bool woken = std::any_of(walks_.begin() + static_cast<std::ptrdiff_t>(taken), walks_.end(),
                                           [&](const std::string& mark) { return in_folder(raw, mark); }) &&
                               retried_paths_.insert(path).second;
            if (woken) retries_.push_back(path);
            return woken;
          });
        }
      }
    }
    // A change seen through a link may lie behind another link too (a link
    // in a linked folder): followed on, each link once per chain.
    const std::vector<std::string> used = through_link_ && !folder_of_change &&
                                                  (links_ != nullptr || unseen_ != nullptr)
                                              ? behind_links_[behind_at_].used
                                              : std::vector<std::string>{};  // the list may grow below
    if (unseen_ != nullptr && !folder_of_change) {
      // A change where the way of a link that led to no entry stops (its
      // target made, its closed folder opened, a link on its way replaced):
      // the link is looked at again.
      for (const auto& [link, stop] : *unseen_) {
        if (link == change->raw_relative_path || std::ranges::find(used, link) != used.end()) continue;
        if (!in_folder(stop, change->raw_relative_path) && !in_folder(change->raw_relative_path, stop)) continue;
        if (!add_behind(link, used, link)) break;
      }
    }
    if (links_ != nullptr && !folder_of_change) {
      for (const auto& [link, target] : *links_) {
        if (link == change->raw_relative_path || std::ranges::find(used, link) != used.end()) continue;
        if (in_folder(target, change->raw_relative_path) && target != change->raw_relative_path) {
          // A folder above the target changed (moved, removed): the link
          // may lead nowhere now, or somewhere else.
          if (!through_link_ && !below_a_cycle(link)) behind_links_.push_back({owner_.root + "/" + link, {link}});
          continue;
        }
        if (!in_folder(change->raw_relative_path, target)) continue;
        if (in_folder(link, target)) continue;  // a link into its own target: walked, never followed by changes
        if (!add_behind(link + change->raw_relative_path.substr(target.size()), used, link)) break;
      }
    }
    if (links_ != nullptr && !folder_of_change) {
      // A change named by a path through a link (inotify names a folder by
      // the path its arming met it by first, which may run through a link):
      // the target changed, and with it every other way to it.
      for (const auto& [link, target] : *links_) {
        if (change->raw_relative_path.size() <= link.size() || !in_folder(change->raw_relative_path, link) ||
            std::ranges::find(used, link) != used.end() || in_folder(link, target)) {
          continue;
        }
        if (!add_behind(target + change->raw_relative_path.substr(link.size()), used, link)) break;
      }
    }
    if (links_ != nullptr && !folder_of_change && !through_link_) {
      // A folder named like a sidecar ("x.meta") is reported as its owner's
      // change, yet links may lead into it: they are looked at again.
      const std::string_view reported = std::string_view(changed_path).substr(owner_.root.size() + 1);
      if (reported != change->raw_relative_path) {
        for (const auto& [link, target] : *links_) {
          if (in_folder(target, reported)) behind_links_.push_back({owner_.root + "/" + link, {link}});
        }
      }
    }
    const bool skipped = has_skipped_component(change->relative_path);
    // The target is looked at beneath its root: a link leading out of the
    // storage is no entry, as in the refresh.
    const Located found = skipped ? Located{} : locate(storage_, parent_, *change);
    // What cannot be read now is left as stored, as the refresh leaves it,
    // and its folder is walked once it can be read.
    if (found.target.found == Found::kUnreadable) {
      if (unread_ != nullptr) {
        unread_->by_root[owner_.root].insert(change->raw_parent);
        unread_->changes_by_root[owner_.root].insert(changed_path);
        // A link in a readable folder whose target lies in a closed one: the
        // target's folder opening is a change there, not in the link's folder.
        if (found.target.is_link) {
          auto& unseen = unread_->unseen_links_by_root[owner_.root];
          file_link(unread_->links_by_root[owner_.root], unseen, owner_.root, storage_.rule(), found.parent_fd,
                    change->raw_relative_path, Found::kUnreadable);
          unseen_ = &unseen;
        }
      }
      return;
    }
    if (chunk_.empty()) chunk_started_ = Clock::now();

    if (unread_ != nullptr) {
      // The links met here, for the changes behind them: a link's row
      // carries its target's times and size, and a link to a folder has
      // the folder's entries below it.
      // A link that leads to no entry now is kept among the unseen ones,
      // looked at again when a change reaches where its way stops.
      auto& links = unread_->links_by_root[owner_.root];
      auto& unseen = unread_->unseen_links_by_root[owner_.root];
      if (!skipped && found.target.is_link) {
        file_link(links, unseen, owner_.root, storage_.rule(), found.parent_fd, change->raw_relative_path,
                  found.target.found);
      } else {
        links.erase(change->raw_relative_path);
        unseen.erase(change->raw_relative_path);
      }
      // What is no folder now holds no links (a folder that left took them).
      if (!skipped && (found.target.found != Found::kEntry || !found.target.meta.is_directory)) {
        auto below = [&](const auto& link) {
          return link.first != change->raw_relative_path && in_folder(link.first, change->raw_relative_path);
        };
        std::erase_if(links, below);
        std::erase_if(unseen, below);
      }
      links_ = &links;
      unseen_ = &unseen;
    }

    Staged& staged = chunk_.emplace_back();
    staged.changed_path = changed_path;
    staged.folder_of_change = folder_of_change;
    staged.raw_relative_path = change->raw_relative_path;
    staged.present = !skipped && found.target.found == Found::kEntry;
    staged.silent = skipped;
    // A folder's new time is no reason to make an index: the account's own
    // removal changes every folder's time after its index went first.
    KeptConnection& kept = index_for(staged.present && !folder_of_change);
    if (!kept.error().empty()) {
      // Not something a later attempt mends: reported, published without its
      // entry, and left to the next refresh (which reports it too).
      log_write("[Watcher] apply_one " + owner_.account + "/" + change->relative_path +
                    ": ensure_db failed: " + kept.error(),
                LogLevel::Error);
      connections_.repair_marks().mark(owner_.account, change->relative_path);
    } else if (kept.is_open()) {
      staged.to_write = true;
      if (staged.present && !locked_reason_) {
        build_staged_entry(config_, *change, found, owner_.root, staged);
        keyword_bytes_ += staged.entry.content_keywords.size() + staged.entry.content_text.size();
      }
    }
    staged.relative_path = std::move(change->relative_path);
  }

  void finish_chunk() {
    if (chunk_.empty()) return;
    ChunkWrite outcome = ChunkWrite::Written;
    std::string reason;
    if (locked_reason_) {
      outcome = ChunkWrite::Locked;
      reason = *locked_reason_;
    } else if (kept_ != nullptr && kept_->is_open()) {
      outcome = write_chunk(*kept_, chunk_, reason);
      // Another writer held the lock past the busy timeout: the rest of the
      // window is not built nor made to wait that long again, chunk by chunk.
      if (outcome == ChunkWrite::Locked) locked_reason_ = reason;
    }
    if (outcome != ChunkWrite::Written) {
      // Locked past the busy timeout or a failed write: nothing of the chunk
      // was written. Applied again later; should that fail too, the next
      // refresh writes the paths again.
      for (Staged& staged : chunk_) {
        if (!staged.to_write) continue;
        staged.not_written = true;
        // The folder of a change is looked at again with the change's retry.
        if (staged.folder_of_change) continue;
        log_write("[Watcher] apply_one " + owner_.account + "/" + staged.relative_path + ": not written: " + reason,
                  LogLevel::Warn);
        connections_.repair_marks().mark(owner_.account, staged.relative_path);
        not_written_.push_back(std::move(staged.changed_path));
      }
    } else if (kept_ != nullptr && kept_->is_open()) {
      read_back(*kept_, chunk_);
    }
    record(pending_, owner_.account, chunk_);
    for (Staged& staged : chunk_) {
      if (staged.walk && !staged.not_written) walks_.push_back(std::move(staged.raw_relative_path));
    }
    if (kept_ != nullptr) kept_->mark_used();  // idle from the end of its last use
    chunk_.clear();
    keyword_bytes_ = 0;
    parent_ = ParentFolder{};  // a folder replaced meanwhile is opened anew
  }

  // The folders new to the index and the unreadable ones woken by a change,
  // walked after the window's changes are written.
  void walk_folders() {
    if (walks_.empty()) return;
    if (locked_reason_) {
      // Walked on a later change on their line; the changes themselves are
      // applied again, and a folder still new to the index then with them.
      if (unread_ != nullptr) unread_->by_root[owner_.root].insert(walks_.begin(), walks_.end());
      return;
    }
    std::ranges::sort(walks_);
    walks_.erase(std::unique(walks_.begin(), walks_.end()), walks_.end());
    KeptConnection& kept = index_for(true);
    std::vector<const std::string*> walked;
    for (const std::string& raw_path : walks_) {
      // A folder below one walked already was walked with it.
      if (std::ranges::any_of(walked, [&](const std::string* above) { return in_folder(raw_path, *above); })) {
        continue;
      }
      walked.push_back(&raw_path);
      PathWalk outcome = PathWalk::kFailed;
      if (kept.is_open()) {
        outcome = walk_and_record(config_, owner_, raw_path, kept, pending_, unread_folders(),
                                  unread_ != nullptr ? &unread_->links_by_root[owner_.root] : nullptr,
                                  unread_ != nullptr ? &unread_->unseen_links_by_root[owner_.root] : nullptr);
      }
      if (outcome == PathWalk::kUnreadable && unread_ != nullptr) unread_->by_root[owner_.root].insert(raw_path);
      if (outcome == PathWalk::kFailed) {
        // Left to the next refresh; the hub's clients must not rely on the lists.
        std::lock_guard<std::mutex> lock(pending_.mutex);
        pending_.accounts[owner_.account].rescan = true;
      }
    }
    walks_.clear();
  }

  // Queues `raw_path` to be looked at behind `link`, the links of its chain
  // so far being `used`, unless the walk stores nothing there; false once
  // the window holds as many as it may (the rest are left to a walk).
  bool add_behind(const std::string& raw_path, const std::vector<std::string>& used, const std::string& link) {
    if (behind_links_.size() >= kMostBehindLinks) {
      behind_links_full_ = true;
      return false;
    }
    if (below_a_cycle(raw_path)) return true;
    BehindLink& behind = behind_links_.emplace_back();
    behind.path = owner_.root + "/" + raw_path;
    behind.used = used;
    behind.used.push_back(link);
    return true;
  }

  // True when the walk stores nothing at the raw path: a folder on its way
  // is one met already above it (links that lead back up the tree), where
  // the walk stops. What each path on the way resolves to is kept for the
  // window: a burst behind a link asks about the same folders again.
  bool below_a_cycle(std::string_view raw_path) {
    const std::size_t slash = raw_path.rfind('/');
    if (slash == std::string_view::npos) return false;
    auto real = [&](const std::string& prefix) -> const std::string& {
      auto [it, added] = real_paths_.try_emplace(prefix);
      if (added) {
        char buffer[PATH_MAX];
        const std::string disk = prefix.empty() ? owner_.root : owner_.root + "/" + prefix;
        if (::realpath(disk.c_str(), buffer) != nullptr) it->second = buffer;
      }
      return it->second;
    };
    std::vector<const std::string*> on_the_way{&real("")};
    std::string prefix;
    std::string_view rest = raw_path.substr(0, slash);
    while (!rest.empty()) {
      const std::size_t end = rest.find('/');
      append_component(prefix, rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const std::string& folder = real(prefix);
      if (folder.empty()) return false;  // gone or closed: looked at as it is
      if (std::ranges::any_of(on_the_way, [&](const std::string* above) { return *above == folder; })) return true;
      on_the_way.push_back(&folder);
    }
    return false;
  }

  // The unread marks of this root: the watch thread's, or this window's own.
  std::set<std::string>& unread_folders() { return unread_ != nullptr ? unread_->by_root[owner_.root] : unread_here_; }

  UnreadFolders* unread_;
  std::set<std::string> unread_here_;
  std::set<std::string>* marks_ = nullptr;  // the unread marks of this root, when any
  std::map<std::string, std::string>* links_ = nullptr;  // the links met in this root
  std::map<std::string, std::string>* unseen_ = nullptr;  // and those that led to no entry
  // A change behind links, absolute, with the links it was seen through.
  struct BehindLink {
    std::string path;
    std::vector<std::string> used;
  };
  // Links into links make chains that grow with each link; this many
  // changes seen through links per window at most.
  static constexpr std::size_t kMostBehindLinks = 10000;
  std::vector<BehindLink> behind_links_;
  bool behind_links_full_ = false;  // some were left out
  std::size_t behind_at_ = 0;  // the one being staged
  std::vector<std::string> retries_;  // changes not read before, absolute, woken by their marks
  std::size_t retried_ = 0;
  std::set<std::string> retried_paths_;
  bool through_link_ = false;
  std::vector<std::string> folders_;        // of the changes, absolute, in order
  std::set<std::string> folders_seen_;      // raw
  std::vector<std::string> walks_;          // raw paths to walk
  std::unordered_map<std::string, std::string> real_paths_;  // raw path -> real path ("" when unresolved)

  const Config& config_;
  const WatchRoot& owner_;
  const std::vector<std::string>& unwatched_;
  const StorageRoot storage_;
  const std::string account_directory_;
  PendingMap& pending_;
  KeptConnections& connections_;
  std::vector<std::string>& not_written_;

  KeptConnection* kept_ = nullptr;
  std::optional<std::string> locked_reason_;  // why the window's first write found the index locked
  ParentFolder parent_;
  std::vector<Staged> chunk_;
  Clock::time_point chunk_started_;
  std::size_t keyword_bytes_ = 0;
};

}  // namespace

std::vector<std::string> apply_changes(const Config& config, const std::vector<std::string>& changed_paths,
                                       const RootLookup& lookup, PendingMap& pending, KeptConnections& connections,
                                       UnreadFolders* unread) {
  // Each account's changes in their order; accounts in the order of their first change.
  std::vector<std::pair<const WatchRoot*, std::vector<const std::string*>>> accounts;
  std::unordered_map<const WatchRoot*, std::size_t> position;
  for (const std::string& path : changed_paths) {
    const WatchRoot* owner = find_owning_root(lookup, path);
    if (owner == nullptr) continue;
    auto [it, added] = position.try_emplace(owner, accounts.size());
    if (added) accounts.emplace_back(owner, std::vector<const std::string*>{});
    accounts[it->second].second.push_back(&path);
  }

  std::vector<std::string> not_written;
  if (accounts.empty()) return not_written;
  const std::vector<std::string> unwatched = unwatched_folders(config);
  const LinkRule rule = link_rule_from_setting(config.get("follow_links"));
  for (const auto& [owner, paths] : accounts) {
    // The index of the root that was watched, never one found anew by name:
    // an account deleted or renamed meanwhile would resolve to another
    // account (the main domain's namesake) or have its folders made again. A
    // root that is gone has nothing left to apply to, and its connection goes.
    if (!is_directory(owner->root)) {
      connections.drop(parent_directory(owner->root));
      continue;
    }
    if (index_database_path(config, owner->account).empty()) continue;  // a refused account name
    AccountWindow(config, *owner, unwatched, rule, pending, connections, not_written, unread).apply(paths);
  }
  return not_written;
}

RepairOutcome repair_walk(const Config& config, const WatchRoot& owner, std::string_view raw_path,
                          PendingMap& pending, KeptConnections& connections, std::set<std::string>& unread,
                          std::map<std::string, std::string>* links,
                          std::map<std::string, std::string>* unseen_links) {
  if (!is_directory(owner.root)) {
    connections.drop(parent_directory(owner.root));
    return RepairOutcome::Done;  // nothing left to index
  }
  if (index_database_path(config, owner.account).empty()) return RepairOutcome::Done;  // a refused account name
  const std::string account_directory = parent_directory(owner.root);
  KeptConnection* kept = &connections.use(config, account_directory, IndexOpening::Existing);
  if (!kept->is_open() && kept->error().empty()) {
    kept = &connections.reopen(config, account_directory, IndexOpening::Prepare);
  }
  if (!kept->is_open()) {
    log_write("[Watcher] walk of " + owner.account + "/" + std::string(raw_path) +
                  ": ensure_db failed: " + kept->error(),
              LogLevel::Error);
    return RepairOutcome::NotWritten;
  }
  std::map<std::string, std::string> unseen_here;  // a caller without them: links are filed as before
  switch (walk_and_record(config, owner, raw_path, *kept, pending, unread, links,
                          unseen_links != nullptr ? unseen_links : &unseen_here)) {
    case PathWalk::kDone: return RepairOutcome::Done;
    case PathWalk::kUnreadable: return RepairOutcome::Unreadable;
    case PathWalk::kFailed: break;
  }
  return RepairOutcome::NotWritten;
}

void find_links(const Config& config, const WatchRoot& root, UnreadFolders& unread) {
  unread.links_found.erase(root.root);
  const StorageRoot storage(root.root, link_rule_from_setting(config.get("follow_links")));
  if (!storage.is_open()) return;
  unread.links_found.insert(root.root);
  const std::vector<std::string> unwatched = unwatched_folders(config);
  auto& links = unread.links_by_root[root.root];
  auto& unseen = unread.unseen_links_by_root[root.root];
  links.clear();
  unseen.clear();
  struct Folder {
    DirectoryHandle handle;
    std::string raw;      // below the root, as on disk
    std::string decoded;  // the entries' paths
  };
  std::vector<Folder> stack;
  stack.push_back({DirectoryHandle(::openat(storage.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), "", ""});
  alignas(struct dirent64) char buffer[32 * 1024];
  while (!stack.empty()) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    if (!folder.handle.is_open()) continue;
    bool listed = true;
    for (;;) {
      const ssize_t filled = ::getdents64(folder.handle.fd(), buffer, sizeof buffer);
      if (filled == 0) break;
      if (filled < 0) {
        if (errno == EINTR) continue;
        listed = false;
        break;
      }
      for (ssize_t offset = 0; offset < filled;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
        offset += entry->d_reclen;
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name.ends_with(kSidecarSuffix)) continue;
        unsigned char type = entry->d_type;
        if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) continue;  // files: most of the tree
        if (type == DT_UNKNOWN) {
          struct stat status {};
          if (::fstatat(folder.handle.fd(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISLNK(status.st_mode) ? DT_LNK : DT_REG;
          if (type == DT_REG) continue;
        }
        const std::string decoded_name = decode_mailbox_name(to_valid_utf8(name));
        if (is_skipped_name(decoded_name)) continue;
        std::string raw = folder.raw;
        append_component(raw, name);
        std::string decoded = folder.decoded;
        append_component(decoded, decoded_name);
        if (is_excluded_change(decoded, raw, unwatched)) continue;
        if (type == DT_LNK) {
          const Lookup found = storage.look_up(folder.handle.fd(), folder.raw, entry->d_name);
          file_link(links, unseen, root.root, storage.rule(), folder.handle.fd(), raw, found.found);
          continue;
        }
        DirectoryHandle child(::openat(folder.handle.fd(), entry->d_name,
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.is_open()) {
          if (errno != ENOENT && errno != ENOTDIR) unread.by_root[root.root].insert(raw);
          continue;
        }
        stack.push_back({std::move(child), std::move(raw), std::move(decoded)});
      }
    }
    if (!listed) unread.by_root[root.root].insert(folder.raw);
  }
}

ApplyOutcome apply_one(const Config& config, const std::string& changed_path, const RootLookup& lookup,
                       PendingMap& pending) {
  KeptConnections connections;
  return apply_changes(config, {changed_path}, lookup, pending, connections).empty() ? ApplyOutcome::Done
                                                                                     : ApplyOutcome::NotWritten;
}

}  // namespace norrith
