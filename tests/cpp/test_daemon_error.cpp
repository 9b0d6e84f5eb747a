/*
 * Checks the exact message text produced by each DaemonError factory against a table, along with
 * is_io and equality of Dim values. OS errors are rendered as the C library's text followed by
 * "(os error N)", and paths and names are quoted in backticks.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>

#include "daemon/error.hpp"

using namespace velk::daemon;

TEST(DaemonErrorTest, Messages) {
  struct Case {
    DaemonError e;
    const char* want;
  } cases[] = {
      {DaemonError::io("m.onnx", OsError::from_errno(ENOENT)),
       "i/o error for `m.onnx`: No such file or directory (os error 2)"},
      {DaemonError::control_length(8, 3), "control tensor must have at least 8 elements, got 3"},
      {DaemonError::non_finite("loss", NAN), "non-finite value in `loss`: NaN"},
      {DaemonError::unknown_backend("gpu"),
       "unknown backend `gpu` (expected one of `npu`, `directml`, `cpu`)"},
      {DaemonError::no_supported_provider({}), "no supported execution provider found in []"},
      {DaemonError::no_supported_provider({"CPU"}),
       "no supported execution provider found in [\"CPU\"]"},
      {DaemonError::invalid_digest("xyz"),
       "invalid SHA-256 digest `xyz`: expected 64 lowercase hex characters"},
      {DaemonError::digest_mismatch("a", "00", "11"),
       "model SHA-256 mismatch for `a`: expected 00, got 11"},
      {DaemonError::size_mismatch("a", 10, 12),
       "model size mismatch for `a`: expected 10 bytes, got 12"},
      {DaemonError::invalid_manifest("m.json", "bad"), "model manifest `m.json` is not valid: bad"},
      {DaemonError::empty_manifest("m.json"), "model manifest `m.json` lists no files"},
      {DaemonError::missing_external_data("m", "w.bin"),
       "model `m` references external data file `w.bin`, which is missing"},
      {DaemonError::firmware_not_found({"a\"b", "c\\d", "e\nf\x01", "g\xc2\x85h"}),
       "NPU firmware not found; searched [\"a\\\"b\", \"c\\\\d\", \"e\\nf\\u{1}\", \"g\\u{85}h\"]"},
      {DaemonError::malformed_protobuf(17, "truncated varint"),
       "malformed ONNX protobuf at byte 17: truncated varint"},
      {DaemonError::graph_arity(2, "input", 1), "ONNX graph has 2 input(s); expected exactly 1"},
      {DaemonError::tensor_name("output", "control_signals", "y"),
       "ONNX output name mismatch: expected `control_signals`, got `y`"},
      {DaemonError::element_type("input", "x", 11, 1),
       "ONNX input `x` has element type 11; expected 1 (tensor(float))"},
      {DaemonError::tensor_rank("input", "x", 3, 2), "ONNX input `x` has rank 3; expected 2"},
      {DaemonError::spawn(OsError::from_errno(EAGAIN)),
       "failed to spawn the subconscious-daemon thread: Resource temporarily unavailable (os "
       "error 11)"},
      {DaemonError::inference("boom"), "controller inference failed: boom"},
      {DaemonError::tensor_dim("input", "x", 1, Dim::fixed(31), "32"),
       "ONNX input `x` dimension 1 is 31; expected 32"},
      {DaemonError::tensor_dim("output", "y", 0, Dim::symbolic("n"), "batch"),
       "ONNX output `y` dimension 0 is 'n'; expected batch"},
      {DaemonError::tensor_dim("output", "y", 1, Dim::unknown(), "8"),
       "ONNX output `y` dimension 1 is unknown; expected 8"},
      {DaemonError::invalid_value("loss_ema_alpha", 0.0), "invalid value for `loss_ema_alpha`: 0"},
      {DaemonError::invalid_value("loss_ema_alpha", NAN), "invalid value for `loss_ema_alpha`: NaN"},
      {DaemonError::invalid_value("loss_ema_alpha", 1.5), "invalid value for `loss_ema_alpha`: 1.5"},
      {DaemonError::mot_shape(2, 3, 2, 4),
       "MOT distance matrix shape mismatch: 2 object id(s), 3 hypothesis id(s), but matrix is 2x4"},
      {DaemonError::mot_row_length(2, 3, 1, 0),
       "MOT distance matrix shape mismatch: 2 object id(s), 3 hypothesis id(s), but row 1 has 0 entry(ies), "
       "expected 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.want);
  // is_io holds for the io kind and not for spawn, even though both carry an OsError.
  EXPECT_TRUE(DaemonError::io("p", OsError::other("x")).is_io());
  EXPECT_FALSE(DaemonError::spawn(OsError::from_errno(EAGAIN)).is_io());
  // Dim equality compares kind as well as value, so fixed(3) differs from symbolic("3").
  EXPECT_EQ(Dim::fixed(3), Dim::fixed(3));
  EXPECT_NE(Dim::fixed(3), Dim::symbolic("3"));
  EXPECT_EQ(Dim::unknown(), Dim::unknown());
}
