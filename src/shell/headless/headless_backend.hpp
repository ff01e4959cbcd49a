// The headless backend (test builds only): no window, no webview, no display. Page calls arrive as
// JSON lines on standard input and every answer or event leaves as one JSON line on standard
// output; logs go to standard error. The whole back end can so be driven where no webview runs
// (Windows under wine, continuous integration).
//
//   in:  {"id": N, "invoke": "<command or plugin:component|operation>", "args": {...}}
//        an argument holding true under "onEvent" becomes the call's channel;
//   in:  {"id": N, "listen": "<event>"}   (answered like plugin:event|listen)
//   out: {"id": N, "ok": VALUE} or {"id": N, "err": "TEXT"}, one per call, VALUE written exactly as
//        the page receives it (member order kept);
//   out: {"event": "<event>", "payload": {...}} for each event after a listen, and
//        {"id": N, "channel": {...}} for each message of call N's channel.
//
// The permission set applies as for the page. plugin:window|close ends with status 0,
// plugin:process|exit with its code, plugin:process|restart starts the executable again with the
// same arguments (standard input and output handed on). At the end of input the process waits for
// every running call to answer, then ends with status 0.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "shell/page_calls.hpp"
#include "shell/task_runner.hpp"

namespace headless {

struct Options {
  // The process's arguments after the program name, handed on by a restart.
  std::vector<std::string> arguments;
};

// Reads `in` to its end (or to a call that ends the process) and gives the exit status. `pool`
// is the one the calls' long work runs on; it is joined before this returns.
int run(const PageCalls& calls, TaskRunner& pool, const Options& options, std::FILE* in,
        std::FILE* out);

}  // namespace headless
