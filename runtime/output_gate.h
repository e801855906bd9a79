// The output gate: record output and the end of the run exclude each other.
//
// Every record a unit writes (textio::emit_record) passes the gate, which holds output_mutex()
// while the record is written. Whatever ends the run (end_of_run.h) announces the ending, then
// takes the mutex before it closes the units and never gives it back: a record being written is
// finished first, and no record starts after it, so a run ended from another thread never leaves
// a half-written record. start_up() installs the gate; a program that writes no records through
// units needs none.
#pragma once

#include <mutex>

namespace as136::runtime {

// Puts the gate around every record that units write from now on. For start-up, before any
// thread but the caller's writes a record; installing it again changes nothing.
void install_output_gate();

// Held by the gate while a record is written.
std::mutex& output_mutex();

// Says that the run is ending: from now on a record that reaches the gate is not written, and
// the thread that writes it waits for the process to end. A thread that writes record after
// record would otherwise take the mutex back every time it lets go of it, and keep the ending
// waiting.
void announce_ending();

// Whether a record is being written, right now, to a stream where a write may block for good (a
// pipe, FIFO, terminal or socket whose reader does not read). The end of the run does not wait
// for such a record. Safe to call from any thread.
bool record_may_block();

// Whether the calling thread is inside the gate, holding output_mutex(). A fault that strikes
// there must not wait for the mutex. Safe to call from a signal handler.
bool output_held_by_this_thread();

}  // namespace as136::runtime
