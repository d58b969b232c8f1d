// An application on the headless backend with the single-instance and logging services, in
// their order of registration, for tests and the hand-over benchmark. Arguments: the
// identifier and a file to which the first instance appends every hand-over as one line
// ("cwd|arg|arg..."). The first instance logs "started", prints "first" and runs until its
// standard input closes or a hand-over carries "--quit".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "orbit/log.h"
#include "orbit/services/log.h"
#include "orbit/services/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string out = argv[2];
  orbit::Builder builder(orbit::make_default_backend());
  builder.plugin(orbit::single_instance_service([out](orbit::App& app, std::vector<std::string> args, std::string cwd) {
    std::string line = cwd;
    bool quit = false;
    for (const auto& arg : args) {
      line += "|" + arg;
      quit = quit || arg == "--quit";
    }
    line += "\n";
    int fd = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
    if (quit) app.exit(0);
  }));
  orbit::LogOptions log;
  log.to_stdout = false;
  log.file_name = "probe";
  log.utc = true;
  builder.plugin(orbit::log_service(log));
  builder.setup([](orbit::App& app) -> orbit::Result<void> {
    orbit::log::info("probe", "started");
    std::printf("first\n");
    std::fflush(stdout);
    std::thread([app] {
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      app.exit(0);
    }).detach();
    return {};
  });
  orbit::Context context;
  context.config.identifier = argv[1];
  context.config.product_name = "Probe";
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "probe: %s\n", app.error().message.c_str());
    return 101;
  }
  return orbit::run(*app);
}
