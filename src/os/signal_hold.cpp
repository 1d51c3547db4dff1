/*
 * Blocks the signals on construction and restores the whole earlier mask on destruction, so a hold
 * inside another leaves the outer one's signals blocked.
 */
#include "os/signal_hold.h"

SignalHold::SignalHold(std::initializer_list<int> signals) {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : signals) sigaddset(&held, sig);
  sigprocmask(SIG_BLOCK, &held, &old_);
}

SignalHold::~SignalHold() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
