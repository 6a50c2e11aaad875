/*
 * Builds an album's detail view and, for a baby album, adds the child's age today and the lunar
 * birthday. The birthday text is checked, turned into a calendar date and then into a lunar one; a
 * failure at either step is logged and costs only the baby fields. Today comes from the local
 * calendar, the birthday carries no time zone, and the two meet as plain calendar days.
 */
#include "core/model/converter/user_album_converter.h"

#include <time.h>

#include <charconv>
#include <chrono>
#include <string_view>

#include "core/common/baby_age.h"
#include "core/util/lunar/lunar.h"
#include "hublog/log.h"
#include "hubtime/clock.h"

namespace converter {
namespace {

constexpr int64_t kBabyAlbum = 1;

// "YYYY-MM-DD" with a day that exists.
hubmodel::Result<std::chrono::year_month_day> ParseDate(std::string_view text) {
  auto digits = [&](size_t pos, size_t n, int& out) {
    // from_chars stops at the first foreign character, so the end check refuses "2a". It also
    // accepts a minus sign, hence the test of the first character: "-123-04-05" has the right
    // length and dashes but is no date.
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + n, out);
    return ec == std::errc() && end == text.data() + pos + n && text[pos] != '-' && text[pos] != '+';
  };
  int y = 0, m = 0, d = 0;
  // The length is tested first, which keeps the fixed positions read after it inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !digits(0, 4, y) || !digits(5, 2, m) ||
      !digits(8, 2, d)) {
    return hubmodel::Fail(hubmodel::Error("not a date of the form YYYY-MM-DD"));
  }
  std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                   std::chrono::day(static_cast<unsigned>(d))};
  // Catches days that do not exist, such as 2023-02-30 or month 13.
  if (!date.ok()) return hubmodel::Fail(hubmodel::Error("no such day"));
  return date;
}

std::chrono::year_month_day LocalToday() {
  // localtime_r fills the caller's own struct, while localtime would share one between threads.
  const time_t now = std::chrono::system_clock::to_time_t(hubtime::SystemNow());
  struct tm local {};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so April 2023 arrives as 123 and 3.
  return std::chrono::year(local.tm_year + 1900) / std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)) /
         std::chrono::day(static_cast<unsigned>(local.tm_mday));
}

struct Birthday {
  std::chrono::year_month_day solar;
  lunar::LunarDate lunar;
};

// Succeeds only when both calendars have the date, so a caller never holds half a birthday.
hubmodel::Result<Birthday> ReadBirthday(std::string_view text) {
  auto born = ParseDate(text);
  if (!born) return hubmodel::Fail(born.error());
  auto lunarDate = lunar::FromSolar(static_cast<int>(born->year()), static_cast<int>(unsigned(born->month())),
                                    static_cast<int>(unsigned(born->day())));
  if (!lunarDate) return hubmodel::Fail(lunarDate.error());
  return Birthday{*born, std::move(*lunarDate)};
}

void FillBaby(vo::UserAlbumDetail& v) {
  auto born = ReadBirthday(v.Birthday);
  // Nothing has been written to the view yet, so a failure leaves all the baby fields untouched
  // together.
  if (!born) {
    hublog::Errorf("parse birthday :%s failed: %s", v.Birthday, born.error().Text());
    return;
  }
  const auto today = LocalToday();
  // The age counts whole calendar days, which the rule reads from the UTC
  // calendar day of the birthday it is given.
  const auto age = common::CalculateYearMonthDayAndSpecialNode(
      static_cast<int>(today.year()), static_cast<int>(unsigned(today.month())),
      static_cast<int>(unsigned(today.day())), std::chrono::sys_days(born->solar));
  v.BabyYear = age.years;
  v.BabyMonth = age.months;
  v.BabyDay = age.days;
  v.SpecialNode = age.labels;
  v.LunarMonth = std::move(born->lunar.Month);
  v.LunarDay = std::move(born->lunar.Day);
}

}  // namespace

std::optional<vo::UserAlbumDetail> UserAlbumConverter::BO2VODetail(const bo::UserAlbum* album,
                                                                   const std::string& posterUrl,
                                                                   const std::string& ownerName) {
  if (!album) return std::nullopt;
  vo::UserAlbumDetail v;
  v.AlbumId = album->Id;
  v.AlbumName = album->Name;
  v.Source = album->Source;
  v.PhotoCount = album->PhotoCount;
  v.VideoCount = album->VideoCount;
  v.PosterUrl = posterUrl;
  v.PosterImgUrl = posterUrl;
  v.StartDateTime = album->StartDateTime;
  v.EndDateTime = album->EndDateTime;
  v.Shared = album->Shared;
  v.OwnerId = album->UserId;
  v.OwnerName = ownerName;
  v.Category = album->Category;
  v.Birthday = album->Birthday;
  v.DisplayType = album->DisplayType;
  // Must follow the copying above, as FillBaby reads the birthday from the view and not from the
  // row.
  if (v.Category == kBabyAlbum) FillBaby(v);
  return v;
}

}  // namespace converter
