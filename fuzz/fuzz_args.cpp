// The page arguments reader with the argument shapes of every command: any JSON body (or a
// body of raw bytes) is read or refused, and every refusal is the reader's wrapped text,
// valid UTF-8 so that the reply to the page can carry it.
#include "commands/status_commands.h"
#include "fuzz.h"
#include "orbit/args.h"
#include "orbit/utf8.h"

namespace {

template <typename T>
void read_arg(const orbit::CommandArgs& args, std::string_view key) {
  auto r = args.get<T>(key);
  if (r) return;
  const std::string& text = r.error().text();
  const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + args.command() + "`: ";
  FUZZ_CHECK(text.starts_with(prefix), "unwrapped failure: %s", text.c_str());
  FUZZ_CHECK(orbit::is_valid_utf8(text), "failure text is not UTF-8");
}

// Reads one value with every reader type, as nested values and struct fields are read.
void read_every_type(const orbit::json& value) {
  namespace a = orbit::args;
  const auto check = [](const auto& r) {
    if (!r) FUZZ_CHECK(orbit::is_valid_utf8(r.error().text()), "failure text is not UTF-8");
  };
  check(a::read<bool>(value));
  check(a::read<std::string>(value));
  check(a::read<uint8_t>(value));
  check(a::read<uint16_t>(value));
  check(a::read<uint32_t>(value));
  check(a::read<uint64_t>(value));
  check(a::read<int8_t>(value));
  check(a::read<int32_t>(value));
  check(a::read<int64_t>(value));
  check(a::read<float>(value));
  check(a::read<double>(value));
  check(a::read<std::optional<std::string>>(value));
  check(a::read<std::vector<uint32_t>>(value));
  check(a::read<std::vector<std::optional<double>>>(value));
  auto status = halvenor::read_tray_status(value);
  if (!status) FUZZ_CHECK(orbit::is_valid_utf8(status.error().text()), "failure text is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orbit::json parsed = orbit::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  orbit::InvokeBody body;
  if (parsed.is_discarded()) {
    body = std::vector<uint8_t>(data, data + size);
  } else {
    body = parsed;
    read_every_type(parsed);
    if (parsed.is_object())
      for (const auto& [key, value] : parsed.items()) read_every_type(value);
  }

  // The argument tables of the program's commands and of the platform's own.
  orbit::CommandArgs notify("notify_alert", body);
  read_arg<std::string>(notify, "title");
  read_arg<std::string>(notify, "body");
  read_arg<std::string>(notify, "route");
  orbit::CommandArgs setting("set_desktop_setting", body);
  read_arg<std::string>(setting, "key");
  read_arg<bool>(setting, "value");
  orbit::CommandArgs tray("update_tray_status", body);
  read_arg<orbit::json>(tray, "status");
  if (const orbit::json* status = tray.find("status")) {
    auto read = halvenor::read_tray_status(*status);
    if (!read) FUZZ_CHECK(orbit::is_valid_utf8(tray.wrap("status", read.error().text()).text()), "not UTF-8");
  }
  orbit::CommandArgs listen("listen", body);
  read_arg<std::string>(listen, "event");
  read_arg<std::optional<orbit::json>>(listen, "target");
  read_arg<uint32_t>(listen, "handler");
  read_arg<uint64_t>(listen, "eventId");
  read_arg<std::optional<orbit::json>>(listen, "payload");
  orbit::CommandArgs path("join", body);
  read_arg<std::string>(path, "path");
  read_arg<std::optional<std::string>>(path, "ext");
  read_arg<std::vector<std::string>>(path, "paths");
  orbit::CommandArgs window("set_position", body);
  read_arg<std::optional<std::string>>(window, "label");
  read_arg<double>(window, "x");
  read_arg<double>(window, "y");
  orbit::CommandArgs channel("fetch_channel", body);
  read_arg<uint64_t>(channel, "id");
  return 0;
}
