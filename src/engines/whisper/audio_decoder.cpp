/*
 * Turns the audio stream of a media file into mono float samples at SAMPLE_RATE. Decoder::run
 * opens the container, picks a stream, opens its codec and feeds it packets; drain takes the
 * finished frames and convert resamples each onto the end of out_. At the end the codec must be
 * flushed before the resampler, as its last frames still have to pass through it. Fatal problems
 * go through fail, which throws AudioDecodeError, and the unique_ptr members release the FFmpeg
 * objects on that path too.
 */
#include "engines/whisper/audio_decoder.h"

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace quillet::whisper {
namespace {

std::string av_message(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// FFmpeg's free functions take the address of a pointer and set it to null. The deleters receive
// the pointer by value, so it is their own copy that gets cleared.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrFreer {
    void operator()(SwrContext* c) const { swr_free(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Good for one run(), which moves the samples out and leaves the contexts at their end.
class Decoder {
  public:
    explicit Decoder(const std::filesystem::path& path) : path_(path) {}

    std::vector<float> run() {
        AVFormatContext* raw = nullptr;
        int rc = avformat_open_input(&raw, path_.c_str(), nullptr, nullptr);
        if (rc < 0)
            fail("it is not in an audio format FFmpeg knows: " + av_message(rc));
        // Ownership is taken after the check because avformat_open_input frees the context itself
        // when it fails.
        fmt_.reset(raw);
        if ((rc = avformat_find_stream_info(fmt_.get(), nullptr)) < 0) {
            fail("its streams cannot be read: " + av_message(rc));
        }
        const AVCodec* codec = nullptr;
        // The two -1 arguments state no preference for a stream or a related one. The call also
        // supplies the decoder, and a negative result means no usable stream.
        stream_ = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (stream_ < 0 || !codec)
            fail("it holds no audio stream that can be decoded");
        ctx_.reset(avcodec_alloc_context3(codec));
        if (!ctx_)
            fail("out of memory");
        // The codec needs the stream's parameters, such as its setup data, before it is opened.
        avcodec_parameters_to_context(ctx_.get(), fmt_->streams[stream_]->codecpar);
        if ((rc = avcodec_open2(ctx_.get(), codec, nullptr)) < 0) {
            fail("its audio codec cannot be opened: " + av_message(rc));
        }
        std::unique_ptr<AVPacket, PacketFreer> pkt(av_packet_alloc());
        std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
        // End of file and a read error both end the loop, so a recording that breaks off still
        // yields the samples before the break.
        while ((rc = av_read_frame(fmt_.get(), pkt.get())) >= 0) {
            if (pkt->stream_index == stream_) {
                // A damaged packet is skipped; the rest of the recording still counts.
                if (avcodec_send_packet(ctx_.get(), pkt.get()) >= 0)
                    drain(frame.get());
            }
            // Runs for packets of other streams as well; each read hands over a reference that has
            // to be dropped.
            av_packet_unref(pkt.get());
        }
        // A null packet tells the decoder that no more input follows, so it releases the frames it
        // was holding back.
        avcodec_send_packet(ctx_.get(), nullptr);
        drain(frame.get());
        flush_resampler();
        return std::move(out_);
    }

  private:
    [[noreturn]] void fail(const std::string& why) {
        throw AudioDecodeError("The recording " + path_.filename().string() +
                               " could not be decoded (" + why + ")");
    }

    void drain(AVFrame* frame) {
        // A negative code ends the loop, whether it means that more input is needed, that the
        // stream is finished or that decoding failed.
        while (avcodec_receive_frame(ctx_.get(), frame) >= 0) {
            convert(frame);
            av_frame_unref(frame);
        }
    }

    void setup_resampler(const AVFrame* f) {
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        AVChannelLayout in_layout;
        if (f->ch_layout.nb_channels > 0 && f->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_copy(&in_layout, &f->ch_layout);
        } else {
            // The frame gives no usable layout, so the usual one for its channel count is taken: 1
            // is mono, 2 is stereo. Without a count in the frame, the codec's is used.
            av_channel_layout_default(&in_layout, f->ch_layout.nb_channels > 0
                                                      ? f->ch_layout.nb_channels
                                                      : ctx_->ch_layout.nb_channels);
        }
        SwrContext* s = nullptr;
        int rc =
            swr_alloc_set_opts2(&s, &mono, AV_SAMPLE_FMT_FLT, SAMPLE_RATE, &in_layout,
                                static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&in_layout);
        if (rc < 0 || !s)
            fail("its sample format cannot be converted");
        // Owned before swr_init, so that a failure there still frees it.
        swr_.reset(s);
        if ((rc = swr_init(swr_.get())) < 0)
            fail("resampling failed: " + av_message(rc));
        in_rate_ = f->sample_rate;
    }

    void convert(const AVFrame* f) {
        if (f->sample_rate <= 0)
            fail("a frame has no sample rate");
        // Built from the first decoded frame, whose format is what the resampler will really
        // receive.
        if (!swr_)
            setup_resampler(f);
        // The resampler is set up for one input rate; frames at another would come out at the
        // wrong speed.
        if (f->sample_rate != in_rate_)
            fail("the sample rate changes mid-stream");
        // An upper bound that includes samples still buffered in the resampler. out_ grows by that
        // much and is then cut back to what was written; 960 samples at 48 kHz come to about 320.
        int room = swr_get_out_samples(swr_.get(), f->nb_samples);
        if (room < 0)
            fail("resampling failed");
        size_t old = out_.size();
        out_.resize(old + static_cast<size_t>(room));
        // Taken after the resize, which may have moved the buffer. One pointer is enough because
        // the output is mono.
        uint8_t* dst = reinterpret_cast<uint8_t*>(out_.data() + old);
        int got = swr_convert(swr_.get(), &dst, room, const_cast<const uint8_t**>(f->extended_data),
                              f->nb_samples);
        if (got < 0)
            fail("resampling failed: " + av_message(got));
        out_.resize(old + static_cast<size_t>(got));
    }

    void flush_resampler() {
        // No frame was ever decoded, so the result is an empty vector and not an error.
        if (!swr_)
            return;
        int room = swr_get_out_samples(swr_.get(), 0);
        if (room <= 0)
            return;
        size_t old = out_.size();
        out_.resize(old + static_cast<size_t>(room));
        uint8_t* dst = reinterpret_cast<uint8_t*>(out_.data() + old);
        // Null input asks for the tail the resampling filter held back. An error here adds nothing
        // and keeps the samples already converted.
        int got = swr_convert(swr_.get(), &dst, room, nullptr, 0);
        out_.resize(old + static_cast<size_t>(got > 0 ? got : 0));
    }

    std::filesystem::path path_;
    std::unique_ptr<AVFormatContext, FormatCloser> fmt_;
    std::unique_ptr<AVCodecContext, CodecFreer> ctx_;
    std::unique_ptr<SwrContext, SwrFreer> swr_;
    int stream_ = -1;
    int in_rate_ = 0;
    std::vector<float> out_;
};

}  // namespace

// A missing file is caught first so that the message says so, instead of blaming the format.
std::vector<float> decode_audio_file(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) {
        throw AudioDecodeError("The recording " + path.string() + " does not exist");
    }
    return Decoder(path).run();
}

}  // namespace quillet::whisper
