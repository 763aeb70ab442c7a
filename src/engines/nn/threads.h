#pragma once
// The number of threads the engines compute with: OpenBLAS's matrix products and our own
// element-wise loops both follow it. One process-wide setting, because OpenBLAS has one.
//
// Threading: set_num_threads() should be called before inference starts (at start-up);
// num_threads() and parallel_for() are safe from any thread.
#include <cstddef>
#include <functional>

namespace quillet::nn {

// 0 means all processors. Returns the number now in effect.
size_t set_num_threads(size_t n);
size_t num_threads();

// Runs body(begin, end) over [0, n) split into contiguous ranges, one per thread, and
// waits for all. Small ranges (below min_chunk per thread) run on the calling thread. When
// a range throws, the others still finish and the first error is rethrown here.
void parallel_for(size_t n, size_t min_chunk, const std::function<void(size_t, size_t)>& body);

// While one of these exists, OpenBLAS computes on the calling thread only: for callers that
// split the work across our own threads themselves (many small products), where OpenBLAS's
// own threads would only compete with ours. Guards may nest and may live on several threads
// at once; the setting comes back when the last one ends.
class BlasOnCallingThread {
  public:
    BlasOnCallingThread();
    ~BlasOnCallingThread();
    BlasOnCallingThread(const BlasOnCallingThread&) = delete;
    BlasOnCallingThread& operator=(const BlasOnCallingThread&) = delete;
};

}  // namespace quillet::nn
