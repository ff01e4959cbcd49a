/*
 * Counts live guards per thread; TransferEngine::run refuses to start while any remain.
 */
#include "net/thread_rules.hpp"

namespace net {

namespace {
// With two nested guards, ending one leaves 1: still refusing.
thread_local int refusing = 0;
}  // namespace

NoNetworkOnThisThread::NoNetworkOnThisThread() { ++refusing; }
// Must run on the constructing thread, whose count it lowers.
NoNetworkOnThisThread::~NoNetworkOnThisThread() { --refusing; }

bool network_refused_on_this_thread() { return refusing > 0; }

std::string network_refused_text(const std::string& url) {
  return "Requête réseau refusée sur le fil de la fenêtre: " + url;
}

}  // namespace net
