/*
 * Binds a JSON body or reads the id from the query, calls an edit service for the request's user
 * and wraps the outcome in the envelope. The two writing handlers check the whole body before any
 * service runs, so a body they refuse changes nothing. Rotate then reads the entry back through
 * OwnerView, so its answer is built after the turn, while a date change announces each id with a
 * message.
 */
#include "core/web/controller/preview_controller.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/common/file_types.h"
#include "core/manager/user_manager.h"
#include "core/model/converter/user_photo_converter.h"
#include "core/model/req/preview_edit.h"
#include "core/model/vo/user_photo.h"
#include "core/mq/producer/producer.h"
#include "core/service/photo_edit_service.h"
#include "core/service/photo_rotate_service.h"
#include "core/service/user_photo_tag_service.h"
#include "core/storage/dao/user_photo.h"
#include "core/web/controller/controller.h"
#include "core/web/controller/query_value.h"
#include "hubmodel/bizerror/bizerror.h"

namespace controller {
namespace {

namespace bizerror = hubmodel::bizerror;

void FailInvalidParams(hubweb::Context& ctx) { FailWithErr(ctx, bizerror::BadRequest("invalid params")); }

// Text that is not wholly a number, such as "12x", becomes 0 and goes on to the service like any
// other id, so the service decides what it answers.
int64_t QueryId(const hubweb::Context& ctx) { return ParseIntOrZero<int64_t>(ctx.Query("id")); }

// The owner's view of the entry: none with no error when the owner's
// platform account is gone.
hubmodel::Result<std::optional<vo::UserPhoto>> OwnerView(int64_t userPhotoId) {
  std::optional<bo::UserPhoto> detail = dao::UserPhotoDao.SelectDetailByUserPhotoId(userPhotoId);
  if (!detail) return hubmodel::Fail(bizerror::NotFound("图片不存在"));
  auto tags = service::UserPhotoTagService::BatchGetTags({&userPhotoId, 1});
  if (!tags) return hubmodel::Fail(tags.error());
  auto name = manager::UserManager::Instance().GetUserName(detail->UserId);
  if (!name) {
    // This one code becomes an empty view inside a successful result; other name errors stay
    // errors. Callers therefore have three outcomes to tell apart: error, no view, view.
    if (name.error().Is(bizerror::ErrNasUserNotExist)) return std::optional<vo::UserPhoto>();
    return hubmodel::Fail(name.error());
  }
  std::vector<entity::UserTag> own;
  // An id missing from the map leaves own empty, and the view is still built.
  if (auto it = tags->find(userPhotoId); it != tags->end()) own = it->second;
  return std::optional<vo::UserPhoto>(converter::UserPhotoConverter::BO2VOWithCondition(*detail, own, *name, true));
}

}  // namespace

void PreviewController::Rotate(hubweb::Context& ctx) {
  req::RotateReq body;
  hubweb::Binder b(ctx);
  b.Field("id", body.id);
  b.Field("angle", body.angle);
  const std::vector<int>& angles = common::RotationAngles();
  // The angle is compared before it is cast to int below, so only a listed value gets narrowed: 90
  // passes, 45 and 450 answer 400.
  if (!b.Bind() || body.id == 0 || std::ranges::find(angles, body.angle) == angles.end()) {
    FailInvalidParams(ctx);
    return;
  }
  const int64_t userId = GetUserId(ctx);
  if (hubmodel::Status st = service::PhotoRotateService::Instance().Rotate(userId, body.id, static_cast<int>(body.angle));
      !st) {
    FailWithErr(ctx, st.error());
    return;
  }
  // The turn has already succeeded here, so an error from this step reports a failed read-back,
  // not an undone rotation.
  auto view = OwnerView(body.id);
  if (!view) {
    FailWithErr(ctx, view.error());
    return;
  }
  if (!*view) {
    Success(ctx);
    return;
  }
  SuccessOrdered(ctx, nlohmann::ordered_json(**view));
}

void PreviewController::UpdatePhotoDateTime(hubweb::Context& ctx) {
  req::UpdateDateTimeReq body;
  hubweb::Binder b(ctx);
  b.Field("ids", body.ids);
  b.Field("date_time", body.date_time);
  if (!b.Bind() || body.ids.empty() || body.date_time.empty()) {
    FailInvalidParams(ctx);
    return;
  }
  const int64_t userId = GetUserId(ctx);
  const service::PhotoDateTimeService& dates = service::PhotoDateTimeService::Instance();
  // The check above rules out empty ids, which keeps front() valid.
  hubmodel::Status st = body.ids.size() == 1 ? dates.Modify(userId, body.ids.front(), body.date_time)
                                             : dates.BatchModify(userId, body.ids, body.date_time);
  if (!st) {
    FailWithErr(ctx, st.error());
    return;
  }
  // Runs only once the service has reported success. Duplicates are not merged: ids [7, 7] take
  // the batch path and send two messages for 7.
  for (int64_t id : body.ids) producer::SendPhotoUpdatedMsg(userId, 0, id);
  Success(ctx);
}

void PreviewController::GetExifInfo(hubweb::Context& ctx) {
  auto meta = service::PhotoRotateService::Instance().GetExifInfo(GetUserId(ctx), QueryId(ctx));
  if (!meta) {
    FailWithErr(ctx, meta.error());
    return;
  }
  Success(ctx, meta->Fields);
}

void PreviewController::GetRotation(hubweb::Context& ctx) {
  auto rotation = service::PhotoRotateService::Instance().GetRotation(GetUserId(ctx), QueryId(ctx));
  if (!rotation) {
    FailWithErr(ctx, rotation.error());
    return;
  }
  Success(ctx, {{"rotation", *rotation}});
}

}  // namespace controller
