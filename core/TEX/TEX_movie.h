#pragma once
// Movie files: JPEG frames compressed in memory and a RIFF AVI writer for one Motion-JPEG video stream with a
// legacy index and no audio, the kind of file common players and tools read.
//
// jpeg_frame_encoder compresses one frame at a time into a buffer of width x height x 3 bytes. A frame whose JPEG
// data does not fit is dropped: encode answers 0, says so on the error stream and in the log, and has written
// nothing past the buffer. Nothing of a dropped frame may reach the file, so callers skip add_frame for it.
//
// avi_writer appends frames to one file. RIFF sizes are 32-bit, so a file ends short of 2 GiB: add_frame answers
// -1 once the file and its future index come within width x height x 8 bytes of the limit, and refuses (again -1,
// nothing written) any frame that would still take it past the limit. avi_movie goes on in the next part,
// "<name> 2.avi", then "<name> 3.avi", and so on.
//
// Files are created, never overwritten: a path that names an existing file is refused with EEXIST, so a second
// part can never truncate the first, nor a new movie an old one.
//
// Errors are C runtime error numbers (errno values). Output errors are sticky: after the first failed write, seek
// or tell every later file operation is skipped, and add_frame and close answer that error.
//
// Threads: neither the encoder nor the writer locks. One encoder per compressing task; a writer or movie is used
// by one thread at a time. The shell's movie recorder numbers its frames on pool workers, several at once, so its
// frame count must be taken with one atomic fetch-and-add (never a read followed by a store), and its writer
// thread puts the frames into the movie in that order.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// ---- JPEG frames ----

class jpeg_frame_encoder {
public:
    // Compresses width x height x 3 bytes of pixels, top row first, no row padding, into output, which must hold
    // output_capacity() bytes. Answers the compressed size, or 0 when the frame did not fit (or the library
    // failed): the frame is dropped and logged, and no byte past output_capacity() was written.
    int32_t encode(const uint8_t* pixels, uint8_t* output) const;

    // width x height x 3: both the size of a frame's pixels and the room the JPEG data gets.
    int32_t output_capacity() const { return width * height * 3; }

    int32_t width = 0;
    int32_t height = 0;
    int32_t quality = 0; // the library's quality scale, 0 to 100
    int32_t input_is_ycbcr = 0; // 1: the pixels are YCbCr; anything else: RGB
};

// Null when the size cannot be a movie frame: width and height 1 to 32767, and width x height x 3 within a signed
// 32-bit size. The caller owns the encoder and frees it with jpeg_frame_encoder_destroy.
jpeg_frame_encoder* jpeg_frame_encoder_create(int32_t width, int32_t height, int32_t quality, int32_t input_is_ycbcr);
// Null is allowed.
void jpeg_frame_encoder_destroy(jpeg_frame_encoder* encoder);

struct jpeg_frame_encoder_deleter {
    void operator()(jpeg_frame_encoder* encoder) const { jpeg_frame_encoder_destroy(encoder); }
};
using jpeg_frame_encoder_handle = std::unique_ptr<jpeg_frame_encoder, jpeg_frame_encoder_deleter>;

// ---- The AVI writer ----

class avi_writer;

// An open chunk or list. The writer patches its size when it is closed.
struct avi_chunk {
    avi_writer* writer = nullptr; // null once closed
    int32_t size_pos = 0; // where its size field is
    int32_t data_pos = 0; // just after its size field
};

class avi_writer {
public:
    // Appends one frame ("00dc" for Motion-JPEG, "00db" otherwise). Answers -1 when the file is nearly full (the
    // frame is in the file; close it and go on in another) or when the frame would not fit below the RIFF limit
    // (nothing written); otherwise the sticky error number, 0 when all is well. A negative size or null data
    // with a positive size answers EINVAL and writes nothing.
    int32_t add_frame(const void* data, int32_t size);

    int32_t error() const { return m_error; }
    int32_t frame_count() const { return int32_t(m_index.size()); }

    // Closes the file as it stands, without index or final headers: avi_writer_close is the way to end a movie.
    ~avi_writer();

private:
    friend avi_writer* avi_writer_open(
        const char* path, int32_t width, int32_t height, int32_t mjpeg, float fps, int32_t* out_error);
    friend int32_t avi_writer_close(avi_writer* writer);
    struct index_entry {
        int32_t position; // of the frame chunk's header
        int32_t size; // frame bytes
    };

    avi_writer() = default;
    avi_writer(const avi_writer&) = delete;
    avi_writer& operator=(const avi_writer&) = delete;

    // The file operations, all skipped once m_error is set.
    void write_bytes(const void* bytes, size_t length);
    void write_u32(uint32_t value);
    void write_u16(uint16_t value);
    void write_fourcc(const char* fourcc);
    int64_t tell();
    void seek(int64_t position);
    void fail(int error_number);

    // "LIST"/"RIFF" lists write their type right after the size, so the type counts in the list's size.
    avi_chunk open_chunk(const char* fourcc);
    avi_chunk open_list(const char* fourcc, const char* type);
    void close_chunk(avi_chunk& chunk);
    const char* frame_fourcc() const { return m_mjpeg ? "00dc" : "00db"; }

    void* m_file = nullptr; // a std::FILE*; null when opening failed
    int32_t m_error = 0;
    avi_chunk m_riff;
    std::unique_ptr<avi_chunk> m_movi; // null before "movi" is opened and after it is closed
    int32_t m_total_frames_pos = 0;
    int32_t m_length_pos = 0;
    int32_t m_buffer_size_pos = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_mjpeg = 0;
    int32_t m_max_frame_size = 0;
    std::vector<index_entry> m_index;
    int32_t m_movi_pos = 0;
    bool m_full = false; // add_frame has answered -1
};

// Creates the file (UTF-8 path; an existing file is refused with EEXIST) and writes the headers up to the "movi"
// list. Answers null with the error number in out_error (which may be null) when the file cannot be created or
// written, or EINVAL when the movie cannot be described: fps not above zero (or so high that a frame lasts less
// than half a microsecond), width or height outside 1 to 32767, or width x height x 3 beyond a signed 32-bit size.
// A file this call created and could not finish is removed. mjpeg: non-zero for Motion-JPEG frames; zero
// describes uncompressed 24-bit frames.
avi_writer* avi_writer_open(
    const char* path, int32_t width, int32_t height, int32_t mjpeg, float fps, int32_t* out_error);
// Writes the index and the final header fields, closes the file and deletes the writer. Answers the first error of
// the file's writing, closing included (buffered bytes reach the disk only then). A null writer answers 0.
int32_t avi_writer_close(avi_writer* writer);

// roundf(1000000 / fps), half away from zero: the frame duration avih and strh record.
int32_t avi_microseconds_per_frame(float fps);

// ---- Movies that outgrow one file ----

// "<stem> <part>.avi" for part 2 and later, the first path itself for part 1 ("clip.avi", "clip 2.avi"). A first
// path without the ".avi" extension gets " <part>" and ".avi" appended to it whole.
std::string avi_movie_part_path(std::string_view first_path, int32_t part);

// A Motion-JPEG movie over as many AVI files as it needs. When a file is full it is closed (a complete, playable
// file) and the movie goes on in the next part whose file does not exist yet; existing files are skipped, never
// touched. After an error nothing more is written; the error stays. The shell's movie writer records through
// it, so a full file is never reopened under its own name.
class avi_movie {
public:
    // Opens the first part at path. Null with out_error set as avi_writer_open does (fps not above zero: EINVAL).
    static std::unique_ptr<avi_movie> open(
        std::string_view path, int32_t width, int32_t height, float fps, int32_t& out_error);
    ~avi_movie();
    avi_movie(const avi_movie&) = delete;
    avi_movie& operator=(const avi_movie&) = delete;

    // Appends one JPEG frame. A frame of size 0 (one the encoder dropped) is skipped. Answers 0 or the error.
    int32_t add_frame(const void* data, int32_t size);
    // Closes the current part; answers the first error of the movie. Later calls answer the same.
    int32_t close();

    int32_t error() const { return m_error; }
    // The files written so far, in order.
    const std::vector<std::string>& paths() const { return m_paths; }

private:
    avi_movie() = default;
    // Opens the first free part after the current one; false (with m_error) when none can be made.
    bool open_next_part();

    std::string m_first_path;
    int32_t m_width = 0;
    int32_t m_height = 0;
    float m_fps = 0.0f;
    int32_t m_part = 0;
    avi_writer* m_writer = nullptr; // owned; closed through avi_writer_close
    int32_t m_error = 0;
    std::vector<std::string> m_paths;
};
