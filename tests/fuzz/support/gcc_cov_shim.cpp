// GCC's -fsanitize-coverage=trace-cmp also traces floating-point comparisons, which libFuzzer
// does not hook; integer comparisons (the ones that steer the readers) go to libFuzzer.
#include <cstdint>

extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
