// The edits of a media file by its type: turning, capture date, position.
#include "core/util/image/image.h"
#include "operation.h"

namespace vesk_call {
namespace {

// The writes go through the ExifTool pool; an empty type is read with it too.
constexpr const char* kEditSteps[] = {"exif.InitExifToolPool"};

constexpr Param kRotate[] = {{"path", Kind::Path}, {"angle", Kind::Int}, {"fileType", Kind::Text}};
constexpr Param kDateTime[] = {{"path", Kind::Path}, {"dateTime", Kind::Text}, {"fileType", Kind::Text}};
constexpr Param kGps[] = {{"path", Kind::Path},
                          {"fileType", Kind::Text},
                          {"mapDatum", Kind::Text},
                          {"latitude", Kind::Float64},
                          {"longitude", Kind::Float64}};

Outcome Done(const hubmodel::Status& s) {
  if (!s) return hubmodel::Fail(s.error());
  return nlohmann::json(nullptr);
}

constexpr Operation kOperations[] = {
    {"Rotate", kEditSteps, kRotate,
     [](const Args& a) { return Done(image::Rotate(a.Text(0), static_cast<int>(a.Int(1)), a.Text(2))); }},
    {"ModifyDateTime", kEditSteps, kDateTime,
     [](const Args& a) { return Done(image::ModifyDateTime(a.Text(0), a.Text(1), a.Text(2))); }},
    {"ModifyGPSInfo", kEditSteps, kGps,
     [](const Args& a) {
       return Done(image::ModifyGPSInfo(a.Text(0), a.Text(1), a.Text(2), a.Float64(3), a.Float64(4)));
     }},
};

}  // namespace

std::span<const Operation> EditOperations() { return kOperations; }

}  // namespace vesk_call
