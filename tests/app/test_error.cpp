/*
 * Pins the exact JSON of an app error and the way file errors and service errors end up in that
 * same record. Whole strings are compared, so key order and wording are held fixed too.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

using namespace ulvo;

TEST(AppErrorRecord, JsonForm) {
  struct Case {
    AppError e;
    const char* json;
  };
  // An absent retry_after leaves its key out, while a set one is written even when it is 0; empty
  // strings are kept.
  const Case cases[] = {
      {app_error("network", "Could not reach ULVO. Check your connection."),
       R"({"code":"network","message":"Could not reach ULVO. Check your connection."})"},
      {AppError{"rate_limited", "Slow down.", 0}, R"({"code":"rate_limited","message":"Slow down.","retry_after":0})"},
      {AppError{"", "", 42}, R"({"code":"","message":"","retry_after":42})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_app_error(c.e).dump(), c.json);
}

TEST(AppErrorRecord, IoErrorUsesTheSystemWordingAndNumber) {
  AppError e = io_error(EACCES);
  EXPECT_EQ(e.code, "io");
  EXPECT_EQ(e.message, std::string("File problem: ") + std::strerror(EACCES) + " (os error 13)");
  EXPECT_FALSE(e.retry_after);
  EXPECT_EQ(io_error(std::error_code(ENOENT, std::system_category())).message,
            std::string("File problem: ") + std::strerror(ENOENT) + " (os error 2)");
  // A plain string has no error number, so it gets the prefix but no "(os error …)" ending.
  EXPECT_EQ(io_error(std::string("disk gone")).message, "File problem: disk gone");
}

TEST(AppErrorRecord, ApiErrorKeepsTheRecordExactly) {
  ApiError a{AppError{"rate_limited", "Too many requests.", 30}, 429};
  AppError e = a.error;
  EXPECT_EQ(e, (AppError{"rate_limited", "Too many requests.", 30}));
}
