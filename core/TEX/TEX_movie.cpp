#include "core/TEX/TEX_movie.h"

#include "core/debug/debug_log.h"

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>

// libjpeg's header needs size_t and FILE declared first.
#include <jpeglib.h>

// ---- JPEG frames ----

namespace {

constexpr int32_t movie_max_dimension = 32767; // the frame rectangle of the stream header is 16-bit

bool movie_frame_size_ok(int32_t width, int32_t height)
{
    if (width < 1 || height < 1 || width > movie_max_dimension || height > movie_max_dimension)
        return false;
    return int64_t(width) * height * 3 <= std::numeric_limits<int32_t>::max();
}

// Everything a compression run shares with the library's callbacks. The callbacks leave through longjmp, so the
// encoder keeps no object with a destructor alive between setjmp and the end of the run.
struct movie_jpeg_run {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr error_manager;
    jpeg_destination_mgr destination;
    std::jmp_buf jump;
    uint8_t* buffer;
    size_t capacity;
    bool overflowed;
    char message[JMSG_LENGTH_MAX];
};

movie_jpeg_run* movie_run_of(j_common_ptr cinfo)
{
    // cinfo is the first member, so the run starts where the compression object does.
    return reinterpret_cast<movie_jpeg_run*>(cinfo);
}

void movie_jpeg_error_exit(j_common_ptr cinfo)
{
    movie_jpeg_run* run = movie_run_of(cinfo);
    (*cinfo->err->format_message)(cinfo, run->message);
    std::longjmp(run->jump, 1);
}

void movie_jpeg_output_message(j_common_ptr) { }

void movie_jpeg_init_destination(j_compress_ptr cinfo)
{
    movie_jpeg_run* run = movie_run_of(reinterpret_cast<j_common_ptr>(cinfo));
    cinfo->dest->next_output_byte = run->buffer;
    cinfo->dest->free_in_buffer = run->capacity;
}

// The library calls this only when the buffer is full and it has more to write. Growing the buffer is not ours
// to do (the caller sized it), so the frame is given up here, before anything lands past its end.
boolean movie_jpeg_empty_output_buffer(j_compress_ptr cinfo)
{
    movie_jpeg_run* run = movie_run_of(reinterpret_cast<j_common_ptr>(cinfo));
    run->overflowed = true;
    std::longjmp(run->jump, 1);
}

void movie_jpeg_term_destination(j_compress_ptr) { }

// Kept apart from encode so that the only frame longjmp crosses is this one, which holds nothing to destroy.
// Answers the compressed size, or 0 with run.overflowed or run.message telling why.
size_t movie_jpeg_compress(movie_jpeg_run& run, const jpeg_frame_encoder& encoder, const uint8_t* pixels)
{
    run.cinfo.err = jpeg_std_error(&run.error_manager);
    run.error_manager.error_exit = movie_jpeg_error_exit;
    run.error_manager.output_message = movie_jpeg_output_message;
    if (setjmp(run.jump)) {
        jpeg_destroy_compress(&run.cinfo);
        return 0;
    }
    jpeg_create_compress(&run.cinfo);
    run.destination.init_destination = movie_jpeg_init_destination;
    run.destination.empty_output_buffer = movie_jpeg_empty_output_buffer;
    run.destination.term_destination = movie_jpeg_term_destination;
    run.cinfo.dest = &run.destination;

    run.cinfo.image_width = JDIMENSION(encoder.width);
    run.cinfo.image_height = JDIMENSION(encoder.height);
    run.cinfo.input_components = 3;
    run.cinfo.in_color_space = encoder.input_is_ycbcr == 1 ? JCS_YCbCr : JCS_RGB;
    jpeg_set_defaults(&run.cinfo);
    jpeg_set_quality(&run.cinfo, encoder.quality, TRUE);
    run.cinfo.dct_method = JDCT_FLOAT;

    jpeg_start_compress(&run.cinfo, TRUE);
    const size_t row_bytes = size_t(encoder.width) * 3;
    while (run.cinfo.next_scanline < run.cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + size_t(run.cinfo.next_scanline) * row_bytes);
        jpeg_write_scanlines(&run.cinfo, &row, 1);
    }
    jpeg_finish_compress(&run.cinfo);
    const size_t written = run.capacity - run.destination.free_in_buffer;
    jpeg_destroy_compress(&run.cinfo);
    return written;
}

} // namespace

int32_t jpeg_frame_encoder::encode(const uint8_t* pixels, uint8_t* output) const
{
    if (!movie_frame_size_ok(width, height) || !pixels || !output)
        return 0;
    // The run is large (the library's error text) and must not move while the library holds pointers into it.
    auto run = std::make_unique<movie_jpeg_run>();
    run->buffer = output;
    run->capacity = size_t(output_capacity());
    run->overflowed = false;
    run->message[0] = '\0';
    const size_t written = movie_jpeg_compress(*run, *this, pixels);
    if (run->overflowed) {
        std::fputs("Error: JPEG compressor ran out of buffer space\n", stderr);
        debug_log_printf(2, "TEX", "Dropped a movie frame: its JPEG data would not fit in %d bytes", output_capacity());
        return 0;
    }
    if (written == 0) {
        debug_log_printf(3, "TEX", "Dropped a movie frame: JPEG compression failed: %s", run->message);
        return 0;
    }
    return int32_t(written);
}

jpeg_frame_encoder* jpeg_frame_encoder_create(int32_t width, int32_t height, int32_t quality, int32_t input_is_ycbcr)
{
    if (!movie_frame_size_ok(width, height))
        return nullptr;
    auto* encoder = new jpeg_frame_encoder;
    encoder->width = width;
    encoder->height = height;
    encoder->quality = quality;
    encoder->input_is_ycbcr = input_is_ycbcr;
    return encoder;
}

void jpeg_frame_encoder_destroy(jpeg_frame_encoder* encoder) { delete encoder; }

// ---- The AVI writer ----

namespace {

// RIFF sizes are unsigned 32-bit, but players read many of them as signed: files stay below 2^31 bytes.
constexpr int64_t avi_size_limit = int64_t { 1 } << 31;

std::FILE* avi_file(void* file) { return static_cast<std::FILE*>(file); }

int avi_errno_or_io()
{
    // Some C runtimes fail a write without setting errno; an error must never read as success.
    return errno != 0 ? errno : EIO;
}

} // namespace

int32_t avi_microseconds_per_frame(float fps) { return int32_t(std::roundf(1000000.0f / fps)); }

avi_writer::~avi_writer()
{
    if (m_file)
        std::fclose(avi_file(m_file));
}

void avi_writer::fail(int error_number)
{
    if (m_error == 0)
        m_error = error_number;
}

void avi_writer::write_bytes(const void* bytes, size_t length)
{
    if (m_error != 0 || !m_file || length == 0)
        return;
    errno = 0;
    if (std::fwrite(bytes, 1, length, avi_file(m_file)) != length)
        fail(avi_errno_or_io());
}

void avi_writer::write_u32(uint32_t value)
{
    const uint8_t bytes[4] = { uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24) };
    write_bytes(bytes, 4);
}

void avi_writer::write_u16(uint16_t value)
{
    const uint8_t bytes[2] = { uint8_t(value), uint8_t(value >> 8) };
    write_bytes(bytes, 2);
}

void avi_writer::write_fourcc(const char* fourcc) { write_bytes(fourcc, 4); }

int64_t avi_writer::tell()
{
    if (m_error != 0 || !m_file)
        return 0;
    errno = 0;
    const long position = std::ftell(avi_file(m_file));
    if (position < 0) {
        fail(avi_errno_or_io());
        return 0;
    }
    return position;
}

void avi_writer::seek(int64_t position)
{
    if (m_error != 0 || !m_file)
        return;
    errno = 0;
    if (std::fseek(avi_file(m_file), long(position), SEEK_SET) != 0)
        fail(avi_errno_or_io());
}

avi_chunk avi_writer::open_chunk(const char* fourcc)
{
    avi_chunk chunk;
    chunk.writer = this;
    write_fourcc(fourcc);
    chunk.size_pos = int32_t(tell());
    write_u32(0);
    chunk.data_pos = int32_t(tell());
    return chunk;
}

avi_chunk avi_writer::open_list(const char* fourcc, const char* type)
{
    avi_chunk chunk = open_chunk(fourcc);
    write_fourcc(type);
    return chunk;
}

void avi_writer::close_chunk(avi_chunk& chunk)
{
    if (!chunk.writer)
        return;
    chunk.writer = nullptr;
    const int64_t end = tell();
    seek(chunk.size_pos);
    write_u32(uint32_t(end - chunk.data_pos));
    seek(end);
    // The pad bytes belong to the enclosing list, not to the chunk they follow.
    static const char pad[3] = { 0x20, 0x20, 0x20 };
    if (end % 4 != 0)
        write_bytes(pad, size_t(4 - end % 4));
}

int32_t avi_writer::add_frame(const void* data, int32_t size)
{
    if (size < 0 || (size > 0 && !data))
        return EINVAL;
    if (m_error != 0)
        return m_error;
    const int64_t position = tell();
    if (m_error != 0)
        return m_error;
    // A caller that goes on after the full answer, or one frame that alone crosses the limit, would wrap the
    // 32-bit positions of the headers and the index; such a frame is refused whole and the file stays valid.
    const int64_t needed = position + 8 + size + 3 + 16 * (int64_t(m_index.size()) + 1) + 8;
    if (m_full || needed >= avi_size_limit) {
        m_full = true;
        return -1;
    }
    m_index.push_back({ int32_t(position), size });
    avi_chunk chunk = open_chunk(frame_fourcc());
    if (size > m_max_frame_size)
        m_max_frame_size = size;
    write_bytes(data, size_t(size));
    const int64_t sum = (tell() + 16 * int64_t(m_index.size()) + 8) & 0xffffffff;
    const bool full = sum > avi_size_limit || avi_size_limit - sum < int64_t(m_width) * m_height * 8;
    close_chunk(chunk);
    if (full) {
        m_full = true;
        return -1;
    }
    return m_error;
}

avi_writer* avi_writer_open(
    const char* path, int32_t width, int32_t height, int32_t mjpeg, float fps, int32_t* out_error)
{
    int32_t ignored = 0;
    int32_t& error = out_error ? *out_error : ignored;
    error = 0;
    // A non-positive or unordered rate has no frame duration; the headers would divide by it.
    if (!path || !(fps > 0.0f) || !std::isfinite(fps) || avi_microseconds_per_frame(fps) < 1
        || !movie_frame_size_ok(width, height)) {
        error = EINVAL;
        return nullptr;
    }
    const int32_t usec_per_frame = avi_microseconds_per_frame(fps);

    std::unique_ptr<avi_writer> writer(new avi_writer);
    // "x": create only; "e": close-on-exec, so that no program we start holds the movie open. The paths are UTF-8,
    // which is what the C runtime takes here.
    errno = 0;
    writer->m_file = std::fopen(path, "wbxe");
    if (!writer->m_file) {
        error = avi_errno_or_io();
        return nullptr;
    }
    writer->m_width = width;
    writer->m_height = height;
    writer->m_mjpeg = mjpeg;
    avi_writer& w = *writer;

    w.m_riff = w.open_list("RIFF", "AVI ");
    avi_chunk hdrl = w.open_list("LIST", "hdrl");

    avi_chunk avih = w.open_chunk("avih");
    w.write_u32(uint32_t(usec_per_frame));
    w.write_u32(0); // max bytes per second
    w.write_u32(0); // padding granularity
    w.write_u32(0x10); // has an index
    w.m_total_frames_pos = int32_t(w.tell());
    w.write_u32(0); // total frames, patched at close
    w.write_u32(0); // initial frames
    w.write_u32(1); // streams
    w.write_u32(0); // suggested buffer size
    w.write_u32(uint32_t(width));
    w.write_u32(uint32_t(height));
    for (int i = 0; i < 4; ++i)
        w.write_u32(0);
    w.close_chunk(avih);

    avi_chunk strl = w.open_list("LIST", "strl");
    avi_chunk strh = w.open_chunk("strh");
    w.write_fourcc("vids");
    w.write_fourcc(mjpeg ? "mjpg" : "DIB ");
    w.write_u32(0); // flags
    w.write_u16(0); // priority
    w.write_u16(0); // language
    w.write_u32(0); // initial frames
    w.write_u32(uint32_t(usec_per_frame)); // scale
    w.write_u32(1000000); // rate
    w.write_u32(0); // start
    w.m_length_pos = int32_t(w.tell());
    w.write_u32(0); // length, patched at close
    w.m_buffer_size_pos = int32_t(w.tell());
    w.write_u32(0); // suggested buffer size, patched at close
    w.write_u32(0xffffffff); // quality -1
    w.write_u32(0); // sample size
    w.write_u16(0); // frame rectangle: left, top, right, bottom
    w.write_u16(0);
    w.write_u16(uint16_t(width));
    w.write_u16(uint16_t(height));
    w.close_chunk(strh);

    avi_chunk strf = w.open_chunk("strf");
    w.write_u32(40); // header size
    w.write_u32(uint32_t(width));
    w.write_u32(uint32_t(height));
    w.write_u16(1); // planes
    w.write_u16(24); // bits per pixel
    if (mjpeg)
        w.write_fourcc("MJPG");
    else
        w.write_u32(0);
    w.write_u32(mjpeg ? uint32_t(width * height * 3) : 0u);
    for (int i = 0; i < 4; ++i)
        w.write_u32(0);
    w.close_chunk(strf);
    w.close_chunk(strl);
    w.close_chunk(hdrl);

    w.m_movi_pos = int32_t(w.tell());
    w.m_movi = std::make_unique<avi_chunk>(w.open_list("LIST", "movi"));

    if (w.m_error != 0) {
        error = w.m_error;
        writer.reset();
        // Ours alone (it was created above), and useless without its headers.
        std::remove(path);
        return nullptr;
    }
    return writer.release();
}

int32_t avi_writer_close(avi_writer* writer)
{
    if (!writer)
        return 0;
    avi_writer& w = *writer;
    if (w.m_movi) {
        w.close_chunk(*w.m_movi);
        w.m_movi.reset();
    }
    const int64_t end = w.tell();
    w.seek(w.m_total_frames_pos);
    w.write_u32(uint32_t(w.m_index.size()));
    w.seek(w.m_length_pos);
    w.write_u32(uint32_t(w.m_index.size()));
    w.seek(w.m_buffer_size_pos);
    w.write_u32(uint32_t(w.m_max_frame_size));
    w.seek(end);

    avi_chunk idx1 = w.open_chunk("idx1");
    for (const avi_writer::index_entry& entry : w.m_index) {
        w.write_fourcc(w.frame_fourcc());
        w.write_u32(16); // a key frame
        w.write_u32(uint32_t(entry.position - w.m_movi_pos - 8));
        w.write_u32(uint32_t(entry.size));
    }
    w.close_chunk(idx1);

    // The RIFF size and the bytes still buffered reach the disk only now; a failure here leaves a broken file,
    // so it is answered like any other.
    w.m_index.clear();
    w.close_chunk(w.m_riff);
    if (w.m_file) {
        errno = 0;
        if (std::fclose(avi_file(w.m_file)) != 0)
            w.fail(avi_errno_or_io());
        w.m_file = nullptr;
    }
    const int32_t error = w.m_error;
    delete writer;
    return error;
}

// ---- Movies that outgrow one file ----

std::string avi_movie_part_path(std::string_view first_path, int32_t part)
{
    if (part <= 1)
        return std::string(first_path);
    constexpr std::string_view extension = ".avi";
    std::string_view stem = first_path;
    if (stem.size() >= extension.size() && stem.substr(stem.size() - extension.size()) == extension)
        stem.remove_suffix(extension.size());
    return std::string(stem) + " " + std::to_string(part) + std::string(extension);
}

std::unique_ptr<avi_movie> avi_movie::open(
    std::string_view path, int32_t width, int32_t height, float fps, int32_t& out_error)
{
    out_error = 0;
    std::unique_ptr<avi_movie> movie(new avi_movie);
    movie->m_first_path = std::string(path);
    movie->m_width = width;
    movie->m_height = height;
    movie->m_fps = fps;
    avi_writer* writer = avi_writer_open(movie->m_first_path.c_str(), width, height, 1, fps, &out_error);
    if (!writer)
        return nullptr;
    movie->m_writer = writer;
    movie->m_part = 1;
    movie->m_paths.push_back(movie->m_first_path);
    return movie;
}

avi_movie::~avi_movie() { (void)close(); }

bool avi_movie::open_next_part()
{
    // A part that exists already belongs to someone else (an earlier movie of the same name); it is skipped.
    constexpr int32_t most_parts = 10000;
    while (m_part < most_parts) {
        ++m_part;
        const std::string path = avi_movie_part_path(m_first_path, m_part);
        int32_t error = 0;
        avi_writer* writer = avi_writer_open(path.c_str(), m_width, m_height, 1, m_fps, &error);
        if (writer) {
            m_writer = writer;
            m_paths.push_back(path);
            return true;
        }
        if (error != EEXIST) {
            m_error = error;
            debug_log_printf(
                3, "TEX", "Could not open the next part of a movie, %s: %s", path.c_str(), std::strerror(error));
            return false;
        }
    }
    m_error = EEXIST;
    return false;
}

int32_t avi_movie::add_frame(const void* data, int32_t size)
{
    if (size < 0 || (size > 0 && !data))
        return EINVAL; // a bad argument of this call; the movie itself is fine
    if (m_error != 0 || !m_writer)
        return m_error != 0 ? m_error : EBADF;
    if (size == 0)
        return 0;
    const int32_t frames_before = m_writer->frame_count();
    const int32_t result = m_writer->add_frame(data, size);
    if (result != -1) {
        if (result != 0)
            m_error = result;
        return result;
    }
    // Full: normally the frame is in the file and only the next one goes to a new part; a frame the writer
    // refused because it would cross the limit goes into the new part itself.
    const bool stored = m_writer->frame_count() > frames_before;
    if (!stored && frames_before == 0) {
        debug_log_printf(3, "TEX", "Dropped a movie frame of %d bytes: it is too large for any movie file", size);
        return EFBIG;
    }
    const int32_t close_error = avi_writer_close(m_writer);
    m_writer = nullptr;
    if (close_error != 0) {
        m_error = close_error;
        return m_error;
    }
    if (!open_next_part())
        return m_error;
    return stored ? 0 : add_frame(data, size);
}

int32_t avi_movie::close()
{
    if (m_writer) {
        const int32_t error = avi_writer_close(m_writer);
        m_writer = nullptr;
        if (m_error == 0)
            m_error = error;
    }
    return m_error;
}
