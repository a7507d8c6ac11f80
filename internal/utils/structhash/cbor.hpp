// internal/utils/structhash/cbor.hpp
//
// Canonical CBOR (RFC 7049 section 3.9) of a generic tree. The bytes are part of the
// hash-file format, so every choice is fixed: shortest argument forms, definite lengths, map
// entries ordered length-first by encoded key, and each double written in the shortest of
// half, single and double precision that holds it exactly (every NaN as f9 7e 00). Lists are
// written in the order they hold; sorting them is the tree builder's job.
#pragma once

#include <string>

#include "internal/utils/structhash/tree.hpp"

namespace kestovan::structhash {

// Appends the canonical encoding of `tree` to `out`.
void EncodeCanonical(const Tree& tree, std::string& out);
std::string EncodeCanonical(const Tree& tree);

}  // namespace kestovan::structhash
