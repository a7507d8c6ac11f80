// internal/certbot/http01_solver.hpp
//
// The HTTP-01 answer: a listener on port 8888 of every interface (the load balancers forward
// "/.well-known/acme-challenge/" there) that serves the key authorization of the challenge
// being validated at "/.well-known/acme-challenge/<token>" as text/plain, and 404 for
// everything else. It listens only between Present and CleanUp.
// One challenge at a time (the certificate client's lock); Present while listening replaces
// the challenge served.
#pragma once

#include <memory>
#include <string>

#include "internal/certbot/acme/acme_client.hpp"

namespace kestovan::certbot {

inline constexpr int kHttp01Port = 8888;

class Http01Solver : public acme::ChallengeSolver {
 public:
  // `port`: kHttp01Port but in tests.
  explicit Http01Solver(int port = kHttp01Port);
  ~Http01Solver() override;
  Http01Solver(const Http01Solver&) = delete;
  Http01Solver& operator=(const Http01Solver&) = delete;

  std::string_view ChallengeType() const override { return "http-01"; }
  // Starts listening; fails with "listen tcp :<port>: ..." when the port cannot be bound.
  Result<> Present(const std::string& domain, const std::string& token,
                   const std::string& keyAuth) override;
  // Stops listening.
  Result<> CleanUp(const std::string& domain, const std::string& token,
                   const std::string& keyAuth) override;

 private:
  struct Listener;
  const int port_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace kestovan::certbot
