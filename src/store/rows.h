// Helpers the store's methods share for turning statement results into
// records with the store's error prefixes. Internal to the module.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "store/sqlite.h"

namespace pelora::store {

// "prefix: cause" as a failed Status.
inline core::Status WrapStatus(std::string_view prefix, const core::Status& st) {
  if (st) return st;
  return core::Fail(core::Wrap(prefix, st.error()));
}

// A record's id for a column that may be empty: 0 (no record) as NULL, so
// that the column's foreign key accepts it and can clear it.
inline std::optional<std::int64_t> NullIfZero(std::int64_t id) {
  return id > 0 ? std::optional<std::int64_t>(id) : std::nullopt;
}

// Reads every row of `stmt` with `scan_row(statement, record)`. A failure to
// prepare, bind or step is wrapped with `step`, a failure to read a row
// with `scan` ("list runs: ..." / "scan run: ...").
template <typename T, typename ScanRow>
core::Result<std::vector<T>> CollectRows(core::Result<sqlite::Statement> stmt, std::string_view step,
                                         std::string_view scan, ScanRow&& scan_row) {
  if (!stmt) return core::Fail(core::Wrap(step, stmt.error()));
  std::vector<T> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return core::Fail(core::Wrap(step, row.error()));
    if (!*row) return out;
    T record{};
    if (auto st = scan_row(*stmt, record); !st) return core::Fail(core::Wrap(scan, st.error()));
    out.push_back(std::move(record));
  }
}

}  // namespace pelora::store
