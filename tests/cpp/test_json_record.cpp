// The typed record reader on a record shaped like an optimizer's state: doubles, a count, a
// flag, an optional double and a list of doubles.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace {

using velk::json::Field;
using velk::json::RecordReader;

// Each default differs from every value the tests parse, so a field the reader never assigns keeps
// a visible default; the absent-ema case below expects 42.0 to survive.
struct State {
  double lr = -7;
  std::uint64_t steps = 99;
  bool adaptive = false;
  std::optional<double> ema = 42.0;
  std::vector<double> history{9.0};
};

// The reader calls the lambda with a field's index k, which is its position in fields and also its
// place in the array form. The second Field member set to true marks ema as the field the object
// form may omit. The default case handles index 4, history. Each case returns the reader's own
// result, so a failed field read fails the whole record.
bool read_state(RecordReader& r, State& s) {
  static constexpr Field fields[] = {{"lr"}, {"steps"}, {"adaptive"}, {"ema", true}, {"history"}};
  return r.record(fields, "State", [&](std::size_t k) {
    switch (k) {
      case 0: return r.f64(s.lr);
      case 1: return r.u64(s.steps);
      case 2: return r.boolean(s.adaptive);
      case 3: return r.optional_f64(s.ema);
      default: return r.f64_list(s.history);
    }
  });
}

// read_whole runs read_state on the single top-level value. The trailing-character cases below
// show it also refuses text after that value, and the caller gets either the filled State or the
// error message.
std::expected<State, std::string> parse(const std::string& text) {
  return velk::json::read_whole<State>(text, read_state);
}

TEST(JsonRecord, ObjectAndArrayFormsReadTheSameRecord) {
  // The object form takes keys in any order and skips the unknown key "extra" together with its
  // nested contents. Integers such as 1 and 18446744073709551615 are accepted where a double is
  // wanted.
  auto a = parse(R"({"history": [1, -2.5, 1e-310, 18446744073709551615], "extra": {"k": [null]},
                     "ema": null, "adaptive": true, "steps": 3, "lr": 0.1})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->lr, 0.1);
  EXPECT_EQ(a->steps, 3u);
  EXPECT_TRUE(a->adaptive);
  EXPECT_FALSE(a->ema.has_value());
  ASSERT_EQ(a->history.size(), 4u);
  EXPECT_EQ(a->history[1], -2.5);
  EXPECT_EQ(a->history[2], 1e-310);
  // 18446744073709551615 is 2^64 − 1, which has no exact double; both the parsed value and the
  // literal round to 2^64, so they compare equal.
  EXPECT_EQ(a->history[3], 18446744073709551615.0);

  // The array form takes the five values by position, in the order of fields in read_state.
  auto b = parse(R"( [0.1, 3, true, null, [1, -2.5, 1e-310, 18446744073709551615]] )");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->lr, a->lr);
  EXPECT_EQ(b->history, a->history);
  EXPECT_FALSE(b->ema.has_value());

  // An optional field may be absent from the object form; integers and -0 read as doubles.
  auto c = parse(R"({"lr": -0, "steps": 0, "adaptive": false, "history": [], "ema": 2})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(std::signbit(c->lr));
  EXPECT_EQ(c->ema, std::optional<double>(2.0));
  EXPECT_TRUE(c->history.empty());
  // With ema's key absent, the reader never calls optional_f64, so the State default stands.
  auto d = parse(R"({"lr": 1, "steps": 0, "adaptive": false, "history": []})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->ema, std::optional<double>(42.0));  // absent: the reader leaves it alone
}

// Each column is 1-based and points at the last character of the offending token. For `{"lr":
// null` that is the final l at column 11. For a missing field it is the closing brace, column 42
// of the 42-character text.
TEST(JsonRecord, FailuresNameTheFaultAndItsPosition) {
  const char* ok_tail = R"("steps": 1, "adaptive": true, "history": [])";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {std::string(R"({"lr": null, )") + ok_tail + "}", "invalid type: null, expected f64 at line 1 column 11"},
      {std::string(R"({"lr": "1", )") + ok_tail + "}", "invalid type: string \"1\", expected f64 at line 1 column 10"},
      {std::string(R"({"lr": 1e400, )") + ok_tail + "}", "number out of range at line 1 column 12"},
      {std::string(R"({"lr": 1, "lr": 2, )") + ok_tail + "}", "duplicate field `lr` at line 1 column 14"},
      {R"({"lr": 1, "adaptive": true, "history": []})", "missing field `steps` at line 1 column 42"},
      {R"({"lr": 1, "steps": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"lr": 1, "steps": 2.0})", "invalid type: floating point `2.0`, expected u64 at line 1 column 22"},
      {R"({"lr": 1, "steps": 1, "adaptive": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 35"},
      {R"({"lr": 1, "steps": 1, "adaptive": true, "history": [1, null]})",
       "invalid type: null, expected f64 at line 1 column 59"},
      {R"({"lr": 1, "steps": 1, "adaptive": true, "history": [1,]})", "trailing comma at line 1 column 55"},
      {R"({"lr": 1, "steps": 1, "adaptive": true, "history": {}})",
       "invalid type: map, expected a sequence at line 1 column 52"},
      {R"([1, 2, true, null])", "invalid length 4, expected struct State with 5 elements at line 1 column 18"},
      {R"([1, 2, true, null, [], 3])", "trailing characters at line 1 column 24"},
      {R"(true)", "invalid type: boolean `true`, expected struct State at line 1 column 4"},
      {"{\"lr\": 1,\n \"steps\": 1, \"adaptive\": true, \"history\": []} x", "trailing characters at line 2 column 47"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // Every case must fail, and its message must match exactly, position included.
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
  // Nesting is bounded, also inside skipped keys.
  auto deep = parse("{\"x\": " + std::string(200, '[') + "}");
  // The 200 open brackets sit inside the value of an unknown key, which the reader skips. The
  // depth limit still applies there, and the message only has to contain the limit text.
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos) << deep.error();
}

TEST(JsonRecord, StringsDecodeEscapesAndQuoteInMessages) {
  std::string s;
  RecordReader r(R"( "a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00" )");
  ASSERT_TRUE(r.whole([&](RecordReader& rr) { return rr.string(s); }));
  EXPECT_EQ(s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  // A C1 control character is escaped in the message's quoted form.
  double x;
  // The two bytes are one UTF-8 encoded C1 control character. Column 4 counts bytes: the opening
  // quote, two bytes and the closing quote.
  RecordReader q("\"\xc2\x85\"");
  auto bad = q.whole([&](RecordReader& rr) { return rr.f64(x); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: string \"\\u{85}\", expected f64 at line 1 column 4");
  // An escape in the range of a pair's second half, with nothing before it, fails at column 7, the
  // last hex digit of the escape.
  RecordReader lone(R"("\udc00")");
  auto l = lone.whole([&](RecordReader& rr) { return rr.string(s); });
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "lone leading surrogate in hex escape at line 1 column 7");
}

}  // namespace

namespace {

// key(...) returns the writer, so each value call chains on it. take() is called on an rvalue, so
// the finished text moves out of the writer.
std::string write_state(const State& s) {
  velk::json::RecordWriter w;
  w.begin_object();
  w.key("lr").f64(s.lr);
  w.key("steps").u64(s.steps);
  w.key("adaptive").boolean(s.adaptive);
  w.key("ema").optional_f64(s.ema);
  w.key("history").f64_list(s.history);
  w.end_object();
  return std::move(w).take();
}

TEST(JsonRecord, WriterIsCompactAndReadsBackBitForBit) {
  State s;
  s.lr = 0.1;
  s.steps = 18446744073709551615ull;
  s.adaptive = true;
  s.ema.reset();
  // The literal 9007199254740993.0 is 2^53 + 1, which rounds to 2^53 as a double, so the expected
  // text shows 9007199254740992. The list also holds −0, the smallest subnormal and the largest
  // finite double, to test shortest exact output.
  s.history = {1.0, -0.0, 5e-324, 1.7976931348623157e308, 9007199254740993.0, 1e-7, 123456.789};
  const std::string text = write_state(s);
  // The text is compact, with no spaces. Exponents are written with a sign and at least two
  // digits, as in 1e-07 and e+308.
  EXPECT_EQ(text,
            "{\"lr\":0.1,\"steps\":18446744073709551615,\"adaptive\":true,\"ema\":null,\"history\":"
            "[1,-0,5e-324,1.7976931348623157e+308,9007199254740992,1e-07,123456.789]}");
  auto back = parse(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->history.size(), s.history.size());
  for (std::size_t i = 0; i < s.history.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->history[i]), std::bit_cast<std::uint64_t>(s.history[i])) << i;
  // Writing the read-back state gives the same text again, so a write–read cycle is stable.
  EXPECT_EQ(write_state(*back), text);

  // A non-finite double is written as null, which the reader then refuses for a double.
  s.history = {1.0, NAN};
  // NAN has no JSON form and is written as null.
  const std::string bad = write_state(s);
  EXPECT_NE(bad.find("[1,null]"), std::string::npos) << bad;
  auto refused = parse(bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("invalid type: null, expected f64"), std::string::npos) << refused.error();

  velk::json::RecordWriter w;
  w.begin_array().string("a\"b\\c\n\x01\xc3\xa9").end_array();
  EXPECT_EQ(std::move(w).take(), "[\"a\\\"b\\\\c\\n\\u0001\xc3\xa9\"]");
}

}  // namespace
