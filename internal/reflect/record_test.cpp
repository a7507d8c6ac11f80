/*
 * Declares two small records through the macros and checks the descriptors derived from them:
 * order, names, keys, flags, member access, type name and environment mark.
 */
#include "internal/reflect/record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::reflect {
namespace {

#define KESTOVAN_FIELDS_Sample(X)         \
  X(std::string, Name, "name", kRequired) \
  X(std::vector<int32_t>, Ports, "ports", kOptional)

KESTOVAN_RECORD(Sample);

#define KESTOVAN_FIELDS_EnvSample(X) X(std::string, Bucket, "", kRequired, "BUCKET,omitempty")

KESTOVAN_ENV_RECORD(EnvSample);

TEST(RecordTest, FieldsAreVisitedInDeclaredOrderWithTheirKeysAndFlags) {
  Sample sample{.Name = "web", .Ports = {80}};
  std::vector<std::string> seen;
  // The lambda must be generic, since each descriptor has a type of its own.
  ForEachField<Sample>([&](const auto& field) {
    seen.push_back(std::string(field.name) + "/" + std::string(field.json) + "/" +
                   (field.optional() ? "opt" : "req"));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Name/name/req", "Ports/ports/opt"}));
  // The descriptor holds a member pointer, so Get reaches the value in this very object.
  EXPECT_EQ(std::get<0>(Sample::Fields()).Get(sample), "web");
  EXPECT_EQ(TypeName<Sample>(), "Sample");
}

TEST(RecordTest, EnvRecordsCarryTheirMark) {
  EXPECT_EQ(std::get<0>(EnvSample::Fields()).env, "BUCKET,omitempty");
}

}  // namespace
}  // namespace kestovan::reflect
