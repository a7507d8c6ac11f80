#include "internal/base/log.hpp"

#include <unistd.h>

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

// Appends `message` to `line` with every control character but the tab escaped.
void AppendEscaped(std::string& line, std::string_view message) {
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0x20 && byte != 0x7f) || c == '\t') {
      line.push_back(c);
    } else if (c == '\n') {
      line.append("\\n");
    } else if (c == '\r') {
      line.append("\\r");
    } else {
      line.append(fmt::format("\\x{:02x}", byte));
    }
  }
}

}  // namespace

void Print(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  std::string line;
  if (logger.sink) {
    AppendEscaped(line, message);
    logger.sink(line);
    return;
  }
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char prefix[32];
  size_t n = ::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  line.reserve(n + message.size() + 1);
  line.append(prefix, n);
  AppendEscaped(line, message);
  line.push_back('\n');
  (void)WriteAll(STDERR_FILENO, line);  // nowhere to report a failure to write the log
}

void SetSinkForTesting(std::function<void(std::string_view)> sink) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  logger.sink = std::move(sink);
}

}  // namespace kestovan::log
