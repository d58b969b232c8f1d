// A small program for the hand-over tests: it claims the socket of the identifier in its
// first argument exactly as the service does, and as the first instance appends every
// hand-over it receives as one line ("cwd|arg|arg...") to the file in its second argument.
// It prints "first" or "alone" when it keeps running, and ends when its standard input
// closes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "orbit/services/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  namespace si = orbit::single_instance;
  const std::string path = si::socket_path(argv[1]);
  const std::string out = argv[2];
  std::vector<std::string> args(argv, argv + argc);
  si::Claim claim = si::claim(path, si::encode_message(si::current_directory_text(), args));
  if (claim.role == si::Claim::Role::HandedOver) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (claim.role == si::Claim::Role::Alone) {
    std::printf("alone %s\n", claim.reason.c_str());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  si::Listener listener(claim.listen_fd, path, [out](si::Handover handover) {
    std::string line = handover.cwd;
    for (const auto& arg : handover.args) line += "|" + arg;
    line += "\n";
    int fd = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  });
  std::thread thread([&] { listener.run(); });
  std::printf("first\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  listener.stop();
  thread.join();
  return 0;
}
