// The engine's operations against plain reference loops on random inputs.
#include <atomic>
#include <cmath>
#include <new>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engines/nn/attention.h"
#include "engines/nn/fast_math.h"
#include "engines/nn/half.h"
#include "engines/nn/ops.h"
#include "engines/nn/threads.h"

namespace quillet::nn {
namespace {

std::vector<float> random_vector(size_t n, unsigned seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v)
        x = dist(rng);
    return v;
}

Tensor random_tensor(std::vector<size_t> shape, unsigned seed, float scale = 1.0f) {
    Tensor t(shape);
    t.data = random_vector(t.size(), seed, scale);
    return t;
}

void expect_close(const std::vector<float>& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << "at " << i;
    }
}

TEST(Gemm, LinearMatchesReferenceLoopForOddShapes) {
    struct Case {
        size_t rows, in, out;
        bool bias;
    };
    for (Case c : {Case{1, 7, 5, true}, Case{13, 33, 17, true}, Case{64, 64, 3, false},
                   Case{3, 1, 9, true}}) {
        Tensor x = random_tensor({c.rows, c.in}, 1);
        Linear l;
        l.weight = random_tensor({c.out, c.in}, 2);
        if (c.bias)
            l.bias = random_vector(c.out, 3);
        Tensor y = linear(x, l);
        std::vector<double> ref(c.rows * c.out);
        for (size_t r = 0; r < c.rows; ++r) {
            for (size_t o = 0; o < c.out; ++o) {
                double s = c.bias ? l.bias[o] : 0.0;
                for (size_t i = 0; i < c.in; ++i)
                    s += double(x.data[r * c.in + i]) * l.weight.data[o * c.in + i];
                ref[r * c.out + o] = s;
            }
        }
        expect_close(y.data, ref, 1e-4);
    }
}

TEST(Gemm, StridedOperandsAndAccumulation) {
    // A [3 x 4] read from a 6-wide buffer, B^T [5 x 4] from a 7-wide one, accumulated into C.
    auto a = random_vector(3 * 6, 4), b = random_vector(5 * 7, 5), c = random_vector(3 * 8, 6);
    std::vector<float> c0 = c;
    gemm_nt(3, 5, 4, 0.5f, a.data(), 6, b.data(), 7, 1.0f, c.data(), 8);
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 8; ++j) {
            double want = c0[i * 8 + j];
            if (j < 5) {
                double s = 0;
                for (size_t k = 0; k < 4; ++k)
                    s += double(a[i * 6 + k]) * b[j * 7 + k];
                want += 0.5 * s;
            }
            EXPECT_NEAR(c[i * 8 + j], want, 1e-5) << i << "," << j;
        }
    }
}

TEST(LayerNorm, MatchesReferenceIncludingConstantRows) {
    const size_t rows = 5, dim = 37;
    Tensor x = random_tensor({rows, dim}, 7, 3.0f);
    for (size_t i = 0; i < dim; ++i)
        x.data[4 * dim + i] = 2.5f;  // zero variance must not blow up
    LayerNorm ln{random_vector(dim, 8), random_vector(dim, 9), 1e-5f};
    std::vector<float> y(rows * dim);
    layer_norm(x.ptr(), rows, dim, ln, y.data());
    std::vector<double> ref(rows * dim);
    for (size_t r = 0; r < rows; ++r) {
        double mean = 0, var = 0;
        for (size_t i = 0; i < dim; ++i)
            mean += x.data[r * dim + i];
        mean /= dim;
        for (size_t i = 0; i < dim; ++i)
            var += std::pow(x.data[r * dim + i] - mean, 2);
        var /= dim;
        for (size_t i = 0; i < dim; ++i) {
            ref[r * dim + i] =
                (x.data[r * dim + i] - mean) / std::sqrt(var + 1e-5) * ln.gamma[i] + ln.beta[i];
        }
    }
    expect_close(y, ref, 1e-4);
}

TEST(Activations, GeluIsTheExactErfFormAndExpIsAccurate) {
    std::vector<float> x;
    for (float v = -12.0f; v <= 12.0f; v += 0.0137f)
        x.push_back(v);
    std::vector<float> g = x;
    gelu(g.data(), g.size());
    for (size_t i = 0; i < x.size(); ++i) {
        double want = 0.5 * x[i] * (1.0 + std::erf(x[i] / std::sqrt(2.0)));
        ASSERT_NEAR(g[i], want, 2e-6 * (1 + std::fabs(want))) << x[i];
    }
    for (float v = -87.0f; v <= 88.0f; v += 0.173f) {
        ASSERT_NEAR(fast_exp(v) / std::exp(double(v)), 1.0, 3e-7) << v;
    }
    EXPECT_EQ(fast_exp(-1000.0f) < 1e-37f, true);
    EXPECT_TRUE(std::isfinite(fast_exp(1000.0f)));
}

TEST(Softmax, RowsSumToOneAndMaskTail) {
    // Widths below, at and across the kernel's 16-wide partial reductions, masked and not.
    struct Case {
        size_t cols, valid;
    };
    for (Case c : {Case{9, 6}, Case{16, 16}, Case{40, 37}, Case{40, 40}, Case{35, 16}}) {
        for (bool serial : {false, true}) {
            const size_t rows = 4, cols = c.cols, valid = c.valid;
            // Large values test the max subtraction.
            auto x = random_vector(rows * cols, 10 + cols, 20.0f);
            auto orig = x;
            if (serial)
                softmax_rows_serial(x.data(), rows, cols, valid);
            else
                softmax_rows(x.data(), rows, cols, valid);
            for (size_t r = 0; r < rows; ++r) {
                double mx = -1e30, sum = 0;
                for (size_t i = 0; i < valid; ++i)
                    mx = std::max<double>(mx, orig[r * cols + i]);
                for (size_t i = 0; i < valid; ++i)
                    sum += std::exp(orig[r * cols + i] - mx);
                for (size_t i = 0; i < cols; ++i) {
                    double want = i < valid ? std::exp(orig[r * cols + i] - mx) / sum : 0.0;
                    ASSERT_NEAR(x[r * cols + i], want, 1e-6)
                        << "cols " << cols << " valid " << valid << " serial " << serial;
                }
            }
        }
    }
}

TEST(Conv1d, MatchesReferenceForStridesAndPadding) {
    struct Case {
        size_t t, in, out, k, stride, pad;
    };
    for (Case c : {Case{10, 3, 4, 3, 1, 1}, Case{11, 5, 2, 3, 2, 1}, Case{8, 2, 3, 1, 1, 0},
                   Case{9, 4, 6, 5, 2, 2}}) {
        Tensor x = random_tensor({c.t, c.in}, 11);
        Tensor w = random_tensor({c.out, c.in, c.k}, 12);
        auto b = random_vector(c.out, 13);
        Conv1d conv = Conv1d::from_stored(w, b, c.stride, c.pad);
        Tensor y = conv1d(x, conv);
        size_t t_out = (c.t + 2 * c.pad - c.k) / c.stride + 1;
        ASSERT_EQ(y.shape, (std::vector<size_t>{t_out, c.out}));
        std::vector<double> ref(t_out * c.out);
        for (size_t t = 0; t < t_out; ++t) {
            for (size_t o = 0; o < c.out; ++o) {
                double s = b[o];
                for (size_t i = 0; i < c.in; ++i) {
                    for (size_t k = 0; k < c.k; ++k) {
                        long src = long(t * c.stride + k) - long(c.pad);
                        if (src < 0 || src >= long(c.t))
                            continue;
                        s += double(w.data[(o * c.in + i) * c.k + k]) *
                             x.data[size_t(src) * c.in + i];
                    }
                }
                ref[t * c.out + o] = s;
            }
        }
        expect_close(y.data, ref, 1e-4);
    }
}

// Plain multi-head attention, one query at a time.
std::vector<double> reference_attention(const Tensor& q, const Tensor& k, const Tensor& v,
                                        size_t heads, bool causal) {
    size_t tq = q.rows(), tk = k.rows(), d = q.cols(), hd = d / heads;
    std::vector<double> out(tq * d, 0.0);
    for (size_t h = 0; h < heads; ++h) {
        for (size_t i = 0; i < tq; ++i) {
            size_t seen = causal ? (tk - tq) + i + 1 : tk;
            std::vector<double> s(seen);
            double mx = -1e300, sum = 0;
            for (size_t j = 0; j < seen; ++j) {
                double dot = 0;
                for (size_t c = 0; c < hd; ++c)
                    dot += double(q.data[i * d + h * hd + c]) * k.data[j * d + h * hd + c];
                s[j] = dot / std::sqrt(double(hd));
                mx = std::max(mx, s[j]);
            }
            for (double& e : s)
                sum += (e = std::exp(e - mx));
            for (size_t j = 0; j < seen; ++j) {
                for (size_t c = 0; c < hd; ++c)
                    out[i * d + h * hd + c] += s[j] / sum * v.data[j * d + h * hd + c];
            }
        }
    }
    return out;
}

TEST(Attention, MatchesReferenceCausalAndFull) {
    const size_t t = 7, heads = 3, hd = 4, d = heads * hd;
    Tensor q = random_tensor({t, d}, 14), k = random_tensor({t, d}, 15),
           v = random_tensor({t, d}, 16);
    for (bool causal : {false, true}) {
        Tensor out({t, d});
        attention(q.ptr(), d, t, k.ptr(), d, v.ptr(), d, t, heads, hd, causal, 0, out.ptr(), d);
        expect_close(out.data, reference_attention(q, k, v, heads, causal), 1e-4);
    }
}

// Enough queries for the blocked path (several blocks per head, the last one partial), with
// fewer keys than queries as in cross-attention over a shorter memory.
TEST(Attention, ManyQueriesMatchReference) {
    const size_t tq = 300, tk = 70, heads = 2, hd = 8, d = heads * hd;
    Tensor q = random_tensor({tq, d}, 24), k = random_tensor({tk, d}, 25),
           v = random_tensor({tk, d}, 26);
    Tensor out({tq, d});
    attention(q.ptr(), d, tq, k.ptr(), d, v.ptr(), d, tk, heads, hd, false, 0, out.ptr(), d);
    expect_close(out.data, reference_attention(q, k, v, heads, false), 1e-4);
}

TEST(Attention, StepByStepWithCacheEqualsWholeSequence) {
    const size_t t = 9, heads = 2, hd = 8, d = heads * hd;
    // Fused [q | k | v] rows, as a decoder's projection produces them.
    Tensor qkv = random_tensor({t, 3 * d}, 17);
    Tensor whole({t, d});
    attention(qkv.ptr(), 3 * d, t, qkv.ptr() + d, 3 * d, qkv.ptr() + 2 * d, 3 * d, t, heads, hd,
              true, 0, whole.ptr(), d);
    KvCache cache(d, t);
    Tensor stepped({t, d});
    // A prompt of three positions first, then one at a time.
    size_t pos = 0;
    for (size_t n : {3, 1, 1, 1, 1, 1, 1}) {
        const float* rows = qkv.row(pos);
        cache.append(rows + d, 3 * d, rows + 2 * d, 3 * d, n);
        attention(rows, 3 * d, n, cache.keys(), d, cache.values(), d, cache.length(), heads, hd,
                  true, pos, stepped.row(pos), d);
        pos += n;
    }
    ASSERT_EQ(cache.length(), t);
    for (size_t i = 0; i < whole.size(); ++i)
        EXPECT_NEAR(stepped.data[i], whole.data[i], 1e-5);
}

TEST(Attention, RejectsCausalQueriesBeyondTheKeys) {
    Tensor q = random_tensor({2, 4}, 18);
    Tensor out({2, 4});
    EXPECT_THROW(attention(q.ptr(), 4, 2, q.ptr(), 4, q.ptr(), 4, 2, 1, 4, true, 1, out.ptr(), 4),
                 std::invalid_argument);
}

TEST(Half, EveryFloat16ValueConvertsExactly) {
    std::vector<uint16_t> all(65536);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<uint16_t>(i);
    std::vector<float> fast(all.size()), portable(all.size());
    half_to_float(all.data(), fast.data(), all.size());
    half_to_float_portable(all.data(), portable.data(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        if (std::isnan(portable[i])) {
            ASSERT_TRUE(std::isnan(fast[i])) << i;
        } else {
            ASSERT_EQ(fast[i], portable[i]) << i;
        }
    }
    // Known values: 1.0, -2.0, 65504 (largest), smallest subnormal, +inf.
    EXPECT_EQ(half_to_float(0x3C00), 1.0f);
    EXPECT_EQ(half_to_float(0xC000), -2.0f);
    EXPECT_EQ(half_to_float(0x7BFF), 65504.0f);
    EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));
    EXPECT_TRUE(std::isinf(half_to_float(0x7C00)));
    EXPECT_EQ(bfloat16_to_float(0x3FC0), 1.5f);
}

TEST(Threads, SettingControlsParallelForAndCoversTheRange) {
    size_t before = num_threads();
    EXPECT_EQ(set_num_threads(3), 3u);
    EXPECT_EQ(num_threads(), 3u);
    std::vector<int> hits(1000, 0);
    parallel_for(hits.size(), 10, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i)
            hits[i]++;
    });
    for (int h : hits)
        ASSERT_EQ(h, 1);
    set_num_threads(before);
}

// A range that runs out of memory, on a worker or on the calling thread, is an error for
// the recognition to report, not the end of the program; the other ranges still finish.
TEST(Threads, AnErrorInAnyRangeReachesTheCallerAfterEveryRangeFinished) {
    const size_t before = num_threads();
    set_num_threads(4);
    // Four ranges of 250; a range stops at its failing index, the other three run whole.
    const struct {
        size_t failing;
        int done;
    } cases[] = {{0, 750}, {999, 999}};  // in the caller's range; in a worker's
    for (const auto& [failing, expected] : cases) {
        std::vector<std::atomic<int>> hits(1000);
        try {
            parallel_for(hits.size(), 10, [&](size_t b, size_t e) {
                for (size_t i = b; i < e; ++i) {
                    if (i == failing) throw std::bad_alloc();
                    hits[i]++;
                }
            });
            ADD_FAILURE() << "the error was lost";
        } catch (const std::bad_alloc&) {
        }
        int done = 0;
        for (auto& h : hits) done += h.load();
        EXPECT_EQ(done, expected) << "failing at " << failing;
    }
    set_num_threads(before);
}

}  // namespace
}  // namespace quillet::nn
