/*
 * A runtime adapter is laid over the fixture's real pipeline, and one sequence of start, refused
 * start and reconfigure checks how results, failures and state are translated into the runtime's
 * types. The steps build on each other: the reconfigure relies on the failed start before it.
 */
#include <gtest/gtest.h>

#include "capture_pipeline/pipeline_fixture.h"
#include "runtime/capture_pipeline_adapter.h"

namespace tandrel::testing {
namespace {

class CapturePipelineAdapterTest : public PipelineFixture {
 public:
  // Base classes are constructed first, so the pipeline already exists when the adapter takes it.
  runtime::CapturePipelineAdapter adapter{pipeline};
};

TEST_F(CapturePipelineAdapterTest, StartsAndReportsStateAndFailuresAsTheRuntimeReadsThem) {
  // The outer optional tells whether the callback ran, the inner one whether it brought a failure.
  std::optional<std::optional<runtime::ScreenCaptureFailure>> result;
  adapter.start({22, 30, 2'000'000, std::nullopt, std::nullopt}, [&](auto failure) { result = failure; });
  runUntilIdle();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  const runtime::ScreenCapturePipelineState state = *adapter.state();
  const auto* capturing = std::get_if<runtime::ScreenCapturePipelineCapturing>(&state);
  ASSERT_NE(capturing, nullptr);
  EXPECT_EQ(capturing->display.id, 22u);

  source->scriptedContent.push_back(
      base::unexpected(capture::CaptureSourceError::userDeclined("The X display cannot be read.")));
  adapter.start({std::nullopt, 30, 2'000'000, std::nullopt, std::nullopt}, [&](auto failure) { result = failure; });
  runUntilIdle();
  // The first start left an empty inner value, so only a new failure can satisfy this.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->description, "The X display cannot be read.");
  EXPECT_TRUE((*result)->isScreenRecordingDenied);
  EXPECT_EQ(*adapter.state(), runtime::ScreenCapturePipelineState{runtime::ScreenCapturePipelineFailed{
                                 "The X display cannot be read."}});

  adapter.reconfigureInPlace({30, 2'000'000, std::nullopt, std::nullopt}, [&](auto failure) { result = failure; });
  runUntilIdle();
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE((*result)->isOperationSuperseded);
  EXPECT_FALSE((*result)->isScreenRecordingDenied);
}

}  // namespace
}  // namespace tandrel::testing
