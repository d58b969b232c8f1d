#include "settings/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "orbit/json.h"
#include "orbit/log.h"
#include "orbit/utf8.h"

namespace halvenor {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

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
    if (m_depth == 0) {
      m_in_array = array;
    } else if (m_depth == 1 && (m_in_array || m_pending)) {
      return false;
    }
    ++m_depth;
    return true;
  }

  int m_depth = 0;
  bool m_in_array = false;
  bool* m_pending = nullptr;
  unsigned m_seen = 0;
  size_t m_array_index = 0;
};

orbit::Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return orbit::Error(errno_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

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

DesktopSettings parse_settings(std::string_view text) {
  if (!orbit::is_valid_utf8(text)) return {};
  // The parser would skip a byte-order mark; the file format has none, so it is damage.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return {};
  SettingsReader reader;
  bool ok = false;
  try {
    ok = orbit::json::sax_parse(text.begin(), text.end(), &reader, orbit::json::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  return ok ? reader.settings : DesktopSettings{};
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
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return parse_settings(text);
}

orbit::Result<void> write_settings_file(const fs::path& path, const DesktopSettings& settings) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  const std::string text = serialize_settings(settings);
  // One program instance writes, always under the settings lock, so a fixed name for the
  // temporary file is enough; a file left by a killed writer is simply overwritten.
  const fs::path temporary = path.parent_path() / (path.filename().string() + ".tmp");
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return orbit::Error(errno_text(errno));
  auto fail = [&](int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return orbit::Error(errno_text(error));
  };
  if (auto written = write_all(fd, text); !written) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return written.error();
  }
  // The data must be on disk before the name points at it, or a crash could leave an
  // empty "settings.json" behind.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return orbit::Error(errno_text(error));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return orbit::Error(errno_text(error));
  }
  // Make the rename itself durable; a failure here leaves a correct file and is not reported.
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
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
