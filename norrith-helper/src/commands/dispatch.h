// Request dispatch: decodes a request payload, runs the command it names
// against the account's index and returns the response payload.
#pragma once

#include "config.h"
#include "index/db.h"

#include <string>
#include <string_view>

namespace norrith {

// Never fails: every outcome, errors included, is a response payload.
std::string dispatch_request(const Config& config, const std::string& payload);

// Refreshes the account's index, then opens it for reading; nothing when the
// account has no index. `database_path` receives the database's path.
Connection open_account_index(const Config& config, std::string_view account, std::string& database_path);

}  // namespace norrith
