// The one error type of the metrics library. Every case names the metric whose check failed
// (a static text) and carries the values its message shows.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/interrupt.hpp"

namespace velk::metrics {

struct MetricError {
  enum class Kind {
    Empty,                 // "metric `{}` requires a non-empty input"
    NonFinite,             // index, value
    TooFewOscillators,     // required, got
    LengthMismatch,        // actual, expected
    NeighborOutOfRange,    // index, n
    InvalidNeighborCount,  // k, n
    NeighborRowLength,     // row, entries, expected
    InvalidParameter,      // parameter, value
    InvalidWindow,         // window
    TrajectoryLength,      // length, n
    Interrupted,           // "interrupted": the interrupt probe stopped a long loop
  };
  Kind kind = Kind::Empty;
  std::string_view name;
  std::string_view parameter;
  // Integer payload in the order the message shows it (a, b, c); value is the f64 payload.
  std::uint64_t a = 0, b = 0, c = 0;
  double value = 0;

  static MetricError empty(std::string_view name) { return {Kind::Empty, name, {}, 0, 0, 0, 0}; }
  static MetricError non_finite(std::string_view name, std::uint64_t index, double value) {
    return {Kind::NonFinite, name, {}, index, 0, 0, value};
  }
  static MetricError too_few_oscillators(std::string_view name, std::uint64_t required,
                                         std::uint64_t got) {
    return {Kind::TooFewOscillators, name, {}, required, got, 0, 0};
  }
  static MetricError length_mismatch(std::string_view name, std::uint64_t actual,
                                     std::uint64_t expected) {
    return {Kind::LengthMismatch, name, {}, actual, expected, 0, 0};
  }
  static MetricError neighbor_out_of_range(std::string_view name, std::uint64_t index,
                                           std::uint64_t n) {
    return {Kind::NeighborOutOfRange, name, {}, index, n, 0, 0};
  }
  static MetricError invalid_neighbor_count(std::string_view name, std::uint64_t k,
                                            std::uint64_t n) {
    return {Kind::InvalidNeighborCount, name, {}, k, n, 0, 0};
  }
  static MetricError neighbor_row_length(std::string_view name, std::uint64_t row,
                                         std::uint64_t entries, std::uint64_t expected) {
    return {Kind::NeighborRowLength, name, {}, row, entries, expected, 0};
  }
  static MetricError invalid_parameter(std::string_view name, std::string_view parameter,
                                       double value) {
    return {Kind::InvalidParameter, name, parameter, 0, 0, 0, value};
  }
  static MetricError invalid_window(std::string_view name, std::uint64_t window) {
    return {Kind::InvalidWindow, name, {}, window, 0, 0, 0};
  }
  static MetricError trajectory_length(std::string_view name, std::uint64_t length,
                                       std::uint64_t n) {
    return {Kind::TrajectoryLength, name, {}, length, n, 0, 0};
  }

  static MetricError interrupted() { return {Kind::Interrupted, {}, {}, 0, 0, 0, 0}; }
  bool is_interrupted() const { return kind == Kind::Interrupted; }

  std::string message() const;
};

// A neighbour table: row i lists the oscillators that oscillator i looks at. The rows lie one
// after another in one block, each with its start, so that a table whose rows all have k
// entries is n·k contiguous values (and one whose rows differ still shows each row's length).
class NeighborTable {
 public:
  NeighborTable() = default;
  NeighborTable(std::initializer_list<std::initializer_list<std::size_t>> rows) {
    for (const auto& r : rows) add_row(std::span<const std::size_t>(r.begin(), r.size()));
  }
  explicit NeighborTable(const std::vector<std::vector<std::size_t>>& rows) {
    std::size_t total = 0;
    for (const auto& r : rows) total += r.size();
    entries_.reserve(total);
    starts_.reserve(rows.size() + 1);
    for (const auto& r : rows) add_row(r);
  }

  std::size_t size() const { return starts_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::span<const std::size_t> operator[](std::size_t i) const {
    return {entries_.data() + starts_[i], starts_[i + 1] - starts_[i]};
  }
  // Every entry, row after row.
  const std::size_t* entries() const { return entries_.data(); }
  // Whether every row has k entries.
  bool starts_evenly(std::size_t k) const {
    if (entries_.size() != size() * k) return false;
    for (std::size_t i = 0; i < size(); ++i)
      if (starts_[i + 1] - starts_[i] != k) return false;
    return true;
  }

  void add_row(std::span<const std::size_t> row) {
    entries_.insert(entries_.end(), row.begin(), row.end());
    starts_.push_back(entries_.size());
  }
  // Room for a new row of `len` entries, to be written before the next call.
  std::size_t* add_row(std::size_t len) {
    entries_.resize(entries_.size() + len);
    starts_.push_back(entries_.size());
    return entries_.data() + entries_.size() - len;
  }
  void reserve(std::size_t rows, std::size_t entries) {
    starts_.reserve(rows + 1);
    entries_.reserve(entries);
  }

 private:
  std::vector<std::size_t> entries_;
  std::vector<std::size_t> starts_{0};
};

// The first NaN or infinity of x in index order, as a non-finite error under `name`.
inline std::optional<MetricError> check_finite(std::string_view name, std::span<const double> x) {
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!std::isfinite(x[i])) return MetricError::non_finite(name, i, x[i]);
  return std::nullopt;
}

// check_finite for a long input, asking `stop` between pieces (the interrupted error when it
// said stop).
inline std::optional<MetricError> check_finite(std::string_view name, std::span<const double> x,
                                               InterruptCounter& stop) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  for (std::size_t p = 0; p < x.size(); p += kPiece) {
    const std::size_t end = std::min(x.size(), p + kPiece);
    for (std::size_t i = p; i < end; ++i)
      if (!std::isfinite(x[i])) return MetricError::non_finite(name, i, x[i]);
    if (stop.tick(end - p)) return MetricError::interrupted();
  }
  return std::nullopt;
}

// Rows of a table whose row 0 has k entries: each row's length before its entries, row by row;
// every entry must be below n.
inline std::optional<MetricError> check_rows(std::string_view name, const NeighborTable& rows,
                                             std::size_t k, std::size_t n) {
  // The common table passes at a glance: n·k entries in all, none at or above n; only a table
  // that fails is walked row by row for its first fault.
  if (rows.starts_evenly(k)) {
    const std::size_t* e = rows.entries();
    std::size_t top = 0;
    for (std::size_t x = 0; x < rows.size() * k; ++x) top = std::max(top, e[x]);
    if (rows.size() == 0 || k == 0 || top < n) return std::nullopt;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != k) return MetricError::neighbor_row_length(name, i, rows[i].size(), k);
    for (std::size_t j : rows[i])
      if (j >= n) return MetricError::neighbor_out_of_range(name, j, n);
  }
  return std::nullopt;
}

// A neighbour table for n oscillators under `name`: one row per oscillator, all rows of the same
// length k with 0 < k < n, every entry below n. Gives k.
inline std::expected<std::size_t, MetricError> check_neighbors(std::string_view name, const NeighborTable& rows,
                                                               std::size_t n) {
  if (rows.size() != n) return std::unexpected(MetricError::length_mismatch(name, rows.size(), n));
  const std::size_t k = rows[0].size();
  if (k == 0 || k >= n) return std::unexpected(MetricError::invalid_neighbor_count(name, k, n));
  if (auto e = check_rows(name, rows, k, n)) return std::unexpected(*e);
  return k;
}

}  // namespace velk::metrics
