/*
 * Starts other programs through GLib's spawn calls from an argument vector that Argv lays out,
 * either detached or waited for. Both paths run a child-setup callback between fork and exec that
 * resets signal state. The detached path also starts a new session and, where the spawn flags
 * cannot, puts standard input on /dev/null. Start failures and rejected wait statuses become Error
 * texts, and the waited path adds the last line of the program's standard error.
 */
#include "spawn.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <memory>

#include "compat.h"
#include "orbit/child_process.h"
#include "orbit/format.h"

#ifndef ORBIT_OPENER_PROGRAM
#define ORBIT_OPENER_PROGRAM "xdg-open"
#endif

namespace orbit::gtk {

namespace {

// Both run in the child between fork and exec, so they may only make async-signal-safe
// calls.
void reset_child(gpointer) { reset_signals_in_child(); }

void detach_child(gpointer) {
  reset_signals_in_child();
  setsid();
  // Standard input is reopened here by hand only when compat reports that the spawn flags cannot
  // put it on /dev/null.
  if (!compat::kSpawnHasStdinFromDevNull) {
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
      // When open itself returned descriptor 0, dup2 does nothing and closing it would leave
      // standard input closed.
      if (null_fd != STDIN_FILENO) close(null_fd);
    }
  }
}

struct Argv {
  // Borrows the strings' buffers, so the vector passed in must outlive this Argv; the trailing
  // null ends the list as exec expects.
  explicit Argv(const std::vector<std::string>& args) {
    for (const auto& a : args) pointers.push_back(const_cast<gchar*>(a.c_str()));
    pointers.push_back(nullptr);
  }
  gchar** get() { return pointers.data(); }
  std::vector<gchar*> pointers;
};

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The last line that a failing program wrote to standard error, for the error text.
std::string tail_of(const gchar* text) {
  if (!text) return "";
  std::string all(text);
  while (!all.empty() && (all.back() == '\n' || all.back() == '\r' || all.back() == ' ')) all.pop_back();
  // For "first\nNot authorized\n" the trailing newline was trimmed above, and here everything up
  // to the last newline goes, leaving "Not authorized"; past 300 characters only the last 300 are
  // kept.
  auto newline = all.find_last_of('\n');
  if (newline != std::string::npos) all = all.substr(newline + 1);
  constexpr size_t kMax = 300;
  if (all.size() > kMax) all = all.substr(all.size() - kMax);
  return all;
}

}  // namespace

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Error("no program to start");
  Argv args(argv);
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an intermediate child
  // that it waits for itself; the program is then adopted by init and never becomes our zombie.
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL |
                                        compat::spawn_stdin_from_dev_null());
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, args.get(), nullptr, flags, detach_child, nullptr, nullptr, &error))
    return Error(format("cannot start {}: {}", argv[0], take_message(error)));
  return {};
}

Result<void> run_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Error("no program to run");
  Argv args(argv);
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                        compat::spawn_stdin_from_dev_null());
  gchar* standard_error = nullptr;
  int status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, args.get(), nullptr, flags, reset_child, nullptr, nullptr, &standard_error, &status,
                    &error))
    return Error(format("cannot start {}: {}", argv[0], take_message(error)));
  // Owns the captured standard error from here on, so each return below frees it.
  std::unique_ptr<gchar, decltype(&g_free)> owned(standard_error, g_free);
  if (!compat::check_wait_status(status, &error)) {
    std::string text = format("{} failed: {}", argv[0], take_message(error));
    std::string tail = tail_of(standard_error);
    if (!tail.empty()) text += format(" ({})", tail);
    return Error(std::move(text));
  }
  return {};
}

Result<void> open_with_default_handler(const std::string& target) {
  if (target.empty()) return Error("nothing to open: the address is empty");
  if (target.front() == '-') return Error("refused to open an address that begins with \"-\"");
  return spawn_detached({ORBIT_OPENER_PROGRAM, target});
}

std::vector<std::string> privileged_argv(const std::string& shell_command) {
  return {"pkexec", "/bin/sh", "-c", shell_command};
}

}  // namespace orbit::gtk
