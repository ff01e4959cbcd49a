// Threads that must never wait on the network. The window's UI thread is marked for its whole life:
// a request made there would freeze the window for up to the time limits, so the HTTP client
// refuses it at once instead (a fault to see, not a freeze to suffer).
#pragma once

#include <string>

namespace net {

// While an instance lives, requests from the thread that made it are refused. Nests.
class NoNetworkOnThisThread {
 public:
  NoNetworkOnThisThread();
  ~NoNetworkOnThisThread();
  NoNetworkOnThisThread(const NoNetworkOnThisThread&) = delete;
  NoNetworkOnThisThread& operator=(const NoNetworkOnThisThread&) = delete;
};

bool network_refused_on_this_thread();

// "Requête réseau refusée sur le fil de la fenêtre: {url}".
std::string network_refused_text(const std::string& url);

}  // namespace net
