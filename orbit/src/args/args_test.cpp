/*
 * Checks the exact error texts the argument reader produces: describe's forms for each JSON kind,
 * read<T> for type and range failures, and CommandArgs for missing keys, nulls and bytes payloads.
 * A menu-bar status struct read through get_struct covers both the object and the array forms and
 * the order in which failures are found.
 */
#include "orbit/args.h"
#include "result_matchers.h"

#include <gtest/gtest.h>

#include <array>

using orbit::testing::IsOk;

namespace {

using orbit::CommandArgs;
using orbit::InvokeBody;
using orbit::json;

struct DescribeCase {
  const char* json_text;
  const char* description;
};

TEST(ArgsDescribe, DescribesValuesAsTheReaderTextsDo) {
  // The float cases sit at the edges of format_float's layouts: 1e15 and 1e16 for the
  // sixteen-digit limit, and 0.00001 and 0.000001 for the small-value limit.
  const DescribeCase cases[] = {
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e2", "floating point `100.0`"},
      {"1e20", "floating point `1e20`"},
      {"1.25e20", "floating point `1.25e20`"},
      {"1e16", "floating point `1e16`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"0.001", "floating point `0.001`"},
      {"0.00001", "floating point `0.00001`"},
      {"0.000001", "floating point `1e-6`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {"0.0001", "floating point `0.0001`"},
      {"123.456", "floating point `123.456`"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"null", "null"},
      {"\"x\"", "string \"x\""},
      {"\"\"", "string \"\""},
      {R"("a\"b\\c\nd\te")", R"(string "a\"b\\c\nd\te")"},
      {R"("\u001b\u0000")", R"(string "\u{1b}\0")"},
      {"\"Станций\"", "string \"Станций\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(orbit::args::describe(json::parse(c.json_text)), c.description) << c.json_text;
}

struct ReadCase {
  const char* json_text;
  const char* error;  // empty: accepted
};

// Reads each case's JSON as T and compares the whole error text. On an unexpected success,
// ASSERT_FALSE returns from this helper, so the remaining cases of that call are not run.
template <typename T>
void check_reads(std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) {
    auto r = orbit::args::read<T>(json::parse(c.json_text));
    if (*c.error == '\0') {
      EXPECT_THAT(r, IsOk()) << c.json_text;
    } else {
      ASSERT_FALSE(r.ok()) << c.json_text;
      EXPECT_EQ(r.error().text(), c.error) << c.json_text;
    }
  }
}

TEST(ArgsRead, ValueTypes) {
  check_reads<std::string>({
      {"\"x\"", ""},
      {"5", "invalid type: integer `5`, expected a string"},
      {"null", "invalid type: null, expected a string"},
      {"true", "invalid type: boolean `true`, expected a string"},
      {"[\"x\"]", "invalid type: sequence, expected a string"},
      {"{\"a\":1}", "invalid type: map, expected a string"},
  });
  check_reads<bool>({
      {"false", ""},
      {"\"true\"", "invalid type: string \"true\", expected a boolean"},
      {"1", "invalid type: integer `1`, expected a boolean"},
      {"null", "invalid type: null, expected a boolean"},
  });
  // Integral floats such as 1.0 and 1e3 are still type errors for u32. The message shows 1e3 in
  // the reader's form, "1000.0".
  check_reads<uint32_t>({
      {"0", ""},
      {"4294967295", ""},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"1.0", "invalid type: floating point `1.0`, expected u32"},
      {"1.5", "invalid type: floating point `1.5`, expected u32"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32"},
      {"\"7\"", "invalid type: string \"7\", expected u32"},
  });
  check_reads<int32_t>({
      {"-2147483648", ""},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32"},
  });
  check_reads<uint64_t>({{"18446744073709551615", ""}, {"-5", "invalid value: integer `-5`, expected u64"}});
  check_reads<double>({{"1", ""}, {"-1", ""}, {"2.5", ""}, {"\"2.5\"", "invalid type: string \"2.5\", expected f64"}});
  // An optional reads null as empty; any other value must have the inner type and fails with that
  // type's error.
  check_reads<std::optional<std::string>>({{"null", ""}, {"\"m\"", ""}, {"3", "invalid type: integer `3`, expected a string"}});
  check_reads<std::vector<uint32_t>>({
      {"[]", ""},
      {"[1,2]", ""},
      {"[1,-2]", "invalid value: integer `-2`, expected u32"},
      {"{}", "invalid type: map, expected a sequence"},
  });
}

TEST(ArgsRead, NumbersKeepTheirValues) {
  EXPECT_EQ(*orbit::args::read<uint32_t>(json::parse("4294967295")), 4294967295u);
  EXPECT_EQ(*orbit::args::read<int64_t>(json::parse("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*orbit::args::read<double>(json::parse("-3")), -3.0);
  EXPECT_EQ(*orbit::args::read<std::optional<std::string>>(json::parse("null")), std::nullopt);
}

struct CallCase {
  const char* name;
  InvokeBody body;
  const char* error;  // empty: both arguments read
};

// Each case runs the way a command would, reading key and then value. Once one read fails, the
// rest are skipped, so only the first failure can decide the error text.
TEST(CommandArgs, ReadsInOrderAndTheFirstFailureDecides) {
  // The two arguments of a settings command: `key` (text) then `value` (boolean).
  const CallCase cases[] = {
      {"both present", json{{"key", "autostart"}, {"value", true}}, ""},
      {"unknown keys ignored", json{{"key", "k"}, {"value", false}, {"extra", 1}}, ""},
      {"missing key", json{{"value", true}},
       "invalid args `key` for command `set_desktop_setting`: command set_desktop_setting missing required key key"},
      {"missing value", json{{"key", "k"}},
       "invalid args `value` for command `set_desktop_setting`: command set_desktop_setting missing required key value"},
      {"both missing: the first decides", json::object(),
       "invalid args `key` for command `set_desktop_setting`: command set_desktop_setting missing required key key"},
      {"ill-typed before missing", json{{"key", 1}},
       "invalid args `key` for command `set_desktop_setting`: invalid type: integer `1`, expected a string"},
      {"null is ill-typed, not missing", json{{"key", nullptr}, {"value", true}},
       "invalid args `key` for command `set_desktop_setting`: invalid type: null, expected a string"},
      {"value as text", json{{"key", "k"}, {"value", "true"}},
       "invalid args `value` for command `set_desktop_setting`: invalid type: string \"true\", expected a boolean"},
      {"body not an object", json::array({"k", true}),
       "invalid args `key` for command `set_desktop_setting`: command set_desktop_setting missing required key key"},
      {"bytes payload", std::vector<uint8_t>{1, 2, 3},
       "invalid args `key` for command `set_desktop_setting`: command set_desktop_setting expected a value for key key "
       "but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    CommandArgs args("set_desktop_setting", c.body);
    auto key = args.get<std::string>("key");
    // When `key` fails, its error is carried forward as the value's result. That lets a single
    // check on `value` cover both arguments.
    auto value = key ? args.get<bool>("value") : orbit::Result<bool>(key.error());
    if (*c.error == '\0') {
      EXPECT_TRUE(key.ok() && value.ok()) << c.name;
    } else {
      ASSERT_FALSE(value.ok()) << c.name;
      EXPECT_EQ(value.error().text(), c.error) << c.name;
    }
  }
}

// Unlike the required key in the earlier case, an optional key sent as null reads as empty. A
// wrong type, and a bytes payload even when empty, still fail.
TEST(CommandArgs, OptionalArgumentsTakeMissingAndNullAlike) {
  const InvokeBody missing = json::object();
  const InvokeBody null_label = json{{"label", nullptr}};
  const InvokeBody given = json{{"label", "main"}};
  const InvokeBody wrong = json{{"label", 7}};
  const InvokeBody bytes = std::vector<uint8_t>{};
  EXPECT_EQ(*CommandArgs("title", missing).get<std::optional<std::string>>("label"), std::nullopt);
  EXPECT_EQ(*CommandArgs("title", null_label).get<std::optional<std::string>>("label"), std::nullopt);
  EXPECT_EQ(*CommandArgs("title", given).get<std::optional<std::string>>("label"), "main");
  auto w = CommandArgs("title", wrong).get<std::optional<std::string>>("label");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), "invalid args `label` for command `title`: invalid type: integer `7`, expected a string");
  auto b = CommandArgs("title", bytes).get<std::optional<std::string>>("label");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text(),
            "invalid args `label` for command `title`: command title expected a value for key label but the IPC call "
            "used a bytes payload");
}

// The status that the page reports to the menu-bar icon, read as its command reads it.
struct TrayStatus {
  uint32_t n_stations = 0;
  uint32_t crit = 0;
  uint32_t warn = 0;
  std::string updated_hhmm;
};

// The field array binds each name to a member of `s`, so get_struct writes straight into `s`. The
// array order also sets the positional order for the array form and the order in which missing
// fields are reported.
orbit::Result<TrayStatus> read_tray_status(const CommandArgs& args) {
  TrayStatus s;
  const std::array fields = {orbit::args::field("n_stations", s.n_stations), orbit::args::field("crit", s.crit),
                             orbit::args::field("warn", s.warn),
                             orbit::args::field("updated_hhmm", s.updated_hhmm)};
  ORBIT_TRY_VOID(args.get_struct("status", "TrayStatus", fields));
  return s;
}

TEST(ReadStruct, TrayStatusForms) {
  const char* prefix = "invalid args `status` for command `update_tray_status`: ";
  // Each expected error is written without the wrap prefix; the loop adds it, because every
  // failure passes through CommandArgs::wrap for key `status`.
  const ReadCase cases[] = {
      {R"({"n_stations":3,"crit":1,"warn":2,"updated_hhmm":"12:30"})", ""},
      {R"({"updated_hhmm":"","warn":0,"crit":0,"n_stations":10000,"other":[1]})", ""},
      {R"([3,1,2,"12:30"])", ""},
      {R"({"n_stations":3,"warn":2,"updated_hhmm":"x"})", "missing field `crit`"},
      {R"({})", "missing field `n_stations`"},
      // Values are read in key order, so a bad `warn` is found before a bad `n_stations`
      // is not: "crit" < "n_stations" < "updated_hhmm" < "warn".
      {R"({"warn":-1,"n_stations":1.5,"crit":0,"updated_hhmm":""})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"warn":-1,"n_stations":1,"crit":0,"updated_hhmm":""})", "invalid value: integer `-1`, expected u32"},
      // A value error comes before a missing field.
      {R"({"updated_hhmm":5})", "invalid type: integer `5`, expected a string"},
      {R"({"crit":1.0,"n_stations":1,"warn":0,"updated_hhmm":""})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"crit":4294967296,"n_stations":1,"warn":0,"updated_hhmm":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([])", "invalid length 0, expected struct TrayStatus with 4 elements"},
      {R"([1,2,3])", "invalid length 3, expected struct TrayStatus with 4 elements"},
      {R"([1,2,3,"a",5])", "invalid length 5, expected fewer elements in array"},
      {R"([1,-2,3,"a",5])", "invalid value: integer `-2`, expected u32"},
      {R"([1,2,3,4])", "invalid type: integer `4`, expected a string"},
      {R"("status")", "invalid type: string \"status\", expected struct TrayStatus"},
      {R"(7)", "invalid type: integer `7`, expected struct TrayStatus"},
      {R"(null)", "invalid type: null, expected struct TrayStatus"},
      {R"(true)", "invalid type: boolean `true`, expected struct TrayStatus"},
  };
  for (const auto& c : cases) {
    InvokeBody body = json{{"status", json::parse(c.json_text)}};
    auto r = read_tray_status(CommandArgs("update_tray_status", body));
    if (*c.error == '\0') {
      EXPECT_THAT(r, IsOk()) << c.json_text;
    } else {
      ASSERT_FALSE(r.ok()) << c.json_text;
      EXPECT_EQ(r.error().text(), std::string(prefix) + c.error) << c.json_text;
    }
  }
  // Reads the positional form again to check that each element lands in the field declared at its
  // index.
  InvokeBody body = json{{"status", json::parse(R"([3,1,2,"12:30"])")}};
  auto s = read_tray_status(CommandArgs("update_tray_status", body));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->n_stations, 3u);
  EXPECT_EQ(s->crit, 1u);
  EXPECT_EQ(s->warn, 2u);
  EXPECT_EQ(s->updated_hhmm, "12:30");
}

TEST(ReadStruct, MissingStatusAndOptionalFields) {
  InvokeBody empty = json::object();
  // With no `status` key the error comes from lookup, which has already added the prefix, so it is
  // not wrapped a second time.
  auto r = read_tray_status(CommandArgs("update_tray_status", empty));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "invalid args `status` for command `update_tray_status`: command update_tray_status missing required key "
            "status");
  InvokeBody bytes = std::vector<uint8_t>{0x7b};
  auto b = read_tray_status(CommandArgs("update_tray_status", bytes));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text(),
            "invalid args `status` for command `update_tray_status`: command update_tray_status expected a value for "
            "key status but the IPC call used a bytes payload");

  struct Point {
    double x = 0;
    std::optional<double> y;
  } p;
  // `y` is an optional, so its absence is not reported and it stays empty, while the integer 1 is
  // accepted for the double `x`.
  const std::array fields = {orbit::args::field("x", p.x), orbit::args::field("y", p.y)};
  EXPECT_TRUE(orbit::args::read_struct(json{{"x", 1}}, "Point", fields).ok());
  EXPECT_EQ(p.x, 1.0);
  EXPECT_EQ(p.y, std::nullopt);
}

}  // namespace
