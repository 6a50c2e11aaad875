#pragma once
// The text form of pgvector values, both ways: "[v1,v2,...]".
//
// Values are single-precision, as the server keeps them. The text written
// holds the shortest digits that read back to the same float, so a vector
// read back from the server equals the one written. Pure functions,
// thread-safe.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hubmodel/error.h"

namespace pgvector_host {

// Whether `v` may be sent as a vector of `dim` values: exactly `dim` values,
// each finite. Errors: "vector has <n> values, want <dim>" and "vector value
// <i> is not finite".
hubmodel::Status CheckVector(std::span<const float> v, std::size_t dim);

// The text of `v` after CheckVector(v, dim); the check's error otherwise.
hubmodel::Result<std::string> EncodeVector(std::span<const float> v, std::size_t dim);

// The values of the server's text of a vector. Strict: "[", then one or more
// finite decimal numbers separated by "," without blanks, then "]" and
// nothing more. Anything else, a number out of float range included, gives
// "malformed vector text: <reason>".
hubmodel::Result<std::vector<float>> DecodeVector(std::string_view text);

}  // namespace pgvector_host
