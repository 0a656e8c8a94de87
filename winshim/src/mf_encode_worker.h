// The thread of an asynchronous stand-in transform: it asks for inputs with
// METransformNeedInput, encodes them in order and announces each output with
// METransformHaveOutput.
#pragma once

#include <windows.h>
#include <mfobjects.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "mf_codec_settings.h"
#include "mf_event_queue.h"
#include "mf_picture.h"
#include "mf_picture_encoder.h"
#include "winshim/com.h"

namespace winshim::mf {

// An input: the sample stays held (in use) until its picture is encoded;
// `given` is the picture it held when given.
struct Job {
  Ref<IMFSample> sample;
  Picture given;
};

class EncodeWorker {
 public:
  // Keeps `inputs_ahead` inputs asked for or waiting; with `hold_inputs` it
  // encodes only once that many wait (or on a drain).
  EncodeWorker(int inputs_ahead, bool hold_inputs, PictureEncoder& encoder, CodecSettings& codec, OutputQueue& outputs,
               EventQueue& events)
      : inputs_ahead_(inputs_ahead),
        hold_inputs_(hold_inputs),
        encoder_(encoder),
        codec_(codec),
        outputs_(outputs),
        events_(events) {}
  EncodeWorker(const EncodeWorker&) = delete;
  EncodeWorker& operator=(const EncodeWorker&) = delete;
  ~EncodeWorker() { stop(); }

  // Start of a stream: runs the thread and asks for the inputs missing.
  void start();
  // Whether an input was asked for and not given yet.
  bool wants_input() const;
  void give(Job job);
  void end_of_stream();
  // Encodes what waits, then queues METransformDrainComplete.
  void drain();
  // Drops the inputs not encoded yet.
  void flush();
  // After MEError: nothing more is encoded or asked for.
  void fail(HRESULT status);
  // Ends the thread and drops the inputs not encoded yet.
  void stop();

 private:
  void run();
  bool ready_to_encode() const;
  void request_input();
  std::optional<PendingOutput> encode(Job& job, bool forced);

  const int inputs_ahead_;
  const bool hold_inputs_;
  PictureEncoder& encoder_;
  CodecSettings& codec_;
  OutputQueue& outputs_;
  EventQueue& events_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  int input_requests_ = 0;
  HRESULT failed_ = S_OK;
  bool end_of_stream_ = false;
  bool draining_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace winshim::mf
