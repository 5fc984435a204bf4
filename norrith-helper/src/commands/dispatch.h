// Request dispatch: decodes a request payload, runs the command it names
// against the account's index and returns the response payload.
#pragma once

#include "config.h"
#include "index/db.h"
#include "protocol.h"

#include <string>
#include <string_view>

namespace norrith {

// Writes the response payload to `out`. Never fails: every outcome, errors
// included, is a response payload. The payload is decoded in place (altered).
void dispatch_request(const Config& config, std::string& payload, const TextOutput& out);

// Refreshes the account's index, then opens it for reading. Holds no
// connection when the account has no index or when it cannot be used safely
// (then one ERROR line has named the account and the reason).
AccountIndex open_account_index(const Config& config, std::string_view account);

}  // namespace norrith
