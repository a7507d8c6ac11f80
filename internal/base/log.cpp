#include "internal/base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "internal/base/file_io.hpp"

namespace kestovan::log {
namespace {

struct Logger {
  std::mutex mu;
  std::function<void(std::string_view)> sink;  // guarded by mu
};

Logger& TheLogger() {
  static Logger* logger = new Logger();  // never destroyed: tasks may log during exit
  return *logger;
}

bool Printable(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 0x20 && byte != 0x7f) || c == '\t';
}

// Appends `message` to `line` with every control character but the tab escaped. Runs of
// printable characters, nearly every message whole, are appended at once.
void AppendEscaped(std::string& line, std::string_view message) {
  while (!message.empty()) {
    const auto run = std::ranges::find_if_not(message, Printable);
    const size_t printable = static_cast<size_t>(run - message.begin());
    line.append(message.substr(0, printable));
    if (printable == message.size()) return;
    const char c = message[printable];
    if (c == '\n') {
      line.append("\\n");
    } else if (c == '\r') {
      line.append("\\r");
    } else {
      line.append(fmt::format("\\x{:02x}", static_cast<unsigned char>(c)));
    }
    message.remove_prefix(printable + 1);
  }
}

// The "YYYY/MM/DD HH:MM:SS " prefix of `now`. A thread's lines come in bursts within one
// second, so each thread keeps the last prefix it made instead of converting the time anew.
std::string_view TimePrefix(time_t now) {
  thread_local time_t made_for = -1;
  thread_local char prefix[32];
  thread_local size_t size = 0;
  if (now != made_for) {
    struct tm local {};
    ::localtime_r(&now, &local);
    size = ::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    made_for = now;
  }
  return {prefix, size};
}

}  // namespace

void Print(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  Logger& logger = TheLogger();
  // The line is made before the lock is taken: concurrent tasks wait on each other only for
  // the write itself.
  std::string line;
  const std::string_view prefix = TimePrefix(::time(nullptr));
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix);
  AppendEscaped(line, message);
  line.push_back('\n');
  std::lock_guard lock(logger.mu);
  if (logger.sink) {
    logger.sink(std::string_view(line).substr(prefix.size(), line.size() - prefix.size() - 1));
    return;
  }
  (void)WriteAll(STDERR_FILENO, line);  // nowhere to report a failure to write the log
}

void SetSinkForTesting(std::function<void(std::string_view)> sink) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  logger.sink = std::move(sink);
}

}  // namespace kestovan::log
