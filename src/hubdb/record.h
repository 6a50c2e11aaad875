#pragma once
// Records: a field table per record type maps columns to members, and one
// generic binder scans rows into records and writes records into INSERT and
// UPDATE statements.
//
//   struct Device { int64_t Id = 0; std::string DeviceId; ...
//     static const hubdb::Schema<Device>& Schema(); };
//   const hubdb::Schema<Device>& Device::Schema() {
//     static const hubdb::Schema<Device> s("device", {hubdb::Field("id", &Device::Id), ...});
//     return s; }
//
// Scanning fills the member whose column name equals a result column's name;
// other result columns are ignored and members without a column keep their
// values. NULL reads as the member's zero value.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "hubdb/sqlite.h"
#include "hubdb/value.h"

namespace hubdb {

template <class T>
struct Column {
  std::string name;
  std::function<void(T&, const Row&, int)> read;
  std::function<Arg(const T&)> write;
  // Integer members only (time stamps and the id); null otherwise.
  std::function<int64_t(const T&)> get_int;
  std::function<void(T&, int64_t)> set_int;
};

namespace internal {

template <class M>
void ReadValue(const Row& row, int i, M& out) {
  if constexpr (IsOptional<M>::value) {
    if (row.IsNull(i)) {
      out.reset();
    } else {
      typename M::value_type v{};
      ReadValue(row, i, v);
      out = std::move(v);
    }
  } else if constexpr (std::is_same_v<M, bool>) {
    out = row.Int(i) != 0;
  } else if constexpr (std::is_integral_v<M>) {
    out = static_cast<M>(row.Int(i));
  } else if constexpr (std::is_floating_point_v<M>) {
    out = static_cast<M>(row.Double(i));
  } else if constexpr (std::is_same_v<M, std::string>) {
    out.assign(row.Text(i));
  } else if constexpr (std::is_same_v<M, Blob>) {
    out = row.GetBlob(i);
  } else {
    static_assert(sizeof(M) == 0, "unsupported member type");
  }
}

}  // namespace internal

// A column bound to a member.
template <class T, class M>
Column<T> Field(std::string name, M T::*member) {
  Column<T> c;
  c.name = std::move(name);
  c.read = [member](T& rec, const Row& row, int i) { internal::ReadValue(row, i, rec.*member); };
  c.write = [member](const T& rec) { return ToArg(rec.*member); };
  if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
    c.get_int = [member](const T& rec) { return static_cast<int64_t>(rec.*member); };
    c.set_int = [member](T& rec, int64_t v) { rec.*member = static_cast<M>(v); };
  }
  return c;
}

// The field table of a record type: its table and its columns, the primary
// key "id" among them.
template <class T>
class Schema {
 public:
  Schema(std::string table, std::vector<Column<T>> columns) : table_(std::move(table)), columns_(std::move(columns)) {}
  const std::string& Table() const { return table_; }
  const std::vector<Column<T>>& Columns() const { return columns_; }
  // The column called `name`; null when the record has none.
  const Column<T>* Find(std::string_view name) const {
    for (const auto& c : columns_) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }

 private:
  std::string table_;
  std::vector<Column<T>> columns_;
};

template <class T>
concept Record = requires { { T::Schema() } -> std::same_as<const Schema<T>&>; };

// Scans rows of one statement into T: the column mapping is worked out once,
// from the first row's column names.
template <class T>
class RowScanner {
 public:
  void Scan(const Row& row, T& out) {
    if constexpr (Record<T>) {
      if (!mapped_) {
        const auto& schema = T::Schema();
        int n = row.ColumnCount();
        map_.resize(n, nullptr);
        for (int i = 0; i < n; ++i) map_[i] = schema.Find(row.ColumnName(i));
        mapped_ = true;
      }
      for (size_t i = 0; i < map_.size(); ++i) {
        if (map_[i]) map_[i]->read(out, row, static_cast<int>(i));
      }
    } else {
      // A single value per row: the first column.
      internal::ReadValue(row, 0, out);
    }
  }

 private:
  bool mapped_ = false;
  std::vector<const Column<T>*> map_;
};

}  // namespace hubdb
