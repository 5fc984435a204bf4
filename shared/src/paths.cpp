// The server's directory layout on disk: discovery of the base directory,
// account directories, served domains and their split across cluster nodes.
#include "paths.h"

#include "fs_util.h"
#include "text.h"

#include <dirent.h>
#include <openssl/evp.h>

#include <algorithm>

namespace norrith {

namespace {

// Maps configuration and account names to directories on disk. `find_base_dir` guesses the
// installation root, `account_dir` turns one address into its `.macnt` directory, and
// `served_domain_roots` gathers domain roots, by scanning or from a configured list, then removes
// those that `in_cluster_share` leaves to other nodes. Nothing is cached: each call checks the
// directories again, so results follow changes on disk.
constexpr std::string_view kFallbackBaseDir = "C:\\Velmora Files";

// Each end is stripped on its own, so the quotes need not match, and a text of nothing but quotes
// becomes empty.
std::string_view trim_quote_characters(std::string_view text) {
  while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
  return text;
}

// A NUL would silently cut the path handed to the system calls.
bool has_path_syntax(std::string_view part) {
  // The explicit length 4 keeps the NUL in the search set; without it the view would end before
  // that byte.
  return part.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
}

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only A to Z are folded; other bytes, including those of non-ASCII letters, must match exactly.
// The size check comes first because `std::equal` reads as many bytes from `b` as `a` has.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower_char(x) == ascii_lower_char(y);
         });
}

// The trimmed, non-empty entries of a comma-separated list.
std::vector<std::string_view> list_entries(std::string_view list) {
  // The entries are views into `list`, so its text must outlive them. "a, ,b" gives "a" and "b".
  std::vector<std::string_view> entries;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view entry = trim_white_space(list.substr(0, comma));
    if (!entry.empty()) entries.push_back(entry);
    // Tested after the push, so that the entry behind the last comma is kept.
    if (comma == std::string_view::npos) return entries;
    list.remove_prefix(comma + 1);
  }
}

// "*" shares every domain; otherwise an entry must equal the whole domain, in any ASCII case.
bool is_shared_for_account(const Config& config, std::string_view domain) {
  std::string_view list = trim_white_space(config.get("shared_domains"));
  if (list == "*") return true;
  return std::ranges::any_of(list_entries(list), [&](std::string_view entry) {
    return equals_ignoring_ascii_case(entry, domain);
  });
}

// `<domain_dir>/<user>.macnt` when that directory exists, looking in the
// preferred `Accounts` subdirectory first.
std::optional<std::string> existing_account_in(const std::string& domain_dir,
                                               const std::string& account_folder) {
  std::string preferred = join_path(join_path(domain_dir, "Accounts"), account_folder);
  if (is_directory(preferred)) return preferred;
  std::string plain = join_path(domain_dir, account_folder);
  if (is_directory(plain)) return plain;
  return std::nullopt;
}

// Adds a root for a domain directory: its `Accounts` subdirectory when it has
// one, else the directory itself. False when neither is a directory.
bool add_domain_root(std::vector<DomainRoot>& roots, std::string name,
                     const std::string& domain_dir) {
  // `name` is moved only in a branch that returns true.
  std::string accounts = join_path(domain_dir, "Accounts");
  if (is_directory(accounts)) {
    roots.push_back({std::move(name), std::move(accounts)});
    return true;
  }
  if (is_directory(domain_dir)) {
    roots.push_back({std::move(name), domain_dir});
    return true;
  }
  return false;
}

// Adds a root for every domain directory in `parent`, in listing order.
void add_listed_domain_roots(std::vector<DomainRoot>& roots, const std::string& parent) {
  // A parent that cannot be opened adds no roots and is not reported.
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view raw_name = entry->d_name;
    if (raw_name == "." || raw_name == "..") continue;
    // Only directories and links to them can be domains; skip the rest without a stat.
    if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
    // The path uses the raw bytes, since a repaired name might not exist on disk; only the root's
    // name is made valid UTF-8. `add_domain_root` also settles entries of unknown type by checking
    // for a directory.
    add_domain_root(roots, to_valid_utf8(raw_name), join_path(parent, std::string(raw_name)));
  }
  ::closedir(dir);
}

std::vector<DomainRoot> all_domain_roots(const std::string& base, const std::string& shared_path) {
  std::vector<DomainRoot> roots;
  std::string main_accounts = join_path(base, "Accounts");
  // The main root has an empty name here, so in a cluster the hash of the empty text decides which
  // node serves it.
  if (is_directory(main_accounts)) roots.push_back({"", std::move(main_accounts)});
  add_listed_domain_roots(roots, join_path(base, "Domains"));
  if (!shared_path.empty()) add_listed_domain_roots(roots, shared_path);
  return roots;
}

std::vector<DomainRoot> listed_domain_roots(const Config& config, std::string_view domains,
                                            const std::string& base,
                                            const std::string& shared_path) {
  const std::string& shared_list = config.get("shared_domains");
  const std::vector<std::string_view> shared_entries = list_entries(shared_list);
  const std::string& main_domain = config.get("main_domain");
  const std::string main_accounts = join_path(base, "Accounts");
  const std::string domains_dir = join_path(base, "Domains");

  std::vector<DomainRoot> roots;
  for (std::string_view entry : list_entries(domains)) {
    std::string domain(entry);
    // The main domain may also have a directory of its own; both roots are kept.
    if (domain == main_domain && is_directory(main_accounts)) roots.push_back({domain, main_accounts});
    bool shared = !shared_path.empty() &&
                  (shared_list == "*" || std::ranges::find(shared_entries, entry) != shared_entries.end());
    // A shared directory replaces the one under `Domains`; when it does not exist, the lookup goes
    // on to `Domains`.
    if (shared && add_domain_root(roots, domain, join_path(shared_path, domain))) continue;
    // The result is ignored: a listed domain without a directory is left out.
    add_domain_root(roots, domain, join_path(domains_dir, domain));
  }
  return roots;
}

}  // namespace

std::string find_base_dir(const std::string& executable_path) {
  std::string program_dir = parent_directory(executable_path);
  if (!program_dir.empty()) {
    std::string text = to_valid_utf8(program_dir);
    // Takes the text before the first "Helpers": "/srv/app/Helpers/bin" gives "/srv/app". The
    // prefix counts only if it holds an `Accounts` directory, otherwise the fixed candidates are
    // tried.
    std::size_t helpers = text.find("Helpers");
    if (helpers != std::string::npos) {
      std::string prefix = text.substr(0, helpers);
      while (!prefix.empty() && (prefix.back() == '/' || prefix.back() == '\\')) prefix.pop_back();
      // "/Helpers/...": the base is the root, not the working directory.
      if (prefix.empty() && text.front() == '/') prefix.push_back('/');
      if (!prefix.empty() && is_directory(join_path(prefix, "Accounts"))) return prefix;
    }
  }
  for (const char* candidate :
       {"C:\\Velmora Files", "D:\\Velmora Files", "/var/Velmora", "/opt/Velmora"}) {
    if (is_directory(join_path(candidate, "Accounts"))) return candidate;
  }
  // Returned without a check, so callers get a non-empty path even when no installation was found.
  return std::string(kFallbackBaseDir);
}

std::optional<std::string> account_dir(const Config& config, std::string_view account) {
  const std::string& base = config.get("basedir");
  // The split is at the first "@". Without one, `substr` takes the whole text as the user and the
  // domain stays empty.
  std::size_t at = account.find('@');
  std::string_view user = trim_quote_characters(account.substr(0, at));
  std::string_view domain =
      at == std::string_view::npos ? std::string_view() : trim_quote_characters(account.substr(at + 1));
  // The domain becomes a path component by itself, so "." and ".." must be refused. The user needs
  // no such test, because the ".macnt" suffix turns both into ordinary names.
  if (has_path_syntax(user) || has_path_syntax(domain) || domain == "." || domain == "..") {
    return std::nullopt;
  }

  std::string account_folder = std::string(user) + ".macnt";
  // This path is not checked for existence, so a returned value does not prove that the account
  // exists. It serves addresses without a domain and those found in no domain directory.
  std::string fallback = join_path(join_path(base, "Accounts"), account_folder);
  if (domain.empty()) return fallback;

  std::string domain_name(domain);
  const std::string& shared_path = config.get("shared_domains_path");
  if (!shared_path.empty() && is_shared_for_account(config, domain)) {
    // The shared location is searched before `Domains`, so an account present in both resolves to
    // the shared one.
    if (auto found = existing_account_in(join_path(shared_path, domain_name), account_folder)) {
      return found;
    }
  }
  if (auto found = existing_account_in(join_path(join_path(base, "Domains"), domain_name),
                                       account_folder)) {
    return found;
  }
  return fallback;
}

// A missing, unreadable, ill-formed or blank file all give nothing, so a returned name is never
// empty.
std::optional<std::string> read_main_domain(const std::string& directory) {
  std::string text;
  if (!read_regular_file(join_path(directory, ".main_domain"), text) || !is_valid_utf8(text)) {
    return std::nullopt;
  }
  std::string_view name = trim_white_space(text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::vector<DomainRoot> served_domain_roots(const Config& config) {
  std::string_view domains = trim_white_space(config.get("domains"));
  const std::string& base = config.get("basedir");
  // An empty `domains` setting means that no domain is served; "*" is needed to serve all.
  if (domains.empty() || base.empty() || !is_directory(base)) return {};

  const std::string& shared_path = config.get("shared_domains_path");
  std::vector<DomainRoot> roots = domains == "*"
                                      ? all_domain_roots(base, shared_path)
                                      : listed_domain_roots(config, domains, base, shared_path);

  auto total = static_cast<uint32_t>(config.get_int("cluster_node_total", 1));
  // The cast keeps the low 32 bits, so an index of -1 becomes 4294967295. That is never below the
  // total, and `in_cluster_share` then keeps every root.
  auto index = static_cast<uint32_t>(config.get_int("cluster_node_index", 0));
  std::erase_if(roots, [&](const DomainRoot& root) {
    return !in_cluster_share(root.name, total, index);
  });
  return roots;
}

bool in_cluster_share(std::string_view name, uint32_t total, uint32_t index) {
  // A single node, or an index outside the cluster, takes every domain.
  if (total <= 1 || index >= total) return true;
  // Lower-casing makes nodes agree on a domain even when their settings or directories spell it in
  // different case.
  std::string key = ascii_lower(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  // A node that cannot hash keeps the domain: serving it on two nodes only
  // duplicates work, leaving it unserved loses its changes.
  if (EVP_Digest(key.data(), key.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1) {
    return true;
  }
  uint64_t leading = 0;
  // Reads the first eight digest bytes with the highest first, so the number does not depend on
  // the machine's byte order.
  for (int i = 0; i < 8; ++i) leading = leading << 8 | digest[i];
  // With a total of 3, a leading value of 10 leaves remainder 1, so only node 1 serves the domain.
  // All nodes must use the same total, or domains could be served twice or not at all.
  return leading % total == index;
}

}  // namespace norrith
