// One benchmark row on standard output, for `./run.sh bench` to collect:
//   BENCH-ROW {"name":"...","ours_s":1.23,"ref_s":1.00,"ratio_median":1.23,"ratio_min":1.20,
//              "ratio_max":1.30,"runs":5,"peak_mib":40.5,"goal":"ratio <= 1.3","met":true}
// A benchmark times its own path and its reference alternately (ours, reference,
// ours, ...) at least kMinRuns times; each run's ratio is ours / reference of
// that pair, so a machine that slows down for a while moves both sides.
//
//   bench::Row row;
//   row.name = "VFS patch of 10,000 x 16 KiB";
//   for (int r = 0; r < bench::runs(); ++r) { row.ours.push_back(...); row.ref.push_back(...); }
//   row.maxRatio = 1.5;
//   bench::printRow(row);
//
// Peak memory: bench::resetPeak() before the part measured, bench::peakMib()
// after it (this process), or a child's peak from wait4 (ru_maxrss, KiB).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace bench {

constexpr int kMinRuns = 5;

// The number of alternating runs: PELORA_BENCH_RUNS when set (a quick look
// may ask for fewer), else FALLBACK, at least kMinRuns.
inline int runs(int fallback = kMinRuns) {
  const char *env = std::getenv("PELORA_BENCH_RUNS");
  if (env && *env) {
    const int n = std::atoi(env);
    if (n > 0) return n;
  }
  return std::max(fallback, kMinRuns);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Row {
  std::string name;
  std::vector<double> ours; // seconds of each run of our path
  std::vector<double> ref;  // seconds of each run of the reference, paired with OURS; empty when none
  double peakMib = -1;      // peak resident memory of our path; < 0 when not measured
  // Goals: a ratio limit on the median of the run ratios and a memory limit,
  // each 0 when the row has none. GOAL and MET are derived from them unless
  // set by the benchmark (a goal of another shape).
  double maxRatio = 0;
  double maxPeakMib = 0;
  std::string goal;
  std::optional<bool> met;
  // A run that went wrong (wrong output, a failed step): printed as not met.
  bool failed = false;
  // A memory row: OURS and REF hold resident memory in MiB, not seconds; the
  // line then has no times, peak_mib is the median of OURS and ref_peak_mib
  // that of REF.
  bool memory = false;
};

struct RatioSpread {
  double median = NAN, min = NAN, max = NAN;
};

inline RatioSpread ratios(const std::vector<double> &ours, const std::vector<double> &ref) {
  std::vector<double> r;
  for (std::size_t i = 0; i < ours.size() && i < ref.size(); ++i)
    if (ref[i] > 0) r.push_back(ours[i] / ref[i]);
  RatioSpread s;
  if (r.empty()) return s;
  s.median = median(r);
  s.min = *std::min_element(r.begin(), r.end());
  s.max = *std::max_element(r.begin(), r.end());
  return s;
}

inline std::string jsonString(const std::string &s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

inline std::string jsonNumber(double v, const char *format = "%.4g") {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

inline std::string formatLimit(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The row's line, without the "BENCH-ROW " prefix.
inline std::string rowJson(const Row &row) {
  const RatioSpread spread = ratios(row.ours, row.ref);
  std::string goal = row.goal;
  if (goal.empty()) {
    if (row.maxRatio > 0) goal = "ratio <= " + formatLimit(row.maxRatio);
    if (row.maxPeakMib > 0)
      goal += (goal.empty() ? "" : ", ") + std::string("peak <= ") + formatLimit(row.maxPeakMib) + " MiB";
  }
  bool met = !row.failed && !row.ours.empty();
  if (row.met) {
    met = met && *row.met;
  } else {
    if (row.maxRatio > 0) met = met && std::isfinite(spread.median) && spread.median <= row.maxRatio;
    const double peak = row.memory ? median(row.ours) : row.peakMib;
    if (row.maxPeakMib > 0) met = met && peak >= 0 && peak <= row.maxPeakMib;
  }
  std::string j = "{\"name\":" + jsonString(row.name);
  const double ours = median(row.ours), ref = row.ref.empty() ? NAN : median(row.ref);
  j += ",\"ours_s\":" + jsonNumber(row.memory ? NAN : ours);
  j += ",\"ref_s\":" + jsonNumber(row.memory ? NAN : ref);
  j += ",\"ratio_median\":" + jsonNumber(spread.median, "%.3f");
  j += ",\"ratio_min\":" + jsonNumber(spread.min, "%.3f");
  j += ",\"ratio_max\":" + jsonNumber(spread.max, "%.3f");
  j += ",\"runs\":" + std::to_string(row.ours.size());
  j += ",\"peak_mib\":" + jsonNumber(row.memory ? ours : row.peakMib >= 0 ? row.peakMib : NAN, "%.1f");
  if (row.memory) j += ",\"ref_peak_mib\":" + jsonNumber(ref, "%.1f");
  j += ",\"goal\":" + jsonString(goal);
  j += std::string(",\"met\":") + (met ? "true" : "false") + "}";
  return j;
}

inline void printRow(const Row &row) {
  std::printf("BENCH-ROW %s\n", rowJson(row).c_str());
  std::fflush(stdout);
}

// Peak resident memory of this process in MiB (VmHWM), and its reset (so
// that what a benchmark built before the measured part does not count).
inline double peakMib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}

inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

} // namespace bench
