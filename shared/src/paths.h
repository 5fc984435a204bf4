// The mail server's directory layout: the base directory, an account's
// directory, the main domain file and the domains this cluster node serves.
#pragma once

#include "config.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norrith {

struct DomainRoot {
  std::string name;          // empty for the main domain under the "*" rule
  std::string accounts_dir;  // directory holding the domain's <user>.macnt folders
};

// The server's base directory, found from the executable's path (given, or
// empty when unknown) or a fixed list of candidates. Never fails.
std::string find_base_dir(const std::string& executable_path);

// The directory of an account ("user" or "user@domain"), or nothing for a
// name that must not be resolved (separators, colons, "." or ".." domains).
std::optional<std::string> account_dir(const Config& config, std::string_view account);

// The trimmed text of "<directory>/.main_domain", or nothing when missing or blank.
std::optional<std::string> read_main_domain(const std::string& directory);

// The served domains, in discovery order, reduced to this cluster node's share.
std::vector<DomainRoot> served_domain_roots(const Config& config);

// True when this node keeps the domain named `name` (SHA-256 share of `total` nodes).
bool in_cluster_share(std::string_view name, uint32_t total, uint32_t index);

}  // namespace norrith
