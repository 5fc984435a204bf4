// Request dispatch and opening an account's index for a command.
#include "commands/dispatch.h"

#include "commands/search.h"
#include "commands/sync.h"
#include "index/indexer.h"
#include "json.h"
#include "log.h"
#include "paths.h"
#include "protocol.h"

namespace norrith {

namespace {

const std::string& parameter(const RequestParams& params, const std::string& name) {
  static const std::string empty;
  auto it = params.find(name);
  return it == params.end() ? empty : it->second;
}

Json error_object(const std::string& message) { return Json{{"error", message}}; }

}  // namespace

AccountIndex open_account_index(const Config& config, std::string_view account) {
  if (!refresh_account(config, account)) return AccountIndex();  // it has said why
  std::optional<std::string> directory = account_dir(config, account);
  if (!directory) return AccountIndex();
  AccountIndex index = open_account_db(config, *directory, IndexOpening::Existing);
  if (!index.error.empty()) {
    log_write("[DB] index of " + std::string(account) + " cannot be used: " + index.error, LogLevel::Error);
    index.db.reset();
  }
  return index;
}

std::string dispatch_request(const Config& config, const std::string& payload) {
  RequestParams params = decode_request_payload(payload);
  const std::string& command = parameter(params, "command");
  const std::string& account = parameter(params, "account");
  log_write("Request: command=" + command + " account=" + account, LogLevel::Info);

  Json response;
  if (command.empty() || account.empty()) {
    response = error_object("Missing command or account");
  } else if (command == "searchFiles") {
    response = search_files(config, account, parameter(params, "filter"), parameter(params, "filterField"));
  } else if (command == "fetchFilesIndex") {
    response = fetch_files_index(config, account, params);
  } else {
    response = error_object("Unknown command: " + command);
  }
  return encode_response_payload(dump_json(response));
}

}  // namespace norrith
