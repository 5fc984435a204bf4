// Placeholder until the name decoder lands.
#include "utf7.h"
namespace norrith {
std::string decode_mailbox_name(std::string_view name) { return std::string(name); }
std::optional<std::string> decode_base64_strict(std::string_view) { return std::nullopt; }
}  // namespace norrith
