/*
 * Serialises one media category statistic to JSON, keeping zero and empty values.
 */
#include "core/model/bo/stat.h"

#include <nlohmann/json.hpp>

namespace bo {

void to_json(nlohmann::json& j, const MediaCategoryStatisticItem& v) {
  j = nlohmann::json{{"id", v.Id}, {"category", v.Category}, {"uuid", v.UUID}, {"count", v.Count}};
}

}  // namespace bo
