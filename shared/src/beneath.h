// Access beneath a storage root. An account's storage is filled by its user,
// so any name in it may be a link to anywhere, a FIFO or a device: every stat,
// open and read of an entry goes through this unit, which holds the root's
// descriptor and follows links by one rule. Paths are never joined to the
// root as text, so paths longer than PATH_MAX work like short ones.
#pragma once

#include "file_meta.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace norrith {

// Which links are followed.
enum class LinkRule {
  kStorage,  // only links whose target resolves inside the storage root
  kAll,      // every link (servers that build shared folders out of links)
  kNone,     // no link
};

// "all" and "none" as named; anything else, the default "storage" among it,
// keeps links inside the root (an unknown value must not open the storage up).
LinkRule link_rule_from_setting(std::string_view value);

// What looking at one name found.
enum class Found {
  kEntry,          // `meta` holds the entry's metadata (of a link's target)
  kAbsent,         // nothing there (also a link whose target is missing)
  kNotFollowed,    // a link the rule does not follow: not an entry
  kUnreadable,     // there, but its metadata cannot be read now
};

struct Lookup {
  Found found = Found::kAbsent;
  bool is_link = false;
  FileMeta meta;
};

class StorageRoot {
 public:
  StorageRoot() = default;
  // Opens the root folder itself by path, following links on the way: the
  // root comes from the server's configuration, not from the user.
  StorageRoot(const std::string& root_path, LinkRule rule);

  bool is_open() const { return root_.is_open(); }
  int fd() const { return root_.fd(); }
  LinkRule rule() const { return rule_; }

  // The entry `name` in the open folder `folder_fd`, whose raw path below the
  // root is `folder_path` ("" for the root; used only when `name` is a link).
  // One statx without following; only a link costs more.
  Lookup look_up(int folder_fd, std::string_view folder_path, const char* name) const;

  // Opens the folder `name` for listing; `is_link` as `look_up` said. A name
  // that is no longer what `look_up` saw (swapped for a link) fails.
  DirectoryHandle open_folder(int folder_fd, std::string_view folder_path, const char* name, bool is_link) const;

  // Opens the folder at a raw relative path ("" is the root), under the rule
  // for every link on the way. errno tells why it failed.
  DirectoryHandle open_folder(std::string_view path) const;

  // Reads the whole regular file `name` (a link under the rule). False for
  // anything else: missing, unreadable, over `max_bytes`, a folder, a FIFO, a
  // socket or a device. Never blocks on a special file.
  bool read_file(int folder_fd, std::string_view folder_path, const char* name, std::size_t max_bytes,
                 std::string& out) const;

 private:
  int open_link(int folder_fd, std::string_view folder_path, const char* name, int flags) const;

  DirectoryHandle root_;
  LinkRule rule_ = LinkRule::kStorage;
};

// Opens `path` (raw, relative) below `root_fd` under the rule, with `flags`
// (O_CLOEXEC is added); -1 with errno on failure, EXDEV or ELOOP for a link
// the rule does not follow. Uses openat2(RESOLVE_BENEATH) where the kernel
// has it and the path fits, otherwise `open_beneath_by_walk`.
int open_beneath(int root_fd, std::string_view path, int flags, LinkRule rule);

// The same by one component at a time with O_NOFOLLOW, reading each link and
// resolving its target against the folders walked (no text test of paths):
// the fallback for kernels without openat2 and for paths past PATH_MAX.
// Holds at most two descriptors at a time.
int open_beneath_by_walk(int root_fd, std::string_view path, int flags, LinkRule rule);

}  // namespace norrith
