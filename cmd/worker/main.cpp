// The worker executable: start-up with the five roles.
#include "cmd/worker/roles.hpp"
#include "cmd/worker/startup.hpp"

int main(int argc, char** argv) {
  kestovan::startup::Main(argc, argv, kestovan::startup::WorkerRoles());
}
