// The fetchFilesIndex command: tells a client which paths it holds are gone
// and writes the entries it lacks, or whose time changed, to
// `sync_files_added.json` beside the account's index.
#pragma once

#include "config.h"
#include "json.h"
#include "protocol.h"

#include <string>

namespace norrith {

Json fetch_files_index(const Config& config, const std::string& account, const RequestParams& params);

}  // namespace norrith
