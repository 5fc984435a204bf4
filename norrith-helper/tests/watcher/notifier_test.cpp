// Both kernel notifiers against the same cases: each test runs once per
// backend (fanotify cases are skipped, with the kernel's reason, where marks
// cannot be placed).
#include "watcher/notifier.h"

#include "watcher/watch_loop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace norrith {
namespace {

using EventPaths = std::vector<std::vector<std::string>>;
namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kDebounce(50);
constexpr std::chrono::seconds kDeadline(10);

void write_file(const std::string& path, const std::string& text = "x") {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

bool starts_with_folder(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Keeps every batch the notifier delivers and lets the test wait for them.
class Collector {
 public:
  BatchHandler handler() {
    return [this](NotifierBatch batch) {
      std::lock_guard<std::mutex> lock(mutex_);
      batches_.push_back(std::move(batch));
      arrived_.notify_all();
    };
  }

  // True when `done` held for the batches so far before the deadline.
  bool wait_until(const std::function<bool(const std::vector<NotifierBatch>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, kDeadline, [&] { return done(batches_); });
  }

  bool wait_for_path(const std::string& path) {
    return wait_until([&](const std::vector<NotifierBatch>& batches) {
      for (const NotifierBatch& batch : batches)
        for (const ChangeEvent& event : batch.events)
          for (const std::string& seen : event.paths)
            if (seen == path) return true;
      return false;
    });
  }

  // The paths of the plain (not rescan) events that touch `folder`.
  EventPaths events_under(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    EventPaths events;
    for (const NotifierBatch& batch : batches_) {
      for (const ChangeEvent& event : batch.events) {
        if (event.rescan) continue;
        for (const std::string& path : event.paths) {
          if (starts_with_folder(path, folder)) {
            events.push_back(event.paths);
            break;
          }
        }
      }
    }
    return events;
  }

  // The distinct paths of those events, in order of first appearance. How
  // often a path comes depends on timing; merging is the debouncer's test.
  std::vector<std::string> paths_under(const std::string& folder) {
    std::vector<std::string> paths;
    for (const auto& event : events_under(folder))
      for (const std::string& path : event)
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    return paths;
  }

  bool any_rescan() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const NotifierBatch& batch : batches_)
      for (const ChangeEvent& event : batch.events)
        if (event.rescan) return true;
    return false;
  }

  // Every path named by a rescan event.
  std::set<std::string> rescan_paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> paths;
    for (const NotifierBatch& batch : batches_)
      for (const ChangeEvent& event : batch.events)
        if (event.rescan) paths.insert(event.paths.begin(), event.paths.end());
    return paths;
  }

  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> errors;
    for (const NotifierBatch& batch : batches_) {
      EXPECT_TRUE(batch.errors.empty() || batch.events.empty());
      errors.insert(errors.end(), batch.errors.begin(), batch.errors.end());
    }
    return errors;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<NotifierBatch> batches_;
};

// Holds the notifier's worker inside the handler until released, so that
// the kernel queue fills as it does while the helper waits for the CPU.
// Shared with the handler, which may still run when a test body ends early.
class HandlerGate {
 public:
  static BatchHandler hold(const std::shared_ptr<HandlerGate>& gate, BatchHandler forward) {
    return [gate, forward = std::move(forward)](NotifierBatch batch) {
      {
        std::unique_lock<std::mutex> lock(gate->mutex_);
        gate->entered_ = true;
        gate->changed_.notify_all();
        gate->changed_.wait(lock, [&] { return gate->released_; });
      }
      forward(std::move(batch));
    };
  }

  bool wait_until_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return entered_; });
  }

  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

struct Backend {
  const char* name;
  NotifierFactory create;
  NotifierFactory create_bounded;  // with a kernel queue that other traffic can overflow
  const char* queue_limit_file;
  bool marks_file_systems;  // fanotify: refused without a recent kernel and CAP_SYS_ADMIN
};

const Backend kInotify{"inotify", create_inotify_notifier, create_inotify_notifier,
                       "/proc/sys/fs/inotify/max_queued_events", false};
const Backend kFanotify{"fanotify", create_fanotify_notifier, create_bounded_fanotify_notifier,
                        "/proc/sys/fs/fanotify/max_queued_events", true};

void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) { return info.param.name; }

// A temporary tree with the watched folder `watched_` and a folder of its own
// for sentinel files, which tell the test that earlier events have settled.
class NotifierTest : public ::testing::Test {
 protected:
  virtual const Backend& backend() const = 0;

  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "notifier-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    watched_ = root_ + "/watched";
    sentinels_ = root_ + "/sentinels";
    fs::create_directories(watched_);
    fs::create_directories(sentinels_);
    if (backend().marks_file_systems) {
      const std::string refusal = fanotify_refusal({root_});
      if (!refusal.empty()) GTEST_SKIP() << "fanotify refused on this machine: " << refusal;
    }
  }

  void TearDown() override {
    if (notifier_) notifier_->stop();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void start(bool recursive, BatchHandler handler = {}, const NotifierFactory* create = nullptr) {
    std::string error;
    const NotifierFactory& factory = create != nullptr ? *create : backend().create;
    notifier_ = factory(kDebounce, handler ? std::move(handler) : collector_.handler(), error);
    ASSERT_NE(notifier_, nullptr) << error;
    EXPECT_TRUE(notifier_->watch(watched_, recursive, error)) << error;
    EXPECT_TRUE(notifier_->watch(sentinels_, false, error)) << error;
  }

  // Events settle in order of their last event, so once a sentinel written
  // now has been delivered, everything done before it has been too.
  void settle() {
    const std::string sentinel = sentinels_ + "/" + std::to_string(sentinel_count_++);
    write_file(sentinel);
    ASSERT_TRUE(collector_.wait_for_path(sentinel)) << "no event for " << sentinel;
  }

  std::string in_watched(const std::string& relative) const { return watched_ + "/" + relative; }

  Collector collector_;  // outlives the notifier that calls it
  std::unique_ptr<Notifier> notifier_;
  std::string root_;
  std::string watched_;
  std::string sentinels_;
  int sentinel_count_ = 0;
};

class NotifierBackendTest : public NotifierTest, public ::testing::WithParamInterface<Backend> {
 protected:
  const Backend& backend() const override { return GetParam(); }
};

struct FileChangeCase {
  const char* name;
  bool exists_before;
  std::function<void(const std::string& path)> change;
};

void PrintTo(const FileChangeCase& change, std::ostream* out) { *out << change.name; }

class NotifierFileChangeTest : public NotifierTest,
                               public ::testing::WithParamInterface<std::tuple<Backend, FileChangeCase>> {
 protected:
  const Backend& backend() const override { return std::get<0>(GetParam()); }
  const FileChangeCase& change() const { return std::get<1>(GetParam()); }
};

TEST_P(NotifierFileChangeTest, ReportsTheChangedFile) {
  const std::string file = in_watched("file.txt");
  if (change().exists_before) write_file(file);
  start(true);
  change().change(file);
  settle();
  EXPECT_EQ(collector_.paths_under(watched_), std::vector<std::string>{file});
  EXPECT_EQ(collector_.errors(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Changes, NotifierFileChangeTest,
    ::testing::Combine(
        ::testing::Values(kInotify, kFanotify),
        ::testing::Values(
            FileChangeCase{"created", false, [](const std::string& path) { write_file(path, "new"); }},
            FileChangeCase{"modified", true, [](const std::string& path) { write_file(path, "more"); }},
            FileChangeCase{"deleted", true, [](const std::string& path) { ::unlink(path.c_str()); }},
            // truncate(2) opens nothing, so no close follows the change.
            FileChangeCase{"truncated", true, [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }},
            FileChangeCase{"attributes", true, [](const std::string& path) { ::chmod(path.c_str(), 0600); }})),
    [](const ::testing::TestParamInfo<std::tuple<Backend, FileChangeCase>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// A file written and kept open is reported while its writer holds it, and
// again once it is closed: what was taken while it was open may not be its
// last state.
TEST_P(NotifierBackendTest, ReportsAFileKeptOpenAndAgainWhenItIsClosed) {
  const std::string file = in_watched("open.log");
  write_file(file);
  start(true);
  const int descriptor = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(descriptor, 0) << std::strerror(errno);
  ASSERT_EQ(::write(descriptor, "first", 5), 5);
  settle();
  const auto events_for_file = [&] {
    const EventPaths events = collector_.events_under(watched_);
    return std::count(events.begin(), events.end(), std::vector<std::string>{file});
  };
  const auto while_open = events_for_file();
  EXPECT_GE(while_open, 1) << "no event while the file is open";
  ASSERT_EQ(::write(descriptor, "second", 6), 6);
  settle();
  ::close(descriptor);
  settle();
  EXPECT_GT(events_for_file(), while_open) << "the close was not reported again";
  EXPECT_EQ(collector_.paths_under(watched_), std::vector<std::string>{file});
}

TEST_P(NotifierBackendTest, ReportsBothPathsOfARenameOldFirst) {
  write_file(in_watched("old.txt"));
  start(true);
  fs::rename(in_watched("old.txt"), in_watched("new.txt"));
  settle();
  EXPECT_EQ(collector_.events_under(watched_),
            (EventPaths{{in_watched("old.txt"), in_watched("new.txt")}}));
}

TEST_P(NotifierBackendTest, JoinsNamesToTheWatchedPathWithOneSlash) {
  std::string error;
  notifier_ = backend().create(kDebounce, collector_.handler(), error);
  ASSERT_NE(notifier_, nullptr) << error;
  ASSERT_TRUE(notifier_->watch(watched_ + "/", false, error)) << error;
  write_file(in_watched("file.txt"));
  EXPECT_TRUE(collector_.wait_for_path(in_watched("file.txt")));
}

// A folder that appears under a recursive watch is watched at once, and what
// got into it before its watch existed is reported as well.
struct NewFolderCase {
  const char* name;
  bool moved_in;
};

void PrintTo(const NewFolderCase& folder, std::ostream* out) { *out << folder.name; }

class NotifierNewFolderTest : public NotifierTest,
                              public ::testing::WithParamInterface<std::tuple<Backend, NewFolderCase>> {
 protected:
  const Backend& backend() const override { return std::get<0>(GetParam()); }
  bool moved_in() const { return std::get<1>(GetParam()).moved_in; }
};

TEST_P(NotifierNewFolderTest, WatchesTheNewFolderAndReportsWhatIsInside) {
  start(true);
  const std::string made = moved_in() ? root_ + "/outside" : in_watched("new");
  fs::create_directories(made + "/deep");
  write_file(made + "/file.txt");
  write_file(made + "/deep/file.txt");
  if (moved_in()) fs::rename(made, in_watched("new"));
  settle();
  write_file(in_watched("new/deep/later.txt"));
  settle();

  const std::vector<std::string> paths = collector_.paths_under(watched_);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), (std::set<std::string>{in_watched("new"), in_watched("new/file.txt"),
                                             in_watched("new/deep"), in_watched("new/deep/file.txt"),
                                             in_watched("new/deep/later.txt")}));
}

INSTANTIATE_TEST_SUITE_P(Folders, NotifierNewFolderTest,
                         ::testing::Combine(::testing::Values(kInotify, kFanotify),
                                            ::testing::Values(NewFolderCase{"created", false},
                                                              NewFolderCase{"moved_in", true})),
                         [](const ::testing::TestParamInfo<std::tuple<Backend, NewFolderCase>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The storage tree is filled by its users: a link inside a folder that
// appears may lead anywhere (to "/", into another account) and is reported as
// an entry, never walked into or watched.
TEST_P(NotifierBackendTest, NeverFollowsALinkInAFolderThatAppears) {
  fs::create_directories(root_ + "/outside");
  fs::create_directories(root_ + "/incoming/inner");
  fs::create_directory_symlink(root_ + "/outside", root_ + "/incoming/out");
  fs::create_directory_symlink(root_ + "/outside", root_ + "/incoming/inner/deeper");
  start(true);
  fs::rename(root_ + "/incoming", in_watched("new"));
  settle();
  write_file(root_ + "/outside/secret.txt");
  settle();

  const std::vector<std::string> paths = collector_.paths_under(watched_);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{in_watched("new"), in_watched("new/out"), in_watched("new/inner"),
                                   in_watched("new/inner/deeper")}));
}

TEST_P(NotifierBackendTest, ReportsChangesInARenamedFolderUnderItsNewPath) {
  fs::create_directories(in_watched("before/deep"));
  start(true);
  fs::rename(in_watched("before"), in_watched("after"));
  settle();
  write_file(in_watched("after/deep/file.txt"));
  settle();

  const EventPaths events = collector_.events_under(watched_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), (std::vector<std::string>{in_watched("before"), in_watched("after")}));
  EXPECT_EQ(events.back(), std::vector<std::string>{in_watched("after/deep/file.txt")});
  for (const auto& event : events)
    for (const std::string& path : event) EXPECT_FALSE(starts_with_folder(path, in_watched("before")));
}

// A folder made, and a watched folder moved into it, before the notifier
// reads either event (the helper waiting for the CPU): the new folder's
// listing meets the moved one while its old place's move is still queued.
// Changes in the moved folder are still reported afterwards.
TEST_P(NotifierBackendTest, WatchesAFolderMovedIntoANewOneBeforeItsMoveWasRead) {
  fs::create_directories(in_watched("Docs/Sub/Deep"));
  auto gate = std::make_shared<HandlerGate>();
  start(true, HandlerGate::hold(gate, collector_.handler()));
  write_file(in_watched("first.txt"));
  ASSERT_TRUE(gate->wait_until_held());
  fs::create_directory(in_watched("New"));
  fs::rename(in_watched("Docs/Sub"), in_watched("New/Sub"));
  gate->release();
  settle();
  write_file(in_watched("New/Sub/later.txt"));
  write_file(in_watched("New/Sub/Deep/deeper.txt"));
  settle();

  const std::vector<std::string> paths = collector_.paths_under(watched_);
  const std::set<std::string> seen(paths.begin(), paths.end());
  EXPECT_TRUE(seen.count(in_watched("New/Sub/later.txt")));
  EXPECT_TRUE(seen.count(in_watched("New/Sub/Deep/deeper.txt")));
  for (const std::string& path : paths) EXPECT_FALSE(starts_with_folder(path, in_watched("Docs/Sub"))) << path;
}

TEST_P(NotifierBackendTest, NonRecursiveWatchReportsOnlyTheFoldersOwnEntries) {
  fs::create_directories(in_watched("child"));
  start(false);
  write_file(in_watched("child/grandchild.txt"));
  fs::create_directories(in_watched("made"));
  write_file(in_watched("made/inside.txt"));
  write_file(in_watched("direct.txt"));
  settle();
  EXPECT_EQ(collector_.paths_under(watched_),
            (std::vector<std::string>{in_watched("made"), in_watched("direct.txt")}));
}

TEST_P(NotifierBackendTest, RemovedWatchedFoldersEndQuietlyWithoutErrors) {
  fs::create_directories(in_watched("sub"));
  write_file(in_watched("sub/file.txt"));
  start(true);
  fs::remove_all(watched_);
  settle();
  EXPECT_EQ(collector_.errors(), std::vector<std::string>{});
  EXPECT_EQ(collector_.paths_under(watched_),
            (std::vector<std::string>{in_watched("sub/file.txt"), in_watched("sub")}));

  std::string error;
  EXPECT_FALSE(notifier_->watch(watched_, true, error));
  EXPECT_NE(error, "");
}

TEST_P(NotifierBackendTest, ReportsEveryPathOfARemovedTree) {
  fs::create_directories(in_watched("Docs/Sub/Deep"));
  write_file(in_watched("Docs/Sub/Deep/file.txt"));
  write_file(in_watched("Docs/top.txt"));
  start(true);
  fs::remove_all(in_watched("Docs"));
  settle();
  const std::vector<std::string> paths = collector_.paths_under(watched_);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{in_watched("Docs"), in_watched("Docs/top.txt"), in_watched("Docs/Sub"),
                                   in_watched("Docs/Sub/Deep"), in_watched("Docs/Sub/Deep/file.txt")}));
  EXPECT_EQ(collector_.errors(), std::vector<std::string>{});
}

// Trees registered the way the watcher arms them: what lies outside them,
// or inside their excluded folders, is never reported, whatever the kernel
// sees; a rename across that border is the arrival or removal of one path.
TEST_P(NotifierBackendTest, ReportsNothingOutsideTheTreesOrInTheirExcludedFolders) {
  for (const char* folder : {"private/index", "private/notes", "Docs"}) fs::create_directories(in_watched(folder));
  fs::create_directories(root_ + "/elsewhere");
  write_file(in_watched("Docs/leaving.txt"));
  write_file(in_watched("private/index/arriving.txt"));
  std::string error;
  notifier_ = backend().create(kDebounce, collector_.handler(), error);
  ASSERT_NE(notifier_, nullptr) << error;
  EXPECT_GT(register_watches(*notifier_, {{watched_, "alice"}}, {"private/index"}), 0u);
  ASSERT_TRUE(notifier_->watch(sentinels_, false, error)) << error;

  write_file(root_ + "/elsewhere/outside.txt");
  write_file(in_watched("private/index/files.db"));
  fs::create_directories(in_watched("private/index/sub"));
  write_file(in_watched("private/index/sub/deeper.db"));
  write_file(in_watched("private/notes/note.txt"));
  write_file(in_watched("Docs/doc.txt"));
  write_file(in_watched("top.txt"));
  fs::rename(in_watched("Docs/leaving.txt"), root_ + "/elsewhere/left.txt");
  fs::rename(in_watched("private/index/arriving.txt"), in_watched("Docs/arrived.txt"));
  settle();

  EXPECT_EQ(collector_.events_under(root_ + "/elsewhere"), EventPaths{});
  EXPECT_EQ(collector_.events_under(in_watched("private/index")), EventPaths{});
  const std::vector<std::string> paths = collector_.paths_under(watched_);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{in_watched("private/notes/note.txt"), in_watched("Docs/doc.txt"),
                                   in_watched("top.txt"), in_watched("Docs/leaving.txt"),
                                   in_watched("Docs/arrived.txt")}));
}

// Folders that appear at the top of a storage or in `private/` (watched for
// their own entries only, because the excluded folders lie there) are
// watched at once with everything beneath them, and what they held on
// arrival is reported; the excluded folders get no watch even when they
// appear later, and a `private/` made later keeps them out as well.
TEST_P(NotifierBackendTest, WatchesTheFoldersThatAppearBesideTheExcludedOnes) {
  const std::string alice = in_watched("alice");
  const std::string bob = in_watched("bob");
  fs::create_directories(alice + "/Docs/Sub");
  fs::create_directories(alice + "/private/index");
  fs::create_directories(bob);
  write_file(alice + "/Docs/Sub/c.txt");
  std::string error;
  notifier_ = backend().create(kDebounce, collector_.handler(), error);
  ASSERT_NE(notifier_, nullptr) << error;
  EXPECT_GT(register_watches(*notifier_, {{alice, "alice"}, {bob, "bob"}},
                             {"private/index", "private/IM", "private/logs"}),
            0u);
  ASSERT_TRUE(notifier_->watch(sentinels_, false, error)) << error;

  fs::create_directory(alice + "/Projects");
  write_file(alice + "/Projects/plan.txt");
  fs::create_directories(alice + "/New/Deep");
  write_file(alice + "/New/Deep/n.txt");
  fs::rename(alice + "/Docs/Sub", alice + "/Sub");
  fs::create_directory(alice + "/private/notes2");
  write_file(alice + "/private/notes2/a.txt");
  fs::create_directories(alice + "/private/IM/sub");
  write_file(alice + "/private/IM/sub/chat.txt");
  fs::create_directories(bob + "/private/index/sub");
  write_file(bob + "/private/index/files.db");
  fs::create_directory(bob + "/private/notes");
  write_file(bob + "/private/notes/n.txt");
  settle();
  for (const std::string& folder : {alice + "/Projects", alice + "/New/Deep", alice + "/Sub",
                                    alice + "/private/notes2", bob + "/private/notes", alice + "/private/IM/sub",
                                    bob + "/private/index/sub"}) {
    write_file(folder + "/later.txt");
  }
  settle();

  const std::vector<std::string> paths = collector_.paths_under(watched_);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{alice + "/Projects", alice + "/Projects/plan.txt", alice + "/Projects/later.txt",
                                   alice + "/New", alice + "/New/Deep", alice + "/New/Deep/n.txt",
                                   alice + "/New/Deep/later.txt", alice + "/Docs/Sub", alice + "/Sub",
                                   alice + "/Sub/c.txt", alice + "/Sub/later.txt", alice + "/private/notes2",
                                   alice + "/private/notes2/a.txt", alice + "/private/notes2/later.txt",
                                   alice + "/private/IM", bob + "/private", bob + "/private/index",
                                   bob + "/private/notes", bob + "/private/notes/n.txt",
                                   bob + "/private/notes/later.txt"}));
  EXPECT_FALSE(collector_.any_rescan());
  EXPECT_EQ(collector_.errors(), std::vector<std::string>{});
}

TEST_P(NotifierBackendTest, StopIsIdempotentAndNoBatchFollowsIt) {
  std::atomic<bool> stopped{false};
  std::atomic<bool> called_after_stop{false};
  start(true, [&](NotifierBatch) {
    if (stopped) called_after_stop = true;
  });
  for (int i = 0; i < 50; ++i) write_file(in_watched(std::to_string(i)));
  notifier_->stop();
  stopped = true;
  notifier_->stop();
  for (int i = 50; i < 100; ++i) write_file(in_watched(std::to_string(i)));
  std::string error;
  EXPECT_FALSE(notifier_->watch(watched_, true, error));
  // Only waiting shows that nothing arrives: give held events time to settle.
  std::this_thread::sleep_for(kDebounce * 3);
  notifier_.reset();
  EXPECT_FALSE(called_after_stop);
}

TEST_P(NotifierBackendTest, ReportsEveryFileOfABurst) {
  start(true);
  fs::create_directories(in_watched("burst"));
  std::set<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    const std::string file = in_watched("burst/" + std::to_string(i) + ".txt");
    write_file(file, "content");
    expected.insert(file);
  }
  std::set<std::string> seen;
  EXPECT_TRUE(collector_.wait_until([&](const std::vector<NotifierBatch>& batches) {
    seen.clear();
    for (const NotifierBatch& batch : batches)
      for (const ChangeEvent& event : batch.events) {
        EXPECT_FALSE(event.rescan);
        for (const std::string& path : event.paths)
          if (expected.count(path) != 0) seen.insert(path);
      }
    return seen.size() == expected.size();
  }));
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_EQ(collector_.errors(), std::vector<std::string>{});
}

// A re-arm in place while files keep coming (fanotify swaps its kernel
// group; inotify walks its trees again on the same instance): every file is
// still reported. It counts what an arming counts: fanotify its one file
// system, inotify the two folders watched.
TEST_P(NotifierBackendTest, ReArmsInPlaceWithoutLosingAChange) {
  start(true);
  const std::optional<std::size_t> placed(backend().marks_file_systems ? 1 : 2);
  std::set<std::string> expected;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 200; ++i) {
      const std::string file = in_watched(std::to_string(round) + "-" + std::to_string(i) + ".txt");
      write_file(file);
      expected.insert(file);
      if (i == 100) {
        EXPECT_EQ(notifier_->rearm(), placed);
      }
    }
  }
  std::set<std::string> seen;
  EXPECT_TRUE(collector_.wait_until([&](const std::vector<NotifierBatch>& batches) {
    seen.clear();
    for (const NotifierBatch& batch : batches)
      for (const ChangeEvent& event : batch.events)
        for (const std::string& path : event.paths)
          if (expected.count(path) != 0) seen.insert(path);
    return seen.size() == expected.size();
  }));
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_EQ(collector_.errors(), std::vector<std::string>{});
  settle();  // the new group reports what comes after the swaps
  // inotify's re-arms met no folder unwatched: nothing went unseen. (A
  // fanotify swap may count a busy old queue as lost.)
  if (!backend().marks_file_systems) {
    EXPECT_FALSE(collector_.any_rescan());
  }
  notifier_->stop();
  EXPECT_EQ(notifier_->rearm(), std::nullopt);
}

// While the handler is held up a bounded kernel queue fills and overflows;
// lost events then come as one rescan naming every watched top folder.
TEST_P(NotifierBackendTest, QueueOverflowReportsARescanOfEveryWatchedFolder) {
  std::ifstream limit_file(backend().queue_limit_file);
  long queue_limit = 0;
  if (!(limit_file >> queue_limit) || queue_limit > 100000) {
    GTEST_SKIP() << "kernel event queue too large to overflow quickly";
  }

  auto gate = std::make_shared<HandlerGate>();
  start(true, HandlerGate::hold(gate, collector_.handler()), &backend().create_bounded);

  write_file(in_watched("first.txt"));
  EXPECT_TRUE(gate->wait_until_held());
  if (backend().marks_file_systems) {
    // fanotify folds an event into any queued one for the same file: only
    // new names fill its queue.
    for (long i = 0; i < queue_limit + 100; ++i) {
      const int made = ::open(in_watched("n" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      EXPECT_GE(made, 0);
      ::close(made);
    }
  }
  // Writes to two files in turn queue one event each: inotify folds only
  // an event that repeats the one queued last.
  const int first = ::open(in_watched("a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const int second = ::open(in_watched("b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  for (long i = 0; i < queue_limit / 2 + 100; ++i) {
    EXPECT_EQ(::write(first, "x", 1), 1);
    EXPECT_EQ(::write(second, "x", 1), 1);
  }
  ::close(first);
  ::close(second);
  gate->release();

  std::vector<std::string> rescan_paths;
  EXPECT_TRUE(collector_.wait_until([&](const std::vector<NotifierBatch>& batches) {
    for (const NotifierBatch& batch : batches)
      for (const ChangeEvent& event : batch.events)
        if (event.rescan) {
          rescan_paths = event.paths;
          return true;
        }
    return false;
  }));
  EXPECT_EQ(rescan_paths, (std::vector<std::string>{watched_, sentinels_}));
}

// Other processes' traffic on the same file system, more new files than a
// bounded queue holds (the kernel's default bound unless set lower; 40 000
// at most), while the notifier is held up (as when the helper waits for the
// CPU): nothing is lost, so nobody is told to rescan, and the one change of
// ours in that moment is reported as itself.
TEST_P(NotifierBackendTest, OthersTrafficWhileHeldUpCostsNoRescan) {
  long queue_limit = 0;
  if (!(std::ifstream(kFanotify.queue_limit_file) >> queue_limit) || queue_limit <= 0) queue_limit = 16384;
  const long outside_files = std::min(queue_limit, 39000L) + 1000;
  const std::string elsewhere = root_ + "/elsewhere";
  fs::create_directories(elsewhere);
  auto gate = std::make_shared<HandlerGate>();
  start(true, HandlerGate::hold(gate, collector_.handler()));

  write_file(in_watched("first.txt"));
  ASSERT_TRUE(gate->wait_until_held());
  for (long i = 0; i < outside_files; ++i) {
    const int made = ::open((elsewhere + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(made, 0) << std::strerror(errno);
    ::close(made);
  }
  write_file(in_watched("ours.txt"));
  gate->release();
  settle();

  EXPECT_EQ(collector_.paths_under(watched_),
            (std::vector<std::string>{in_watched("first.txt"), in_watched("ours.txt")}));
  EXPECT_FALSE(collector_.any_rescan());
  EXPECT_EQ(collector_.errors(), std::vector<std::string>{});
}

// A folder named like the text the kernel gives a removed folder's path is
// an ordinary folder.
TEST_P(NotifierBackendTest, ReportsChangesInAFolderNamedAsIfRemoved) {
  fs::create_directories(in_watched("Old (deleted)/deep"));
  start(true);
  write_file(in_watched("Old (deleted)/file.txt"));
  write_file(in_watched("Old (deleted)/deep/file.txt"));
  settle();
  const std::vector<std::string> paths = collector_.paths_under(watched_);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{in_watched("Old (deleted)/file.txt"), in_watched("Old (deleted)/deep/file.txt")}));
}

INSTANTIATE_TEST_SUITE_P(Backends, NotifierBackendTest, ::testing::Values(kInotify, kFanotify), backend_name);

// inotify re-arms on its own instance while its worker goes on reading.
class InotifyRearmTest : public NotifierTest {
 protected:
  const Backend& backend() const override { return kInotify; }

  // The inotify queue's bound; 0 when it is too large to overflow quickly.
  static long overflowable_queue_limit() {
    long limit = 0;
    if (!(std::ifstream(kInotify.queue_limit_file) >> limit) || limit > 100000) return 0;
    return limit;
  }
};

// Folders arrive while the worker is held (as when the helper waits for the
// CPU), so the re-arm's walk meets each one before its arrival is read and
// watches it first. Each is still reported with what it holds, changes in
// it later are reported under its path, and nothing is called lost.
TEST_F(InotifyRearmTest, AFolderThatArrivesBeforeTheReArmIsReportedWholeAndNothingIsLost) {
  fs::create_directories(in_watched("Docs/Sub/Deep"));
  fs::create_directories(root_ + "/outside/In/Deep");
  auto gate = std::make_shared<HandlerGate>();
  start(true, HandlerGate::hold(gate, collector_.handler()));
  write_file(in_watched("first.txt"));
  ASSERT_TRUE(gate->wait_until_held());

  struct Arrival {
    const char* name;
    std::function<void()> arrive;
  };
  const std::vector<Arrival> arrivals = {
      {"Made", [&] { fs::create_directories(in_watched("Made/Deep")); }},
      {"MovedWithin", [&] { fs::rename(in_watched("Docs/Sub"), in_watched("MovedWithin")); }},
      {"MovedIn", [&] { fs::rename(root_ + "/outside/In", in_watched("MovedIn")); }},
  };
  for (const Arrival& arrival : arrivals) {
    arrival.arrive();
    write_file(in_watched(std::string(arrival.name) + "/a.txt"));
    write_file(in_watched(std::string(arrival.name) + "/Deep/b.txt"));
  }
  EXPECT_EQ(notifier_->rearm(), std::optional<std::size_t>(2));  // not ASSERT: the worker waits for the release
  for (const Arrival& arrival : arrivals) write_file(in_watched(std::string(arrival.name) + "/Deep/during.txt"));
  gate->release();
  settle();
  for (const Arrival& arrival : arrivals) write_file(in_watched(std::string(arrival.name) + "/Deep/later.txt"));
  settle();

  const std::vector<std::string> paths = collector_.paths_under(watched_);
  const std::set<std::string> seen(paths.begin(), paths.end());
  for (const Arrival& arrival : arrivals) {
    for (const char* file : {"/a.txt", "/Deep/b.txt", "/Deep/during.txt", "/Deep/later.txt"}) {
      EXPECT_TRUE(seen.count(in_watched(arrival.name + std::string(file)))) << arrival.name << file;
    }
  }
  for (const std::string& path : paths) EXPECT_FALSE(starts_with_folder(path, in_watched("Docs/Sub"))) << path;
  EXPECT_EQ(collector_.rescan_paths(), std::set<std::string>{});
  EXPECT_EQ(collector_.errors(), std::vector<std::string>{});
}

// An overflow loses the moves of two watched folders: one within the tree,
// whose watch still stands for its old path, and one out of it, whose watch
// still reports. A re-arm gives the first its path, naming it in a rescan
// (what changed in it went unseen), and drops the second.
TEST_F(InotifyRearmTest, AfterLostEventsGivesAMovedFolderItsPathAndDropsOneThatLeft) {
  const long queue_limit = overflowable_queue_limit();
  if (queue_limit == 0) GTEST_SKIP() << "kernel event queue too large to overflow quickly";
  fs::create_directories(in_watched("Old/Deep"));
  fs::create_directories(in_watched("Leaving"));
  fs::create_directories(root_ + "/outside");
  auto gate = std::make_shared<HandlerGate>();
  start(true, HandlerGate::hold(gate, collector_.handler()));
  write_file(in_watched("first.txt"));
  ASSERT_TRUE(gate->wait_until_held());
  // Writes to two files in turn queue one event each, until the queue
  // overflows; the moves after them are lost.
  const int first = ::open(in_watched("a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const int second = ::open(in_watched("b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  for (long i = 0; i < queue_limit / 2 + 100; ++i) {
    EXPECT_EQ(::write(first, "x", 1), 1);
    EXPECT_EQ(::write(second, "x", 1), 1);
  }
  ::close(first);
  ::close(second);
  fs::rename(in_watched("Old"), in_watched("New"));
  fs::rename(in_watched("Leaving"), root_ + "/outside/Left");
  gate->release();
  ASSERT_TRUE(collector_.wait_until([](const std::vector<NotifierBatch>& batches) {
    return std::ranges::any_of(batches, [](const NotifierBatch& batch) {
      return std::ranges::any_of(batch.events, [](const ChangeEvent& event) { return event.rescan; });
    });
  }));
  settle();
  const std::set<std::string> rescans_before = collector_.rescan_paths();
  EXPECT_FALSE(rescans_before.count(in_watched("New")));

  ASSERT_EQ(notifier_->rearm(), std::optional<std::size_t>(2));
  settle();
  write_file(in_watched("New/Deep/after.txt"));
  write_file(root_ + "/outside/Left/after.txt");
  settle();

  const std::vector<std::string> paths = collector_.paths_under(watched_);
  EXPECT_TRUE(std::ranges::count(paths, in_watched("New/Deep/after.txt"))) << ::testing::PrintToString(paths);
  for (const std::string& path : paths) {
    EXPECT_FALSE(starts_with_folder(path, in_watched("Old")) || starts_with_folder(path, in_watched("Leaving")))
        << path;
  }
  EXPECT_TRUE(collector_.rescan_paths().count(in_watched("New")));
  EXPECT_EQ(collector_.errors(), std::vector<std::string>{});
}

// A file system mounted inside the storage layout: an account's own volume,
// or the folder of the accounts itself.
struct MountCase {
  const char* name;
  const char* mount_point;  // below the test's folder
};

void PrintTo(const MountCase& mount, std::ostream* out) { *out << mount.name; }

class NotifierMountTest : public NotifierTest,
                          public ::testing::WithParamInterface<std::tuple<Backend, MountCase>> {
 protected:
  const Backend& backend() const override { return std::get<0>(GetParam()); }

  void TearDown() override {
    if (notifier_) notifier_->stop();
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    NotifierTest::TearDown();
  }

  bool mount_tmpfs() {
    mounted_ = ::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
    return mounted_;
  }

  // What the watch loop does at a re-arm: in place when the notifier can,
  // else a new notifier.
  void rearm_or_rebuild() {
    if (notifier_->rearm()) return;
    notifier_->stop();
    arm();
  }

  void arm() {
    std::string error;
    notifier_ = backend().create(kDebounce, collector_.handler(), error);
    ASSERT_NE(notifier_, nullptr) << error;
    EXPECT_GT(register_watches(*notifier_, {{account_, "alice"}}, {}), 0u);
    EXPECT_TRUE(notifier_->watch(sentinels_, false, error)) << error;
  }

  std::string mount_point_;
  std::string account_;
  bool mounted_ = false;
};

// Watching pins no mount: its owner can unmount it while the notifier
// runs, and once mounted again, a re-arm watches the new file system.
TEST_P(NotifierMountTest, LetsAWatchedMountGoAndWatchesItsSuccessorAfterAReArm) {
  mount_point_ = root_ + "/" + std::get<1>(GetParam()).mount_point;
  account_ = root_ + "/Accounts/alice.macnt/account.web";
  fs::create_directories(mount_point_);
  if (!mount_tmpfs()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  fs::create_directories(account_);
  arm();
  write_file(account_ + "/before.txt");
  ASSERT_TRUE(collector_.wait_for_path(account_ + "/before.txt"));

  ASSERT_EQ(::umount2(mount_point_.c_str(), 0), 0) << std::strerror(errno);
  mounted_ = false;
  ASSERT_TRUE(mount_tmpfs()) << std::strerror(errno);
  fs::create_directories(account_);
  rearm_or_rebuild();
  write_file(account_ + "/after.txt");
  EXPECT_TRUE(collector_.wait_for_path(account_ + "/after.txt"));
  EXPECT_EQ(collector_.errors(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Mounts, NotifierMountTest,
                         ::testing::Combine(::testing::Values(kInotify, kFanotify),
                                            ::testing::Values(MountCase{"account_volume", "Accounts/alice.macnt"},
                                                              MountCase{"accounts_folder", "Accounts"})),
                         [](const ::testing::TestParamInfo<std::tuple<Backend, MountCase>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace norrith
