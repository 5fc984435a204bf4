// Placeholder until the layout unit lands.
#include "paths.h"
namespace norrith {
std::string find_base_dir(const std::string&) { return "C:\\Velmora Files"; }
std::optional<std::string> account_dir(const Config&, std::string_view) { return std::nullopt; }
std::optional<std::string> read_main_domain(const std::string&) { return std::nullopt; }
std::vector<DomainRoot> served_domain_roots(const Config&) { return {}; }
bool in_cluster_share(std::string_view, uint32_t, uint32_t) { return true; }
}  // namespace norrith
