// Request dispatch and opening an account's index for a command.
#include "commands/dispatch.h"

#include "commands/search.h"
#include "commands/sync.h"
#include "index/indexer.h"
#include "json.h"
#include "log.h"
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

Connection open_account_index(const Config& config, std::string_view account, std::string& database_path) {
  refresh_account(config, account);
  database_path = index_database_path(config, account);
  return open_existing_db(database_path);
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
