// The photo record made from a file's metadata, and live-photo containers.
#include <variant>

#include "core/model/converter/photo_converter.h"
#include "core/util/exif/exif.h"
#include "core/util/livp/livp.h"
#include "operation.h"

namespace vesk_call {
namespace {

using nlohmann::json;

// Both read metadata through the pool; the containers' folder follows the
// data directory of the configuration.
constexpr const char* kMetadataSteps[] = {"exif.InitExifToolPool"};

constexpr Param kToEntity[] = {{"path", Kind::Path}, {"fileHash", Kind::Text}, {"uuid", Kind::Text}};
constexpr Param kReadLivp[] = {{"path", Kind::Path}, {"name", Kind::Text}};
constexpr Param kExtract[] = {{"path", Kind::Path}, {"folder", Kind::Path}};

// The record by its column names; the map point is left out (it is made
// when the record is saved).
json Columns(const entity::Photo& p) {
  json out = json::object();
  for (const auto& column : entity::Photo::Schema().Columns()) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, double> || std::is_same_v<V, std::string>) {
            out[column.name] = v;
          }
        },
        column.write(p));
  }
  return out;
}

Outcome ToEntity(const Args& a) {
  auto e = exif::GetExIf(a.Text(0));
  if (!e) return hubmodel::Fail(e.error());
  return Columns(converter::PhotoConverter::ToEntity(*e, a.Text(0), a.Text(1), a.Text(2)));
}

Outcome Answer(const hubmodel::Result<livp::LivePhoto>& r) {
  if (!r) return hubmodel::Fail(r.error());
  return json{{"filePath", r->FilePath},
              {"photoFilePath", r->PhotoFilePath},
              {"photoFileType", r->PhotoFileType},
              {"videoFilePath", r->VideoFilePath}};
}

Outcome ReadLivp(const Args& a) { return Answer(livp::ReadLivp(a.Text(0), a.Text(1))); }
Outcome Extract(const Args& a) { return Answer(livp::Extract(a.Text(0), a.Text(1))); }

constexpr Operation kOperations[] = {
    {"ToEntity", kMetadataSteps, kToEntity, ToEntity},
    {"ReadLivp", kMetadataSteps, kReadLivp, ReadLivp},
    {"Extract", kMetadataSteps, kExtract, Extract},
};

}  // namespace

std::span<const Operation> PhotoOperations() { return kOperations; }

}  // namespace vesk_call
