// Movie files: the AVI layout read back byte for byte by a RIFF walker of the test's own, JPEG frames decoded
// again with libjpeg, frames that do not fit their buffer, refused movies, write errors, and movies that outgrow
// a file.

#include "core/TEX/TEX_movie.h"
#include "core/debug/debug_log.h"
#include "tools/testing/test_folder.h"

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <limits>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

// The close-on-exec flag of each of this process's descriptors that leads to path.
std::vector<bool> close_on_exec_of_descriptors_to(const std::string& path)
{
    // Gathers one flag for each open descriptor whose link in /proc/self/fd names the path, so the
    // result shows both how many descriptors lead to the file and whether each is close-on-exec.
    // The comparison is on the path text, so the caller must pass the name exactly as the kernel
    // reports it.
    std::vector<bool> flags;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // With an error code, read_symlink returns an empty path instead of throwing, so an entry
        // that cannot be read simply fails to match.
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path)
            flags.push_back(::fcntl(std::stoi(entry.path().filename()), F_GETFD) & FD_CLOEXEC);
    }
    return flags;
}

// ---- Reading the file back ----

struct movie_file {
    // The whole file in memory; the offsets passed to the readers below count from its first byte.
    std::string bytes;

    // Assembles four bytes with the lowest first, whatever the byte order of the machine. Past the
    // end it records a failure and returns a marker value, so a caller with a bad offset carries
    // on without reading outside the string. EXPECT is needed here because ASSERT can only be used
    // in functions returning void.
    uint32_t u32(size_t offset) const
    {
        EXPECT_LE(offset + 4, bytes.size());
        if (offset + 4 > bytes.size())
            return 0xdeadbeef;
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + offset);
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    uint16_t u16(size_t offset) const { return uint16_t(u32(offset) & 0xffff); }
    std::string fourcc(size_t offset) const { return offset + 4 <= bytes.size() ? bytes.substr(offset, 4) : "????"; }
};

// Reads until fread returns 0. A file that cannot be opened is recorded as a failure and comes
// back empty, so the checks that follow fail too.
movie_file read_movie(const std::string& path)
{
    movie_file file;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (!f)
        return file;
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        file.bytes.append(buffer, n);
    std::fclose(f);
    return file;
}

struct walked_frame {
    size_t chunk_pos; // of the chunk's header
    // The frame's bytes by the chunk's size field, without the pad bytes that follow them.
    std::string data;
};

struct walked_movie {
    // Position of the "LIST" header, not of the "movi" type that stands 8 bytes after it; index
    // offsets have to be converted between the two.
    size_t movi_pos = 0;
    std::vector<walked_frame> frames;
    // The words of an entry in file order: chunk code, flags, offset, size.
    std::vector<uint32_t> index; // four words per entry
};

// Walks the file as a reader would: RIFF, "hdrl", "movi" with its frame chunks, "idx1". Every chunk must end
// inside its list, every pad byte is 0x20 and brings the position to a multiple of four, and the RIFF size
// covers the file exactly.
walked_movie walk_movie(const movie_file& file, const char* frame_fourcc = "00dc")
{
    // Failures are recorded with EXPECT, and the loops break wherever going on would read outside
    // the file, so a broken movie still returns what was walked so far.
    walked_movie out;
    const std::string& b = file.bytes;
    EXPECT_EQ(file.fourcc(0), "RIFF");
    EXPECT_EQ(file.fourcc(8), "AVI ");
    // A RIFF size leaves out the 8 bytes of "RIFF" and the size field itself.
    EXPECT_EQ(size_t(file.u32(4)), b.size() - 8);
    // Steps to the next multiple of four and checks each byte passed. A 1001-byte frame whose
    // chunk starts at 224 ends at 1233, so three pad bytes bring the position to 1236. It stops at
    // the end of the file if the padding is cut short.
    auto skip_pad = [&](size_t position) {
        while (position % 4 != 0) {
            EXPECT_LT(position, b.size());
            if (position >= b.size())
                break;
            EXPECT_EQ(b[position], ' ') << "pad byte at " << position;
            ++position;
        }
        return position;
    };
    // The first chunk follows "RIFF", the size and "AVI ", 4 bytes each.
    size_t position = 12;
    // A chunk needs 8 bytes of header. A shorter tail ends the loop and is caught by the final
    // check that the position equals the file size.
    while (position + 8 <= b.size()) {
        const std::string id = file.fourcc(position);
        const size_t size = file.u32(position + 4);
        const size_t data = position + 8;
        EXPECT_LE(data + size, b.size()) << id;
        if (data + size > b.size())
            break;
        // Only the frame list is entered. Other lists, such as the headers, are stepped over whole
        // by their size.
        if (id == "LIST" && file.fourcc(data) == "movi") {
            out.movi_pos = position;
            // The list's size includes its four-byte type, so the frames start after it while the
            // end stays at data + size.
            size_t inner = data + 4;
            while (inner < data + size) {
                EXPECT_EQ(file.fourcc(inner), frame_fourcc);
                const size_t frame_size = file.u32(inner + 4);
                EXPECT_LE(inner + 8 + frame_size, data + size);
                if (inner + 8 + frame_size > data + size)
                    break;
                out.frames.push_back({ inner, b.substr(inner + 8, frame_size) });
                // The padding is skipped up to the alignment, not up to the list's end. A list
                // size that left out the last frame's pad bytes would therefore leave the position
                // beyond that end, which the check after the loop reports.
                inner = skip_pad(inner + 8 + frame_size);
            }
            EXPECT_EQ(inner, data + size) << "the movi list's size counts its pad bytes";
        } else if (id == "idx1") {
            // An index entry is four 32-bit words, 16 bytes.
            EXPECT_EQ(size % 16, 0u);
            for (size_t i = 0; i < size; i += 4)
                out.index.push_back(file.u32(data + i));
        }
        position = skip_pad(data + size);
    }
    EXPECT_EQ(position, b.size());
    return out;
}

// ---- Frames ----

std::string movie_word_text(uint32_t word)
{
    // Undoes the reading order of u32: the low byte is the first character, so 0x63643030 becomes
    // "00dc".
    return { char(word & 0xff), char((word >> 8) & 0xff), char((word >> 16) & 0xff), char(word >> 24) };
}

// Repeatable bytes that depend on the seed, so that frames can be told apart when read back. The i
// >> 7 term keeps the pattern from repeating every 256 bytes, which would hide data shifted by
// that much. With seed 1 the first two bytes are 17 and 148.
std::string movie_bytes(size_t n, unsigned seed)
{
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i)
        bytes[i] = char((i * 131 + seed * 17 + (i >> 7)) & 0xff);
    return bytes;
}

// A smooth picture with a colour per quarter: JPEG keeps it well, so a rough comparison shows wrong channels,
// flipped rows or a shifted picture.
std::vector<uint8_t> movie_rgb_picture(int width, int height)
{
    // Three bytes per pixel in the order red, green, blue, top row first, with no padding between
    // rows.
    std::vector<uint8_t> pixels(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(size_t(y) * width + x) * 3];
            const bool right = x >= width / 2;
            const bool bottom = y >= height / 2;
            p[0] = right ? 230 : 20;
            p[1] = bottom ? 200 : 40;
            // A ramp from 60 at the left edge to below 160 at the right. For width 64 the last
            // column gets 60 + 6300 / 64 = 158.
            p[2] = uint8_t(60 + (x * 100) / width);
        }
    }
    return pixels;
}

// The shell's conversion of captured pixels, as full-range YCbCr.
std::vector<uint8_t> movie_to_ycbcr(const std::vector<uint8_t>& rgb)
{
    // Fixed-point arithmetic with 8 fraction bits. The luma weights add up to 256, so white stays
    // 255, and the chroma weights nearly cancel, so greys stay at 128. For the pixel 20, 40, 60
    // the sums 9280, 3460 and -2920 give 36, 141 and 116; the negative sum is shifted to -12,
    // rounding down.
    std::vector<uint8_t> out(rgb.size());
    for (size_t i = 0; i < rgb.size(); i += 3) {
        const int r = rgb[i], g = rgb[i + 1], b = rgb[i + 2];
        out[i] = uint8_t((77 * r + 150 * g + 29 * b) >> 8);
        out[i + 1] = uint8_t(((128 * b - 84 * g - 43 * r) >> 8) + 128);
        out[i + 2] = uint8_t(((128 * r - 107 * g - 20 * b) >> 8) + 128);
    }
    return out;
}

struct movie_decode_error {
    // Must stay the first member: libjpeg only knows a pointer to this manager, and the exit
    // handler casts it back to the whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void movie_decode_error_exit(j_common_ptr cinfo)
{
    // libjpeg requires error_exit not to return, and its default ends the process. The jump lands
    // at the setjmp in movie_decode, whose frame is still active because errors are raised only
    // from calls made there.
    std::longjmp(reinterpret_cast<movie_decode_error*>(cinfo->err)->jump, 1);
}

// Decodes a JPEG to RGB, top row first; false when libjpeg refuses it.
bool movie_decode(const std::string& jpeg, int& width, int& height, std::vector<uint8_t>& rgb)
{
    // Static, so that both keep their values across longjmp; plain locals changed after setjmp
    // would be indeterminate on the way back. The price is that the function can serve only one
    // call at a time.
    static jpeg_decompress_struct cinfo;
    static movie_decode_error error;
    // The error manager is in place before the decompressor is created, since creation can already
    // report an error. jpeg_std_error fills in every handler, so the replacement of error_exit has
    // to come after it.
    cinfo.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = movie_decode_error_exit;
    // Set before the first call that can fail. Coming back here with a nonzero value means libjpeg
    // gave up; width, height and rgb may then already have been changed.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    // The decoder reads straight from the string's memory, which must stay unchanged until
    // decoding has finished.
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Reading the header picks default output settings, so the colour space is chosen after it and
    // before decompression starts.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    // The output size is settled once decompression has started.
    width = int(cinfo.output_width);
    height = int(cinfo.output_height);
    rgb.assign(size_t(width) * height * 3, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        // output_scanline advances with each row read, so it serves both as the loop's counter and
        // as the row's place in the buffer.
        JSAMPROW row = &rgb[size_t(cinfo.output_scanline) * width * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Mean absolute difference per byte over all three channels. Flipping the rows of a test picture
// moves green by 160 in every pixel while red and blue stay, which averages to about 53. Empty or
// unequally sized pictures give a value that fails any sensible limit.
double movie_mean_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(a.size());
}

// ---- The layout ----

TEST(avi_writer, header_fields_of_a_motion_jpeg_movie)
{
    test_folder folder;
    const std::string path = folder / "clip.avi";
    // Starts at a value that is neither success nor an errno code, so the check for 0 proves that
    // opening stored it.
    int32_t error = -7;
    avi_writer* writer = avi_writer_open(path.c_str(), 640, 360, 1, 30.0f, &error);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(error, 0);
    // The largest frame is neither first nor last, so the header's largest frame size cannot pass
    // by holding just one of the ends.
    const size_t sizes[] = { 1001, 4, 5000, 7 };
    for (size_t i = 0; i < std::size(sizes); ++i)
        EXPECT_EQ(writer->add_frame(movie_bytes(sizes[i], unsigned(i)).data(), int32_t(sizes[i])), 0);
    ASSERT_EQ(avi_writer_close(writer), 0);

    const movie_file file = read_movie(path);
    struct field {
        size_t offset;
        const char* fourcc; // or null: the number below
        uint32_t value;
    };
    // Taken from the file because the index position depends on it. The four chunks with headers
    // and padding take 1012 + 12 + 5008 + 16 = 6048 bytes, and the type makes it 6052, so "idx1"
    // stands at 212 + 8 + 6052 = 6272.
    const uint32_t movi_size = file.u32(216);
    // Each row is an absolute offset with either a four-character code or a number. The header
    // list starts at 12 and holds 192 bytes after its 8-byte header, which puts the frame list at
    // 212. Width and height share one word in the frame rectangle, width in the low half.
    const field fields[] = {
        { 0, "RIFF", 0 },
        { 4, nullptr, uint32_t(file.bytes.size() - 8) },
        { 8, "AVI ", 0 },
        { 12, "LIST", 0 },
        { 16, nullptr, 192 }, // "hdrl" through the end of "strl"
        { 20, "hdrl", 0 },
        { 24, "avih", 0 },
        { 28, nullptr, 56 },
        { 32, nullptr, 33333 },
        { 36, nullptr, 0 },
        { 40, nullptr, 0 },
        { 44, nullptr, 0x10 },
        { 48, nullptr, 4 },
        { 52, nullptr, 0 },
        { 56, nullptr, 1 },
        { 60, nullptr, 0 },
        { 64, nullptr, 640 },
        { 68, nullptr, 360 },
        { 72, nullptr, 0 },
        { 84, nullptr, 0 },
        { 88, "LIST", 0 },
        { 92, nullptr, 116 },
        { 96, "strl", 0 },
        { 100, "strh", 0 },
        { 104, nullptr, 56 },
        { 108, "vids", 0 },
        { 112, "mjpg", 0 },
        { 116, nullptr, 0 },
        { 120, nullptr, 0 }, // priority, language
        { 124, nullptr, 0 },
        { 128, nullptr, 33333 },
        { 132, nullptr, 1000000 },
        { 136, nullptr, 0 },
        { 140, nullptr, 4 },
        { 144, nullptr, 5000 },
        { 148, nullptr, 0xffffffff },
        { 152, nullptr, 0 },
        { 156, nullptr, 0 },
        { 160, nullptr, 640 | (360u << 16) },
        { 164, "strf", 0 },
        { 168, nullptr, 40 },
        { 172, nullptr, 40 },
        { 176, nullptr, 640 },
        { 180, nullptr, 360 },
        { 184, nullptr, 1 | (24u << 16) },
        { 188, "MJPG", 0 },
        { 192, nullptr, 640 * 360 * 3 },
        { 196, nullptr, 0 },
        { 208, nullptr, 0 },
        { 212, "LIST", 0 },
        { 220, "movi", 0 },
        { 224, "00dc", 0 },
        { 228, nullptr, 1001 },
        { 212 + 8 + movi_size, "idx1", 0 },
        { 212 + 12 + movi_size, nullptr, 16 * 4 },
    };
    for (const field& f : fields) {
        SCOPED_TRACE(testing::Message() << "offset " << f.offset);
        if (f.fourcc)
            EXPECT_EQ(file.fourcc(f.offset), f.fourcc);
        else
            EXPECT_EQ(file.u32(f.offset), f.value);
    }
}

TEST(avi_writer, frame_chunks_pad_to_four_and_the_index_points_at_them)
{
    test_folder folder;
    const std::string path = folder / "frames.avi";
    avi_writer* writer = avi_writer_open(path.c_str(), 64, 48, 1, 25.0f, nullptr);
    ASSERT_NE(writer, nullptr);
    // The sizes cover every remainder by four, needing 3, 2, 1 and 0 pad bytes, and then a single
    // byte and an empty frame, which still gets a chunk and an index entry.
    const size_t sizes[] = { 1001, 1002, 1003, 1004, 1, 0 };
    std::vector<std::string> frames;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        frames.push_back(movie_bytes(sizes[i], unsigned(i) + 3));
        EXPECT_EQ(writer->add_frame(frames.back().data(), int32_t(sizes[i])), 0);
    }
    ASSERT_EQ(avi_writer_close(writer), 0);

    const movie_file file = read_movie(path);
    const walked_movie movie = walk_movie(file);
    EXPECT_EQ(movie.movi_pos, 212u);
    ASSERT_EQ(movie.frames.size(), frames.size());
    ASSERT_EQ(movie.index.size(), 4 * frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(movie.frames[i].data, frames[i]);
        EXPECT_EQ(movie.frames[i].chunk_pos % 4, 0u);
        EXPECT_EQ(movie_word_text(movie.index[4 * i]), "00dc");
        EXPECT_EQ(movie.index[4 * i + 1], 16u);
        // Offsets count from the "movi" type, 8 bytes after the list header. The first frame at
        // 224 thus has offset 224 - 212 - 8 = 4, the second at 1236 has 1016.
        EXPECT_EQ(movie.index[4 * i + 2], movie.frames[i].chunk_pos - movie.movi_pos - 8);
        EXPECT_EQ(movie.index[4 * i + 3], sizes[i]);
    }
    // The 1001-byte frame is followed by three pad bytes, not counted in its size.
    EXPECT_EQ(movie.frames[1].chunk_pos, 224u + 8 + 1001 + 3);
    EXPECT_EQ(file.u32(48), frames.size()); // total frames
    EXPECT_EQ(file.u32(144), 1004u); // the largest frame
}

TEST(avi_writer, a_movie_without_frames_is_complete)
{
    test_folder folder;
    const std::string path = folder / "leer – überflug.avi"; // UTF-8 names reach the file system as they are
    avi_writer* writer = avi_writer_open(path.c_str(), 320, 200, 1, 20.0f, nullptr);
    ASSERT_NE(writer, nullptr);
    // Close-on-exec: a program started while the movie records does not hold its file.
    EXPECT_EQ(close_on_exec_of_descriptors_to(path), std::vector<bool> { true });
    ASSERT_EQ(avi_writer_close(writer), 0);
    const movie_file file = read_movie(path);
    const walked_movie movie = walk_movie(file);
    EXPECT_EQ(file.u32(48), 0u);
    EXPECT_EQ(file.u32(140), 0u);
    EXPECT_EQ(file.u32(144), 0u);
    EXPECT_EQ(file.u32(216), 4u); // the "movi" type alone
    EXPECT_EQ(file.fourcc(224), "idx1");
    EXPECT_EQ(file.u32(228), 0u);
    // 212 bytes of headers, 12 for the empty frame list and 8 for an index header without entries.
    EXPECT_EQ(file.bytes.size(), 232u);
    EXPECT_TRUE(movie.frames.empty());
}

TEST(avi_writer, uncompressed_streams_describe_dib_frames)
{
    test_folder folder;
    const std::string path = folder / "dib.avi";
    // The fourth argument 0 instead of 1 selects uncompressed frames, which changes the stream's
    // handler and the frame chunks' code. A 4 x 2 picture at 3 bytes per pixel is 24 bytes, and
    // its 12-byte rows are already multiples of four.
    avi_writer* writer = avi_writer_open(path.c_str(), 4, 2, 0, 10.0f, nullptr);
    ASSERT_NE(writer, nullptr);
    const std::string frame = movie_bytes(24, 1);
    EXPECT_EQ(writer->add_frame(frame.data(), 24), 0);
    ASSERT_EQ(avi_writer_close(writer), 0);
    const movie_file file = read_movie(path);
    EXPECT_EQ(file.fourcc(112), "DIB ");
    EXPECT_EQ(file.u32(188), 0u);
    EXPECT_EQ(file.u32(192), 0u);
    const walked_movie movie = walk_movie(file, "00db");
    ASSERT_EQ(movie.frames.size(), 1u);
    EXPECT_EQ(movie_word_text(movie.index[0]), "00db");
}

TEST(avi_writer, frame_duration_rounds_half_away_from_zero)
{
    // The duration is 1000000 / fps to the nearest microsecond: 24 fps is 41666.67 and gives
    // 41667, 60 fps is 16666.67 and gives 16667. A million frames per second is the fastest rate
    // here, at one microsecond.
    const struct {
        float fps;
        int32_t usec;
    } cases[] = { { 30.0f, 33333 }, { 29.97f, 33367 }, { 20.0f, 50000 }, { 24.0f, 41667 }, { 60.0f, 16667 },
        { 0.5f, 2000000 }, { 1000000.0f, 1 } };
    test_folder folder;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        EXPECT_EQ(avi_microseconds_per_frame(c.fps), c.usec);
        // A new name for each case, because opening refuses a file that exists.
        const std::string path = folder / ("rate" + std::to_string(n++) + ".avi");
        avi_writer* writer = avi_writer_open(path.c_str(), 8, 8, 1, c.fps, nullptr);
        ASSERT_NE(writer, nullptr);
        ASSERT_EQ(avi_writer_close(writer), 0);
        const movie_file file = read_movie(path);
        // The main header and the stream header must carry the same duration; the stream expresses
        // its rate as 1000000 over that number.
        EXPECT_EQ(file.u32(32), uint32_t(c.usec));
        EXPECT_EQ(file.u32(128), uint32_t(c.usec));
        EXPECT_EQ(file.u32(132), 1000000u);
    }
}

TEST(avi_writer, movies_that_cannot_be_made_are_refused_without_touching_files)
{
    test_folder folder;
    folder.write("taken.avi", "an earlier movie");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Three million fps would round to a duration of 0 microseconds. A width of 40000 is beyond a
    // signed 16-bit field. For 30000 x 30000 each side fits alone, but three bytes per pixel make
    // 2.7 billion, more than a signed 32-bit size holds.
    const struct {
        const char* name;
        std::string path;
        int32_t width, height;
        float fps;
        int32_t error;
    } cases[] = {
        { "zero fps", folder / "a.avi", 64, 64, 0.0f, EINVAL },
        { "negative fps", folder / "a.avi", 64, 64, -30.0f, EINVAL },
        { "fps not a number", folder / "a.avi", 64, 64, nan, EINVAL },
        { "infinite fps", folder / "a.avi", 64, 64, inf, EINVAL },
        { "fps beyond a microsecond", folder / "a.avi", 64, 64, 3.0e6f, EINVAL },
        { "no width", folder / "a.avi", 0, 64, 30.0f, EINVAL },
        { "negative height", folder / "a.avi", 64, -4, 30.0f, EINVAL },
        { "wider than a frame rectangle", folder / "a.avi", 40000, 2, 30.0f, EINVAL },
        { "more pixels than a frame size", folder / "a.avi", 30000, 30000, 30.0f, EINVAL },
        { "missing folder", folder / "no/such/folder/a.avi", 64, 64, 30.0f, ENOENT },
        { "existing file", folder / "taken.avi", 64, 64, 30.0f, EEXIST },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at the success value, so the check shows that a refusal stores its reason.
        int32_t error = 0;
        EXPECT_EQ(avi_writer_open(c.path.c_str(), c.width, c.height, 1, c.fps, &error), nullptr);
        EXPECT_EQ(error, c.error);
        int32_t movie_error = 0;
        // The movie that spans several files must refuse the same inputs with the same codes as
        // the single-file writer below it.
        EXPECT_EQ(avi_movie::open(c.path, c.width, c.height, c.fps, movie_error), nullptr);
        EXPECT_EQ(movie_error, c.error);
    }
    EXPECT_EQ(folder.read("taken.avi"), "an earlier movie");
    // An invalid size or rate has to be noticed before the file is created, or an empty one would
    // be left here.
    EXPECT_FALSE(folder.exists("a.avi"));
}

// Files of this process stop growing at a size for one scope: writes beyond it fail with EFBIG, as on a full disk.
class movie_file_size_limit {
public:
    explicit movie_file_size_limit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        // Ignored before the limit is lowered, so that no write can meet the limit while the
        // signal is still deadly. Both the limit and the handler belong to the whole process, so
        // every file written in the scope is affected.
        m_previous_handler = std::signal(SIGXFSZ, SIG_IGN); // the default would end the process
        rlimit limit = m_previous;
        // Only the soft limit changes. The hard limit stays where it was, which lets the
        // destructor raise the soft one again without privileges.
        limit.rlim_cur = bytes;
        m_set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~movie_file_size_limit()
    {
        // The limit goes back before the handler; in the other order a write in between could end
        // the process.
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previous_handler);
    }
    // A constructor cannot use ASSERT, so the test asks here whether the limit really applies.
    bool set() const { return m_set; }

private:
    rlimit m_previous {};
    void (*m_previous_handler)(int) = nullptr;
    bool m_set = false;
};

TEST(avi_writer, the_first_write_error_sticks_and_close_answers_it)
{
    test_folder folder;
    const std::string path = folder / "limited.avi";
    avi_writer* writer = avi_writer_open(path.c_str(), 64, 48, 1, 30.0f, nullptr);
    ASSERT_NE(writer, nullptr);
    const std::string frame = movie_bytes(20000, 5);
    // Written before the limit is set. This frame ends at 224 + 8 + 20000 = 20232, below the 30000
    // to come, while a second one would end at 40240.
    EXPECT_EQ(writer->add_frame(frame.data(), 20000), 0);
    int32_t closed = -1;
    {
        movie_file_size_limit limit(30000);
        ASSERT_TRUE(limit.set());
        EXPECT_EQ(writer->add_frame(frame.data(), 20000), EFBIG);
        // A much smaller frame still gets the first error: the writer keeps it and does not start
        // afresh.
        EXPECT_EQ(writer->add_frame(frame.data(), 8), EFBIG);
        EXPECT_EQ(writer->error(), EFBIG);
        // Closed while the limit still holds; the answer is kept in a variable and checked after
        // the limit is lifted.
        closed = avi_writer_close(writer);
    }
    EXPECT_EQ(closed, EFBIG);

    // The movie stops at its error too, and says so again on every frame and at close.
    int32_t error = 0;
    auto movie = avi_movie::open(folder / "movie.avi", 64, 48, 30.0f, error);
    ASSERT_NE(movie, nullptr);
    {
        // Below the size of a single frame, so already the first one fails.
        movie_file_size_limit limit(10000);
        ASSERT_TRUE(limit.set());
        EXPECT_EQ(movie->add_frame(frame.data(), 20000), EFBIG);
        EXPECT_EQ(movie->add_frame(frame.data(), 8), EFBIG);
        EXPECT_EQ(movie->close(), EFBIG);
    }
    EXPECT_EQ(movie->paths().size(), 1u);
}

// ---- The end of a file ----

// Frames of this size make a file at this frame size full after three frames: the limit keeps width x height x 8
// bytes of room below 2 GiB, here all but 128 KiB.
constexpr int32_t full_width = 16384;
// One less than the width on purpose: 16384 x 16383 x 8 is 2147352576, which leaves 131072 bytes
// below 2 GiB, while a height of 16384 would leave none.
constexpr int32_t full_height = 16383;
// A chunk takes 50008 bytes without padding. After two the file has reached 224 + 100016 = 100240,
// after three 150248, past the 131072 left by the frame size. Changing any of the three constants
// changes the frames per file that the tests below expect.
constexpr int32_t full_frame = 50000;

// For the writer, being full is an answer of -1 and not an error: the frame that fills the file is
// kept, later ones are turned away, and closing still returns 0.
TEST(avi_writer, a_full_file_says_so_and_stays_valid_when_the_caller_goes_on)
{
    test_folder folder;
    const std::string path = folder / "full.avi";
    avi_writer* writer = avi_writer_open(path.c_str(), full_width, full_height, 1, 30.0f, nullptr);
    ASSERT_NE(writer, nullptr);
    std::vector<std::string> frames;
    for (unsigned i = 0; i < 3; ++i)
        frames.push_back(movie_bytes(full_frame, i));
    EXPECT_EQ(writer->add_frame(frames[0].data(), full_frame), 0);
    EXPECT_EQ(writer->add_frame(frames[1].data(), full_frame), 0);
    EXPECT_EQ(writer->add_frame(frames[2].data(), full_frame), -1); // in the file, and the last one
    EXPECT_EQ(writer->add_frame(frames[0].data(), full_frame), -1); // refused: nothing written
    EXPECT_EQ(writer->frame_count(), 3);
    ASSERT_EQ(avi_writer_close(writer), 0);
    const movie_file file = read_movie(path);
    const walked_movie movie = walk_movie(file);
    ASSERT_EQ(movie.frames.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(movie.frames[i].data, frames[i]);
    EXPECT_EQ(file.u32(48), 3u);
}

// The movie hides the writer's -1 by opening another file, so its caller sees 0 for every frame. A
// number already taken on disk is passed over, and counting goes on from the one used: after "clip
// 3.avi" comes "clip 4.avi".
TEST(avi_movie, a_full_movie_goes_on_in_the_next_part_and_leaves_the_others_whole)
{
    const struct {
        const char* name;
        std::vector<std::string> existing; // files there before the movie
        std::vector<std::string> parts;
    } cases[] = {
        { "fresh folder", {}, { "clip.avi", "clip 2.avi", "clip 3.avi" } },
        { "a second part exists", { "clip 2.avi" }, { "clip.avi", "clip 3.avi", "clip 4.avi" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_folder folder;
        for (const std::string& name : c.existing)
            folder.write(name, "someone else's file");
        int32_t error = -1;
        auto movie = avi_movie::open(folder / "clip.avi", full_width, full_height, 30.0f, error);
        ASSERT_NE(movie, nullptr);
        EXPECT_EQ(error, 0);
        std::vector<std::string> frames;
        for (unsigned i = 0; i < 7; ++i) {
            frames.push_back(movie_bytes(full_frame, i + 40));
            EXPECT_EQ(movie->add_frame(frames.back().data(), full_frame), 0) << i;
            // A size of 0 is what the encoder returns for a frame it dropped, so its result can be
            // handed on unchecked. The writer itself differs: there an empty frame becomes an
            // empty chunk.
            EXPECT_EQ(movie->add_frame(nullptr, 0), 0); // a dropped frame leaves no trace
        }
        EXPECT_EQ(movie->close(), 0);
        // Closing again is allowed and gives the same answer.
        EXPECT_EQ(movie->close(), 0);

        std::vector<std::string> want_paths;
        for (const std::string& name : c.parts)
            want_paths.push_back(folder / name);
        EXPECT_EQ(movie->paths(), want_paths);
        for (const std::string& name : c.existing)
            EXPECT_EQ(folder.read(name), "someone else's file");
        const size_t frames_per_part[] = { 3, 3, 1 };
        // Runs on across the parts, so a frame lost, doubled or swapped where one file ends and
        // the next begins shows up as a mismatch.
        size_t next = 0;
        for (size_t part = 0; part < c.parts.size(); ++part) {
            SCOPED_TRACE(c.parts[part]);
            const movie_file file = read_movie(folder / c.parts[part]);
            const walked_movie walked = walk_movie(file);
            ASSERT_EQ(walked.frames.size(), frames_per_part[part]);
            EXPECT_EQ(file.u32(48), frames_per_part[part]);
            for (const walked_frame& frame : walked.frames)
                EXPECT_EQ(frame.data, frames[next++]);
        }
        EXPECT_EQ(next, frames.size());
    }
}

TEST(avi_movie, a_part_that_cannot_be_made_stops_the_movie_and_keeps_what_was_written)
{
    test_folder folder;
    // Puts a file into the folder so that the folder exists when the movie is opened in it.
    folder.write("takes/.keep", "");
    int32_t error = -1;
    auto movie = avi_movie::open(folder / "takes/clip.avi", full_width, full_height, 30.0f, error);
    ASSERT_NE(movie, nullptr);
    std::vector<std::string> frames;
    for (unsigned i = 0; i < 4; ++i)
        frames.push_back(movie_bytes(full_frame, i + 70));
    EXPECT_EQ(movie->add_frame(frames[0].data(), full_frame), 0);
    EXPECT_EQ(movie->add_frame(frames[1].data(), full_frame), 0);
    // The open part moves with its folder; the next part's folder is gone.
    ASSERT_EQ(std::rename((folder / "takes").c_str(), (folder / "moved").c_str()), 0);
    EXPECT_EQ(movie->add_frame(frames[2].data(), full_frame), ENOENT); // written, then no next part
    EXPECT_EQ(movie->add_frame(frames[3].data(), full_frame), ENOENT); // nothing more is written
    EXPECT_EQ(movie->close(), ENOENT);
    // The list keeps the name the part was opened under, and the part that could not be made is
    // not added.
    EXPECT_EQ(movie->paths(), std::vector<std::string> { folder / "takes/clip.avi" });

    const movie_file file = read_movie(folder / "moved/clip.avi");
    const walked_movie walked = walk_movie(file);
    // The third frame is in the file although its call returned an error, and the walk shows that
    // the part was still completed with its sizes and index.
    ASSERT_EQ(walked.frames.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(walked.frames[i].data, frames[i]);
    // The movie does not create the missing folder to go on.
    EXPECT_FALSE(folder.exists("takes"));
}

// The first part keeps its name unchanged. For later parts the number goes before a final ".avi",
// and a name with another ending or none gets the number and ".avi" appended. The dots within a
// time of day are not taken for the start of an extension.
TEST(avi_movie, part_names)
{
    const struct {
        const char* first;
        int32_t part;
        const char* want;
    } cases[] = {
        { "/m/Corvida Installer - 2026-12-14 08.00.00.avi", 1, "/m/Corvida Installer - 2026-12-14 08.00.00.avi" },
        { "/m/Corvida Installer - 2026-12-14 08.00.00.avi", 2, "/m/Corvida Installer - 2026-12-14 08.00.00 2.avi" },
        { "clip.avi", 3, "clip 3.avi" },
        { "clip", 2, "clip 2.avi" },
        { "clip.AVI.bak", 2, "clip.AVI.bak 2.avi" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(avi_movie_part_path(c.first, c.part), c.want) << c.first << " " << c.part;
}

// ---- JPEG frames ----

TEST(jpeg_frame_encoder, frames_decode_to_the_picture_given)
{
    // The 37 x 21 case is no multiple of JPEG's 8-pixel blocks in either direction, so the encoder
    // has to fill up the blocks at the right and bottom edges.
    const struct {
        const char* name;
        int width, height, quality, ycbcr;
    } cases[] = {
        { "rgb", 64, 48, 90, 0 },
        { "ycbcr", 64, 48, 90, 1 },
        { "odd size", 37, 21, 75, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> rgb = movie_rgb_picture(c.width, c.height);
        // Whichever form goes in, the decoded result is compared with the RGB picture, so an
        // encoder that ignored its ycbcr flag would give visibly wrong colours.
        const std::vector<uint8_t> input = c.ycbcr ? movie_to_ycbcr(rgb) : rgb;
        jpeg_frame_encoder_handle encoder(jpeg_frame_encoder_create(c.width, c.height, c.quality, c.ycbcr));
        ASSERT_NE(encoder, nullptr);
        // The caller provides the buffer and must make it at least this large; encode is given no
        // size of its own.
        std::vector<uint8_t> output(size_t(encoder->output_capacity()));
        const int32_t size = encoder->encode(input.data(), output.data());
        ASSERT_GT(size, 0);
        ASSERT_LE(size, encoder->output_capacity());

        // Through a movie file and back, as a player would find the first frame.
        test_folder folder;
        int32_t error = 0;
        auto movie = avi_movie::open(folder / "picture.avi", c.width, c.height, 20.0f, error);
        ASSERT_NE(movie, nullptr);
        EXPECT_EQ(movie->add_frame(output.data(), size), 0);
        ASSERT_EQ(movie->close(), 0);
        const walked_movie walked = walk_movie(read_movie(folder / "picture.avi"));
        ASSERT_EQ(walked.frames.size(), 1u);

        int width = 0, height = 0;
        // Decoding gets the chunk's bytes without padding, and comparing the size first guards
        // against a picture of the right byte count but another shape.
        std::vector<uint8_t> decoded;
        ASSERT_TRUE(movie_decode(walked.frames[0].data, width, height, decoded));
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        // Rough: JPEG and the integer colour conversion both lose a little, a wrong channel order or row order
        // loses a lot (the quarters differ by more than 150).
        EXPECT_LT(movie_mean_difference(decoded, rgb), 8.0);
    }
}

TEST(jpeg_frame_encoder, a_frame_too_large_for_its_buffer_is_dropped_without_writing_past_it)
{
    test_folder folder;
    // The log goes to the test's own folder, where the message about the dropped frame is read at
    // the end.
    debug_log_init(folder.path());
    // Noise at full quality: the tables alone are larger than a 16 x 16 frame's 768 bytes.
    const struct {
        int width, height, quality;
    } cases[] = { { 16, 16, 100 }, { 8, 8, 50 }, { 1, 1, 10 }, { 40, 8, 100 } };
    // The capacities are three bytes per pixel: 768, 192, 3 and 960 bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " q" << c.quality);
        jpeg_frame_encoder_handle encoder(jpeg_frame_encoder_create(c.width, c.height, c.quality, 0));
        ASSERT_NE(encoder, nullptr);
        const std::string noise = movie_bytes(size_t(c.width) * c.height * 3, 99);
        const size_t capacity = size_t(encoder->output_capacity());
        // Exactly the capacity (an address sanitiser sees one byte too far), then guard bytes after a copy.
        std::vector<uint8_t> exact(capacity);
        // Captures both encode calls. Only EXPECT is used until the capture is fetched, as an
        // early return from ASSERT would leave it running.
        testing::internal::CaptureStderr();
        EXPECT_EQ(encoder->encode(reinterpret_cast<const uint8_t*>(noise.data()), exact.data()), 0);
        // The same encoder is used again after dropping a frame, so it must have come through the
        // failure in a usable state.
        std::vector<uint8_t> guarded(capacity + 64, 0xab);
        EXPECT_EQ(encoder->encode(reinterpret_cast<const uint8_t*>(noise.data()), guarded.data()), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Error: JPEG compressor ran out of buffer space\n"), std::string::npos);
        for (size_t i = capacity; i < guarded.size(); ++i)
            ASSERT_EQ(guarded[i], 0xab) << "byte " << i << " past the buffer";
    }
    // Flushed before the file is read, so that lines still held back are in it.
    debug_log_flush_all();
    const std::string log = folder.read("Corvida Installer Log.txt");
    debug_log_shutdown();
    EXPECT_NE(log.find("Dropped a movie frame: its JPEG data would not fit in 768 bytes"), std::string::npos) << log;
}

// The longest side is 32767, the largest signed 16-bit number; 32768 is refused. In 30000 x 30000
// the sides are allowed, but three bytes per pixel exceed a signed 32-bit size.
TEST(jpeg_frame_encoder, sizes_that_cannot_be_frames_are_refused)
{
    const struct {
        int32_t width, height;
        bool made;
    } cases[] = { { 1, 1, true }, { 32767, 1, true }, { 0, 8, false }, { 8, -1, false }, { 32768, 1, false },
        { 30000, 30000, false } };
    for (const auto& c : cases) {
        jpeg_frame_encoder_handle encoder(jpeg_frame_encoder_create(c.width, c.height, 80, 0));
        EXPECT_EQ(encoder != nullptr, c.made) << c.width << "x" << c.height;
    }
    // Destroying null must do nothing.
    jpeg_frame_encoder_destroy(nullptr);
}

} // namespace
