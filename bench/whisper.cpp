// Whisper engine figures on random weights with the real dimensions of small.en and
// medium.en: encoder time per 30 s window and its GFLOP/s against the cblas_sgemm peak
// measured in the same run, decoder time per token, real-time factor of a 10 s dictation,
// and peak memory.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engines/nn/ops.h"
#include "engines/nn/threads.h"
#include "engines/whisper/log_mel.h"
#include "engines/whisper/vad.h"
#include "engines/whisper/whisper_model.h"

using namespace quillet;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Processor time of the whole process: on a machine shared with other work, wall time
// measures the queue; processor seconds measure the engine.
double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double peak_rss_gb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / (1024.0 * 1024.0);
}

// Fast uniform fill: billions of weights must not take minutes to invent.
void fill(std::vector<float>& v, uint64_t seed, float scale) {
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    for (float& x : v) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        x = scale * (float(s >> 40) / float(1 << 24) * 2.0f - 1.0f);
    }
}

struct Rate {
    double wall = 0, cpu = 0;  // GFLOP per wall second, per processor second
};

// Best of a few runs of C[m,n] = A[m,k] B[n,k]^T, the product the encoder is made of.
Rate sgemm_gflops(size_t m, size_t n, size_t k, int reps) {
    std::vector<float> a(m * k), b(n * k), c(m * n);
    fill(a, 1, 1.0f);
    fill(b, 2, 1.0f);
    Rate best;
    const double flop = 2.0 * double(m) * double(n) * double(k);
    for (int r = 0; r < reps; ++r) {
        auto t0 = Clock::now();
        double c0 = cpu_now();
        nn::gemm_nt(m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
        best.cpu = std::max(best.cpu, flop / (cpu_now() - c0) / 1e9);
        best.wall = std::max(best.wall, flop / since(t0) / 1e9);
    }
    return best;
}

std::unique_ptr<whisper::WhisperModel> random_model(const whisper::WhisperDims& dims) {
    uint64_t seed = 0;
    auto shape_for = [&](const std::string& name) -> std::vector<size_t> {
        const size_t d = dims.d_model;
        auto ends = [&](const char* s) {
            return name.size() >= strlen(s) &&
                   name.compare(name.size() - strlen(s), strlen(s), s) == 0;
        };
        if (name == "encoder/conv1/weight")
            return {d, dims.n_mels, 3};
        if (name == "encoder/conv2/weight")
            return {d, d, 3};
        if (name == "encoder/position_encodings/encodings")
            return {dims.audio_ctx, d};
        if (name == "decoder/position_encodings/encodings")
            return {dims.text_ctx, d};
        if (name == "decoder/embeddings/weight")
            return {dims.vocab, d};
        if (ends("gamma") || ends("beta") || ends("conv1/bias") || ends("conv2/bias"))
            return {d};
        bool fused3 = name.find("self_attention/linear_0") != std::string::npos;
        bool fused2 = name.find("/attention/linear_1") != std::string::npos;
        bool up = name.find("ffn/linear_0") != std::string::npos;
        bool down = name.find("ffn/linear_1") != std::string::npos;
        size_t out = fused3 ? 3 * d : fused2 ? 2 * d : up ? 4 * d : d;
        size_t in = down ? 4 * d : d;
        if (ends("bias"))
            return {out};
        return {out, in};
    };
    return whisper::WhisperModel::from_source(dims, [&](const std::string& name) {
        nn::Tensor t(shape_for(name));
        bool gamma = name.size() > 5 && name.compare(name.size() - 5, 5, "gamma") == 0;
        if (gamma) {
            std::fill(t.data.begin(), t.data.end(), 1.0f);
        } else {
            fill(t.data, ++seed, 0.05f);
        }
        return t;
    });
}

void run_size(const char* name, size_t d, size_t layers, size_t heads, Rate peak) {
    whisper::WhisperDims dims;
    dims.n_mels = 80;
    dims.d_model = d;
    dims.encoder_layers = dims.decoder_layers = layers;
    dims.encoder_heads = dims.decoder_heads = heads;
    dims.vocab = 51864;
    auto t_load = Clock::now();
    auto model = random_model(dims);
    double build_s = since(t_load);

    // A 10 s dictation: syllable-like voiced bursts (4 Hz envelope) with pauses between phrases.
    std::vector<float> audio(160000, 0.0f);
    for (size_t n = 0; n < audio.size(); ++n) {
        double t = n / 16000.0;
        if (std::fmod(t, 2.5) > 1.6)
            continue;
        double env = 0.6 + 0.4 * std::sin(2 * M_PI * 4 * t);
        for (int h = 1; h <= 20; ++h)
            audio[n] += float(0.1 * env * std::sin(2 * M_PI * 140.0 * h * t) / h);
    }
    whisper::LogMel mel(80);
    auto t_front = Clock::now();
    auto chunks = whisper::speech_chunks(audio);
    if (chunks.size() != 1) {
        std::fprintf(stderr, "the voice-activity filter found %zu chunks in the dictation\n",
                     chunks.size());
        std::exit(1);
    }
    nn::Tensor feats = mel.compute(chunks[0].samples.data(), chunks[0].samples.size());
    double front_s = since(t_front);

    auto t_enc = Clock::now();
    double c_enc = cpu_now();
    nn::Tensor encoded = model->encode(feats);
    double enc_cpu = cpu_now() - c_enc;
    double enc_s = since(t_enc);
    double gflops = model->encoder_flops() / enc_s / 1e9;
    double gflops_cpu = model->encoder_flops() / enc_cpu / 1e9;

    auto run = model->start(encoded);
    auto t_prompt = Clock::now();
    model->step(run, {50257, 50362});
    double prompt_s = since(t_prompt);
    const int tokens = 12;
    auto t_tok = Clock::now();
    double c_tok = cpu_now();
    for (int i = 0; i < tokens; ++i)
        model->step(run, {int(300 + i)});
    double per_token = since(t_tok) / tokens;
    double per_token_cpu = (cpu_now() - c_tok) / tokens;

    // A 10 s dictation is about 30 tokens in one window.
    double total = front_s + enc_s + prompt_s + 30 * per_token;
    std::printf("%-10s weights built in %.1f s\n", name, build_s);
    std::printf(
        "%-10s encoder, one 30 s window: %.2f s wall, %.2f processor-s  (%.1f GFLOP/s wall = %.0f "
        "%% "
        "of the sgemm wall peak; %.1f GFLOP per processor-s = %.0f %% of sgemm's)\n",
        name, enc_s, enc_cpu, gflops, 100.0 * gflops / peak.wall, gflops_cpu,
        100.0 * gflops_cpu / peak.cpu);
    std::printf("%-10s decoder: %.1f ms per token wall, %.1f processor-ms (prompt of 2: %.1f ms)\n",
                name, per_token * 1e3, per_token_cpu * 1e3, prompt_s * 1e3);
    std::printf("%-10s front end (VAD + log-mel) for 10 s: %.0f ms\n", name, front_s * 1e3);
    std::printf("%-10s 10 s dictation (30 tokens): %.2f s, RTF %.2f\n", name, total, total / 10.0);
    std::printf("%-10s peak memory so far: %.2f GB\n\n", name, peak_rss_gb());
}

}  // namespace

int main() {
    size_t threads = nn::set_num_threads(0);
    std::printf("threads: %zu\n", threads);
    Rate peak;
    // The encoder's own shapes (1500 positions x width x width, and the 4x wider FFN).
    for (Rate r : {sgemm_gflops(1500, 1024, 1024, 5), sgemm_gflops(1500, 4096, 1024, 3)}) {
        peak.wall = std::max(peak.wall, r.wall);
        peak.cpu = std::max(peak.cpu, r.cpu);
    }
    std::printf("cblas_sgemm peak: %.1f GFLOP/s wall, %.1f GFLOP per processor-second\n\n",
                peak.wall, peak.cpu);
    run_size("small.en", 768, 12, 12, peak);
    run_size("medium.en", 1024, 24, 16, peak);
    return 0;
}
