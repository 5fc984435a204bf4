// Confinement of the extractor worker, the process a malicious document runs
// in. Its parsers are third-party code: an exploited one must find neither a
// file to write, a program to run, a network nor a process to trace.
#pragma once

#include <string>

namespace norrith {

// Confines the calling process for good, before its first document: no new
// privileges, few descriptors, no file growth, and a system-call allow-list
// for parsing on descriptors that are already open (reading opens only;
// writing opens, exec, sockets, connect, ptrace and fork are refused with
// EPERM, so a parser's own attempt fails like any refused call and the
// document still gets what it yields). Call it single-threaded. False, with
// `error` saying which step failed, when the confinement is not complete.
bool enter_extractor_sandbox(std::string& error);

}  // namespace norrith
