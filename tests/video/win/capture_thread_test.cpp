#include "video/win/capture_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "common/log.h"
#include "testkit/wait.h"
#include "video/win/pipeline.h"

namespace torvex::video::win {
namespace {

using log::Level;
using namespace std::chrono;

TEST(LoopValues, PerFrameRate) {
  struct Case {
    std::uint32_t fps;
    std::int64_t interval_ns;
    std::uint32_t wait_ms;
  };
  for (const Case& c : {Case{0, 1000000000, 1000}, Case{1, 1000000000, 1000}, Case{2, 500000000, 500},
                        Case{30, 33333333, 33}, Case{60, 16666666, 16}, Case{144, 6944444, 6}, Case{1000, 1000000, 1},
                        Case{1001, 999000, 1}, Case{5000, 200000, 1}}) {
    EXPECT_EQ(frame_interval(c.fps).count(), c.interval_ns) << c.fps;
    EXPECT_EQ(acquire_wait_ms(c.fps), c.wait_ms) << c.fps;
  }
}

TEST(LoopValues, GopLength) {
  EXPECT_EQ(gop_length(60, 10), 600u);
  EXPECT_EQ(gop_length(60, 0), 60u);
  EXPECT_EQ(gop_length(30, 1), 30u);
  EXPECT_EQ(gop_length(0, 10), 0u);
  EXPECT_EQ(gop_length(144, 0xFFFFFFFFu), 4294967295u);
}

TEST(PaceFrame, WaitsForTheDeadlineThenCountsFromNow) {
  auto deadline = steady_clock::now() + milliseconds(20);
  const auto old = deadline;
  pace_frame(deadline, milliseconds(5));
  const auto after = steady_clock::now();
  EXPECT_GE(after, old);
  EXPECT_GE(deadline, old + milliseconds(5));
  EXPECT_LE(deadline, after + milliseconds(5));
}

TEST(PaceFrame, LateFramesAreNotMadeUpFor) {
  const auto before = steady_clock::now();
  auto deadline = before - seconds(10);
  pace_frame(deadline, milliseconds(16));
  // The next deadline counts from the late call, not from the missed one.
  EXPECT_GE(deadline, before + milliseconds(16));
}

EncodedFrame frame_of(std::size_t bytes, bool keyframe = false) {
  return EncodedFrame{milliseconds(16), std::make_shared<const std::vector<std::uint8_t>>(bytes, 0xAB), keyframe};
}

TEST(SendFrame, FullQueueDropsWithOneDebugLineEachAndAsksForAKeyframe) {
  log::Capture logs;
  auto [tx, rx] = channel<EncodedFrame>(kFrameQueueCapacity);
  std::atomic<bool> keyframe{false};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(send_frame(tx, frame_of(100 + i), keyframe));
  EXPECT_FALSE(keyframe) << "a queued frame asks for nothing";
  EXPECT_TRUE(send_frame(tx, frame_of(4000), keyframe));
  // Without the dropped frame the next P-frames decode corrupt.
  EXPECT_TRUE(keyframe);
  keyframe = false;
  EXPECT_TRUE(send_frame(tx, frame_of(5000), keyframe));
  EXPECT_TRUE(keyframe);
  auto drops = logs.find("send queue full");
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0].level, Level::Debug);
  EXPECT_EQ(drops[0].target, "torvex_stream_host::video::win");
  EXPECT_EQ(drops[0].message, "dropping 4000 byte frame: send queue full");
  EXPECT_EQ(drops[1].message, "dropping 5000 byte frame: send queue full");
  // The frames queued before stay, in order.
  for (std::size_t i = 0; i < 3; ++i) {
    auto f = rx.try_recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data->size(), 100 + i);
  }
}

TEST(SendFrame, ReceiverGoneEndsTheLoop) {
  log::Capture logs;
  auto [tx, rx] = channel<EncodedFrame>(kFrameQueueCapacity);
  { auto gone = std::move(rx); }
  std::atomic<bool> keyframe{false};
  EXPECT_FALSE(send_frame(tx, frame_of(10), keyframe));
  EXPECT_TRUE(logs.records().empty());
}

TEST(PipelineFlags, StartValues) {
  auto flags = PipelineFlags::create(20000);
  EXPECT_FALSE(flags.stop->load());
  EXPECT_TRUE(flags.keyframe->load());
  EXPECT_EQ(flags.bitrate_kbps->load(), 20000u);
}

using torvex::testkit::eventually;

TEST(PipelineHandle, ReleaseRaisesStopAndDetaches) {
  auto flags = PipelineFlags::create(1000);
  std::shared_ptr<std::atomic<bool>> stop = flags.stop;
  // The detached worker may outlive this test: it holds only shared values.
  auto saw_stop = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([stop, saw_stop] {
    (void)eventually([&] { return stop->load(); });
    saw_stop->store(stop->load());
  });
  auto id = worker.get_id();
  {
    PipelineHandle handle(flags, std::move(worker));
    EXPECT_EQ(handle.thread->get_id(), id);
  }
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(eventually([&] { return saw_stop->load(); }));
}

// The close path takes the thread and waits for it; the release afterwards
// raises stop once more, gives up every flag and has no thread to detach
// (detaching a thread that was moved out would throw from the destructor).
TEST(PipelineHandle, AfterTheCloseWaitNothingIsLeftToDetach) {
  for (bool leave_empty_thread : {false, true}) {
    SCOPED_TRACE(leave_empty_thread ? "thread moved out" : "thread taken");
    auto flags = PipelineFlags::create(1000);
    std::shared_ptr<std::atomic<bool>> stop = flags.stop;
    std::weak_ptr<std::atomic<bool>> keyframe = flags.keyframe;
    std::weak_ptr<std::atomic<std::uint32_t>> bitrate = flags.bitrate_kbps;
    std::weak_ptr<CaptureProgress> progress = flags.progress;
    {
      PipelineHandle handle(std::move(flags), std::thread([] {}));
      std::thread t = leave_empty_thread ? std::move(*handle.thread) : *std::exchange(handle.thread, std::nullopt);
      t.join();
      EXPECT_FALSE(stop->load());
    }
    EXPECT_TRUE(stop->load());
    EXPECT_EQ(stop.use_count(), 1);
    EXPECT_TRUE(keyframe.expired());
    EXPECT_TRUE(bitrate.expired());
    EXPECT_TRUE(progress.expired());
  }
}

}  // namespace
}  // namespace torvex::video::win
