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

}  // namespace

void Print(std::string_view message) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  if (logger.sink) {
    std::string_view line = message;
    if (line.ends_with('\n')) line.remove_suffix(1);
    logger.sink(line);
    return;
  }
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char prefix[32];
  size_t n = ::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(prefix, n);
  line.append(message);
  if (!line.ends_with('\n')) line.push_back('\n');
  (void)WriteAll(STDERR_FILENO, line);  // nowhere to report a failure to write the log
}

void SetSinkForTesting(std::function<void(std::string_view)> sink) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  logger.sink = std::move(sink);
}

}  // namespace kestovan::log
