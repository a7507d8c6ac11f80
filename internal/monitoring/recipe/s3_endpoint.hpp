// internal/monitoring/recipe/s3_endpoint.hpp
//
// The object-storage record that the monitoring components give their templates: what to
// store (`Input`, where the component has several inputs), a name, and the store's region,
// endpoint, keys, bucket and key prefix. Each component fills it from the monitoring run's
// settings in its own way (endpoint form, prefix). It carries the clear secret key: never log
// it, and render it only into files written with utils::FileMode::kSecret.
#pragma once

#include <string>

#include "internal/reflect/record.hpp"

namespace kestovan::monitoring {

#define KESTOVAN_FIELDS_S3Endpoint(X)                                 \
  X(std::string, Input, "", ::kestovan::reflect::kRequired)           \
  X(std::string, Name, "", ::kestovan::reflect::kRequired)            \
  X(std::string, Region, "", ::kestovan::reflect::kRequired)          \
  X(std::string, Endpoint, "", ::kestovan::reflect::kRequired)        \
  X(std::string, AccessKeyId, "", ::kestovan::reflect::kRequired)     \
  X(std::string, SecretAccessKey, "", ::kestovan::reflect::kRequired) \
  X(std::string, Bucket, "", ::kestovan::reflect::kRequired)          \
  X(std::string, Path, "", ::kestovan::reflect::kRequired)
KESTOVAN_RECORD(S3Endpoint);
#undef KESTOVAN_FIELDS_S3Endpoint

}  // namespace kestovan::monitoring
