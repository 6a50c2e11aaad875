/*
 * Joins the per-area operation tables into one list, built on first use, and finds an operation in
 * it by exact name.
 */
#include "operation.h"

namespace vesk_call {

const std::vector<const Operation*>& Operations() {
  static const std::vector<const Operation*> all = [] {
    std::vector<const Operation*> ops;
    for (auto area : {GeoOperations(), AiManagerOperations(), ShareLinkOperations(), MediaOperations(),
                      ImageOperations(), EditOperations(), PhotoOperations(), FileIdentityOperations()}) {
      // Points into the area's own table, not at a copy, so that table must outlive the list.
      for (const Operation& op : area) ops.push_back(&op);
    }
    return ops;
  }();
  return all;
}

const Operation* FindOperation(std::string_view name) {
  for (const Operation* op : Operations()) {
    // On a duplicate name the earlier area wins.
    if (op->name == name) return op;
  }
  return nullptr;
}

}  // namespace vesk_call
