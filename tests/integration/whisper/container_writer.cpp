/*
 * Encodes mono float samples and muxes them into a file, one frame at a time. Samples are copied
 * into a frame in the encoder's own format, the frame is sent to the encoder, and drain moves each
 * finished packet on to the muxer before the next frame is filled. The header must be written
 * before the first packet, and the encoder flushed before the trailer. Every FFmpeg status code
 * passes through check, so a failure leaves by exception and the smart pointers release what was
 * allocated.
 */
#include "container_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <memory>
#include <stdexcept>

namespace quillet::whisper::testing {
namespace {

void check(int rc, const char* what) {
    if (rc >= 0) return;
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, buf, sizeof buf);
    throw std::runtime_error(std::string(what) + ": " + buf);
}

struct Deleters {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
    void operator()(AVFrame* f) const { av_frame_free(&f); }
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Returns on EAGAIN, when the encoder wants more input, and on EOF after a flush; other negative
// codes throw. One packet serves every turn because the muxer takes over its reference and leaves
// it blank.
void drain(AVCodecContext* enc, AVFormatContext* fmt, AVStream* stream, AVPacket* pkt) {
    for (;;) {
        int rc = avcodec_receive_packet(enc, pkt);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
        check(rc, "receive packet");
        // The muxer may replace the stream's time base when the header is written. With a stream
        // base of 1/1000, a pts of 960 at 48000 Hz becomes 20.
        av_packet_rescale_ts(pkt, enc->time_base, stream->time_base);
        pkt->stream_index = stream->index;
        check(av_interleaved_write_frame(fmt, pkt), "write frame");
    }
}

}  // namespace

void write_container(const std::filesystem::path& path, const ContainerFormat& format,
                     const std::vector<float>& samples) {
    const AVCodec* codec = avcodec_find_encoder_by_name(format.encoder.c_str());
    if (codec == nullptr) throw std::runtime_error("no encoder " + format.encoder);

    AVFormatContext* fmt_raw = nullptr;
    check(avformat_alloc_output_context2(&fmt_raw, nullptr, format.muxer.c_str(),
                                         path.c_str()),
          "output context");
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> fmt(fmt_raw, [](AVFormatContext* f) {
        if (f->pb) avio_closep(&f->pb);
        avformat_free_context(f);
    });

    std::unique_ptr<AVCodecContext, Deleters> enc(avcodec_alloc_context3(codec));
    enc->sample_rate = format.sample_rate;
    enc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&enc->ch_layout, 1);
    enc->bit_rate = 64000;
    enc->time_base = AVRational{1, format.sample_rate};
    // Must be set before the encoder is opened, since such containers keep the codec setup data in
    // their header.
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(enc.get(), codec, nullptr), "open encoder");

    AVStream* stream = avformat_new_stream(fmt.get(), nullptr);
    check(avcodec_parameters_from_context(stream->codecpar, enc.get()), "stream parameters");
    stream->time_base = enc->time_base;
    check(avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE), "open file");
    check(avformat_write_header(fmt.get(), nullptr), "write header");

    std::unique_ptr<AVFrame, Deleters> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, Deleters> pkt(av_packet_alloc());
    // A frame_size of 0 means the encoder takes frames of any length. The last frame may be short:
    // 2500 samples in steps of 1024 give 1024, 1024 and 452.
    const int frame_size = enc->frame_size > 0 ? enc->frame_size : 1024;
    int64_t pts = 0;
    for (size_t at = 0; at < samples.size(); at += size_t(frame_size)) {
        const int n = int(std::min<size_t>(size_t(frame_size), samples.size() - at));
        frame->nb_samples = n;
        frame->format = enc->sample_fmt;
        check(av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout), "layout");
        frame->sample_rate = enc->sample_rate;
        check(av_frame_get_buffer(frame.get(), 0), "frame buffer");
        check(av_frame_make_writable(frame.get()), "frame writable");
        for (int i = 0; i < n; ++i) {
            const float v = samples[at + size_t(i)];
            switch (enc->sample_fmt) {
            case AV_SAMPLE_FMT_FLTP:
            case AV_SAMPLE_FMT_FLT:
                reinterpret_cast<float*>(frame->data[0])[i] = v;
                break;
            case AV_SAMPLE_FMT_S16:
            case AV_SAMPLE_FMT_S16P:
                reinterpret_cast<int16_t*>(frame->data[0])[i] = int16_t(v * 32767.0f);
                break;
            default:
                throw std::runtime_error("unexpected encoder sample format");
            }
        }
        frame->pts = pts;
        pts += n;
        check(avcodec_send_frame(enc.get(), frame.get()), "send frame");
        drain(enc.get(), fmt.get(), stream, pkt.get());
        // Drops the buffer and resets the fields, so each turn sets them again and allocates anew.
        av_frame_unref(frame.get());
    }
    // A null frame starts the flush, releasing packets the encoder still holds back.
    check(avcodec_send_frame(enc.get(), nullptr), "flush");
    drain(enc.get(), fmt.get(), stream, pkt.get());
    check(av_write_trailer(fmt.get()), "write trailer");
}

}  // namespace quillet::whisper::testing
