// A second thread for work whose result does not depend on which thread does it.
//
// The program and the Python extension hand a second thread a part of some work (points to
// assign, half of a data file to parse) only where the parts are independent: each thread writes
// its own part and nothing else, so the result is the same bits as on one thread. The thread
// starts with every signal blocked, so that a signal meant for the run (an interrupt, a
// termination request) never lands on it and a signal handler never runs there; and it is
// always joined before its owner goes, so that nothing of it outlives the call that started it.
//
// Nothing is started where it cannot pay: when the process may run on only one processor, or
// when the system refuses a thread (no memory, a process limit). The caller then does the whole
// work itself; whether the second thread ran is never seen in a result.
#pragma once

#include <pthread.h>

namespace as136::port {

// Whether the process may run on at least two processors now (its affinity mask).
bool two_processors();

class SecondThread {
 public:
  SecondThread() = default;
  SecondThread(const SecondThread&) = delete;
  SecondThread& operator=(const SecondThread&) = delete;
  // Joins the thread if it was started.
  ~SecondThread() { join(); }

  // Starts `work` on a thread of its own, with the signals blocked as above. Returns false, having
  // started nothing, when only one processor is at hand or the thread cannot be had.
  // REQUIRES: no thread started by this object is running; `work` lives until join().
  template <typename Work>
  bool start(Work& work) {
    return start_routine(&run<Work>, &work);
  }

  // Waits for the thread to finish; nothing happens when none was started.
  void join();

 private:
  template <typename Work>
  static void* run(void* work) {
    (*static_cast<Work*>(work))();
    return nullptr;
  }
  bool start_routine(void* (*routine)(void*), void* argument);

  pthread_t thread_{};
  bool running_ = false;
};

}  // namespace as136::port
