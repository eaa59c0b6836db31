/*
 * Makes one context and deletes it, checking that both calls succeed.
 */
#include <gtest/gtest.h>

#include "tavin/tavin.h"

TEST(ApiSmoke, CreateAndDelete) {
    ExifContext* handle = nullptr;
    ASSERT_EQ(Tavin_Create(&handle, "/tmp"), TAVIN_STATUS_OK);
    EXPECT_EQ(Tavin_Delete(handle), TAVIN_STATUS_OK);
}
