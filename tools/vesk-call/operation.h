#pragma once
// One operation of vesk-call: a client function of the service run from the
// command line. Each area of the service (geocoding, the AI manager, ...)
// lists its operations as rows of a table in its own file; operations.cpp
// joins the areas' tables into the one list the program looks names up in.
//
// A row names the operation as the service's function is called, the
// start-up functions it needs (names as src/startup.cpp registers them, in
// any order: they run in the service's order), its parameters in the
// function's order, and the call. Adding an operation is one row and its
// call; adding an area is a file with its table and one entry in
// operations.cpp.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "hubmodel/error.h"

namespace vesk_call {

enum class Kind {
  Text,
  Path,  // a text; a relative path is made absolute against the caller's directory
  Int,
  Float32,
  Float64,
  Bool,
  IntList,   // a JSON array of integers, or comma-separated text ("" for none)
  TextList,  // a JSON array of texts, or comma-separated text ("" for none)
  Record,    // a JSON object naming fields of the param's shape
};

struct Shape;

struct Param {
  const char* name;
  Kind kind;
  const Shape* shape = nullptr;  // the fields of a Record
};

// The fields of a request record, with the JSON keys its client function's
// request is written with. A field left out of the object reads as its zero
// value (as a client's request that leaves a key out); a key that is not a
// field is a usage error.
struct Shape {
  std::span<const Param> fields;
};

// The parsed arguments of one invocation, in the parameters' order, each of
// the JSON type its kind reads as (text, integer, number, boolean, an array
// of integers or texts, an object holding every field of its shape, each
// read the same way). The accessors assume the kind the row declared; the
// parser guarantees it.
class Args {
 public:
  explicit Args(std::vector<nlohmann::json> values) : values_(std::move(values)) {}
  const std::string& Text(size_t i) const { return values_.at(i).get_ref<const std::string&>(); }
  int64_t Int(size_t i) const { return values_.at(i).get<int64_t>(); }
  float Float32(size_t i) const { return values_.at(i).get<float>(); }
  double Float64(size_t i) const { return values_.at(i).get<double>(); }
  bool Bool(size_t i) const { return values_.at(i).get<bool>(); }
  std::vector<int64_t> IntList(size_t i) const { return values_.at(i).get<std::vector<int64_t>>(); }
  std::vector<std::string> TextList(size_t i) const { return values_.at(i).get<std::vector<std::string>>(); }
  const nlohmann::json& Record(size_t i) const { return values_.at(i); }

 private:
  std::vector<nlohmann::json> values_;
};

// What a call gives: the result as JSON (null for none), or the error.
using Outcome = hubmodel::Result<nlohmann::json>;

struct Operation {
  const char* name;
  std::span<const char* const> steps;
  std::span<const Param> params;
  Outcome (*call)(const Args&);
};

// Every operation, areas in a fixed order; names are unique.
const std::vector<const Operation*>& Operations();
// The operation called `name` (case-sensitive); null when there is none.
const Operation* FindOperation(std::string_view name);

// The areas' tables (one file each).
std::span<const Operation> GeoOperations();
std::span<const Operation> AiManagerOperations();
std::span<const Operation> ShareLinkOperations();
std::span<const Operation> MediaOperations();
std::span<const Operation> ImageOperations();
std::span<const Operation> EditOperations();
std::span<const Operation> PhotoOperations();
std::span<const Operation> FileIdentityOperations();

}  // namespace vesk_call
