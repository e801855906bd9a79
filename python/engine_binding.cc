// The extension module as136._engine: the clustering engine and the round-robin start of the
// program, for the Python package.
//
// Points and centres come in as C-contiguous row-major float32 arrays (one point or centre per
// row) and go back the same way; cluster numbers stay 1-based as the engine writes them, and
// the Python layer turns them into labels. The engine runs with the interpreter's lock released,
// and can be stopped between its passes (Interrupt, signals such as Ctrl-C).
// run_engine() is the one place that calls the engine.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/assign.h"
#include "engine/kmeans.h"
#include "engine/round_robin.h"
#include "textio/real_format.h"
#include "textio/record_format.h"

namespace py = pybind11;

namespace as136 {
namespace {

using FloatRows = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Runs the engine once on the m x n points (row-major, read in place) from the k x n centres
// (row-major) with the iteration limit `iter`; the workspace holds every result.
void run_engine(engine::Workspace& ws, const float* points, const float* centres, int32_t iter) {
  ws.set_centres(centres);
  engine::kmeans_cluster(ws, points, iter);
}

// What stops runs early: set() from any thread (a fit giving up the starts still running), or
// a signal whose handler raised an exception while a run polled on the interpreter's main
// thread (Ctrl-C). Counts the polls of the runs it serves.
class Interrupt {
 public:
  void set() { stop_.store(true); }
  bool is_set() const { return stop_.load(); }
  uint64_t polls() const { return polls_.load(); }
  void count_poll() { polls_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> polls_{0};
};

// The engine's interrupt poll for one run. A run on the main thread looks at the interpreter's
// signals, with the lock taken back for the moment, at most every kSignalInterval: the handler
// of a signal may raise (SIGINT's raises KeyboardInterrupt), and that exception, kept here, is
// raised once the run has stopped. With a progress callable, the poll between passes reports
// each pass finished: progress(pass, transfers in the optimal-transfer stage, transfers in the
// quick-transfer stage after it, total within-cluster sum of squares of the current clusters),
// called with the lock; should it raise, the run stops and its exception is raised.
struct RunPoll {
  static constexpr std::chrono::milliseconds kSignalInterval{20};
  Interrupt* interrupt = nullptr;  // may be null
  bool check_signals = false;
  std::chrono::steady_clock::time_point next_check{};
  std::optional<py::error_already_set> error;
  // Progress reports: the callable (None for none), the run's workspace and points, and the
  // counts up to the last pass reported.
  py::object progress;
  const engine::Workspace* ws = nullptr;
  const float* points = nullptr;
  int32_t passes_reported = 0;
  int64_t optimal_reported = 0, quick_reported = 0;

  bool reports() const { return !progress.is_none(); }

  // Reports the passes finished since the last report (at most one, between passes) with the
  // sum of squares `wss`; false when the callable raised.
  bool report(double wss) {
    if (ws->passes_finished == passes_reported) return true;
    const int64_t optimal = ws->optimal_transfers - optimal_reported;
    const int64_t quick = ws->quick_transfers - quick_reported;
    passes_reported = ws->passes_finished;
    optimal_reported = ws->optimal_transfers;
    quick_reported = ws->quick_transfers;
    py::gil_scoped_acquire locked;
    try {
      progress(passes_reported, optimal, quick, wss);
    } catch (py::error_already_set& raised) {
      error.emplace(std::move(raised));
      if (interrupt != nullptr) interrupt->set();
      return false;
    }
    return true;
  }

  // The sum of squares of the clusters as they stand: every point to its cluster's centre.
  double current_wss() const {
    return engine::total_squared_distance(points, static_cast<size_t>(ws->m()),
                                          static_cast<size_t>(ws->n()), ws->IC1.data(),
                                          ws->centre_rows());
  }

  static bool poll(void* context) {
    RunPoll& self = *static_cast<RunPoll*>(context);
    if (self.interrupt != nullptr) {
      self.interrupt->count_poll();
      if (self.interrupt->is_set()) return true;
    }
    if (self.reports() && self.ws->passes_finished != self.passes_reported &&
        !self.report(self.current_wss())) {
      return true;
    }
    if (!self.check_signals) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < self.next_check) return false;
    self.next_check = now + kSignalInterval;
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() == 0) return false;
    self.error.emplace();  // takes the exception that the handler raised
    if (self.interrupt != nullptr) self.interrupt->set();
    return true;
  }
};

const char* stop_reason_name(engine::StopReason reason) {
  switch (reason) {
    case engine::StopReason::kConverged: return "converged";
    case engine::StopReason::kEmptyCluster: return "empty cluster";
    case engine::StopReason::kIterationLimit: return "iteration limit";
    case engine::StopReason::kNonFiniteTransfer: return "non-finite transfer";
    case engine::StopReason::kEndlessTransfers: return "endless transfers";
    case engine::StopReason::kClusterCount: return "cluster count";
    case engine::StopReason::kInterrupted: return "interrupted";
  }
  return "unknown";
}

int32_t checked_int32(py::ssize_t value, const char* what) {
  if (value < 0 || value > std::numeric_limits<int32_t>::max()) {
    throw py::value_error(std::string(what) + " does not fit the engine's 32-bit counts");
  }
  return static_cast<int32_t>(value);
}

// A rows x cols row-major numpy array of the workspace's centres.
py::array_t<float> centre_array(const engine::Workspace& ws) {
  py::array_t<float> out({static_cast<size_t>(ws.k()), static_cast<size_t>(ws.n())});
  ws.get_centres(out.mutable_data());
  return out;
}

py::array_t<int32_t> to_array(const std::vector<int32_t>& values) {
  py::array_t<int32_t> out(values.size());
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

py::array_t<float> to_array(const std::vector<float>& values) {
  py::array_t<float> out(values.size());
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

void require_2d(const FloatRows& a, const char* what) {
  if (a.ndim() != 2) throw py::value_error(std::string(what) + " must be a 2-d array");
}

py::dict cluster(const FloatRows& points_rows, const FloatRows& centre_rows, int32_t iter,
                 Interrupt* interrupt, bool check_signals, py::object progress) {
  require_2d(points_rows, "points");
  require_2d(centre_rows, "centres");
  const int32_t m = checked_int32(points_rows.shape(0), "the number of points");
  const int32_t n = checked_int32(points_rows.shape(1), "the number of coordinates");
  const int32_t k = checked_int32(centre_rows.shape(0), "the number of clusters");
  if (centre_rows.shape(1) != n) {
    throw py::value_error("centres must have as many coordinates as the points");
  }
  if (m > engine::kMaxPoints) throw py::value_error("too many points for the engine");
  // The engine reads the points in place; the workspace is sized before the lock is let go.
  engine::Workspace ws(m, n, k);
  RunPoll poll;
  poll.interrupt = interrupt;
  poll.check_signals = check_signals;
  poll.progress = std::move(progress);
  poll.ws = &ws;
  poll.points = points_rows.data();
  if (interrupt != nullptr || check_signals || poll.reports()) {
    ws.interrupt_poll = &RunPoll::poll;
    ws.interrupt_context = &poll;
  }
  double inertia = 0.0;
  {
    py::gil_scoped_release unlocked;
    run_engine(ws, points_rows.data(), centre_rows.data(), iter);
    if (ws.stop_reason != engine::StopReason::kInterrupted && (ws.ifault == 0 || ws.ifault == 2)) {
      inertia = engine::total_squared_distance(points_rows.data(), ws.IC1.size(),
                                               static_cast<size_t>(n), ws.IC1.data(),
                                               ws.centre_rows());
      // The last pass ends the run without a poll after it: reported with the final clusters.
      if (poll.reports()) poll.report(inertia);
    }
  }
  if (poll.error) throw *poll.error;
  py::dict out;
  out["IC1"] = to_array(ws.IC1);
  out["IC2"] = to_array(ws.IC2);
  out["NC"] = to_array(ws.NC);
  out["C"] = centre_array(ws);
  out["wss"] = to_array(ws.wss);
  out["ifault"] = ws.ifault;
  out["passes"] = ws.passes;
  out["inertia"] = inertia;
  out["stop_reason"] = stop_reason_name(ws.stop_reason);
  return out;
}

// The clustering of the m x n points into one cluster, as the engine would leave it: every
// point in cluster 1, the centre the points' mean (single-precision running sums in point
// order, then one division), the engine's single-precision sum of squares and the total in
// double precision. There is no second cluster: IC2 holds 0.
py::dict one_cluster(const FloatRows& points_rows) {
  require_2d(points_rows, "points");
  const int32_t m = checked_int32(points_rows.shape(0), "the number of points");
  const int32_t n = checked_int32(points_rows.shape(1), "the number of coordinates");
  if (m < 1) throw py::value_error("one cluster needs at least one point");
  if (m > engine::kMaxPoints) throw py::value_error("too many points for the engine");
  engine::Workspace ws(m, n, 1, engine::SumsOfSquares::kLeftOut);
  double inertia = 0.0;
  {
    py::gil_scoped_release unlocked;
    const float* points = points_rows.data();
    std::fill(ws.IC1.begin(), ws.IC1.end(), 1);
    std::fill(ws.IC2.begin(), ws.IC2.end(), 0);
    engine::sum_centres(ws, points);
    engine::divide_centre(ws, 0);
    engine::within_sums_of_squares(points, ws.IC1.size(), static_cast<size_t>(n), 1,
                                   ws.IC1.data(), ws.centre_rows(), ws.wss.data());
    inertia = engine::total_squared_distance(points, ws.IC1.size(), static_cast<size_t>(n),
                                             ws.IC1.data(), ws.centre_rows());
  }
  py::dict out;
  out["IC1"] = to_array(ws.IC1);
  out["IC2"] = to_array(ws.IC2);
  out["NC"] = to_array(ws.NC);
  out["C"] = centre_array(ws);
  out["wss"] = to_array(ws.wss);
  out["ifault"] = 0;
  out["passes"] = 0;
  out["inertia"] = inertia;
  out["stop_reason"] = "converged";
  return out;
}

// ---- New points against finished centres ----------------------------------------------------
//
// The points come as a C-contiguous 2-d float32 or float64 array, read in place without the
// interpreter's lock, a block of rows at a time (the blocks shared out among the processors):
// each block is first copied (float64 values
// rounded to the nearest float32, as the estimator rounds its input) into a buffer of the
// call's own, so every point is measured as one set of values.

constexpr size_t kBlockRows = 1024;

struct PointRows {
  const void* data;
  bool wide;  // float64
  size_t m, n;
};

PointRows point_rows(const py::array& points, py::ssize_t n) {
  if (points.ndim() != 2) throw py::value_error("points must be a 2-d array");
  if (!(points.flags() & py::array::c_style)) {
    throw py::value_error("points must be a C-contiguous array");
  }
  const bool wide = py::isinstance<py::array_t<double>>(points);
  if (!wide && !py::isinstance<py::array_t<float>>(points)) {
    throw py::value_error("points must be float32 or float64");
  }
  if (points.shape(1) != n) {
    throw py::value_error("points must have as many coordinates as the centres");
  }
  return {points.data(), wide, static_cast<size_t>(points.shape(0)),
          static_cast<size_t>(points.shape(1))};
}

// Copies rows [first, first + count) into `block`; false when a float64 value lies beyond the
// single-precision range.
bool copy_block(const PointRows& p, size_t first, size_t count, float* block) {
  const size_t values = count * p.n;
  if (!p.wide) {
    std::copy_n(static_cast<const float*>(p.data) + first * p.n, values, block);
    return true;
  }
  const double* from = static_cast<const double*>(p.data) + first * p.n;
  bool finite = true;
  for (size_t v = 0; v < values; ++v) {
    block[v] = static_cast<float>(from[v]);
    finite &= std::isfinite(block[v]) || !std::isfinite(from[v]);
  }
  return finite;
}

// Number of threads a call may use: the processors this process may run on.
size_t usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max(std::thread::hardware_concurrency(), 1u);
}

// Calls visit(block_number, first, count, block, scratch) for every block of kBlockRows rows
// (the last one shorter), without the lock, the blocks shared out among threads; each call
// writes only what belongs to its own rows and block.
template <typename Visit>
void for_each_block(const PointRows& p, const engine::FixedCentres& c, Visit visit) {
  const size_t blocks = (p.m + kBlockRows - 1) / kBlockRows;
  std::atomic<size_t> next{0};
  std::atomic<bool> finite{true};
  auto work = [&] {
    std::vector<float> block(kBlockRows * p.n);
    std::vector<double> scratch(c.lanes());
    for (size_t b = next++; b < blocks && finite.load(std::memory_order_relaxed); b = next++) {
      const size_t first = b * kBlockRows, count = std::min(kBlockRows, p.m - first);
      if (!copy_block(p, first, count, block.data())) {
        finite = false;
        break;
      }
      visit(b, first, count, block.data(), scratch.data());
    }
  };
  {
    py::gil_scoped_release unlocked;
    // A thread is worth starting for a few blocks at least.
    const size_t threads = std::min(usable_processors(), std::max<size_t>(blocks / 4, 1));
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers) helper.join();
  }
  if (!finite) {
    throw py::value_error("X holds values beyond the single-precision range (about 3.4e38)");
  }
}

void require_centres(const FloatRows& centre_rows) {
  require_2d(centre_rows, "centres");
  if (centre_rows.shape(0) < 1) throw py::value_error("there must be at least one centre");
}

// The nearest centre of each point (counted from 0, the lowest among equals) and the sum of the
// squared distances to them: each block's points added in order, then the blocks' sums in
// order, so the same for any number of threads.
py::tuple nearest(const py::array& points, const FloatRows& centre_rows) {
  require_centres(centre_rows);
  const PointRows p = point_rows(points, centre_rows.shape(1));
  const engine::FixedCentres c(centre_rows.data(),
                               checked_int32(centre_rows.shape(0), "the number of clusters"),
                               checked_int32(centre_rows.shape(1), "the number of coordinates"));
  py::array_t<int64_t> labels(static_cast<py::ssize_t>(p.m));
  int64_t* out = labels.mutable_data();
  std::vector<double> block_sums((p.m + kBlockRows - 1) / kBlockRows);
  for_each_block(p, c, [&](size_t b, size_t first, size_t count, const float* block,
                           double* scratch) {
    double to_nearest[kBlockRows];
    engine::nearest_centres(c, block, count, out + first, to_nearest, scratch);
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) sum += to_nearest[i];
    block_sums[b] = sum;
  });
  double total = 0.0;
  for (const double sum : block_sums) total += sum;
  return py::make_tuple(labels, total);
}

// The distances (or, with squared, the squared distances) from each point to every centre.
py::array_t<double> distances(const py::array& points, const FloatRows& centre_rows,
                              bool squared) {
  require_centres(centre_rows);
  const PointRows p = point_rows(points, centre_rows.shape(1));
  const engine::FixedCentres c(centre_rows.data(),
                               checked_int32(centre_rows.shape(0), "the number of clusters"),
                               checked_int32(centre_rows.shape(1), "the number of coordinates"));
  const size_t k = c.k();
  py::array_t<double> result({static_cast<py::ssize_t>(p.m), static_cast<py::ssize_t>(k)});
  double* out = result.mutable_data();
  for_each_block(p, c, [&](size_t, size_t first, size_t count, const float* block,
                           double* scratch) {
    double* rows = out + first * k;
    engine::squared_distances(c, block, count, rows, scratch);
    if (!squared) {
      for (size_t v = 0; v < count * k; ++v) rows[v] = std::sqrt(rows[v]);
    }
  });
  return result;
}

py::tuple round_robin_start(const FloatRows& points_rows, int32_t k) {
  require_2d(points_rows, "points");
  const int32_t m = checked_int32(points_rows.shape(0), "the number of points");
  const int32_t n = checked_int32(points_rows.shape(1), "the number of coordinates");
  if (k < 1) throw py::value_error("the number of clusters must be at least 1");
  if (m > engine::kMaxPoints) throw py::value_error("too many points for the engine");
  engine::Workspace ws(m, n, k);
  engine::round_robin_partition(ws, points_rows.data());
  return py::make_tuple(to_array(ws.IC1), to_array(ws.NC), centre_array(ws));
}

std::vector<std::string> format_reals(const FloatRows& values) {
  std::vector<std::string> out;
  const float* data = values.data();
  char field[textio::kRealWidth];
  for (py::ssize_t i = 0; i < values.size(); ++i) {
    out.emplace_back(field, textio::format_real(data[i], field));
  }
  return out;
}

}  // namespace

// The reader of tables of numbers (table_parse.cc).
void add_table_parser(py::module_& m);

}  // namespace as136

PYBIND11_MODULE(_engine, m) {
  m.doc() = "The Hartigan-Wong k-means engine (AS 136) and the program's round-robin start.";
  m.attr("__version__") = AS136_VERSION;
  // numpy 2 changed the layout that pybind11 reads its arrays by; pybind11 reads it right from
  // 2.12 on. The package refuses numpy 2 when the module was built with an older one.
  m.attr("reads_numpy_2") = PYBIND11_VERSION_HEX >= 0x020C0000;
  m.attr("pybind11_version") = std::to_string(PYBIND11_VERSION_MAJOR) + "." +
                               std::to_string(PYBIND11_VERSION_MINOR) + "." +
                               std::to_string(PYBIND11_VERSION_PATCH);
  py::class_<as136::Interrupt>(m, "Interrupt",
                               "Stops the runs it is given to at their next poll once set.")
      .def(py::init<>())
      .def("set", &as136::Interrupt::set)
      .def_property_readonly("is_set", &as136::Interrupt::is_set)
      .def_property_readonly("polls", &as136::Interrupt::polls,
                             "How many times the runs given it have polled it.");
  m.def("kmeans", &as136::cluster, py::arg("points"), py::arg("centres"), py::arg("iter"),
        py::arg("interrupt") = nullptr, py::arg("check_signals") = false,
        py::arg("progress") = py::none(),
        "Clusters the rows of `points` (m x n float32) from the rows of `centres` (k x n).\n"
        "Between passes (and in long quick-transfer stages) the run stops when `interrupt` is\n"
        "set, and, with check_signals (on the main thread only), when a signal handler raises:\n"
        "that exception is then raised here. With `progress`, every pass finished is reported\n"
        "as progress(pass, optimal_transfers, quick_transfers, wss): the points moved in the\n"
        "pass and in the quick-transfer stage after it, and the total within-cluster sum of\n"
        "squares then; should it raise, the run stops and that exception is raised here.\n"
        "Returns a dict: IC1, IC2 (1-based cluster numbers per point), NC (sizes), C (k x n\n"
        "centres), wss (per cluster), ifault (0, 1, 2 or 3), passes (optimal-transfer passes)\n"
        "and inertia (the sum of the squared distances from each point to its cluster's\n"
        "centre, in double precision; 0 unless ifault is 0 or 2) and stop_reason (converged,\n"
        "empty cluster, iteration limit, non-finite transfer, endless transfers, cluster count\n"
        "or interrupted: then nothing else holds a result).");
  m.def("one_cluster", &as136::one_cluster, py::arg("points"),
        "The points (m x n float32, m >= 1) as one cluster: the dict of kmeans, IC2 all 0.");
  m.def("nearest", &as136::nearest, py::arg("points"), py::arg("centres"),
        "(labels, total): the nearest centre of each row of `points` (float32 or float64,\n"
        "C-contiguous), counted from 0, the lowest among equals; and the sum of the squared\n"
        "distances to them.");
  m.def("distances", &as136::distances, py::arg("points"), py::arg("centres"),
        py::arg("squared") = false,
        "The m x k distances (squared with squared=True) from the rows of `points` to the\n"
        "rows of `centres`, in double precision.");
  m.def("initial_partition", &as136::round_robin_start, py::arg("points"), py::arg("k"),
        "The program's round-robin start: point i (1-based) to cluster ((i - 1) mod k) + 1.\n"
        "Returns (IC1, NC, C) with C the k x n cluster means.");
  m.def("format_reals", &as136::format_reals, py::arg("values"),
        "Each float32 value as the program's report writes it: a 15-character field.");
  as136::add_table_parser(m);
}
