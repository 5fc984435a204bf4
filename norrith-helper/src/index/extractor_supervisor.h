// The isolated extractor's supervisor process and its pool of workers. The
// supervisor is single-threaded, so forking a worker from it is always safe;
// each worker parses one document at a time, confined and under a memory
// limit, and is the only process that ever holds a document's parser.
#pragma once

#include "index/extractor_options.h"

#include <vector>

namespace norrith {

// Runs in the freshly forked supervisor, for good. Each of `channels` (its
// ends of the helper's sockets) has a worker of its own, so requests on
// different channels are parsed at the same time and each answer goes back
// on the channel its request came on. A worker is forked when a request
// needs one; one that crashes, speaks out of turn or overruns the time limit
// is killed, its request answered Crashed or TimedOut, and only that channel
// gets a fresh worker with its next request. A worker serves one account:
// a request of another account than its worker's documents so far gets a
// fresh worker. Ends the process (and with it
// every worker) once the helper closes a channel. The last
// `background_channels` channels are for background work: their workers run
// in the idle scheduling class (a core that anything else wants is never
// theirs).
// With recognition on, the supervisor loads its engine first and, when
// `ocr_report` is a descriptor, writes there "1" when it loaded, or "0" and
// why not, and closes it.
[[noreturn]] void run_extractor_supervisor(const std::vector<int>& channels, const ExtractorOptions& options,
                                           std::size_t background_channels = 0, int ocr_report = -1);

}  // namespace norrith
