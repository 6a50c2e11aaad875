#pragma once
// Records of vector-server rows: a field table per record type maps result
// columns to members, in the manner of hubdb::Schema for SQLite rows.
//
//   struct Item { int64_t BizId = 0; float Distance = 0;
//     static const pgvector_host::Fields<Item>& Columns(); };
//
// Scanning (see rows.h) fills the member whose column name equals a result
// column's name; other result columns are ignored and members without a
// column keep their values. NULL reads as the member's zero value (nullopt
// for an optional). Values arrive as the server's text: a text that does
// not convert throws a hubmodel::Error naming the column.
//
// Member types: integers, float, double, std::string, std::vector<float> (a
// pgvector value, decoded strictly) and std::optional of one of them. A field
// table is built once and safe to share between threads.

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "hubmodel/error.h"
#include "pgvector-host/vector_text.h"

namespace pgvector_host {

template <class T>
struct FieldColumn {
  std::string name;
  // Fills the member from one value; `null` for SQL NULL.
  std::function<void(T&, std::string_view text, bool null)> read;
};

namespace internal {

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class M>
bool ReadText(std::string_view text, M& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    out.assign(text);
    return true;
  } else if constexpr (std::is_same_v<M, std::vector<float>>) {
    auto v = DecodeVector(text);
    if (!v) throw v.error();
    out = std::move(*v);
    return true;
  } else if constexpr (std::is_same_v<M, bool>) {
    out = text == "t";
    return text == "t" || text == "f";
  } else if constexpr (std::is_integral_v<M> || std::is_floating_point_v<M>) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
  } else {
    static_assert(sizeof(M) == 0, "unsupported member type");
  }
}

// Fills `out` from one value of column `name`.
template <class M>
void ReadMember(M& out, std::string_view text, bool null, const std::string& name) {
  if (null) {
    out = M{};
    return;
  }
  bool ok;
  if constexpr (IsOptional<M>::value) {
    typename M::value_type v{};
    ok = ReadText(text, v);
    out = std::move(v);
  } else {
    ok = ReadText(text, out);
  }
  if (!ok) throw hubmodel::Error("column " + name + ": unreadable value");
}

}  // namespace internal

// A column bound to a member.
template <class T, class M>
FieldColumn<T> Field(std::string name, M T::*member) {
  FieldColumn<T> c;
  c.name = name;
  c.read = [member, name](T& rec, std::string_view text, bool null) {
    internal::ReadMember(rec.*member, text, null, name);
  };
  return c;
}

// The field table of a record type.
template <class T>
class Fields {
 public:
  explicit Fields(std::vector<FieldColumn<T>> columns) : columns_(std::move(columns)) {}
  // The column called `name`; null when the record has none.
  const FieldColumn<T>* Find(std::string_view name) const {
    for (const auto& c : columns_) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }

 private:
  std::vector<FieldColumn<T>> columns_;
};

}  // namespace pgvector_host
