#include "core/util/lunar/lunar.h"

#include <lunar-date/lunar-date.h>

#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <string_view>

namespace lunar {
namespace {

constexpr std::array<const char*, 12> kMonths = {"正", "二", "三", "四", "五", "六",
                                                 "七", "八", "九", "十", "冬", "腊"};
constexpr std::array<const char*, 10> kUnits = {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十"};

std::string DayName(int day) {
  if (day <= 10) return std::string("初") + kUnits[day - 1];
  if (day < 20) return std::string("十") + kUnits[day - 11];
  if (day == 20) return "二十";
  if (day < 30) return std::string("廿") + kUnits[day - 21];
  return "三十";
}

// A whole decimal number; -1 when `text` is not one.
int Number(std::string_view text) {
  int v = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : -1;
}

// A LunarDate is a GObject whose finalizer keeps the date's own buffers,
// and lunar_date_free releases those buffers but not the object: a
// conversion needs both, or it leaks.
struct LunarDeleter {
  void operator()(::LunarDate* d) const {
    lunar_date_free(d);
    g_object_unref(d);
  }
};
struct GFreeDeleter {
  void operator()(gchar* s) const { g_free(s); }
};

}  // namespace

hubmodel::Result<LunarDate> FromSolar(int year, int month, int day) {
  const std::chrono::year_month_day solar{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                             std::chrono::day(static_cast<unsigned>(day))};
  if (month < 1 || day < 1 || !solar.ok()) return hubmodel::Fail(hubmodel::Error("no such date"));
  if (year < 1900 || year > 2100) return hubmodel::Fail(hubmodel::Error("year out of range (1900 to 2100)"));

  std::unique_ptr<::LunarDate, LunarDeleter> date(lunar_date_new());
  GError* error = nullptr;
  lunar_date_set_solar_date(date.get(), static_cast<GDateYear>(year), static_cast<GDateMonth>(month),
                            static_cast<GDateDay>(day), 0, &error);
  if (error) {
    hubmodel::Error err(error->message);
    g_error_free(error);
    return hubmodel::Fail(std::move(err));
  }
  // Lower-case lunar fields: the month number with "*" before a leap month,
  // and the day number.
  std::unique_ptr<gchar, GFreeDeleter> text(lunar_date_strftime(date.get(), "%(yue)|%(ri)"));
  std::string_view fields(text ? text.get() : "");
  const size_t bar = fields.find('|');
  std::string_view monthText = fields.substr(0, bar);
  const bool leap = monthText.starts_with('*');
  if (leap) monthText.remove_prefix(1);
  const int m = bar == std::string_view::npos ? -1 : Number(monthText);
  const int d = bar == std::string_view::npos ? -1 : Number(fields.substr(bar + 1));
  if (m < 1 || m > 12 || d < 1 || d > 30) {
    return hubmodel::Fail(hubmodel::Error("unexpected lunar date: " + std::string(fields)));
  }
  return LunarDate{std::string(leap ? "闰" : "") + kMonths[m - 1] + "月", DayName(d)};
}

}  // namespace lunar
