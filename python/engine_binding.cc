// The extension module as136._engine: the clustering engine and the round-robin start of the
// program, for the Python package.
//
// Points and centres come in as C-contiguous row-major float32 arrays (one point or centre per
// row) and go back the same way; cluster numbers stay 1-based as the engine writes them, and
// the Python layer turns them into labels. The engine runs with the interpreter's lock released.
// run_engine() is the one place that calls the engine.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "driver/initial_partition.h"
#include "engine/kmeans.h"
#include "textio/real_format.h"
#include "textio/record_format.h"

namespace py = pybind11;

namespace as136 {
namespace {

using FloatRows = py::array_t<float, py::array::c_style | py::array::forcecast>;

// What one clustering run leaves, in the engine's own layout (C column by column).
struct EngineResult {
  std::vector<int32_t> IC1, IC2, NC;
  std::vector<float> C, wss;
  int32_t ifault = 0;
};

// Runs the engine once on the m x n points (column by column) from the k x n centres (column by
// column) with the iteration limit `iter`.
EngineResult run_engine(const std::vector<float>& points, int32_t m, int32_t n,
                        const std::vector<float>& centres, int32_t k, int32_t iter) {
  const size_t points_count = static_cast<size_t>(m);
  const size_t clusters = static_cast<size_t>(k);
  EngineResult r;
  r.IC1.assign(points_count, 0);
  r.IC2.assign(points_count, 0);
  r.NC.assign(clusters, 0);
  r.C = centres;
  r.wss.assign(clusters, 0.0f);
  std::vector<float> removal_cost(points_count), removal_factor(clusters), addition_factor(clusters);
  std::vector<int32_t> last_update_step(clusters), updated_in_quick(clusters), live_until(clusters);
  kmeans_cluster(points.data(), m, n, r.C.data(), k, r.IC1.data(), r.IC2.data(), r.NC.data(),
                 removal_factor.data(), addition_factor.data(), last_update_step.data(),
                 removal_cost.data(), updated_in_quick.data(), live_until.data(), iter,
                 r.wss.data(), r.ifault);
  return r;
}

// The number of optimal-transfer passes that a run made. The engine does not report it, so it is
// found from the outcome: a run that ended with ifault 2 is counted as having made `iter` passes
// (also the rare run whose quick-transfer stage gave up early on overflowing values), a run with
// k = 2 ends in its first pass, and otherwise the count is the smallest limit under which the same
// start still converges (a run is the same under every limit up to the pass where it stops),
// found by doubling the limit and then halving the interval. This costs a few more runs of the
// engine, about six times the time of the run itself.
int32_t passes_made(const std::vector<float>& points, int32_t m, int32_t n,
                    const std::vector<float>& centres, int32_t k, int32_t iter,
                    int32_t ifault) {
  if (ifault == 2) return iter > 0 ? iter : 0;
  if (ifault != 0) return 0;
  if (k == 2) return 1;
  auto converges = [&](int32_t limit) {
    return run_engine(points, m, n, centres, k, limit).ifault == 0;
  };
  int32_t below = 0;    // a limit known not to suffice
  int32_t enough = iter;  // a limit known to suffice
  for (int64_t limit = 1; limit < enough; limit *= 2) {
    if (converges(static_cast<int32_t>(limit))) {
      enough = static_cast<int32_t>(limit);
      break;
    }
    below = static_cast<int32_t>(limit);
  }
  while (enough - below > 1) {
    const int32_t middle = below + (enough - below) / 2;
    (converges(middle) ? enough : below) = middle;
  }
  return enough;
}

int32_t checked_int32(py::ssize_t value, const char* what) {
  if (value < 0 || value > std::numeric_limits<int32_t>::max()) {
    throw py::value_error(std::string(what) + " does not fit the engine's 32-bit counts");
  }
  return static_cast<int32_t>(value);
}

// Copies rows x cols row-major values into column-by-column order.
std::vector<float> by_column(const float* rows_data, size_t rows, size_t cols) {
  std::vector<float> out(rows * cols);
  for (size_t i = 0; i < rows; ++i) {
    for (size_t j = 0; j < cols; ++j) out[matrix_index(i, j, rows, cols)] = rows_data[i * cols + j];
  }
  return out;
}

// A rows x cols row-major numpy array of the column-by-column values.
py::array_t<float> by_row(const std::vector<float>& columns, size_t rows, size_t cols) {
  py::array_t<float> out({rows, cols});
  float* data = out.mutable_data();
  for (size_t i = 0; i < rows; ++i) {
    for (size_t j = 0; j < cols; ++j) data[i * cols + j] = columns[matrix_index(i, j, rows, cols)];
  }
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

py::dict cluster(const FloatRows& points_rows, const FloatRows& centre_rows, int32_t iter) {
  require_2d(points_rows, "points");
  require_2d(centre_rows, "centres");
  const int32_t m = checked_int32(points_rows.shape(0), "the number of points");
  const int32_t n = checked_int32(points_rows.shape(1), "the number of coordinates");
  const int32_t k = checked_int32(centre_rows.shape(0), "the number of clusters");
  if (centre_rows.shape(1) != n) {
    throw py::value_error("centres must have as many coordinates as the points");
  }
  if (m > kMaxPoints) throw py::value_error("too many points for the engine");
  EngineResult r;
  int32_t passes = 0;
  {
    // Copies are taken while the lock is held; the engine then works on them alone.
    const std::vector<float> points = by_column(points_rows.data(), m, n);
    const std::vector<float> centres = by_column(centre_rows.data(), k, n);
    py::gil_scoped_release unlocked;
    r = run_engine(points, m, n, centres, k, iter);
    passes = passes_made(points, m, n, centres, k, iter, r.ifault);
  }
  py::dict out;
  out["IC1"] = to_array(r.IC1);
  out["IC2"] = to_array(r.IC2);
  out["NC"] = to_array(r.NC);
  out["C"] = by_row(r.C, static_cast<size_t>(k), static_cast<size_t>(n));
  out["wss"] = to_array(r.wss);
  out["ifault"] = r.ifault;
  out["passes"] = passes;
  return out;
}

py::tuple round_robin_start(const FloatRows& points_rows, int32_t k) {
  require_2d(points_rows, "points");
  const int32_t m = checked_int32(points_rows.shape(0), "the number of points");
  const int32_t n = checked_int32(points_rows.shape(1), "the number of coordinates");
  if (k < 1) throw py::value_error("the number of clusters must be at least 1");
  const std::vector<float> points = by_column(points_rows.data(), m, n);
  std::vector<float> C(static_cast<size_t>(k) * static_cast<size_t>(n));
  std::vector<int32_t> IC1(static_cast<size_t>(m)), NC(static_cast<size_t>(k));
  compute_initial_partition(points.data(), m, n, C.data(), k, IC1.data(), NC.data());
  return py::make_tuple(to_array(IC1), to_array(NC), by_row(C, k, n));
}

std::vector<std::string> format_reals(const FloatRows& values) {
  std::vector<std::string> out;
  const float* data = values.data();
  char field[kRealWidth];
  for (py::ssize_t i = 0; i < values.size(); ++i) out.emplace_back(field, format_real(data[i], field));
  return out;
}

}  // namespace
}  // namespace as136

PYBIND11_MODULE(_engine, m) {
  m.doc() = "The Hartigan-Wong k-means engine (AS 136) and the program's round-robin start.";
  m.def("kmeans", &as136::cluster, py::arg("points"), py::arg("centres"), py::arg("iter"),
        "Clusters the rows of `points` (m x n float32) from the rows of `centres` (k x n).\n"
        "Returns a dict: IC1, IC2 (1-based cluster numbers per point), NC (sizes), C (k x n\n"
        "centres), wss (per cluster), ifault (0, 1, 2 or 3) and passes (optimal-transfer passes).");
  m.def("initial_partition", &as136::round_robin_start, py::arg("points"), py::arg("k"),
        "The program's round-robin start: point i (1-based) to cluster ((i - 1) mod k) + 1.\n"
        "Returns (IC1, NC, C) with C the k x n cluster means.");
  m.def("format_reals", &as136::format_reals, py::arg("values"),
        "Each float32 value as the program's report writes it: a 15-character field.");
}
