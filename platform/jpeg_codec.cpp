#include "platform/jpeg_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

// jpeglib.h expects size_t and FILE to be declared before it.
#include <jpeglib.h>
#include <jerror.h>

namespace kov::platform {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: it
// jumps back to the guard around the library calls with the message kept.
struct ErrorManager {
    jpeg_error_mgr base; // first, so that libjpeg's pointer is ours
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool refused; // the message is ours, not libjpeg's
};

[[noreturn]] void fail_with_message(j_common_ptr info)
{
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// Ends the library's work with a text of our own.
[[noreturn]] void refuse(j_common_ptr info, const char* text)
{
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    std::snprintf(errors->message, sizeof errors->message, "%s", text);
    errors->refused = true;
    std::longjmp(errors->jump, 1);
}

// libjpeg calls the monitor between the rows and scans it reads, so a
// picture with too many scans is refused as soon as it passes the limit,
// before the work on the scans after it is done.
struct ScanMonitor {
    jpeg_progress_mgr base; // first, so that libjpeg's pointer is ours
    int max_scans;
};

void watch_scans(j_common_ptr info)
{
    auto* monitor = reinterpret_cast<ScanMonitor*>(info->progress);
    auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number > monitor->max_scans)
        refuse(info, "the JPEG picture has more progressive scans than a camera sends");
}

void on_message(j_common_ptr info, int level)
{
    if (level >= 0)
        return; // trace output
    // A picture whose data ends early would come out with a grey rest, which
    // is no picture of the camera's (and would look like motion): an error.
    // Other corrupt-data warnings, such as stray bytes between markers, which
    // many cameras send, are tolerated.
    // A scan that repeats or contradicts the ones before it only makes the
    // decoder work again on the same coefficients: an error too.
    int code = info->err->msg_code;
    if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_BOGUS_PROGRESSION)
        fail_with_message(info);
    info->err->num_warnings++;
}

void install(ErrorManager& errors, j_common_ptr info)
{
    info->err = jpeg_std_error(&errors.base);
    errors.base.error_exit = fail_with_message;
    errors.base.emit_message = on_message;
    errors.message[0] = '\0';
    errors.refused = false;
}

// Runs `body`, which calls libjpeg. Returns false when libjpeg failed; the
// message is in `errors`. `body` keeps no object with a destructor alive
// across a library call, since a failure leaves its frame without unwinding.
template<typename Body>
bool guarded(ErrorManager& errors, Body&& body)
{
    if (setjmp(errors.jump) != 0)
        return false;
    body();
    return true;
}

struct Decompression {
    jpeg_decompress_struct info {};
    ErrorManager errors {};
    bool created { false };

    ~Decompression()
    {
        if (created)
            jpeg_destroy_decompress(&info);
    }
};

struct Compression {
    jpeg_compress_struct info {};
    ErrorManager errors {};
    bool created { false };

    ~Compression()
    {
        if (created)
            jpeg_destroy_compress(&info);
    }
};

// libjpeg's rounding of a scaled size.
int scaled_size(int size, int denominator) { return (size + denominator - 1) / denominator; }

// The largest scale (smallest denominator) at which the picture fits the
// frame limit, or 0 when even 1/8 is too big.
int fitting_denominator(int width, int height)
{
    for (int denominator : { 1, 2, 4, 8 }) {
        if (scaled_size(width, denominator) <= kMaxFrameWidth && scaled_size(height, denominator) <= kMaxFrameHeight)
            return denominator;
    }
    return 0;
}

void zero_row_padding(Frame& frame)
{
    size_t used = size_t(frame.width) * kFrameBytesPerPixel;
    size_t padding = frame.stride() - used;
    if (padding == 0)
        return;
    for (int y = 0; y < frame.height; ++y)
        std::memset(frame.row(y) + used, 0, padding);
}

// Collects the compressed picture in a growing vector.
struct VectorDestination {
    jpeg_destination_mgr base; // first, so that libjpeg's pointer is ours
    std::vector<uint8_t>* out;
};

constexpr size_t kFirstOutputSize = 64 * 1024;

void start_output(j_compress_ptr info)
{
    auto* destination = reinterpret_cast<VectorDestination*>(info->dest);
    try {
        destination->out->resize(std::max(destination->out->capacity(), kFirstOutputSize));
    } catch (const std::bad_alloc&) {
        ERREXIT(info, JERR_OUT_OF_MEMORY);
    }
    destination->base.next_output_byte = destination->out->data();
    destination->base.free_in_buffer = destination->out->size();
}

boolean grow_output(j_compress_ptr info)
{
    // libjpeg calls this only when the whole buffer is full.
    auto* destination = reinterpret_cast<VectorDestination*>(info->dest);
    size_t used = destination->out->size();
    try {
        destination->out->resize(used * 2);
    } catch (const std::bad_alloc&) {
        ERREXIT(info, JERR_OUT_OF_MEMORY);
    }
    destination->base.next_output_byte = destination->out->data() + used;
    destination->base.free_in_buffer = destination->out->size() - used;
    return TRUE;
}

void finish_output(j_compress_ptr info)
{
    auto* destination = reinterpret_cast<VectorDestination*>(info->dest);
    destination->out->resize(destination->out->size() - destination->base.free_in_buffer);
}

enum class DecodedPixels { Colour, Grey };

Status decode_into(std::span<const uint8_t> data, JpegPicture& picture, const JpegDecodeLimits& limits, DecodedPixels pixels)
{
    const bool grey = pixels == DecodedPixels::Grey;
    const int components = grey ? 1 : kFrameBytesPerPixel;
    // The kind decoded keeps its pixels until the picture's size is known:
    // emptied here, its memory would be filled with zeros again for every
    // picture of the same size. A failure below empties both.
    if (grey)
        picture.frame.resize(0, 0);
    else
        picture.grey.resize(0, 0);
    picture.comments.clear();
    picture.source_width = picture.source_height = 0;
    picture.scale_denominator = 1;
    if (data.empty()) {
        picture.frame.resize(0, 0);
        picture.grey.resize(0, 0);
        return make_error(ErrorCode::InvalidArgument, "the JPEG picture is empty");
    }

    Decompression decompression;
    ScanMonitor monitor {};
    monitor.base.progress_monitor = watch_scans;
    monitor.max_scans = std::max(limits.max_scans, 1);
    std::string refusal;
    bool finished = guarded(decompression.errors, [&] {
        jpeg_decompress_struct& info = decompression.info;
        install(decompression.errors, reinterpret_cast<j_common_ptr>(&info));
        jpeg_create_decompress(&info);
        decompression.created = true;
        info.mem->max_memory_to_use = limits.max_memory;
        info.progress = &monitor.base;
        jpeg_mem_src(&info, data.data(), data.size());
        jpeg_save_markers(&info, JPEG_COM, 0xFFFF);
        jpeg_read_header(&info, TRUE);

        picture.source_width = int(info.image_width);
        picture.source_height = int(info.image_height);
        for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
            if (marker->marker == JPEG_COM)
                picture.comments.emplace_back(reinterpret_cast<const char*>(marker->data), marker->data_length);
        }

        if (uint64_t(info.image_width) * info.image_height > limits.max_source_pixels) {
            refusal = "the JPEG picture is " + std::to_string(picture.source_width) + " x " + std::to_string(picture.source_height)
                + ", too large: more pixels than a camera picture has";
            return;
        }
        int denominator = fitting_denominator(picture.source_width, picture.source_height);
        if (denominator == 0) {
            refusal = "the JPEG picture is " + std::to_string(picture.source_width) + " x " + std::to_string(picture.source_height)
                + ", too large to fit 800 x 600 even at 1/8";
            return;
        }
        info.scale_num = 1;
        info.scale_denom = unsigned(denominator);
        info.out_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
        jpeg_start_decompress(&info);
        if (info.output_components != components || !within_frame_limit(int(info.output_width), int(info.output_height))) {
            refusal = grey ? "the JPEG picture did not decode to a grey frame within 800 x 600"
                           : "the JPEG picture did not decode to a 24-bit frame within 800 x 600";
            return;
        }
        picture.scale_denominator = denominator;
        if (grey)
            picture.grey.resize(int(info.output_width), int(info.output_height));
        else
            picture.frame.resize(int(info.output_width), int(info.output_height));

        // The picture comes top line first; the frame keeps the bottom line
        // first. Lines go through a few rows of buffer: decoded straight into
        // the frame, libjpeg-turbo writes aligned rows past the cache, and
        // whoever reads the frame next (the detector, the publisher) would
        // fetch all of it from memory again.
        constexpr int kRowsPerCall = 8;
        const int height = int(info.output_height);
        const size_t line_bytes = size_t(info.output_width) * size_t(components);
        picture.row_buffer.resize(kRowsPerCall * line_bytes);
        JSAMPROW rows[kRowsPerCall];
        for (int k = 0; k < kRowsPerCall; ++k)
            rows[k] = picture.row_buffer.data() + size_t(k) * line_bytes;
        while (info.output_scanline < info.output_height) {
            int first = int(info.output_scanline);
            int count = std::min(kRowsPerCall, height - first);
            int read = int(jpeg_read_scanlines(&info, rows, JDIMENSION(count)));
            for (int k = 0; k < read; ++k) {
                const int y = height - 1 - (first + k);
                std::memcpy(grey ? picture.grey.row(y) : picture.frame.row(y), rows[k], line_bytes);
            }
        }
        jpeg_finish_decompress(&info);
    });

    if (!finished || !refusal.empty()) {
        picture.frame.resize(0, 0);
        picture.grey.resize(0, 0);
        const int code = decompression.errors.base.msg_code;
        if (!finished && !decompression.errors.refused && (code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY))
            refusal = "the JPEG picture needs more decoder memory than a camera picture";
        std::string message = !refusal.empty()         ? refusal
            : decompression.errors.refused ? std::string(decompression.errors.message)
                                           : std::string("broken JPEG picture: ") + decompression.errors.message;
        return make_error(ErrorCode::InvalidArgument, std::move(message));
    }
    if (!grey)
        zero_row_padding(picture.frame);
    return {};
}

} // namespace

Status decode_jpeg(std::span<const uint8_t> data, JpegPicture& picture, const JpegDecodeLimits& limits)
{
    return decode_into(data, picture, limits, DecodedPixels::Colour);
}

Status decode_jpeg_grey(std::span<const uint8_t> data, JpegPicture& picture, const JpegDecodeLimits& limits)
{
    return decode_into(data, picture, limits, DecodedPixels::Grey);
}

Result<JpegPicture> decode_jpeg(std::span<const uint8_t> data, const JpegDecodeLimits& limits)
{
    JpegPicture picture;
    if (auto status = decode_jpeg(data, picture, limits); !status)
        return status.error();
    return picture;
}

Result<std::vector<uint8_t>> encode_jpeg(FrameView frame, int quality, std::string_view comment)
{
    if (!frame.holds_its_size())
        return make_error(ErrorCode::InvalidArgument, "the frame's pixels do not cover its size");
    if (frame.width > JPEG_MAX_DIMENSION || frame.height > JPEG_MAX_DIMENSION)
        return make_error(ErrorCode::InvalidArgument, "the frame is too large for a JPEG picture");
    if (comment.size() > kMaxJpegComment)
        return make_error(ErrorCode::InvalidArgument, "a JPEG comment holds at most 65533 bytes");
    quality = std::clamp(quality, 1, 100);

    std::vector<uint8_t> out;
    Compression compression;
    VectorDestination destination {};
    destination.out = &out;
    bool finished = guarded(compression.errors, [&] {
        jpeg_compress_struct& info = compression.info;
        install(compression.errors, reinterpret_cast<j_common_ptr>(&info));
        jpeg_create_compress(&info);
        compression.created = true;
        destination.base.init_destination = start_output;
        destination.base.empty_output_buffer = grow_output;
        destination.base.term_destination = finish_output;
        info.dest = &destination.base;

        info.image_width = JDIMENSION(frame.width);
        info.image_height = JDIMENSION(frame.height);
        info.input_components = kFrameBytesPerPixel;
        info.in_color_space = JCS_EXT_BGR;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, quality, TRUE);
        // Luminance at full size, both colour planes at half width and height.
        info.comp_info[0].h_samp_factor = 2;
        info.comp_info[0].v_samp_factor = 2;
        for (int component = 1; component < 3; ++component) {
            info.comp_info[component].h_samp_factor = 1;
            info.comp_info[component].v_samp_factor = 1;
        }
        jpeg_start_compress(&info, TRUE);
        if (!comment.empty())
            jpeg_write_marker(&info, JPEG_COM, reinterpret_cast<const JOCTET*>(comment.data()), unsigned(comment.size()));

        constexpr int kRowsPerCall = 8;
        JSAMPROW rows[kRowsPerCall];
        while (info.next_scanline < info.image_height) {
            int first = int(info.next_scanline);
            int count = std::min(kRowsPerCall, frame.height - first);
            // libjpeg only reads the rows it is given.
            for (int k = 0; k < count; ++k)
                rows[k] = const_cast<JSAMPROW>(frame.row(frame.height - 1 - (first + k)));
            jpeg_write_scanlines(&info, rows, JDIMENSION(count));
        }
        jpeg_finish_compress(&info);
    });
    if (!finished)
        return make_error(ErrorCode::Io, std::string("JPEG encoding failed: ") + compression.errors.message);
    return out;
}

} // namespace kov::platform
