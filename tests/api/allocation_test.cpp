// Allocation failures in the calls before the conversion: the status, the
// state left behind, and that the context can still be deleted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "api/context.h"
#include "support/test_support.h"
#include "tavin/tavin.h"

namespace {

// Allocations left before the next one fails; negative: never fail.
int allocationsBeforeFailure = -1;

void* allocate(std::size_t size) noexcept {
    if (allocationsBeforeFailure == 0) return nullptr;
    if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
    return std::malloc(size == 0 ? 1 : size);
}

void* allocateOrThrow(std::size_t size) {
    void* p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

// The whole executable allocates through these, so a test can make the Nth
// allocation of one call fail.
void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

class FailingAllocation : public ::testing::Test {
protected:
    tavin::test::ScratchDir dir;
    std::string source = dir.file("source.tif");
    void SetUp() override {
        tavin::test::writeFile(source, tavin::test::makeRgbTiff(tavin::test::RgbImage::pattern(4, 4)));
    }
    void TearDown() override { allocationsBeforeFailure = -1; }
};

TEST_F(FailingAllocation, ContextCannotBeMade) {
    ExifContext* handle = reinterpret_cast<ExifContext*>(0x1);
    allocationsBeforeFailure = 0;
    const std::uint16_t status = Tavin_Create(&handle, dir.path().c_str());
    allocationsBeforeFailure = -1;
    EXPECT_EQ(status, TAVIN_STATUS_NO_MEMORY);
    EXPECT_EQ(handle, reinterpret_cast<ExifContext*>(0x1)) << "nothing is stored through the handle";
}

// With every allocation failing, a call that tried to allocate would report
// 1: the refusal comes before any.
TEST_F(FailingAllocation, NullHandlePointerAllocatesNothing) {
    for (const char* workDir : {dir.path().c_str(), static_cast<const char*>(nullptr)}) {
        allocationsBeforeFailure = 0;
        const std::uint16_t status = Tavin_Create(nullptr, workDir);
        allocationsBeforeFailure = -1;
        EXPECT_EQ(status, TAVIN_STATUS_INVALID_ARGUMENT);
    }
}

TEST_F(FailingAllocation, SourcePathCopyLeavesTheContextInState1) {
    ExifContext* handle = nullptr;
    ASSERT_EQ(Tavin_Create(&handle, dir.path().c_str()), TAVIN_STATUS_OK);
    allocationsBeforeFailure = 0;
    const std::uint16_t status = Tavin_SetTmpFilePath(handle, source.c_str());
    allocationsBeforeFailure = -1;
    EXPECT_EQ(status, TAVIN_STATUS_NO_MEMORY);
    EXPECT_EQ(handle->state, tavin::kStateCreated);
    EXPECT_EQ(Tavin_SetTmpFilePath(handle, source.c_str()), TAVIN_STATUS_OK) << "the call can be repeated";
    EXPECT_EQ(Tavin_Delete(handle), TAVIN_STATUS_OK);
}

TEST_F(FailingAllocation, EachRecordOfTheBuilder) {
    // The path copy is the first allocation; the builder's records follow.
    for (int records = 1; records <= 5; ++records) {
        SCOPED_TRACE("failing allocation " + std::to_string(records + 1));
        ExifContext* handle = nullptr;
        ASSERT_EQ(Tavin_Create(&handle, dir.path().c_str()), TAVIN_STATUS_OK);
        allocationsBeforeFailure = records;
        const std::uint16_t status = Tavin_SetTmpFilePath(handle, source.c_str());
        allocationsBeforeFailure = -1;
        EXPECT_EQ(status, TAVIN_STATUS_NO_MEMORY);
        EXPECT_EQ(handle->state, tavin::kStateSourceNamed);
        EXPECT_EQ(handle->builder, nullptr) << "no partial builder is kept";
        EXPECT_EQ(handle->sourcePath, nullptr);
        // Such a context accepts only Tavin_Delete.
        EXPECT_EQ(Tavin_SetExifBaseParam(handle, nullptr, 85), TAVIN_STATUS_BAD_STATE);
        EXPECT_EQ(Tavin_Delete(handle), TAVIN_STATUS_OK);
    }
}

TEST_F(FailingAllocation, RecordingTags) {
    ExifContext* handle = nullptr;
    ASSERT_EQ(Tavin_Create(&handle, dir.path().c_str()), TAVIN_STATUS_OK);
    ASSERT_EQ(Tavin_SetTmpFilePath(handle, source.c_str()), TAVIN_STATUS_OK);
    // A failure part-way through the base tag set.
    allocationsBeforeFailure = 3;
    const std::uint16_t status = Tavin_SetExifBaseParam(handle, "x", 85);
    allocationsBeforeFailure = -1;
    EXPECT_EQ(status, TAVIN_STATUS_NO_MEMORY);
    EXPECT_EQ(handle->state, tavin::kStateSourceNamed);
    EXPECT_EQ(Tavin_Delete(handle), TAVIN_STATUS_OK);
}

}  // namespace
