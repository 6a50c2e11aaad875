#pragma once
// Scanning libpqxx results into records with a field table (fields.h), or
// into single values from the first column. Include only in .cpp files: it
// brings in libpqxx.

#include <pqxx/result>

#include <concepts>
#include <string_view>
#include <vector>

#include "pgvector-host/fields.h"

namespace pgvector_host {

template <class T>
concept FieldRecord = requires { { T::Columns() } -> std::same_as<const Fields<T>&>; };

// Every row of `r` as a T, in result order. A record maps its columns by
// name once; any other T reads the first column. Throws a hubmodel::Error
// when a value does not convert.
template <class T>
std::vector<T> ScanRows(const pqxx::result& r) {
  std::vector<T> out;
  out.reserve(r.size());
  if constexpr (FieldRecord<T>) {
    std::vector<const FieldColumn<T>*> map;
    for (pqxx::row::size_type i = 0; i < r.columns(); ++i) map.push_back(T::Columns().Find(r.column_name(i)));
    for (const auto& row : r) {
      T& rec = out.emplace_back();
      for (std::size_t i = 0; i < map.size(); ++i) {
        if (!map[i]) continue;
        const auto& f = row[static_cast<pqxx::row::size_type>(i)];
        map[i]->read(rec, std::string_view(f.c_str(), f.size()), f.is_null());
      }
    }
  } else {
    const std::string name = r.columns() ? r.column_name(0) : "";
    for (const auto& row : r) {
      const auto& f = row[0];
      T v{};
      internal::ReadMember(v, std::string_view(f.c_str(), f.size()), f.is_null(), name);
      out.push_back(std::move(v));
    }
  }
  return out;
}

}  // namespace pgvector_host
