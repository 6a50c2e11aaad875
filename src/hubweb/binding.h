#pragma once
// Binding request parameters to a request object, with validation rules.
//
//   ListReq req;
//   hubweb::Binder b(ctx);
//   b.Field("limit", req.limit).Min(0).Max(1000);
//   b.Field("mode", req.mode).Required().OneOf({"datetime", "createdAt"});
//   if (auto st = b.BindQuery(); !st)
//     return controller::Fail(ctx, 4001, "illegalParameters:" + st.error().Text());
//
// A field absent from the input keeps its value and is not checked, unless
// it is Required: then it must be present and not the zero value (0, empty
// text, false, empty list). JSON keys match exactly, else ignoring case;
// unknown keys are ignored. The error text names the field: malformed JSON,
// a value of the wrong JSON type, an unparsable number and a broken rule
// each say what is wrong. A JSON body nested deeper than 512 levels is
// refused unparsed, and so is a body over a streamed-body route's limit
// (Context::Body).
//
// A Binder is used by one thread; the targets must outlive it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "hubmodel/error.h"
#include "hubweb/context.h"
#include "hubweb/url.h"

namespace hubweb {

class Binder;

// The rules of one field. A rule that does not fit the field's type (Min on a
// text, say) is a programming error: it throws std::logic_error.
class FieldRules {
 public:
  FieldRules& Required();
  // Bounds of a number.
  template <class N>
  requires std::is_arithmetic_v<N> FieldRules& Min(N v) { return SetBound(true, static_cast<long double>(v)); }
  template <class N>
  requires std::is_arithmetic_v<N> FieldRules& Max(N v) { return SetBound(false, static_cast<long double>(v)); }
  // Allowed values of a text or an integer (every element of a list).
  template <class T>
  FieldRules& OneOf(std::initializer_list<T> allowed) {
    std::vector<std::string> texts;
    for (const T& v : allowed) {
      if constexpr (std::is_arithmetic_v<T>) {
        texts.push_back(std::to_string(v));
      } else {
        texts.emplace_back(v);
      }
    }
    return SetOneOf(std::move(texts));
  }
  // Length of a text (in characters) or of a list (in elements).
  FieldRules& MinLen(size_t n);
  FieldRules& MaxLen(size_t n);

  enum class Kind { Int64, Int32, Uint32, Bool, Double, String, Int64List, StringList, Json };

 private:
  friend class Binder;
  FieldRules(std::string name, Kind kind, void* target) : name_(std::move(name)), kind_(kind), target_(target) {}
  FieldRules& SetBound(bool is_min, long double v);
  FieldRules& SetOneOf(std::vector<std::string> allowed);

  std::string name_;
  Kind kind_;
  void* target_;
  bool present_ = false;
  bool required_ = false;
  bool has_min_ = false, has_max_ = false;
  long double min_ = 0, max_ = 0;
  std::vector<std::string> one_of_;
  bool has_min_len_ = false, has_max_len_ = false;
  size_t min_len_ = 0, max_len_ = 0;
};

class Binder {
 public:
  explicit Binder(Context& ctx);
  ~Binder();
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  // Declares a field bound from the input key `name` into `target`.
  FieldRules& Field(std::string name, int64_t& target);
  FieldRules& Field(std::string name, int32_t& target);
  FieldRules& Field(std::string name, uint32_t& target);
  FieldRules& Field(std::string name, bool& target);
  FieldRules& Field(std::string name, double& target);
  FieldRules& Field(std::string name, std::string& target);
  FieldRules& Field(std::string name, std::vector<int64_t>& target);
  FieldRules& Field(std::string name, std::vector<std::string>& target);
  FieldRules& Field(std::string name, nlohmann::json& target);

  // Each binds the declared fields from one source and checks the rules.
  // The error's text is the binding error text.
  hubmodel::Status BindJSON();   // the body as a JSON object ("null" binds nothing)
  hubmodel::Status BindQuery();  // the query string; lists from repeated keys
  hubmodel::Status BindForm();   // urlencoded or multipart form fields, then the query
  hubmodel::Status BindUri();    // the route's path parameters
  // By request: GET binds the query; a JSON content type the body; else BindForm.
  hubmodel::Status Bind();

 private:
  hubmodel::Status BindValues(const Values& values);
  hubmodel::Status Check();
  FieldRules& Add(std::string name, FieldRules::Kind kind, void* target);

  Context& ctx_;
  std::vector<std::unique_ptr<FieldRules>> fields_;
};

// The form fields of a request body: x-www-form-urlencoded pairs, or the
// non-file parts of a multipart/form-data body; nothing for another content
// type. A malformed multipart body is an error.
hubmodel::Result<Values> ParseForm(Context& ctx);

}  // namespace hubweb
