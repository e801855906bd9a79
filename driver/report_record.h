// One record of the report: an output statement on a unit whose failure ends the run.
//
//   ReportRecord(report).text("*A3, m=").integer(m);
//
// The statement is started by the constructor and ended, with its line emitted, by the
// destructor; a failure of the statement (read-only report file, refused write) is reported
// there and ends the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/kmeans.h"
#include "runtime/end_of_run.h"
#include "textio/unit.h"
#include "textio/writer.h"

namespace as136 {

class ReportRecord {
 public:
  explicit ReportRecord(textio::Unit& unit) : unit_(unit) { textio::write_begin(unit_); }
  ReportRecord(const ReportRecord&) = delete;
  ReportRecord& operator=(const ReportRecord&) = delete;
  ~ReportRecord() {
    if (const textio::Message failure = textio::write_end(unit_); failure != textio::kNoFailure) {
      runtime::report_io_failure(failure, unit_);
    }
  }

  ReportRecord& text(std::string_view chars) {
    textio::write_text(unit_, chars.data(), chars.size());
    return *this;
  }
  ReportRecord& integer(int32_t value) {
    textio::write_int32(unit_, value);
    return *this;
  }
  ReportRecord& real(float value) {
    textio::write_real32(unit_, value);
    return *this;
  }
  // The comma item that separates the values of a data record.
  ReportRecord& comma() { return text(","); }
  // The centre of cluster l (0-based): comma and value for each coordinate.
  ReportRecord& centre(const engine::Workspace& ws, size_t l) {
    const size_t n = ws.n() > 0 ? static_cast<size_t>(ws.n()) : 0;
    for (size_t j = 0; j < n; ++j) comma().real(ws.centre(l, j));
    return *this;
  }

 private:
  textio::Unit& unit_;
};

}  // namespace as136
