// The boot page in real WebKitGTK windows (run under Xvfb): its offline notice, its
// replacing navigation to the web application, the 6-second probe limit and the retry
// button. Each window gets its own production origin through __HALVENOR_TARGET__, pointed
// at a small server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "context/assets.h"
#include "orbit/app.h"
#include "orbit/json.h"

namespace halvenor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 that answers every request with 404, accepts and never
// answers, or closes each connection at once without an answer (a failed fetch). What it
// does can change while it runs. Counts the connections it accepted and keeps their times.
class LocalServer {
 public:
  enum class Reply { NotFound, Never, Close };

  explicit LocalServer(Reply reply) : m_reply(reply) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(m_fd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { loop(); });
  }
  ~LocalServer() {
    m_stop = true;
    m_thread.join();
    for (int fd : m_held) ::close(fd);
    ::close(m_fd);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  int accepted() const { return m_accepted; }
  Clock::time_point first_accept() const { return Clock::time_point(Clock::duration(m_first_accept.load())); }
  void set_reply(Reply reply) { m_reply = reply; }
  // The first connection accepted at or after `since`, if any.
  std::optional<Clock::time_point> first_accept_since(Clock::time_point since) const {
    std::lock_guard lock(m_times_mutex);
    for (auto t : m_times)
      if (t >= since) return t;
    return std::nullopt;
  }

 private:
  void loop() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (m_accepted++ == 0) m_first_accept = Clock::now().time_since_epoch().count();
      {
        std::lock_guard lock(m_times_mutex);
        m_times.push_back(Clock::now());
      }
      Reply reply = m_reply;
      if (reply == Reply::Never) {
        m_held.push_back(fd);
        continue;
      }
      if (reply == Reply::Close) {
        ::close(fd);
        continue;
      }
      char buf[4096];
      pollfd c{fd, POLLIN, 0};
      if (::poll(&c, 1, 2000) > 0) (void)::read(fd, buf, sizeof buf);
      std::string_view answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
      (void)::write(fd, answer.data(), answer.size());
      ::close(fd);
    }
  }

  std::atomic<Reply> m_reply;
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::atomic<Clock::rep> m_first_accept{0};
  mutable std::mutex m_times_mutex;
  std::vector<Clock::time_point> m_times;  // guarded by m_times_mutex
  std::vector<int> m_held;
  std::thread m_thread;
};

// A port on which nothing listens: connections are refused at once.
std::string refused_origin() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

constexpr const char* kStateScript = R"((function () {
  var b = document.getElementById("boot"), o = document.getElementById("offline");
  return {
    href: location.href, history: history.length, language: navigator.language || "",
    boot: b ? getComputedStyle(b).display : "", offline: o ? getComputedStyle(o).display : "",
    title: o ? document.getElementById("t-title").textContent : "",
    body: o ? document.getElementById("t-body").textContent : "",
    retry: o ? document.getElementById("retry").textContent : ""
  };
})())";

struct Texts {
  const char *title, *body, *retry;
};

Texts texts_for(const std::string& language) {
  std::string two = language.substr(0, 2);
  if (two == "uk")
    return {"Немає підключення до інтернету",
            "Halvenor працює з даними станцій у хмарі. Перевірте мережу \u2014 застосунок продовжить сам, щойно "
            "з\u2019явиться зв\u2019язок.",
            "Повторити"};
  if (two == "en")
    return {"No internet connection",
            "Halvenor works with your stations\u2019 data in the cloud. Check your network \u2014 the app will "
            "continue automatically once you are back online.",
            "Retry"};
  if (two == "es")
    return {"Sin conexión a internet",
            "Halvenor trabaja con los datos de sus plantas en la nube. Compruebe la red: la aplicación continuará "
            "automáticamente al recuperar la conexión.",
            "Reintentar"};
  return {"Нет подключения к интернету",
          "Halvenor работает с данными станций в облаке. Проверьте сеть \u2014 приложение продолжит само, как только "
          "связь появится.",
          "Повторить"};
}

class BootPage : public ::testing::Test {
 protected:
  static bool has_display() { return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"); }

  // Runs a script in a window from the test's driver thread and waits for its value.
  static orbit::json eval(orbit::App& app, const std::string& label, const std::string& script) {
    auto promise = std::make_shared<std::promise<orbit::Result<std::string>>>();
    auto future = promise->get_future();
    app.post([&app, label, script, promise] {
      auto window = app.window(label);
      if (!window) {
        promise->set_value(orbit::Error("no window " + label));
        return;
      }
      window->evaluate_script(script, [promise](orbit::Result<std::string> r) { promise->set_value(std::move(r)); });
    });
    if (future.wait_for(10s) != std::future_status::ready) return orbit::json();
    auto result = future.get();
    if (!result) return orbit::json();
    return orbit::json::parse(*result, nullptr, false);
  }

  // Polls the window's state until `pred` holds or `timeout` passes; the last state.
  template <typename Pred>
  static orbit::json await_state(orbit::App& app, const std::string& label, Pred pred, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    orbit::json state;
    do {
      state = eval(app, label, kStateScript);
      if (state.is_object() && pred(state)) return state;
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < deadline);
    return state;
  }
};

TEST_F(BootPage, OfflineNoticeNavigationProbeLimitAndRetry) {
  if (!has_display()) GTEST_SKIP() << "needs a display (run under Xvfb)";
  LocalServer answering(LocalServer::Reply::NotFound), hanging(LocalServer::Reply::Never),
      returning(LocalServer::Reply::Close);
  const std::string refused = refused_origin();

  orbit::Context context;
  context.config.identifier = "com.halvenor.boot-page-test";
  context.config.product_name = "Halvenor";
  context.assets = make_asset_provider();
  orbit::Builder builder(orbit::make_default_backend());
  builder.setup([&](orbit::App& app) -> orbit::Result<void> {
    for (auto [label, target] : {std::pair{"refused", refused}, std::pair{"answering", answering.origin()},
                                 std::pair{"hanging", hanging.origin()}, std::pair{"returning", returning.origin()}}) {
      orbit::WindowOptions options;
      options.label = label;
      options.url = orbit::app_page_url("index.html");
      options.title = "Halvenor";
      options.width = 720;
      options.height = 450;
      options.init_scripts = {"window.__HALVENOR_TARGET__ = \"" + target + "\";"};
      auto window = app.create_window(std::move(options));
      if (!window) return window.error();
    }
    return {};
  });
  auto built = builder.build(std::move(context));
  ASSERT_TRUE(built) << built.error().message;
  orbit::App app = *built;

  std::thread driver([&] {
    auto is_offline = [](const orbit::json& s) { return s["offline"] == "block" && s["boot"] == "none"; };
    auto is_booting = [](const orbit::json& s) { return s["boot"] == "block" && s["offline"] == "none"; };

    // A server that never answers keeps the spinner while the probe waits.
    auto early = await_state(app, "hanging", is_booting, 10s);
    EXPECT_TRUE(is_booting(early)) << early.dump();

    // The web application comes back while the notice is shown: the automatic probe 10 s
    // after the failure finds it and navigates there, without a press of the button.
    auto went_offline = await_state(app, "returning", is_offline, 10s);
    EXPECT_TRUE(is_offline(went_offline)) << went_offline.dump();
    auto offline_seen = Clock::now();
    returning.set_reply(LocalServer::Reply::NotFound);

    // A refused connection shows the notice in the browser's language, as plain text.
    auto refused_state = await_state(app, "refused", is_offline, 10s);
    EXPECT_TRUE(is_offline(refused_state)) << refused_state.dump();
    Texts texts = texts_for(refused_state.value("language", ""));
    EXPECT_EQ(refused_state.value("title", ""), texts.title);
    EXPECT_EQ(refused_state.value("body", ""), texts.body);
    EXPECT_EQ(refused_state.value("retry", ""), texts.retry);

    // Any answer, a 404 included, counts as reachable; the navigation replaces the page.
    auto answered = await_state(
        app, "answering", [&](const orbit::json& s) { return s["href"] == answering.origin() + "/"; }, 10s);
    EXPECT_EQ(answered.value("href", ""), answering.origin() + "/") << answered.dump();
    EXPECT_EQ(answered.value("history", 0), 1) << "the boot page must leave no history entry";
    EXPECT_GE(answering.accepted(), 2);  // the probe and the page

    // The probe of the silent server gives up after 6 s, not before.
    auto gave_up = await_state(app, "hanging", is_offline, 15s);
    ASSERT_TRUE(is_offline(gave_up)) << gave_up.dump();
    EXPECT_GE(Clock::now() - hanging.first_accept(), 5900ms);
    EXPECT_EQ(hanging.accepted(), 1);

    // The button shows the spinner at once and probes at once; the probe that was scheduled
    // 10 s after the failure does not run.
    auto pressed = eval(app, "hanging", "document.getElementById('retry').click(); " + std::string(kStateScript));
    EXPECT_EQ(pressed.value("boot", ""), "block") << pressed.dump();
    EXPECT_EQ(pressed.value("offline", ""), "none");
    auto clicked_at = Clock::now();
    while (hanging.accepted() < 2 && Clock::now() - clicked_at < 3s) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(hanging.accepted(), 2);
    std::this_thread::sleep_until(clicked_at + 10500ms);
    EXPECT_EQ(hanging.accepted(), 2) << "a cancelled probe ran";

    auto returned = await_state(
        app, "returning", [&](const orbit::json& s) { return s["href"] == returning.origin() + "/"; },
        std::chrono::duration_cast<std::chrono::milliseconds>(offline_seen + 12s - Clock::now()));
    EXPECT_EQ(returned.value("href", ""), returning.origin() + "/") << returned.dump();
    auto reprobe = returning.first_accept_since(offline_seen);
    ASSERT_TRUE(reprobe);
    // The failure came before the notice was seen, so the probe may come a little earlier
    // than 10 s after that, but not at once, and not much later.
    EXPECT_GE(*reprobe - offline_seen, 8s);
    EXPECT_LE(*reprobe - offline_seen, 11s);

    app.exit(0);
  });
  int code = orbit::run(app);
  driver.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace halvenor
