// fake-orchestrator: the test fake as a program, for running the worker locally.
//
//   fake-orchestrator [--port N] [--state FILE] [--log FILE|-]
//
// Serves the desired-state FILE (format in fake_orchestrator.hpp) on 127.0.0.1:N (0, the
// default, picks a free port), prints "listening on 127.0.0.1:<port>" once it accepts
// connections, logs every request to FILE ("-" for standard output) and runs until SIGINT or
// SIGTERM.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/sys_text.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"

namespace {

using kestovan::fake::FakeOrchestrator;

constexpr std::string_view kUsage =
    "usage: fake-orchestrator [--port N] [--state FILE] [--log FILE|-]\n";

[[noreturn]] void Die(std::string_view message) {
  fmt::print(stderr, "fake-orchestrator: {}\n", message);
  std::exit(1);
}

struct Options {
  uint16_t port = 0;
  std::optional<std::string> state;
  std::optional<std::string> log;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      fmt::print("{}", kUsage);
      std::exit(0);
    }
    // Each option takes a value, as "--name=value" or "--name value".
    const size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    std::string value;
    if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      Die(fmt::format("option {} needs a value\n{}", name, kUsage));
    }
    if (name == "--port") {
      const auto [end, ec] =
          std::from_chars(value.data(), value.data() + value.size(), options.port);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        Die(fmt::format("bad --port {}", value));
      }
    } else if (name == "--state") {
      options.state = value;
    } else if (name == "--log") {
      options.log = value;
    } else {
      Die(fmt::format("unknown option {}\n{}", name, kUsage));
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);

  // Blocked before any thread starts, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto started = FakeOrchestrator::Start(options.port);
  if (!started) Die(started.error().message());
  FakeOrchestrator& fake = **started;
  if (options.state) {
    if (auto applied = ApplyStateFile(fake, *options.state); !applied) {
      Die(applied.error().message());
    }
  }
  if (options.log) {
    // Request bodies may carry secrets: a log file is for its owner only.
    const int fd = *options.log == "-" ? STDOUT_FILENO
                                       : ::open(options.log->c_str(),
                                                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) Die(fmt::format("{}: {}", *options.log, kestovan::ErrnoText(errno)));
    fake.OnRequest([fd](const kestovan::fake::Request& request) {
      const std::string line = LogLine(request) + "\n";
      (void)!::write(fd, line.data(), line.size());  // one write per line: lines never mix
    });
  }

  fmt::print("listening on 127.0.0.1:{}\n", fake.Port());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  fake.Stop();
  return 0;
}
