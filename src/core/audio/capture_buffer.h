#pragma once
// Where the audio callback puts captured samples without allocating, locking or calling
// the system: fixed-size chunks that a housekeeping thread allocates (and touches, so no
// page fault lands on the audio thread) ahead of the writer.
//
// Threading and ownership:
// - append() is called by exactly one writer at a time (the audio callback); it is
//   wait-free.
// - replenish() runs on any non-audio thread, concurrently with append().
// - take() and clear() run on non-audio threads and require the writer to be quiescent
//   (the recorder guarantees it: the capture flag is clear and no callback is inside its
//   append).
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace quillet {

// A finished capture, owned by the thread that took it. Samples are float32 in -1 .. +1.
class CapturedAudio {
public:
    CapturedAudio() = default;
    CapturedAudio(std::vector<std::unique_ptr<float[]>> chunks, std::size_t frames,
                  std::size_t chunk_frames)
        : chunks_(std::move(chunks)), frames_(frames), chunk_frames_(chunk_frames) {}
    std::size_t size() const { return frames_; }
    bool empty() const { return frames_ == 0; }
    float operator[](std::size_t i) const { return chunks_[i / chunk_frames_][i % chunk_frames_]; }
    std::vector<float> to_vector() const;

private:
    std::vector<std::unique_ptr<float[]>> chunks_;
    std::size_t frames_ = 0;
    std::size_t chunk_frames_ = 1;
};

class CaptureBuffer {
public:
    // 65536 frames: 1.4 s at 48 kHz, so the housekeeping thread has seconds to keep up.
    static constexpr std::size_t DEFAULT_CHUNK_FRAMES = std::size_t{1} << 16;

    // `max_chunks` bounds one capture (16384 chunks of 65536 frames: over six hours at
    // 48 kHz); `spare_chunks` are kept ready beyond the writer's position.
    explicit CaptureBuffer(std::size_t chunk_frames = DEFAULT_CHUNK_FRAMES,
                           std::size_t max_chunks = 16384, std::size_t spare_chunks = 4);
    ~CaptureBuffer();
    CaptureBuffer(const CaptureBuffer&) = delete;
    CaptureBuffer& operator=(const CaptureBuffer&) = delete;

    // Audio thread. Copies the whole block or nothing; false when the chunks ahead are not
    // ready yet (the block is dropped and the caller counts it).
    bool append(const float* samples, std::size_t n) noexcept;

    // Allocates chunks until `spare_chunks` lie beyond the writer; true when it allocated.
    bool replenish();

    // Hands out everything written and leaves the buffer empty (spare chunks stay).
    CapturedAudio take();
    // Forgets everything written; keeps the spare chunks for reuse and frees the rest.
    void clear();

    std::size_t frames() const { return frames_.load(std::memory_order_acquire); }
    std::size_t ready_chunks() const { return ready_.load(std::memory_order_acquire); }
    std::size_t chunk_frames() const { return chunk_frames_; }

private:
    std::size_t needed_chunks_locked() const;

    const std::size_t chunk_frames_;
    const std::size_t max_chunks_;
    const std::size_t spare_chunks_;
    // Chunk pointers, filled in order; entries below ready_ are valid for the writer.
    std::unique_ptr<float*[]> table_;
    std::atomic<std::size_t> ready_{0};
    std::atomic<std::size_t> frames_{0};
    // Serialises the non-audio threads (replenish, take, clear) among themselves.
    std::mutex admin_mu_;
};

}  // namespace quillet
