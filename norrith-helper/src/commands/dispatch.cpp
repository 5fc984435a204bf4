// Request dispatch.
#include "commands/dispatch.h"

#include "commands/search.h"
#include "commands/sync.h"
#include "json.h"
#include "log.h"
#include "log_excerpt.h"
#include "protocol.h"

namespace norrith {

namespace {

Json error_object(const std::string& message) { return Json{{"error", message}}; }

}  // namespace

void dispatch_request(IndexStore& store, const Config& config, std::string& payload, const TextOutput& out) {
  PayloadParams params = decode_payload_in_place(payload);
  const std::string command(params.get("command"));
  const std::string account(params.get("account"));
  log_write("Request: command=" + log_excerpt(command) + " account=" + log_excerpt(account), LogLevel::Info);

  // A fetchFilesIndex request with an empty account falls through to the error below, before any
  // part of a streamed response has gone out.
  if (command == "fetchFilesIndex" && !account.empty()) {
    // The answer can be as long as the request: written as it is made.
    ResponsePayloadWriter response(out);
    // The callback runs several times for a long answer: each call carries a fragment of one JSON
    // text, which may end between two items of the deleted list, so the response is whole only
    // once finish() has followed the last fragment.
    fetch_files_index(store, config, account, params.get("knownPaths"), params.get("knownMtimes"),
                      [&](std::string_view json_text) { response.append_json(json_text); });
    response.finish();
    return;
  }
  Json response;
  // Tested first, so the branches below can rely on a non-empty account.
  if (command.empty() || account.empty()) {
    response = error_object("Missing command or account");
  } else if (command == "searchFiles") {
    response = search_files(store, config, account, std::string(params.get("filter")), std::string(params.get("filterField")));
  } else {
    response = error_object("Unknown command: " + command);
  }
  out(encode_response_payload(dump_json(response)));
}

}  // namespace norrith
