// The account indexer: brings one account's index up to date with its file
// storage by a full walk, writing new and changed entries and removing the
// entries of paths that are gone.
#pragma once

#include <string_view>

namespace norrith {

struct Config;

// Every failure ends in a smaller or older index, never in a wrong one. False
// (with one ERROR line naming the account and the reason) when the index
// could not be opened safely or written; then nothing reports it complete.
bool refresh_account(const Config& config, std::string_view account);

// True for names and folders that are never indexed: names beginning with
// "$", "pubcal", "profile.vcf", names ending in ".meta", and everything in
// private/index, private/IM and private/logs.
bool is_skipped(std::string_view relative_path, std::string_view name);

// The name rules of `is_skipped` alone.
bool is_skipped_name(std::string_view name);

}  // namespace norrith
