/*
 * Stores a capture as a table of equal-sized float chunks that grows ahead of the writer. append
 * copies samples into chunks below ready_ and then publishes the new frame count, while replenish
 * fills the table in order and publishes each chunk through ready_. take moves the written chunks
 * out and slides the unused ones to the front; clear rewinds the count and trims the spares.
 */
#include "core/audio/capture_buffer.h"

#include <algorithm>
#include <cstring>

namespace quillet {

std::vector<float> CapturedAudio::to_vector() const {
    std::vector<float> out(frames_);
    for (std::size_t i = 0; i < frames_; ++i)
        out[i] = (*this)[i];
    return out;
}

// Sizes are raised to at least 1, since a zero chunk size would divide by zero. The table is
// allocated at full length and never moves, so the writer can index it without a lock.
CaptureBuffer::CaptureBuffer(std::size_t chunk_frames, std::size_t max_chunks,
                             std::size_t spare_chunks)
    : chunk_frames_(std::max<std::size_t>(chunk_frames, 1)),
      max_chunks_(std::max<std::size_t>(max_chunks, 1)),
      spare_chunks_(std::max<std::size_t>(spare_chunks, 1)),
      table_(new float*[max_chunks_]()) {
    replenish();
}

CaptureBuffer::~CaptureBuffer() {
    std::size_t n = ready_.load();
    for (std::size_t i = 0; i < n; ++i)
        delete[] table_[i];
}

bool CaptureBuffer::append(const float* samples, std::size_t n) noexcept {
    if (n == 0)
        return true;
    // Only this thread writes frames_, so a relaxed read of our own value is exact.
    std::size_t at = frames_.load(std::memory_order_relaxed);
    std::size_t end = at + n;
    // Using end - 1 keeps a block that ends exactly on a boundary from needing the next chunk:
    // with 4-frame chunks, 2 frames at position 2 need chunk 0 only. Checking before the copy
    // makes a refusal leave nothing half written.
    std::size_t last_chunk = (end - 1) / chunk_frames_;
    if (last_chunk >= ready_.load(std::memory_order_acquire))
        return false;
    // One pass per chunk touched: with 4-frame chunks, 6 frames at position 3 are copied as 1, 4
    // and 1.
    while (at < end) {
        std::size_t chunk = at / chunk_frames_;
        std::size_t offset = at % chunk_frames_;
        std::size_t take = std::min(end - at, chunk_frames_ - offset);
        std::memcpy(table_[chunk] + offset, samples, take * sizeof(float));
        samples += take;
        at += take;
    }
    frames_.store(end, std::memory_order_release);
    return true;
}

// A partly filled chunk counts as used: 5 frames in 4-frame chunks with 4 spares ask for 6 chunks,
// unless max_chunks_ is lower.
std::size_t CaptureBuffer::needed_chunks_locked() const {
    std::size_t used =
        (frames_.load(std::memory_order_acquire) + chunk_frames_ - 1) / chunk_frames_;
    return std::min(max_chunks_, used + spare_chunks_);
}

bool CaptureBuffer::replenish() {
    std::lock_guard lock(admin_mu_);
    bool grew = false;
    std::size_t ready = ready_.load(std::memory_order_relaxed);
    std::size_t needed = needed_chunks_locked();
    while (ready < needed) {
        auto* chunk = new float[chunk_frames_];
        // Touch every page now, so the audio thread never takes the first-write fault.
        std::memset(chunk, 0, chunk_frames_ * sizeof(float));
        table_[ready] = chunk;
        ++ready;
        // Published after the pointer is in the table; the acquire load in append pairs with this,
        // so the writer cannot see a count that covers an unset entry.
        ready_.store(ready, std::memory_order_release);
        grew = true;
    }
    return grew;
}

CapturedAudio CaptureBuffer::take() {
    std::lock_guard lock(admin_mu_);
    std::size_t frames = frames_.load(std::memory_order_acquire);
    std::size_t ready = ready_.load(std::memory_order_relaxed);
    std::size_t used = (frames + chunk_frames_ - 1) / chunk_frames_;
    std::vector<std::unique_ptr<float[]>> chunks;
    chunks.reserve(used);
    for (std::size_t i = 0; i < used; ++i)
        chunks.emplace_back(table_[i]);
    // Unused chunks move to the front for the next capture.
    for (std::size_t i = used; i < ready; ++i)
        table_[i - used] = table_[i];
    // With 6 ready and 2 used, entries 2 to 5 have moved to 0 to 3; 4 and 5 still hold copies of
    // moved pointers and are cleared.
    for (std::size_t i = ready - used; i < ready; ++i)
        table_[i] = nullptr;
    ready_.store(ready - used, std::memory_order_release);
    frames_.store(0, std::memory_order_release);
    return CapturedAudio(std::move(chunks), frames, chunk_frames_);
}

void CaptureBuffer::clear() {
    std::lock_guard lock(admin_mu_);
    frames_.store(0, std::memory_order_release);
    // A long capture that was dropped should not keep its memory until the next stop.
    std::size_t ready = ready_.load(std::memory_order_relaxed);
    std::size_t keep = std::min(ready, spare_chunks_);
    ready_.store(keep, std::memory_order_release);
    for (std::size_t i = keep; i < ready; ++i) {
        delete[] table_[i];
        table_[i] = nullptr;
    }
}

}  // namespace quillet
