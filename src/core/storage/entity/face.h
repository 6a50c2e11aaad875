#pragma once
// Records of the faces found in user photos and of the user photos whose
// face recognition is done (photo.db tables "face" and "face_task_log").
//
// Plain values; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace entity {

struct Face {
  int64_t Id = 0;
  int64_t UserPhotoId = 0;
  int64_t UserId = 0;
  std::string Bbox;
  std::string RelativeBbox;
  int64_t PersonId = 0;  // 0: nobody
  int64_t Source = 0;

  static std::string TableName();  // "face"
  static const hubdb::Schema<Face>& Schema();
};

struct FaceTaskLog {
  int64_t Id = 0;
  int64_t UserPhotoId = 0;
  int64_t UserId = 0;

  static std::string TableName();  // "face_task_log"
  static const hubdb::Schema<FaceTaskLog>& Schema();
};

}  // namespace entity
