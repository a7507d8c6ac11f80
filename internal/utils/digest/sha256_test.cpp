/*
 * Checks known digests for input fed in pieces and for a file read through a descriptor.
 */
#include "internal/utils/digest/sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/file_io.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::digest {
namespace {

TEST(Sha256Test, DigestOfPiecesAndOfAFile) {
  Sha256 sha;
  sha.Update("ab", 2);
  sha.Update("c", 1);
  EXPECT_EQ(sha.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  test_support::TempDir dir;
  const std::string path = (dir.path() / "big").string();
  // 200000 bytes exceed the 65536-byte buffer, so the digest has to span several reads. The
  // temporary stream is closed at the end of this statement, before the file is opened again.
  std::ofstream(path, std::ios::binary) << std::string(200000, 'a');
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(Sha256OfFile(fd.get(), path),
            "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be");
}

}  // namespace
}  // namespace kestovan::digest
