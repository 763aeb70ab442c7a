#include "engines/nn/threads.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quillet::nn {
namespace {

size_t hardware() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

std::atomic<size_t>& setting() {
    static std::atomic<size_t> n{0};
    return n;
}

// OpenBLAS's thread count is one process-wide value, so the guards that lower it share one
// count of how many are alive.
struct BlasGuards {
    std::mutex mu;
    size_t alive = 0;
};

BlasGuards& blas_guards() {
    static BlasGuards g;
    return g;
}

}  // namespace

BlasOnCallingThread::BlasOnCallingThread() {
    auto& g = blas_guards();
    std::lock_guard lock(g.mu);
    if (g.alive++ == 0)
        openblas_set_num_threads(1);
}

BlasOnCallingThread::~BlasOnCallingThread() {
    auto& g = blas_guards();
    std::lock_guard lock(g.mu);
    if (--g.alive == 0)
        openblas_set_num_threads(static_cast<int>(num_threads()));
}

size_t set_num_threads(size_t n) {
    size_t eff = n == 0 ? hardware() : n;
    setting().store(eff);
    auto& g = blas_guards();
    std::lock_guard lock(g.mu);
    if (g.alive == 0)
        openblas_set_num_threads(static_cast<int>(eff));
    return eff;
}

size_t num_threads() {
    size_t n = setting().load();
    return n == 0 ? hardware() : n;
}

void parallel_for(size_t n, size_t min_chunk, const std::function<void(size_t, size_t)>& body) {
    size_t threads =
        std::min(num_threads(), std::max<size_t>(1, n / std::max<size_t>(1, min_chunk)));
    if (threads <= 1) {
        if (n)
            body(0, n);
        return;
    }
    // A range that throws (out of memory, say) must not end the process: every range's
    // first error is kept, every thread is joined, and the error goes to the caller, which
    // reports a failed recognition. A thread that cannot be started leaves its range to
    // this thread.
    std::mutex error_mu;
    std::exception_ptr error;
    auto run = [&body, &error_mu, &error](size_t b, size_t e) {
        try {
            body(b, e);
        } catch (...) {
            std::lock_guard lock(error_mu);
            if (!error) error = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    size_t step = (n + threads - 1) / threads;
    for (size_t t = 1; t < threads; ++t) {
        size_t b = t * step, e = std::min(n, b + step);
        if (b >= e)
            continue;
        try {
            pool.emplace_back(run, b, e);
        } catch (const std::system_error&) {
            run(b, e);
        }
    }
    run(0, std::min(n, step));
    for (auto& th : pool)
        th.join();
    if (error)
        std::rethrow_exception(error);
}

}  // namespace quillet::nn
