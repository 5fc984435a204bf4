// The watcher's differential test: seeded random sequences of file
// operations over three accounts while the helper runs with the live watcher
// on and is asked nothing; once the watcher has settled, every account's
// `files.db` must equal, row for row and column for column, the index that
// one fresh walk of the same tree gives. A sequence that does not converge
// is shrunk to a minimal one and printed with the rows that differ.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace norrith::testing::differential {

// Every operation word the generator knows, in a fixed order. Besides the
// operations, the `name_*` words widen the names that new files and folders
// (and rename targets) may take, and `settle` waits inside a sequence until
// the watcher is quiet.
const std::vector<std::string>& all_operations();

// One step, concrete enough to be replayed alone: its paths are fixed when
// it is generated, and a step whose source is gone by then does nothing.
struct Operation {
  std::string kind;
  int account = 0;   // index into the three accounts
  std::string path;  // storage-relative source (bytes as they are)
  int to_account = 0;
  std::string to;       // storage-relative destination, or the link made, or the name written in a folder
  std::string content;  // bytes written, or a link's target, or the corpus file copied
};

// How the helper runs.
struct Variant {
  std::string backend;  // "inotify" or "fanotify"
  unsigned run_as = 0;  // the helper's user (0: the test's own)
  std::string name() const;
};
void PrintTo(const Variant& variant, std::ostream* out);

struct Settings {
  Variant variant;
  std::set<std::string> operations;  // the words generated; see all_operations()
  int length = 40;                   // operations per sequence
  int shrink_trials = 150;           // runs the shrinker may spend on one failure
  // The second form: every account is asked a request right after each
  // operation (no settling), and its index must then equal a fresh walk's.
  bool ask_after_each = false;
};

// The outcome of one sequence.
struct Outcome {
  bool converged = false;
  std::string differences;  // readable rows that differ, or why the run could not be judged
};

// One run of a sequence, with its steps fixed.
struct SequenceRun {
  std::vector<Operation> steps;
  Outcome outcome;
};

// Generates the sequence of `seed`, applies it step by step while the
// helper watches, settles and compares (in the second form, also after each
// step's requests).
SequenceRun run_seed(const Settings& settings, uint64_t seed);

// Replays fixed steps on a fresh tree and helper.
Outcome replay(const Settings& settings, const std::vector<Operation>& steps);

// Drops steps while the sequence still fails to converge (delta debugging,
// then single steps), within `settings.shrink_trials` replays.
std::vector<Operation> shrink(const Settings& settings, std::vector<Operation> failing);

// One step as a line a person reads (shell-like, undecodable bytes escaped).
std::string describe(const Operation& step);
std::string describe(const std::vector<Operation>& steps);

// The full report of a failing seed: its sequence, its differences, and the
// minimal sequence with the differences it leaves.
std::string failure_report(const Settings& settings, uint64_t seed, const SequenceRun& run, bool shrink_it);

// Reads a comma- or space-separated list of operation words; unknown words
// are returned in `unknown`.
std::set<std::string> parse_operations(const std::string& text, std::vector<std::string>* unknown = nullptr);

// The operation words held back from `make test` for a variant: those the
// watcher does not converge on yet. The one list to shorten as it does.
std::set<std::string> held_back(const Variant& variant);

// The seeds of a test: `first` and the `count` after it, `length` steps
// each; the environment may override them (NORRITH_DIFF_FIRST_SEED,
// NORRITH_DIFF_SEEDS, NORRITH_DIFF_LENGTH,
// NORRITH_DIFF_SHRINK_TRIALS, 0 for none) and the operation words
// (NORRITH_DIFF_OPERATIONS, "all" for every word), to replay a seed or widen
// a run.
struct Plan {
  uint64_t first = 1;
  int count = 1;
  Settings settings;
};
Plan plan_from_environment(Plan defaults);

// Whether the helper can run as `run_as` here (needs root) and whether the
// backend can be used; "" when it can, else why not.
std::string unavailable(const Variant& variant);

}  // namespace norrith::testing::differential
