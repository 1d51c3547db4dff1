// Holding signals off over a step that must not be cut short.
#pragma once

#include <signal.h>

// Holds interrupt, termination and hang-up off while it lives, so that a
// save is never cut short by them; one that came meanwhile takes effect
// when it ends.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  sigset_t old_;
};
