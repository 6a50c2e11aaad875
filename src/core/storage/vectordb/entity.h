#pragma once
// Records of the vector tables and of their searches.
//
// Plain values; Columns() is built once and safe to share between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pgvector-host/fields.h"

namespace vectordb {

// A row of "category_prompt_vector": the text vector of a smart-category
// prompt.
struct CategoryPromptVectorEntity {
  int64_t Id = 0;
  std::string Prompt;
  std::vector<float> Vector;  // 1024 values

  static std::string TableName() { return "category_prompt_vector"; }
  static const pgvector_host::Fields<CategoryPromptVectorEntity>& Columns() {
    using pgvector_host::Field;
    static const pgvector_host::Fields<CategoryPromptVectorEntity> f({
        Field("id", &CategoryPromptVectorEntity::Id),
        Field("prompt", &CategoryPromptVectorEntity::Prompt),
        Field("vector", &CategoryPromptVectorEntity::Vector),
    });
    return f;
  }
  bool operator==(const CategoryPromptVectorEntity&) const = default;
};

// A row of a photo-vector shard table. A photo may have several rows; a row
// without a vector is a placeholder: the photo was handled and has none.
struct UserPhotoVectorEntity {
  int64_t Id = 0;
  int64_t UserPhotoId = 0;
  std::optional<std::vector<float>> Vector;  // 1024 values, or none

  static const pgvector_host::Fields<UserPhotoVectorEntity>& Columns() {
    using pgvector_host::Field;
    static const pgvector_host::Fields<UserPhotoVectorEntity> f({
        Field("id", &UserPhotoVectorEntity::Id),
        Field("user_photo_id", &UserPhotoVectorEntity::UserPhotoId),
        Field("vector", &UserPhotoVectorEntity::Vector),
    });
    return f;
  }
  bool operator==(const UserPhotoVectorEntity&) const = default;
};

// A search hit: the id of what was found and its distance to the query.
struct Item {
  int64_t BizId = 0;
  std::string StrBizId;  // not filled by the vector tables
  float Distance = 0;

  static const pgvector_host::Fields<Item>& Columns() {
    using pgvector_host::Field;
    static const pgvector_host::Fields<Item> f({
        Field("biz_id", &Item::BizId),
        Field("distance", &Item::Distance),
    });
    return f;
  }
  bool operator==(const Item&) const = default;
};

// A face of a person found near a given face.
struct SimilarFacePersonItem {
  int64_t PersonId = 0;
  int64_t FaceId = 0;
  float Distance = 0;

  static const pgvector_host::Fields<SimilarFacePersonItem>& Columns() {
    using pgvector_host::Field;
    static const pgvector_host::Fields<SimilarFacePersonItem> f({
        Field("person_id", &SimilarFacePersonItem::PersonId),
        Field("face_id", &SimilarFacePersonItem::FaceId),
        Field("distance", &SimilarFacePersonItem::Distance),
    });
    return f;
  }
  bool operator==(const SimilarFacePersonItem&) const = default;
};

}  // namespace vectordb
