#include "internal/base/process_stop.hpp"

#include <utility>

namespace kestovan {
namespace {

struct Stop {
  Context context;
  Context::CancelFunc begin;
};

const Stop& TheStop() {
  // Never destroyed: tasks may wait on it while the process ends.
  static const Stop* stop = [] {
    auto [context, cancel] = Context::WithCancel(Context::Background());
    return new Stop{std::move(context), std::move(cancel)};
  }();
  return *stop;
}

}  // namespace

const Context& ProcessStop() { return TheStop().context; }

void BeginProcessStop() { TheStop().begin(); }

bool ProcessStopping() { return ProcessStop().Done(); }

}  // namespace kestovan
