// Test control of the Media Foundation, COM and MMCSS stand-in.
//
// MFTEnumEx and MFTEnum2 (which can keep to the hardware transforms of one
// adapter, MFT_ENUM_ADAPTER_LUID) find "hardware" H.264 transforms
// (MFT_ENUM_FLAG_HARDWARE) and a
// "software" one (MFT_ENUM_FLAG_SYNCMFT), both encoding with libopenh264.
// The generic failure injection (winshim::sim::fail_call) works on the names
// "CoInitializeEx", "MFStartup", "AvSetMmThreadCharacteristicsW", "MFTEnumEx", "MFTEnum2",
// "MFCreateDXGIDeviceManager", "MFCreateMediaType", "MFCreateSample",
// "MFCreateDXGISurfaceBuffer" and "Interface::Method" for the methods of the
// stand-in's objects, e.g. "IMFTransform::ProcessInput",
// "IMFAttributes::SetUINT64", "ICodecAPI::SetValue",
// "IMFMediaEventGenerator::GetEvent", "IMF2DBuffer::GetContiguousLength",
// and "IMFTransform::ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING)" (and
// the other message names) to fail one message alone.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace winshim::sim::media {

enum class Transform {
  Async,   // MF_TRANSFORM_ASYNC = 1, needs MF_TRANSFORM_ASYNC_UNLOCK, events
  Sync,    // plain ProcessInput / ProcessOutput
  Absent,  // not enumerated
};

// One hardware H.264 transform: its friendly name and the adapter it runs
// on (an index into winshim::sim::adapters()). It refuses a device manager
// whose device sits on another adapter (MF_E_UNSUPPORTED_D3D_TYPE).
struct HardwareEncoder {
  std::wstring name;
  unsigned adapter = 0;
};

struct Options {
  // The hardware transforms, in the order the system sorts them; all in the
  // mode of `hardware`. They are D3D11-aware (MF_SA_D3D11_AWARE).
  std::vector<HardwareEncoder> hardware_encoders = {{L"Stand-in Hardware H.264 Encoder", 0}};
  Transform hardware = Transform::Async;
  // Not D3D11-aware: it refuses MFT_MESSAGE_SET_D3D_MANAGER (E_NOTIMPL).
  Transform software = Transform::Sync;
  // The asynchronous transform answers IMFMediaEventGenerator.
  bool event_generator = true;
  // Both transforms answer ICodecAPI.
  bool codec_api = true;
  // The hardware transform exposes MF_MT_MPEG_SEQUENCE_HEADER on its output
  // type and leaves SPS/PPS out of its keyframes; without it (and always for
  // the software transform) keyframes carry SPS/PPS inline.
  bool sequence_header = true;
  // (Both transforms refuse output types smaller than 16x16, as libopenh264
  // encodes nothing smaller, and NV12 input types of an odd width or height,
  // as hardware encoders do.)
  // The enumeration hands back an array whose first entry is null.
  bool null_first_activate = false;
  // IMFTransform::GetAttributes gives no store.
  bool attributes = true;
  // Inputs the asynchronous transform takes ahead: that many
  // METransformNeedInput in a row at start of stream, then one more after
  // each picture encoded. An input sample stays in use (its texture is read)
  // until its picture is encoded.
  int async_inputs = 1;
  // The asynchronous transform encodes only once all async_inputs inputs
  // wait (a deep hardware pipeline: inputs stay in use longest).
  bool async_hold = false;
  // Both transforms answer their first ProcessOutput after start of stream
  // with MF_E_TRANSFORM_STREAM_CHANGE, as some hardware encoders do.
  bool stream_change_at_start = false;
  // Code AvSetMmThreadCharacteristicsW leaves as last error when it is made
  // to fail through fail_call (it returns a null handle then).
  DWORD mmcss_error = 1552;  // ERROR_INVALID_TASK_NAME
};

// Replaces the options (reset() restores the defaults).
void configure(const Options& options);
Options options();

// One ICodecAPI::SetValue that the transform accepted.
struct CodecValue {
  GUID api;
  std::uint32_t value;
};

struct Record {
  int mf_startups = 0;   // successful MFStartup calls
  int mf_shutdowns = 0;  // MFShutdown calls
  ULONG mf_version = 0;  // last MFStartup arguments
  DWORD mf_flags = 0;
  int co_inits = 0;  // successful CoInitializeEx calls
  int co_uninits = 0;
  DWORD co_flags = 0;                    // last CoInitializeEx flags
  std::wstring mmcss_task;               // last task name given to AvSetMmThreadCharacteristicsW
  int mmcss_left_registered = 0;         // threads that ended with a task not reverted
  std::vector<UINT32> enum_flags;        // MFTEnumEx and MFTEnum2 flags, in order
  std::vector<std::uint32_t> messages;   // ProcessMessage types, in order
  std::vector<CodecValue> codec_values;  // accepted SetValue calls, in order
  int forced_keyframes = 0;              // pictures encoded as forced keyframes
  int inputs = 0;                        // samples accepted by ProcessInput
  int gpu_inputs = 0;                    // of them, samples of DXGI surface buffers
  std::vector<LONGLONG> input_times;     // their sample times (100 ns)
  std::vector<LONGLONG> input_durations;
  int outputs = 0;              // samples handed out by ProcessOutput
  int live_transforms = 0;      // transforms not yet destroyed (or leaked unshut)
  int shutdowns = 0;            // transforms shut down
  int rewritten_inputs = 0;     // input textures changed while the transform still held them
  int output_type_changes = 0;  // output types set again after a stream change
  int live_samples = 0;         // samples and buffers not yet destroyed
  UINT32 out_bitrate = 0;       // from the output type at begin-streaming
  UINT32 out_gop = 0;
  UINT32 out_profile = 0;
  UINT64 out_frame_size = 0;
  std::vector<UINT64> requested_sizes;  // MF_MT_FRAME_SIZE of every SetOutputType call
  UINT64 out_frame_rate = 0;
  bool low_latency = false;  // MF_LOW_LATENCY seen on the attributes
};
Record record();

// Makes every live asynchronous transform queue an event of `type` with
// `status` (for example METransformDrainComplete). After MEError the
// transform stops: it encodes nothing more and sends no more events of its
// own.
void queue_event(DWORD type, HRESULT status = S_OK);

// Makes every live transform answer ProcessOutput with
// MF_E_TRANSFORM_STREAM_CHANGE (MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE in the
// buffer's status) until its output type is set again, to the type that
// GetOutputAvailableType(0, 0) offers.
void change_output_type();

}  // namespace winshim::sim::media
