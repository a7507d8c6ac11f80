// tests/support/curl_environment/curl_environment.hpp
//
// Tests only: libcurl's global state, set up once per test program before any test runs.
// curl_global_init is not thread-safe, and the first transfer would otherwise do it from
// whichever test thread comes first. Every test file that makes transfers includes this header;
// the environment is registered once however many files of a program include it.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace kestovan::test_support {

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

inline const ::testing::Environment* const kCurlEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace kestovan::test_support
