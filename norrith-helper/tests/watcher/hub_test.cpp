// The hub publisher against a loopback test hub: draining, the message and
// its log lines, and every kind of answer (or none).
#include "watcher/hub.h"

#include "support/account_fixture.h"
#include "support/test_hub.h"
#include "watcher/apply.h"
#include "watcher/hub_client.h"

#include <gtest/gtest.h>

#include <functional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace norrith::testing {
namespace {

// The twelve fields of an upsert, fixed except for the path, locks and access list, so that
// expected bodies can be written out in full. Both lists are strings that hold JSON text, not
// nested arrays, which is why their quotes appear escaped in the message.
Json entry_object(const std::string& path, const std::string& locks = "[]", const std::string& acl = "[]") {
  Json object = Json::object();
  object["path"] = path;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0: the whole path is the name.
  object["name"] = path.substr(path.rfind('/') + 1);
  object["extension"] = "txt";
  object["is_directory"] = 0;
  object["size"] = 3;
  object["date_modified"] = "2024-03-05T14:07:09";
  object["date_created"] = "";
  object["acl"] = acl;
  object["access_key"] = "";
  object["content_keywords"] = "";
  object["parent_path"] = "";
  object["locks"] = locks;
  return object;
}

class HubPublisherTest : public AccountFixture {
 protected:
  HubPublisherTest() {
    prepare_hub_client();
    config.set("hub_url", hub.url());
    lookup = {{storage(), account}};
  }

  // Sends everything pending to the address in the config at that moment, so a case can redirect
  // it by setting hub_url first.
  void publish() { publish_pending(config, pending); }
  std::vector<Json> messages() {
    std::vector<Json> parsed;
    for (const HubRequest& request : hub.requests()) parsed.push_back(Json::parse(request.body));
    return parsed;
  }
  // Runs a real change through the index into the pending changes; nothing reaches the hub before
  // publish().
  void apply(const std::string& relative) { apply_one(config, storage(relative), lookup, pending); }

  TestHub hub;
  PendingMap pending;
  std::vector<WatchRoot> lookup;
};

TEST_F(HubPublisherTest, PostsOneSortedMessagePerAccountAndCycle) {
  write("b.txt", "bee");
  write("a.txt", "ay");
  apply("b.txt");
  apply("a.txt");
  // Put in directly, as bob has no watch root here. The order expected below is by byte value, so
  // the capital Y comes before x/y and z.
  pending.accounts["bob@example.org"].deletes = {"z", "Y", "x/y"};
  LogCapture log;
  publish();

  std::vector<HubRequest> requests = hub.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const HubRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/publish");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    // A request with an Expect header may hold its body back until the server sends an interim
    // answer.
    EXPECT_EQ(request.headers.count("expect"), 0u);
  }
  // Told apart by account, so the case does not depend on which account is posted first.
  for (const Json& message : messages()) {
    if (message["account"] == "alice") {
      // The files were applied b first, so a.txt in front shows that the message is sorted rather
      // than in order of arrival.
      ASSERT_EQ(message["payload"]["upserts"].size(), 2u);
      EXPECT_EQ(message["payload"]["upserts"][0]["path"], "a.txt");
      EXPECT_EQ(message["payload"]["upserts"][1]["path"], "b.txt");
      EXPECT_EQ(message["payload"]["upserts"][0]["content_keywords"], "ay");
      EXPECT_EQ(message["payload"]["upserts"][0].size(), 12u);
    } else {
      EXPECT_EQ(message["account"], "bob@example.org");
      EXPECT_EQ(message["payload"]["deletes"], Json::array({"Y", "x/y", "z"}));
    }
  }
  EXPECT_TRUE(log.contains("INFO [Watcher][push] alice up=2 del=0 :: a.txt[·/·] b.txt[·/·]\n")) << log.text();
  EXPECT_TRUE(log.contains("INFO [Watcher][push] bob@example.org up=0 del=3 :: \n")) << log.text();
  EXPECT_TRUE(log.contains("INFO [Watcher][push] hub -> 200 ok\n"));

  // An account may keep its entry in the map after publishing, but with nothing left in it.
  for (const auto& [account, changes] : pending.accounts) EXPECT_TRUE(changes.empty()) << account;
  publish();  // nothing new: nothing sent
  EXPECT_EQ(hub.requests().size(), 2u);
}

// Compares the exact text built from a drained batch, without sending it. A rescan alone is enough
// to make a batch. An entry whose object is null is left out of both the upserts and the summary
// count, yet its batch is still made, with empty lists.
TEST_F(HubPublisherTest, WritesTheMessageCompactWithSortedKeys) {
  struct Case {
    const char* name;
    PendingChanges changes;
    std::string expected_body;
    std::string expected_summary;
  } cases[] = {
      {"rescan only", PendingChanges{{}, {}, true},
       R"({"account":"alice","kind":"filesChanged","payload":{"deletes":[],"rescan":true,"upserts":[]}})",
       "[Watcher][push] alice up=0 del=0 :: "},
      {"unreadable entry", PendingChanges{{{"gone.txt", Json()}}, {}, false},
       R"({"account":"alice","kind":"filesChanged","payload":{"deletes":[],"rescan":false,"upserts":[]}})",
       "[Watcher][push] alice up=0 del=0 :: "},
      {"locks and access list",
       PendingChanges{{{"l.txt", entry_object("l.txt", R"([{"id":"1"}])")},
                       {"s.txt", entry_object("s.txt", "[]", R"([{"identity":"bob","rights":"read"}])")}},
                      {"old.txt"},
                      false},
       R"({"account":"alice","kind":"filesChanged","payload":{"deletes":["old.txt"],"rescan":false,"upserts":[)"
       R"({"access_key":"","acl":"[]","content_keywords":"","date_created":"","date_modified":"2024-03-05T14:07:09",)"
       R"("extension":"txt","is_directory":0,"locks":"[{\"id\":\"1\"}]","name":"l.txt","parent_path":"",)"
       R"("path":"l.txt","size":3},)"
       R"({"access_key":"","acl":"[{\"identity\":\"bob\",\"rights\":\"read\"}]","content_keywords":"",)"
       R"("date_created":"","date_modified":"2024-03-05T14:07:09","extension":"txt","is_directory":0,)"
       R"("locks":"[]","name":"s.txt","parent_path":"","path":"s.txt","size":3}]}})",
       "[Watcher][push] alice up=2 del=1 :: l.txt[LOCK/·] s.txt[·/acl]"},
  };
  for (Case& c : cases) {
    pending.accounts["alice"] = c.changes;
    std::vector<HubBatch> batches = drain_pending(pending);
    ASSERT_EQ(batches.size(), 1u) << c.name;
    EXPECT_EQ(hub_message(batches[0]), c.expected_body) << c.name;
    EXPECT_EQ(push_summary(batches[0]), c.expected_summary) << c.name;
  }
  // Draining takes the changes out, so a second call finds none.
  EXPECT_TRUE(drain_pending(pending).empty());
}

// The second apply finds the file gone and its deletion replaces the pending upsert; a path left
// in both lists would give the hub two contradictory statements about it.
TEST_F(HubPublisherTest, SendsOnlyTheDeletionOfAFileCreatedAndDeletedWithinACycle) {
  write("brief.txt", "short lived");
  apply("brief.txt");
  remove("brief.txt");
  apply("brief.txt");
  publish();
  std::vector<Json> sent = messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["payload"]["deletes"], Json::array({"brief.txt"}));
  EXPECT_EQ(sent[0]["payload"]["upserts"], Json::array());
}

// Whatever the outcome, the batch is gone afterwards and is not kept for another attempt. A status
// of 500 logs the answer and an error as well, while 202 logs the answer alone. The byte FF is not
// valid UTF-8 and shows up in the log as the replacement character, EF BF BD.
TEST_F(HubPublisherTest, LogsEveryAnswerAndFailureAndDropsTheBatch) {
  // One byte more than 10 MiB (10 * 1048576 = 10485760). The answer's status is still logged, but
  // with no text after it.
  std::string too_large(10485761, 'x');
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> expected_lines;
  } cases[] = {
      {"accepted", [this] { hub.answer_with(202, "queued \xFF"); },
       {"INFO [Watcher][push] hub -> 202 queued \xEF\xBF\xBD\n"}},
      {"server error", [this] { hub.answer_with(500, "boom"); },
       {"INFO [Watcher][push] hub -> 500 boom\n", "ERROR [Watcher] hub /publish for alice returned 500\n"}},
      {"oversized answer", [&] { hub.answer_with(200, too_large); },
       {"INFO [Watcher][push] hub -> 200 \n"}},
      {"bad address", [this] { config.set("hub_url", "not a url"); },
       {"ERROR [Watcher] hub /publish for alice failed: ",
        " (files.db still updated; drift recovers on next fetchFilesIndex)\n"}},
  };
  for (Case& c : cases) {
    // The cases share one config and hub, so a setup stays in force for those after it. The bad
    // address comes last because it would keep later cases from reaching the hub.
    c.setup();
    // The least that makes a batch to send.
    pending.accounts["alice"].rescan = true;
    LogCapture log;
    publish();
    for (const std::string& line : c.expected_lines) EXPECT_TRUE(log.contains(line)) << c.name << "\n" << log.text();
    EXPECT_TRUE(pending.accounts["alice"].empty()) << c.name;
  }
}

TEST_F(HubPublisherTest, ReportsAHubThatIsDown) {
  // A bound socket that does not listen refuses connections.
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname then tells which. The
  // socket stays open until publishing is over, so that no other program can take the port and
  // answer.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size), 0);
  config.set("hub_url", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/publish");

  // Two accounts, to show that a failure for one does not keep the other from being tried and
  // logged.
  pending.accounts["alice"].deletes = {"a.txt"};
  pending.accounts["bob"].deletes = {"b.txt"};
  LogCapture log;
  publish();
  ::close(socket);
  for (const char* account : {"alice", "bob"}) {
    EXPECT_TRUE(log.contains(std::string("ERROR [Watcher] hub /publish for ") + account + " failed: ")) << log.text();
  }
  EXPECT_TRUE(log.contains(" (files.db still updated; drift recovers on next fetchFilesIndex)\n"));
  EXPECT_TRUE(pending.accounts["alice"].empty());
}

TEST_F(HubPublisherTest, GivesUpOnAHubThatNeverAnswersAndGoesOn) {
  hub.never_answer();
  pending.accounts["alice"].rescan = true;
  LogCapture log;
  publish();  // returns once nothing arrived for two seconds
  EXPECT_TRUE(log.contains("ERROR [Watcher] hub /publish for alice failed: ")) << log.text();
  // The hub did receive the request; only the answer was missing.
  EXPECT_EQ(hub.requests().size(), 1u);

  hub.answer_with(200, "ok");
  pending.accounts["alice"].rescan = true;
  LogCapture later;
  publish();
  EXPECT_TRUE(later.contains("INFO [Watcher][push] hub -> 200 ok\n")) << later.text();
  // One more than before: the batch that timed out is not sent again along with the new one.
  EXPECT_EQ(hub.requests().size(), 2u);
}

}  // namespace
}  // namespace norrith::testing
