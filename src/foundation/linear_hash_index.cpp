/*
 * Out-of-line throw of std::length_error shared by all index template instantiations.
 */
#include "foundation/linear_hash_index.h"

namespace skelda::core::detail {

// The exception copies message, which must not be null.
void throw_linear_hash(const char* message) { throw std::length_error(message); }

}  // namespace skelda::core::detail
