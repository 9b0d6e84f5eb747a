/*
 * Builds the readable text of a MetricError: a head naming the metric in backquotes, then one
 * sentence chosen by kind from the integer payload a, b, c (in that order), with doubles printed
 * through text::num.
 */
#include "metrics/error.hpp"

#include "base/text.hpp"

namespace velk::metrics {

std::string MetricError::message() const {
  using std::to_string;
  const std::string head = "metric `" + std::string(name) + "` ";
  switch (kind) {
    case Kind::Empty:
      return head + "requires a non-empty input";
    case Kind::NonFinite:
      return head + "encountered non-finite value at index " + to_string(a) + ": " +
             text::num(value);
    case Kind::TooFewOscillators:
      return head + "requires at least " + to_string(a) + " oscillators, got " + to_string(b);
    case Kind::LengthMismatch:
      return head + "length mismatch: " + to_string(a) + " != " + to_string(b);
    case Kind::NeighborOutOfRange:
      return head + "neighbour index " + to_string(a) + " out of range for n = " + to_string(b);
    case Kind::InvalidNeighborCount:
      return head + "invalid neighbour count k = " + to_string(a) + " for n = " + to_string(b);
    case Kind::NeighborRowLength:
      return head + "neighbour row " + to_string(a) + " has " + to_string(b) +
             " entries, expected " + to_string(c);
    case Kind::InvalidParameter:
      return head + "invalid parameter `" + std::string(parameter) + "` = " + text::num(value);
    case Kind::InvalidWindow:
      return head + "invalid window size " + to_string(a);
    // For example, a = 10 and b = 3 read "metric `name` trajectory length 10 is not a multiple of
    // n = 3".
    case Kind::TrajectoryLength:
      return head + "trajectory length " + to_string(a) + " is not a multiple of n = " +
             to_string(b);
    // No head here, because interrupted() leaves name empty.
    case Kind::Interrupted:
      return "interrupted";
  }
  // Reached only when kind holds a value outside the listed enumerators, since every case returns.
  return head;
}

}  // namespace velk::metrics
