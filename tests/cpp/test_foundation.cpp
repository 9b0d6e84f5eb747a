/*
 * Checks the foundation helpers the simulation relies on: the exact text given for numbers and
 * lists, the counter-based random `Seed` and its range scaling, the sanitising done by
 * `OscillatorState::make`, and the memory checks with their refusal texts. The memory tests read
 * the machine's physical and available memory first and build the expected texts from those
 * figures. The last test runs in a forked child under a seccomp filter, so the checks must already
 * hold their reading of the machine's memory before the filter is installed.
 */
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "base/memory.hpp"
#include "dynamics/seed.hpp"
#include "dynamics/state.hpp"
#include "base/text.hpp"

using namespace velk;

// `text::num` gives the shortest digits that read back to the same value, always positional and
// never with an exponent, so 1e23 comes out as a 1 followed by 23 zeros.
TEST(NumberText, ShortestPositional) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {1.0, "1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e-7, "0.0000001"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {1e23, "100000000000000000000000"},
      {5.783185307179586, "5.783185307179586"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    if (!c.want) continue;
    EXPECT_EQ(text::num(c.x), c.want) << c.x;
  }
  // 5e-324 is the smallest subnormal double: a point, 323 zeros, then 5.
  EXPECT_EQ(text::num(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(text::num(1e308), "1" + std::string(308, '0'));
  // The float overload uses the float's own shortest digits, so 0.1f gives "0.1" rather than the
  // longer digits of its widened double.
  EXPECT_EQ(text::num(0.1f), "0.1");
  EXPECT_EQ(text::num(6.2831855f), "6.2831855");
}

TEST(NumberText, DebugAndLists) {
  // `debug` always keeps a fractional part ("1.0"), while `num` would give "1".
  EXPECT_EQ(text::debug(1.0), "1.0");
  EXPECT_EQ(text::debug(0.25), "0.25");
  EXPECT_EQ(text::debug(std::nan("")), "NaN");
  EXPECT_EQ(text::debug_opt(2.0), "Some(2.0)");
  EXPECT_EQ(text::debug_opt(std::nullopt), "None");
  EXPECT_EQ(text::list(std::vector<long>{4, 16}), "[4, 16]");
  EXPECT_EQ(text::list(std::vector<long>{}), "[]");
  // `sci` writes the exponent with no plus sign and no padding: 1.0 gives "1e0".
  EXPECT_EQ(text::sci(1.0), "1e0");
  EXPECT_EQ(text::sci(2.5e-7), "2.5e-7");
  EXPECT_EQ(text::u128(~static_cast<u128>(0)), "340282366920938463463374607431768211455");
}

// After five draws from a seed built with 0, the counter is 5 and the stream matches a seed built
// with 5 and the same second argument; `jump(5)` reaches the same state without drawing.
TEST(SeedTest, CounterEqualsDraws) {
  Seed a(0, 9), b(5, 9);
  for (int i = 0; i < 5; ++i) a.next_u64();
  EXPECT_EQ(a.counter(), 5u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.next_u64(), b.next_u64());
  Seed c(0, 9);
  ASSERT_TRUE(c.jump(5));
  Seed d(5, 9);
  EXPECT_EQ(c, d);
}

TEST(SeedTest, RangeScale) {
  // The scale is the width rounded down so that lo + scale·u stays below hi: for [10, 20) the
  // width 10 is lowered to the next double below it.
  EXPECT_EQ(Seed::range_scale(0.0, 1.0), 1.0);
  EXPECT_EQ(Seed::range_scale(10.0, 20.0), std::nextafter(10.0, 0.0));
  const double hi = std::nextafter(1.0, 2.0);
  const double s = Seed::range_scale(1.0, hi);
  // With the largest unit draw 1 − 2⁻⁵³, the chosen scale keeps the result below hi, and the next
  // larger scale would already reach hi, so the scale is the largest that works.
  EXPECT_LT(1.0 + s * (1.0 - 0x1p-53), hi);
  EXPECT_GE(1.0 + std::nextafter(s, 1.0) * (1.0 - 0x1p-53), hi);
  Seed seed(0, 0);
  // An empty range and one whose width overflows (2e308) are refused without using a draw, so the
  // counter stays 0.
  EXPECT_FALSE(seed.next_f64_range(1.0, 1.0));
  EXPECT_FALSE(seed.next_f64_range(-1e308, 1e308));
  EXPECT_EQ(seed.counter(), 0u);
}

TEST(StateTest, Sanitising) {
  // Phases wrap into a turn: −0.5 becomes 2π − 0.5 and 7.0 becomes 7 − 2π; NaN becomes 0; −1e-20
  // gives exactly TAU because 2π − 1e-20 rounds to 2π; −0.0 keeps its sign. Amplitudes are held to
  // [1e-6, 10], with NaN going to the low end; a non-finite frequency becomes 0.
  auto s = OscillatorState::make({-0.5, 7.0, NAN, -1e-20, -0.0}, {NAN, INFINITY, -INFINITY, 0, 20},
                                 {INFINITY, -INFINITY, NAN, 1, 2});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase[0], 5.783185307179586);
  EXPECT_EQ(s->phase[1], 0.7168146928204138);
  EXPECT_EQ(s->phase[2], 0.0);
  EXPECT_EQ(s->phase[3], TAU);
  EXPECT_TRUE(std::signbit(s->phase[4]));
  EXPECT_EQ(s->amplitude, (std::vector<double>{1e-6, 10, 1e-6, 1e-6, 10}));
  EXPECT_EQ(s->frequency, (std::vector<double>{0, 0, 0, 1, 2}));
  // Each field's length is checked against the phase count, here 3.
  auto bad = OscillatorState::make({1, 2, 3}, {1, 2, 3, 4}, {1, 2, 3});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "field `amplitude` length 4 does not match expected 3");
}

// A refusal says how many bytes were asked for (with a readable binary unit from 1 KiB on), how
// much memory is available and how much physical memory the machine has; a size beyond size_t is
// asked as "more than".
TEST(MemoryCheck, RefusalTexts) {
  const auto memory = physical_memory();
  ASSERT_TRUE(memory.has_value());
  // The lambda returns the refusal's text, or "accepted" when no `MemoryRefusal` is thrown.
  auto refusal = [](auto check) -> std::string {
    try {
      check();
    } catch (const MemoryRefusal& e) {
      return e.what();
    }
    return "accepted";
  };
  ASSERT_TRUE(available_memory().has_value());
  const std::string machine = ": this machine has ";
  const std::string total = " available of " + std::to_string(*memory) + " bytes (";
  const std::string over = "cannot allocate more than 18446744073709551615 bytes" + machine;
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // Four ways to be refused: 2⁵⁰ items of 1024 bytes (2⁶⁰ bytes, 1 EiB), and three requests whose
  // byte count overflows size_t (max/2·4, max/2·3, max+1), which are reported as "more than" the
  // size_t maximum.
  for (const std::string& text :
       {refusal([] { require_memory(std::size_t{1} << 50, 1024); }), refusal([&] { require_memory(max / 2, 4); }),
        refusal([&] { (void)size_product({max / 2, 3}); }), refusal([&] { (void)size_sum({max, 1}); })}) {
    EXPECT_NE(text.find(machine), std::string::npos) << text;
    EXPECT_NE(text.find(total), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(") of physical memory")) << text;
  }
  EXPECT_TRUE(refusal([] { require_memory(std::size_t{1} << 50, 1024); })
                  .starts_with("cannot allocate 1152921504606846976 bytes (1 EiB)" + machine));
  EXPECT_TRUE(refusal([&] { require_memory(max / 2, 4); }).starts_with(over));
  EXPECT_TRUE(refusal([&] { (void)size_product({max / 2, 3}); }).starts_with(over));
  EXPECT_TRUE(refusal([&] { (void)size_sum({max, 1}); }).starts_with(over));
  // 1000 items of 8 bytes is small enough for any machine running the test.
  EXPECT_EQ(refusal([] { require_memory(1000, 8); }), "accepted");

  struct Case {
    std::size_t bytes;
    const char* text;
  } cases[] = {
      {1023, "cannot allocate 1023 bytes:"},
      {1024, "cannot allocate 1024 bytes (1 KiB):"},
      {1536, "cannot allocate 1536 bytes (1.5 KiB):"},
      {1048575, "cannot allocate 1048575 bytes (1 MiB):"},  // 1023.999 KiB rounds up to the next unit
      {std::size_t{11} << 29, "cannot allocate 5905580032 bytes (5.5 GiB):"},
      {max, "cannot allocate 18446744073709551615 bytes (16 EiB):"},
  };
  for (const Case& c : cases) EXPECT_TRUE(std::string(MemoryRefusal(c.bytes).what()).starts_with(c.text)) << c.bytes;
}

// A request small for the machine makes no system call: in a child process whose first reading of
// the machine's memory is done, a filter kills the process at any call that opens or reads a file
// or asks the kernel for its memory figures; a thousand small checks must pass it.
TEST(MemoryCheck, SmallRequestsMakeNoSystemCall) {
#if defined(__x86_64__)
  // Forking confines the filter to the child; the parent only reads the exit status.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // This first check reads the machine's memory before any call is blocked; exit code 10 means
    // even that failed.
    if (!fits_in_memory(1, 1)) _exit(10);
    // System calls of any other architecture pass; sysinfo, openat, open and read jump to the
    // final kill statement; every other call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sysinfo, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_read, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // PR_SET_NO_NEW_PRIVS must be set before an unprivileged process may install a filter; exit
    // code 11 reports that either step failed.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(11);
    bool all = true;
    for (std::size_t n = 1; n <= 1000; ++n) {
      all = all && fits_in_memory(n, 1024);
      // A refusal would throw here and end the child abnormally, so the parent sees a failure
      // either way.
      require_memory(n, 8);
    }
    // Exit code 12 means a check was refused without any blocked call.
    _exit(all ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A call caught by the filter kills the child with a signal, which this reports instead of an
  // exit code.
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#else
  GTEST_SKIP() << "the system-call filter is written for x86-64";
#endif
}
