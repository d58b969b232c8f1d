#include "settings/settings.h"

#include <system_error>

#include "orbit/files.h"
#include "orbit/json.h"
#include "orbit/log.h"
#include "orbit/utf8.h"

namespace halvenor {

namespace fs = std::filesystem;

namespace {

// Reads the settings with the parser's event interface, so that duplicate members and
// non-boolean values are seen (a document model would silently keep the last duplicate).
class SettingsReader final : public nlohmann::json_sax<orbit::json> {
 public:
  DesktopSettings settings;

  bool null() override { return scalar(); }
  bool boolean(bool value) override {
    if (m_depth == 1 && m_in_array) {
      if (m_array_index >= std::size(kSettingKeys)) return false;
      *setting_field(settings, kSettingKeys[m_array_index++]) = value;
      return true;
    }
    if (m_depth == 1 && m_pending) {
      *m_pending = value;
      m_pending = nullptr;
      return true;
    }
    return m_depth > 1 || (m_depth == 1 && !m_in_array);
  }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (!enter(false)) return false;
    return true;
  }
  bool key(string_t& name) override {
    if (m_depth != 1) return true;
    m_pending = nullptr;
    for (size_t i = 0; i < std::size(kSettingKeys); ++i) {
      if (name == kSettingKeys[i]) {
        if (m_seen & (1u << i)) return false;  // the member occurs twice
        m_seen |= 1u << i;
        m_pending = setting_field(settings, kSettingKeys[i]);
      }
    }
    return true;
  }
  bool end_object() override {
    --m_depth;
    return true;
  }
  bool start_array(std::size_t) override { return enter(true); }
  bool end_array() override {
    --m_depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value at depth 1 of the object belongs to the member just named; a settings member
  // takes only a boolean, other members any value. The array holds booleans only.
  bool scalar() {
    if (m_depth == 0) return false;
    if (m_depth == 1) return !m_in_array && !m_pending;
    return true;
  }
  bool enter(bool array) {
    // Settings are flat; a member nested deeper than this is damage, not a setting.
    if (m_depth >= kMaxDepth) return false;
    if (m_depth == 0) {
      m_in_array = array;
    } else if (m_depth == 1 && (m_in_array || m_pending)) {
      return false;
    }
    ++m_depth;
    return true;
  }

  static constexpr int kMaxDepth = 64;
  int m_depth = 0;
  bool m_in_array = false;
  bool* m_pending = nullptr;
  unsigned m_seen = 0;
  size_t m_array_index = 0;
};

}  // namespace

bool* setting_field(DesktopSettings& s, std::string_view key) {
  bool* fields[] = {&s.autostart,          &s.close_to_tray,         &s.notifications_enabled, &s.notification_sound,
                    &s.auto_check_updates, &s.auto_download_updates, &s.first_close_hint_shown};
  for (size_t i = 0; i < std::size(kSettingKeys); ++i)
    if (key == kSettingKeys[i]) return fields[i];
  return nullptr;
}

bool setting_value(const DesktopSettings& settings, std::size_t index) {
  DesktopSettings copy = settings;
  return *setting_field(copy, kSettingKeys[index]);
}

DesktopSettings parse_settings(std::string_view text) { return try_parse_settings(text).value_or(DesktopSettings{}); }

std::optional<DesktopSettings> try_parse_settings(std::string_view text) {
  if (!orbit::is_valid_utf8(text)) return std::nullopt;
  // The parser would skip a byte-order mark; the file format has none, so it is damage.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  SettingsReader reader;
  bool ok = false;
  try {
    ok = orbit::json::sax_parse(text.begin(), text.end(), &reader, orbit::json::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return reader.settings;
}

std::string serialize_settings(const DesktopSettings& settings) {
  std::string out = "{\n";
  for (size_t i = 0; i < std::size(kSettingKeys); ++i) {
    out += "  \"";
    out += kSettingKeys[i];
    out += "\": ";
    out += setting_value(settings, i) ? "true" : "false";
    out += i + 1 < std::size(kSettingKeys) ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

std::string settings_to_compact_json(const DesktopSettings& settings) {
  std::string out = "{";
  for (size_t i = 0; i < std::size(kSettingKeys); ++i) {
    if (i) out += ',';
    out += '"';
    out += kSettingKeys[i];
    out += "\":";
    out += setting_value(settings, i) ? "true" : "false";
  }
  out += '}';
  return out;
}

DesktopSettings read_settings_file(const fs::path& path) {
  orbit::files::SmallFile file = orbit::files::read_small_file(path);
  if (!file.read()) return {};
  return parse_settings(file.content);
}

orbit::Result<void> write_settings_file(const fs::path& path, const DesktopSettings& settings) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  // What the save would replace. A file that is there but cannot be read (no permission, a
  // folder, a pipe, a huge file) is the user's and is left alone. One that can be read but
  // does not hold valid settings loaded as the defaults: its bytes are kept beside it before
  // they are overwritten, so that the user's choices can still be recovered by hand.
  orbit::files::SmallFile current = orbit::files::read_small_file(path);
  if (current.unreadable())
    return orbit::Error("the file is there but cannot be read (" + current.error + "), so it is kept");
  if (current.read() && !current.content.empty() && !try_parse_settings(current.content)) {
    fs::path aside = path;
    aside += kDamagedSuffix;
    if (auto kept = orbit::files::replace_file(aside, current.content, {.mode = 0600}); !kept)
      return orbit::Error("the damaged settings could not be kept aside: " + kept.error().message);
  }
  // Through a link to the file it names, in that file's mode; and in place when the folder
  // may not be written but the file may.
  return orbit::files::replace_file(path, serialize_settings(settings),
                                    {.follow_link = true, .keep_mode = true, .mode = 0666, .in_place_fallback = true});
}

std::optional<fs::path> settings_path(const orbit::App& app) {
  auto dir = app.path().app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / kSettingsFileName;
}

DesktopSettings load_settings(const orbit::App& app) {
  auto path = settings_path(app);
  if (!path) return {};
  return read_settings_file(*path);
}

void save_settings(const orbit::App& app, const DesktopSettings& settings) {
  auto path = settings_path(app);
  if (!path) return;
  if (auto saved = write_settings_file(*path, settings); !saved)
    orbit::log::warn(kSettingsTarget, "настройки не сохранились: {}", saved.error().message);
}

}  // namespace halvenor
