// Report text as the whole-program tests expect it, built from the layout rules: records end
// with CR LF, integers take 12 characters, a file-name item 255.
#pragma once

#include <initializer_list>
#include <string>

namespace as136::testing {

// The records, each ended by CR LF.
inline std::string lines(std::initializer_list<std::string> records) {
  std::string text;
  for (const std::string& record : records) text += record + "\r\n";
  return text;
}

// A 255-character file-name item as the report shows it: the name, then blanks.
inline std::string name_item(const std::string& name) {
  return name + std::string(255 - name.size(), ' ');
}

// An integer item: right-aligned in 12 characters (longer numbers take what they need).
inline std::string field(long long v) {
  const std::string s = std::to_string(v);
  return std::string(s.size() < 12 ? 12 - s.size() : 0, ' ') + s;
}

// The report's parameter records.
inline std::string header(long long n, long long k, long long iter, const std::string& infile,
                          const std::string& outfile) {
  return lines({" *A0,  Applied statistics Algorithm 136 (JVX ver.)",
                " *A1a, n=" + field(n) + " , k=" + field(k) + " , iter=" + field(iter),
                " *A1b, outrecsize=        1024", " *A2a, infile=" + name_item(infile),
                " *A2b, outfile=" + name_item(outfile)});
}

// n = 1, k = 2 over the points 1, 2, 10, 11. The round robin puts {1, 10} and {2, 11} together,
// centres 5.5 and 6.5; the nearest-centre assignment gives {1, 2} and {10, 11}, centres 1.5 and
// 10.5; in the first optimal-transfer pass no point can move (point 1: removal cost
// 2 * 0.25 = 0.5 against 2/3 * 90.25 for the other cluster), so after m = 4 steps without a
// transfer the run ends with ifault 0.
inline const std::string kFourPoints = "1\n2\n10\n11\n";
inline std::string four_points_report(const std::string& infile, const std::string& outfile) {
  return header(1, 2, 10, infile, outfile) +
         lines({" *A3, m=           4", " *I0 NC and init C", "           2 ,   5.500000    ",
                "           2 ,   6.500000    ", " *B0, ifault=           0",
                " *B1, IC1:nearest, IC2:the second", " *B2, i, IC1(i), IC2(i)",
                "           1 ,           1 ,           2", "           2 ,           1 ,           2",
                "           3 ,           2 ,           1", "           4 ,           2 ,           1",
                " *B3 k, NC(k) Cluster sizes, Cluster means",
                "           1 ,           2 ,   1.500000    ",
                "           2 ,           2 ,   10.50000    "});
}

}  // namespace as136::testing
