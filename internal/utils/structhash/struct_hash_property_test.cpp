// The structure hash writes its CBOR straight from the records; the reference builder
// (tests/support/structhash_oracle) applies the same rules by building a tree first. Over
// generated records of the orchestrator interface the two must give the same bytes, with and
// without ignore paths.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/utils/structhash/struct_hash.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"
#include "tests/support/structhash_oracle/tree_builder.hpp"

namespace kestovan::structhash {
namespace {

// Fills values at random from a small pool of texts and numbers, so that equal elements,
// common prefixes and ties in list order come up often.
class RandomFiller {
 public:
  // A failed comparison reports its seed, and that seed alone rebuilds the same value with the
  // same standard library.
  explicit RandomFiller(uint32_t seed) : rng_(seed) {}

  // Picks a branch by static type and recurses into whatever the value holds. bool is tested
  // before the integral branch because it is an integral type too. `depth` grows by one inside
  // records, list elements and map values.
  template <class T>
  void Fill(T& value, int depth) {
    if constexpr (std::is_same_v<T, Time>) {
      value = Pick(2) ? Time{} : Time::FromUnix(Pick(2'000'000'000));
    } else if constexpr (std::is_same_v<T, bool>) {
      value = Pick(2) == 1;
    } else if constexpr (std::is_integral_v<T>) {
      // 23 and 24, like 255 and 256, lie on either side of a change in the length of a CBOR
      // integer head.
      static constexpr int64_t kInts[] = {0, 1, -1, 23, 24, 255, 256, -500, 65536, 1 << 30};
      // The cast wraps in narrow or unsigned fields: in a uint16_t, -1 becomes 65535 and 65536
      // becomes 0.
      value = static_cast<T>(kInts[Pick(std::size(kInts))]);
    } else if constexpr (std::is_floating_point_v<T>) {
      // The shortest exact forms differ in width: 0.5 and 65504 fit a half, 100000.5 needs a
      // single, and 0.1 as a double needs all eight bytes.
      static constexpr double kFloats[] = {0, -0.0, 0.5, 0.1, 5, 1e-7, 3.4e38, 65504, 100000.5};
      value = static_cast<T>(kFloats[Pick(std::size(kFloats))]);
    } else if constexpr (std::is_same_v<T, std::string>) {
      static const char* const kTexts[] = {
          "", "a", "b", "ab", "web", "web-1", "ü", "a-rather-long-text-over-twenty-four-bytes"};
      value = kTexts[Pick(std::size(kTexts))];
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
      value = FreeForm(depth);
    } else if constexpr (reflect::IsOptional<T>::value) {
      if (Pick(3) == 0) {
        value.reset();
      } else {
        Fill(value.emplace(), depth);
      }
    } else if constexpr (reflect::IsVector<T>::value) {
      value.clear();
      // Past depth 3 lists stay empty, which bounds records that nest through lists; up to there a
      // list gets 0 to 3 elements.
      const size_t n = depth > 3 ? 0 : Pick(4);
      for (size_t i = 0; i < n; ++i) Fill(value.emplace_back(), depth + 1);
    } else if constexpr (reflect::IsMap<T>::value) {
      value.clear();
      const size_t n = Pick(4);
      for (size_t i = 0; i < n; ++i) {
        std::string key;
        Fill(key, depth);
        // A repeated key fills the same entry again, so the map can end up with fewer than n
        // entries.
        Fill(value[key], depth + 1);
      }
    } else {
      static_assert(reflect::Record<T>);
      reflect::ForEachField<T>([&](const auto& field) { Fill(field.Get(value), depth + 1); });
    }
  }

 private:
  // Gives 0 to n - 1, both included. n must be at least 1, because 0 - 1 wraps around.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  nlohmann::json FreeForm(int depth) {
    // Past depth 4 only the four scalar cases can be drawn, which ends the recursion.
    switch (depth > 4 ? Pick(4) : Pick(6)) {
      case 0:
        return nullptr;
      case 1:
        return Pick(2) == 1;
      case 2:
        return Pick(2) ? nlohmann::json(int64_t{-2}) : nlohmann::json(0.5);
      case 3:
        return std::string(Pick(3), 'x');
      case 4: {
        nlohmann::json list = nlohmann::json::array();
        for (size_t n = Pick(4); n > 0; --n) list.push_back(FreeForm(depth + 1));
        return list;
      }
      default: {
        nlohmann::json object = nlohmann::json::object();
        for (size_t n = Pick(4); n > 0; --n)
          object[std::string(Pick(3) + 1, 'k')] = FreeForm(depth + 1);
        return object;
      }
    }
  }

  std::mt19937 rng_;
};

template <class T>
void ExpectSameBytesAsTheReference(const std::vector<std::vector<std::string>>& ignoreSets) {
  for (uint32_t seed = 0; seed < 200; ++seed) {
    T value{};
    RandomFiller(seed).Fill(value, 0);
    for (const auto& ignore : ignoreSets) {
      const std::string reference =
          oracle::EncodeCanonical(oracle::TreeBuilder(ignore).Convert(value));
      // ASSERT leaves this helper at the first mismatch, so the type's remaining seeds are
      // skipped, while the calls for other types still run.
      ASSERT_EQ(EncodeStructure(value, ignore), reference)
          << T::kTypeName << " seed " << seed << " ignoring " << ignore.size() << " paths";
    }
  }
}

TEST(StructHashPropertyTest, GeneratedRecordsEncodeAsTheReferenceTree) {
  // The sets mix top-level and nested paths, an empty path, which is skipped, and one meant to
  // match no field.
  const std::vector<std::vector<std::string>> serviceIgnores = {
      {},
      {"replicas", "links.replicas", "count", "createdAt", "status", "jobId", "cronHistory"},
      {"volumes.backupConfiguration", "serviceConfiguration.docker.image", "links", ""},
      {"healthChecks.exec.command", "sideTasks.docker", "ports.protocol", "nothing.at.all"},
  };
  ExpectSameBytesAsTheReference<openapi::ListServicesResponseService>(serviceIgnores);
  ExpectSameBytesAsTheReference<openapi::ServiceHealthCheck>({{}, {"exec"}, {"exec.command"}});
  ExpectSameBytesAsTheReference<openapi::GetSecretResponse>({{}});
  ExpectSameBytesAsTheReference<openapi::ServiceRestoreForce>({{}, {"volume.backupConfiguration"}});
}

}  // namespace
}  // namespace kestovan::structhash
