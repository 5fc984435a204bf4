// Confinement of the extractor worker, the process a malicious document runs
// in. Its parsers are third-party code: an exploited one must find neither a
// file to read or write, a program to run, a network nor a process to
// trace or signal.
#pragma once

#include <string>

namespace norrith {

// What a confined worker may open: files beneath its libraries' own data
// folders, for reading (needs Landlock), or nothing at all.
enum class WorkerFiles { DataFolders, None };

// DataFolders where the running kernel has Landlock, None otherwise. Where
// it is None, poppler cannot read its CMaps, and PDFs whose fonts need them
// (CJK text with fonts that are not embedded) lose that text.
WorkerFiles available_worker_files();

// Confines the calling process for good, before its first document: no new
// privileges, few descriptors, no file growth, opens limited to `files`,
// and a system-call allow-list for parsing on descriptors that are already
// open (reading opens only; writing opens, exec, sockets, connect, ptrace,
// fork, resource limits and signal ownership of other processes are refused
// with EPERM, so a parser's own attempt fails like any refused call and the
// document still gets what it yields). Call it single-threaded. False, with
// `error` saying which step failed, when the confinement is not complete.
bool enter_extractor_sandbox(WorkerFiles files, std::string& error);

}  // namespace norrith
