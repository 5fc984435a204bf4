// The watch backend setting: which notifier the watcher takes, and the one
// line that says so (and why, when fanotify is refused).
#include "watcher/watch_backend.h"

#include "support/log_capture.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace norrith::testing {
namespace {

TEST(WatchBackendTest, TakesTheConfiguredBackendAndSaysWhyWhenFanotifyIsRefused) {
  TempTree tree;
  tree.make_dir("Accounts/alice.macnt/account.web");
  const std::vector<WatchRoot> here = {{tree.path("Accounts/alice.macnt/account.web"), "alice"}};
  // procfs takes no fanotify marks that report file identifiers.
  const std::vector<WatchRoot> refusing = {{"/proc/self/alice.macnt/account.web", "alice"}};
  // Whether fanotify works here depends on the kernel, the rights of the process and the file
  // system of the temporary tree, so it is asked once; an empty refusal means it does.
  const bool fanotify_here = fanotify_refusal({tree.root()}).empty();
  const std::string refused = "fanotify mark on the file system of /proc/self: Operation not supported";
  // Case and surrounding blanks of the setting are ignored, and an empty one acts like "auto".
  // Under "auto" a refusal is only an INFO line; asking for "fanotify" by name makes it an ERROR,
  // though inotify is taken either way.
  struct Case {
    const char* setting;
    const std::vector<WatchRoot>* roots;
    std::string line;
  } cases[] = {
      {"inotify", &here, "INFO [Watcher] watch backend: inotify (one watch per folder)\n"},
      {" Inotify ", &refusing, "INFO [Watcher] watch backend: inotify (one watch per folder)\n"},
      {"", &refusing, "INFO [Watcher] watch backend: inotify (fanotify unavailable: " + refused + ")\n"},
      {"auto", &refusing, "INFO [Watcher] watch backend: inotify (fanotify unavailable: " + refused + ")\n"},
      {"fanotify", &refusing, "ERROR [Watcher] watch backend: fanotify refused (" + refused + "); using inotify\n"},
      {"auto", &here, "INFO [Watcher] watch backend: fanotify (one mark per file system)\n"},
      {"FANOTIFY", &here, "INFO [Watcher] watch backend: fanotify (one mark per file system)\n"},
  };
  for (const Case& c : cases) {
    // Skips just the rows that expect fanotify to be taken; the inotify row for the same roots
    // still runs.
    if (!fanotify_here && c.roots == &here && std::string(c.line).find("fanotify (one") != std::string::npos) continue;
    Config config = default_config();
    config.set("watch_backend", c.setting);
    // A new capture for each case, so the count below sees the line of this choice alone.
    LogCapture log;
    NotifierFactory create = choose_notifier(config, *c.roots);
    EXPECT_TRUE(create) << c.setting;
    std::string text = log.text();
    EXPECT_TRUE(text.ends_with(c.line)) << c.setting << "\n" << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

}  // namespace
}  // namespace norrith::testing
