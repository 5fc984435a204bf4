// Request dispatch: decodes a request payload, runs the command it names
// against the account's index (reached through the index store) and returns
// the response payload.
#pragma once

#include "config.h"
#include "protocol.h"

#include <string>
#include <string_view>

namespace norrith {

class IndexStore;

// Writes the response payload to `out`. Never fails: every outcome, errors
// included, is a response payload. The payload is decoded in place (altered).
void dispatch_request(IndexStore& store, const Config& config, std::string& payload, const TextOutput& out);

}  // namespace norrith
