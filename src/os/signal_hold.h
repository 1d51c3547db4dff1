// Holding signals off over a step that must not be cut short.
#pragma once

#include <signal.h>

#include <initializer_list>

// Holds the given signals off while it lives; one that came meanwhile takes
// effect when it ends. By default: interrupt, termination, hang-up and the
// keyboard's stop, the signals a person at a terminal sends.
class SignalHold {
 public:
  SignalHold() : SignalHold({SIGINT, SIGTERM, SIGHUP, SIGTSTP}) {}
  explicit SignalHold(std::initializer_list<int> signals);
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  sigset_t old_;
};
