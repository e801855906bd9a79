#include "runtime/output_gate.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

#include "textio/unit.h"

namespace as136::runtime {

namespace {

// Set once the run is ending; never cleared.
std::atomic<bool> g_ending{false};

// Set while a record is written to a stream that is not a regular file.
std::atomic<bool> g_record_may_block{false};

// Set while this thread holds output_mutex() for a record.
thread_local volatile sig_atomic_t t_writing_record = 0;

class Gate final : public textio::OutputGate {
 public:
  void enter(bool may_block) override {
    // The run is ending on another thread, which will end the process: write nothing more.
    while (g_ending.load(std::memory_order_acquire)) ::pause();
    output_mutex().lock();
    t_writing_record = 1;
    if (may_block) g_record_may_block.store(true, std::memory_order_release);
  }
  void leave(bool may_block) override {
    if (may_block) g_record_may_block.store(false, std::memory_order_release);
    t_writing_record = 0;
    output_mutex().unlock();
  }
};

Gate g_gate;

}  // namespace

void install_output_gate() { textio::set_output_gate(&g_gate); }

std::mutex& output_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

void announce_ending() { g_ending.store(true, std::memory_order_release); }

bool record_may_block() { return g_record_may_block.load(std::memory_order_acquire); }

bool output_held_by_this_thread() { return t_writing_record != 0; }

}  // namespace as136::runtime
