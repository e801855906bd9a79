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

int32_t checked_int32(py::ssize_t value, const char* what) {
  if (value < 0 || value > std::numeric_limits<int32_t>::max()) {
    throw py::value_error(std::string(what) + " does not fit the engine's 32-bit counts");
  }
  return static_cast<int32_t>(value);
}

// A rows x cols row-major numpy array of the workspace's centres.
py::array_t<float> centres_of(const engine::Workspace& ws) {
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

py::dict cluster(const FloatRows& points_rows, const FloatRows& centre_rows, int32_t iter) {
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
  {
    py::gil_scoped_release unlocked;
    run_engine(ws, points_rows.data(), centre_rows.data(), iter);
  }
  py::dict out;
  out["IC1"] = to_array(ws.IC1);
  out["IC2"] = to_array(ws.IC2);
  out["NC"] = to_array(ws.NC);
  out["C"] = centres_of(ws);
  out["wss"] = to_array(ws.wss);
  out["ifault"] = ws.ifault;
  out["passes"] = ws.passes;
  return out;
}

py::tuple round_robin_start(const FloatRows& points_rows, int32_t k) {
  require_2d(points_rows, "points");
  const int32_t m = checked_int32(points_rows.shape(0), "the number of points");
  const int32_t n = checked_int32(points_rows.shape(1), "the number of coordinates");
  if (k < 1) throw py::value_error("the number of clusters must be at least 1");
  if (m > engine::kMaxPoints) throw py::value_error("too many points for the engine");
  engine::Workspace ws(m, n, k);
  engine::round_robin_partition(ws, points_rows.data());
  return py::make_tuple(to_array(ws.IC1), to_array(ws.NC), centres_of(ws));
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
