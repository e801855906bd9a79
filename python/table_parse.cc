// as136._engine.parse_table: the numbers of a table's rows (CSV, TSV or values separated by
// blanks), each converted as the program's reader converts decimal text: straight to the
// nearest float, ties to even, never through a double. Runs with the interpreter's lock
// released, so that the interpreter can go on (importing, say) meanwhile.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "textio/real_parse.h"

namespace py = pybind11;

namespace as136 {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether [begin, end) is a number as a table holds it: an optional sign, decimal digits with
// at most one point (at least one digit), and an optional exponent: E or e, an optional sign
// and digits. (The program's reader takes more: D and Q exponents, 1.5-3, words.)
bool plain_number(const char* begin, const char* end) {
  const char* p = begin;
  if (p != end && (*p == '+' || *p == '-')) ++p;
  size_t digits = 0;
  while (p != end && is_digit(*p)) ++p, ++digits;
  if (p != end && *p == '.') {
    ++p;
    while (p != end && is_digit(*p)) ++p, ++digits;
  }
  if (digits == 0) return false;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    const char* exponent = p;
    while (p != end && is_digit(*p)) ++p;
    if (p == exponent) return false;
  }
  return p == end;
}

struct Field {
  const char* begin;
  const char* end;
};

// The field that starts at `p` in a line ending at `end`, blanks around it and one pair of
// quotes removed. `p` moves past the field and its separator; `more` says whether a separator
// followed (then another field, maybe empty, follows). `separator` 0: fields are runs of
// anything but blanks, and `p` must be at one.
Field next_field(const char*& p, const char* end, char separator, bool& more) {
  if (separator == 0) {
    const char* begin = p;
    while (p != end && !is_blank(*p)) ++p;
    const Field field{begin, p};
    while (p != end && is_blank(*p)) ++p;
    more = p != end;
    return field;
  }
  while (p != end && *p != separator && is_blank(*p)) ++p;
  Field field{p, p};
  if (p != end && *p == '"') {
    // A quoted field: up to the closing quote (a doubled quote stands for one).
    field.begin = ++p;
    while (p != end && !(*p == '"' && (p + 1 == end || p[1] != '"'))) p += (*p == '"') ? 2 : 1;
    field.end = p;
    while (p != end && *p != separator) ++p;
  } else {
    while (p != end && *p != separator) ++p;
    field.end = p;
    while (field.end != field.begin && is_blank(field.end[-1])) --field.end;
  }
  more = p != end;
  if (more) ++p;
  return field;
}

struct Parse {
  std::vector<float> values;  // row after row
  int64_t rows = 0;
  int64_t failed_row = -1;    // the first row refused (counted among the rows, from 0), or -1
  bool blank_lines = false;
};

// The values of the rows of text[0, size), as parse_table describes them. slot_of_field[f]:
// where field f goes in a row of `columns` values, or -1 for a field that is not read.
Parse parse_rows(const char* text, size_t size, char separator,
                 const std::vector<int>& slot_of_field, int columns, int exact_fields) {
  Parse parse;
  const char* p = text;
  const char* const stop = text + size;
  std::vector<float> row(static_cast<size_t>(columns));
  const size_t fields_known = slot_of_field.size();
  while (p < stop) {
    const char* line_end = static_cast<const char*>(std::memchr(p, '\n', stop - p));
    if (line_end == nullptr) line_end = stop;
    const char* const next_line = line_end == stop ? stop : line_end + 1;
    const char* q = p;
    while (q != line_end && is_blank(*q)) ++q;
    if (q == line_end) {
      parse.blank_lines = true;
      p = next_line;
      continue;
    }
    if (separator != 0) q = p;
    size_t field_count = 0;
    int filled = 0;
    bool good = true, more = true;
    while (good && more) {
      const Field field = next_field(q, line_end, separator, more);
      const int slot = field_count < fields_known ? slot_of_field[field_count] : -1;
      ++field_count;
      if (slot < 0) continue;
      float value;
      good = plain_number(field.begin, field.end) &&
             textio::parse_real32(field.begin, field.end, value) == textio::kNoFailure;
      if (good) {
        row[slot] = value;
        ++filled;
      }
    }
    if (!good || filled != columns ||
        (exact_fields > 0 && field_count != static_cast<size_t>(exact_fields))) {
      parse.failed_row = parse.rows;
      return parse;
    }
    parse.values.insert(parse.values.end(), row.begin(), row.end());
    ++parse.rows;
    p = next_line;
  }
  return parse;
}

// parse_table(text, separator, columns, fields) -> (points, failed_row, blank_lines)
py::tuple parse_table(const py::bytes& text, const std::string& separator,
                      const std::vector<int>& columns, int fields) {
  if (separator.size() > 1 || (separator.size() == 1 && separator != "," && separator != "\t")) {
    throw py::value_error("the separator is ',', '\\t' or '' (blanks)");
  }
  if (columns.empty()) throw py::value_error("no column to read");
  const int largest = *std::max_element(columns.begin(), columns.end());
  if (*std::min_element(columns.begin(), columns.end()) < 0) {
    throw py::value_error("columns count from 0");
  }
  std::vector<int> slot_of_field(static_cast<size_t>(largest) + 1, -1);
  for (size_t c = 0; c < columns.size(); ++c) {
    if (slot_of_field[columns[c]] >= 0) throw py::value_error("a column is read twice");
    slot_of_field[columns[c]] = static_cast<int>(c);
  }
  const std::string_view bytes = text;  // kept alive by the caller's reference
  const int width = static_cast<int>(columns.size());
  Parse parse;
  {
    py::gil_scoped_release unlocked;
    parse = parse_rows(bytes.data(), bytes.size(), separator.empty() ? '\0' : separator[0],
                       slot_of_field, width, fields);
  }
  py::array_t<float> points({static_cast<py::ssize_t>(parse.rows),
                             static_cast<py::ssize_t>(width)});
  if (!parse.values.empty()) {
    std::memcpy(points.mutable_data(), parse.values.data(), parse.values.size() * sizeof(float));
  }
  return py::make_tuple(points, parse.failed_row, parse.blank_lines);
}

}  // namespace

void add_table_parser(py::module_& m) {
  m.def("parse_table", &parse_table, py::arg("text"), py::arg("separator"), py::arg("columns"),
        py::arg("fields"),
        "The numbers of the fields `columns` (counted from 0) of every row of the bytes `text` "
        "(one row a line, each ending in a line end; blank lines passed over), the fields "
        "separated by `separator` (',' or '\\t', blanks around a field and one pair of quotes "
        "dropped) or by runs of blanks (''), each converted to the nearest float (ties to "
        "even) as the as136 program reads decimal text. With `fields` > 0 every row must have "
        "that many fields. Returns (points, failed_row, blank_lines): points rows x "
        "len(columns) float32, failed_row the first row (among the rows that are not blank, "
        "from 0) with a missing field or a value that is not a plain number (an optional sign, "
        "digits with at most one point, an optional exponent E with digits) within the float "
        "range, or -1; blank_lines whether blank lines were passed over.");
}

}  // namespace as136
