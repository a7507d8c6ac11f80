// tests/support/monitoring_fixtures/monitoring_fixtures.hpp
//
// Tests only: what the tests of the monitoring components share: the environment group of their
// runs, an object-storage record of a monitoring run with its clear secret key, and the
// permission bits of a rendered file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/externals/orchestrator/generated/records_environment.hpp"

namespace kestovan::monitoring_fixtures {

inline constexpr char kGroup[] = "0a1b2c3d-1111-4222-8333-444455556666";

inline openapi::EnvironmentMonitoringRunS3Endpoint S3Endpoint() {
  openapi::EnvironmentMonitoringRunS3Endpoint endpoint;
  endpoint.EndpointUrl = "s3.example.com";
  endpoint.Region = "eu-west-3";
  endpoint.BucketName = "logs";
  endpoint.PathPrefix = "group-a";
  endpoint.AccessKeyId = "AKIDEXAMPLE";
  endpoint.SecretAccessKey = "wJalr/XUtnFEMI+K7MDENG";
  return endpoint;
}

// The permission bits of `path` (a failed stat fails the test and gives 0).
inline mode_t PermissionBits(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace kestovan::monitoring_fixtures
