// The one internal panic type: thrown when an invariant of the library is violated.
// User errors never take this path; they are returned as std::expected errors.
#pragma once
#include <stdexcept>
#include <string>

namespace velk {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void panic(const std::string& message) { throw Panic(message); }

// Checks an internal invariant; never used for user input.
inline void invariant(bool ok, const char* what) {
  if (!ok) panic(what);
}

}  // namespace velk
