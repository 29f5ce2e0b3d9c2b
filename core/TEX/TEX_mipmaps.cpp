// Mip-chain generation on the CPU.
//
// The filter depends on the component count of the format and the mode:
//
//   components   colour (0)                       normal (128)                linear (256)
//   1            sRGB-aware, from the source      integer box, level by level  integer box, level by level
//   2            linear, from the source          normal, level by level       integer box, level by level
//   3            sRGB-aware, from the source      normal, level by level       integer box, level by level
//   4            sRGB-aware RGB, linear alpha,    normal, from the source      integer box, level by level
//                from the source
//
// "From the source" averages every level over its whole block of source pixels; "level by level" averages the
// previous level's output bytes 2x2 (2x1 or 1x2 once a dimension is 1), and only the first stored level comes
// straight from the source. Both are computed by one walk over the source rows: each level keeps one row of sums,
// a finished row of a level is written out (when the level is stored) and handed on to the next level, either as
// its sums (from the source) or as its output bytes (level by level). The memory used is about two source rows of
// sums, whatever the image size.
//
// An odd dimension above 1 gives its last output pixel the remaining three source pixels, so every source pixel
// counts once; for the power-of-two images the loaders produce, every block is exactly 2^k x 2^k.

#include "core/TEX/TEX_image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

enum class mipgen_filter : uint8_t {
    srgb, // sRGB-decoded averages of every component (the fourth, when there is one, averaged linearly)
    linear, // integer averages of every component
    normal, // unit vectors from R and G, the remaining components averaged linearly
};

// Sums per output pixel: one per component, and for normals x, y, z in place of R and G.
int32_t mipgen_sum_channels(mipgen_filter filter, int32_t components)
{
    return filter == mipgen_filter::normal ? 3 + (components - 2) : components;
}

const std::array<double, 256>& mipgen_srgb_to_linear_table()
{
    static const std::array<double, 256> table = [] {
        std::array<double, 256> values {};
        for (int i = 0; i < 256; ++i) {
            const double c = i / 255.0;
            values[i] = c <= 0.04045 ? c / 12.92 : std::exp(2.4 * std::log(c * 0.9478673 + 0.0521327));
        }
        return values;
    }();
    return table;
}

// The encoding as written: c x 12.92 up to 0.0031308, else 1.055 x c^0.41666 - 0.055; x 255, clamped, truncated.
uint8_t mipgen_encode_srgb_directly(double c)
{
    const double encoded = c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 0.41666) - 0.055;
    return static_cast<uint8_t>(std::clamp(encoded * 255.0, 0.0, 255.0));
}

// threshold[b] is the smallest linear value that encodes to byte b or above (b = 1 … 255). The encoding only
// grows with its input, so counting the thresholds at or below a value gives exactly the byte the formula gives,
// with eight comparisons instead of a power per component.
const std::array<double, 256>& mipgen_srgb_thresholds()
{
    static const std::array<double, 256> thresholds = [] {
        std::array<double, 256> values {};
        values[0] = -std::numeric_limits<double>::infinity();
        for (int b = 1; b < 256; ++b) {
            // In doubles 1.055 - 0.055 falls just short of 1, so 1.0 itself encodes to 254 and the threshold of
            // 255 lies a little above it; 2.0 encodes to 255 after clamping.
            double low = 0.0; // encodes below b
            double high = 2.0; // encodes to b or above
            while (std::nextafter(low, high) < high) {
                const double middle = low + (high - low) / 2;
                if (middle <= low || middle >= high)
                    break;
                (mipgen_encode_srgb_directly(middle) >= b ? high : low) = middle;
            }
            values[b] = high;
        }
        return values;
    }();
    return thresholds;
}

// The byte at the start of each of 4096 equal steps of the linear range: a first guess that the thresholds then
// correct by a step or two at most (the encoding rises by less than one byte per step but near 0).
constexpr int mipgen_srgb_buckets = 4096;

const std::array<uint8_t, mipgen_srgb_buckets + 1>& mipgen_srgb_bucket_bytes()
{
    static const std::array<uint8_t, mipgen_srgb_buckets + 1> bytes = [] {
        std::array<uint8_t, mipgen_srgb_buckets + 1> values {};
        const auto& thresholds = mipgen_srgb_thresholds();
        for (int i = 0; i <= mipgen_srgb_buckets; ++i) {
            const double c = static_cast<double>(i) / mipgen_srgb_buckets;
            values[i] = static_cast<uint8_t>(
                std::upper_bound(thresholds.begin() + 1, thresholds.end(), c) - thresholds.begin() - 1);
        }
        return values;
    }();
    return bytes;
}

uint8_t mipgen_linear_to_srgb_byte(double c)
{
    const auto& thresholds = mipgen_srgb_thresholds();
    const auto& buckets = mipgen_srgb_bucket_bytes();
    const double clamped = std::clamp(c, 0.0, 1.0);
    int byte = buckets[static_cast<size_t>(clamped * mipgen_srgb_buckets)];
    while (byte < 255 && thresholds[byte + 1] <= c)
        ++byte;
    return static_cast<uint8_t>(byte);
}

uint8_t mipgen_normal_byte(double component)
{
    return static_cast<uint8_t>(std::clamp((component * 0.5 + 0.5) * 255.0, 0.0, 255.0));
}

// The filter's per-pixel operations.
struct mipgen_codec {
    mipgen_filter filter = mipgen_filter::linear;
    int32_t components = 0;
    int32_t channels = 0;

    // Pixels' bytes as the sums of single pixels, `channels` doubles each.
    void decode(const uint8_t* in, int32_t pixels, double* out) const
    {
        switch (filter) {
        case mipgen_filter::srgb: {
            const auto& table = mipgen_srgb_to_linear_table();
            const int32_t decoded = components == 4 ? 3 : components;
            for (int32_t x = 0; x < pixels; ++x, in += components, out += channels) {
                for (int32_t c = 0; c < decoded; ++c)
                    out[c] = table[in[c]];
                if (components == 4)
                    out[3] = in[3];
            }
            break;
        }
        case mipgen_filter::linear:
            for (int32_t i = 0; i < pixels * components; ++i)
                out[i] = in[i];
            break;
        case mipgen_filter::normal:
            for (int32_t x = 0; x < pixels; ++x, in += components, out += channels) {
                const double nx = in[0] / 255.0 * 2.0 - 1.0;
                const double ny = in[1] / 255.0 * 2.0 - 1.0;
                out[0] = nx;
                out[1] = ny;
                out[2] = std::sqrt(std::max(0.0, 1.0 - nx * nx - ny * ny));
                for (int32_t c = 2; c < components; ++c)
                    out[c + 1] = in[c];
            }
            break;
        }
    }

    // The average of count pixels' sums as bytes.
    void encode(const double* sums, uint32_t count, uint8_t* out) const
    {
        // Integer components are summed exactly in doubles; the floor division is the integer average.
        const auto integer_average = [count](double sum) { return static_cast<uint8_t>(std::floor(sum / count)); };
        switch (filter) {
        case mipgen_filter::srgb: {
            const int32_t decoded = components == 4 ? 3 : components;
            for (int32_t c = 0; c < decoded; ++c)
                out[c] = mipgen_linear_to_srgb_byte(sums[c] / count);
            if (components == 4)
                out[3] = integer_average(sums[3]);
            break;
        }
        case mipgen_filter::linear:
            for (int32_t c = 0; c < components; ++c)
                out[c] = integer_average(sums[c]);
            break;
        case mipgen_filter::normal: {
            double x = sums[0];
            double y = sums[1];
            const double z = sums[2];
            const double length = std::sqrt(x * x + y * y + z * z);
            if (length > 0.0) {
                x /= length;
                y /= length;
            }
            out[0] = mipgen_normal_byte(x);
            out[1] = mipgen_normal_byte(y);
            for (int32_t c = 2; c < components; ++c)
                out[c] = integer_average(sums[c + 1]);
            break;
        }
        }
    }
};

// Adds a row of child pixels into the parent row: child x goes to parent x / 2, and an odd child left over at
// the end to the last parent pixel. Channels is the sum count when the compiler may know it (0: at run time).
template <int32_t Channels>
void mipgen_accumulate(double* into, uint32_t* into_counts, int32_t parent_width, const double* from,
    const uint32_t* counts, int32_t child_width, int32_t runtime_channels)
{
    const int32_t channels = Channels > 0 ? Channels : runtime_channels;
    for (int32_t x = 0; x < child_width; ++x) {
        const int32_t target = x / 2 < parent_width ? x / 2 : parent_width - 1;
        double* to = into + static_cast<size_t>(target) * channels;
        const double* add = from + static_cast<size_t>(x) * channels;
        for (int32_t c = 0; c < channels; ++c)
            to[c] += add[c];
        into_counts[target] += counts[x];
    }
}

struct mipgen_level {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<double> sums; // width x channels
    std::vector<uint32_t> counts; // source pixels per output pixel of the open row
    uint8_t* output = nullptr; // the level's place in the destination; null when the level is not stored
};

class mipgen_builder {
public:
    mipgen_builder(
        const mipgen_codec& codec, bool level_by_level, int32_t first_stored, std::vector<mipgen_level>& levels)
        : m_codec(codec)
        , m_level_by_level(level_by_level)
        , m_first_stored(first_stored)
        , m_levels(levels)
    {
    }

    // Adds row `child_row` of level `level - 1` (sums and pixel counts per pixel) into level `level`.
    void add_row(size_t level, const double* sums, const uint32_t* counts, int32_t child_row)
    {
        mipgen_level& parent = m_levels[level];
        const mipgen_level& child = m_levels[level - 1];
        const int32_t channels = m_codec.channels;
        double* into = parent.sums.data();
        uint32_t* into_counts = parent.counts.data();
        switch (channels) {
        case 3:
            mipgen_accumulate<3>(into, into_counts, parent.width, sums, counts, child.width, channels);
            break;
        case 4:
            mipgen_accumulate<4>(into, into_counts, parent.width, sums, counts, child.width, channels);
            break;
        default:
            mipgen_accumulate<0>(into, into_counts, parent.width, sums, counts, child.width, channels);
            break;
        }
        const int32_t row = std::min(child_row / 2, parent.height - 1);
        const bool last_child
            = child_row == child.height - 1 || std::min((child_row + 1) / 2, parent.height - 1) != row;
        if (last_child)
            finish_row(level, row);
    }

private:
    void finish_row(size_t level, int32_t row)
    {
        mipgen_level& current = m_levels[level];
        const int32_t channels = m_codec.channels;
        const int32_t components = m_codec.components;
        const bool stored = current.output != nullptr;
        const bool has_next = level + 1 < m_levels.size();
        std::vector<uint8_t> bytes;
        uint8_t* out = nullptr;
        if (stored) {
            out = current.output + static_cast<size_t>(row) * current.width * components;
        } else if (has_next && m_level_by_level && static_cast<int32_t>(level) >= m_first_stored) {
            bytes.resize(static_cast<size_t>(current.width) * components);
            out = bytes.data();
        }
        if (out != nullptr) {
            for (int32_t x = 0; x < current.width; ++x)
                m_codec.encode(current.sums.data() + static_cast<size_t>(x) * channels, current.counts[x],
                    out + static_cast<size_t>(x) * components);
        }
        if (has_next) {
            if (m_level_by_level && static_cast<int32_t>(level) >= m_first_stored) {
                // The next level averages this level's bytes, one pixel each.
                std::vector<double> decoded(static_cast<size_t>(current.width) * channels);
                std::vector<uint32_t> ones(static_cast<size_t>(current.width), 1);
                m_codec.decode(out, current.width, decoded.data());
                add_row(level + 1, decoded.data(), ones.data(), row);
            } else {
                add_row(level + 1, current.sums.data(), current.counts.data(), row);
            }
        }
        std::fill(current.sums.begin(), current.sums.end(), 0.0);
        std::fill(current.counts.begin(), current.counts.end(), 0u);
    }

    const mipgen_codec& m_codec;
    const bool m_level_by_level;
    const int32_t m_first_stored;
    std::vector<mipgen_level>& m_levels;
};

// The last level of the chain, or -1 when the range is not a part of it.
int32_t mipgen_last_level(int32_t width, int32_t height, int32_t first_level, int32_t last_level)
{
    const int32_t count = TEX_mip_level_count(width, height);
    if (count == 0)
        return -1;
    const int32_t last = last_level == -1 ? count - 1 : last_level;
    if (first_level < 0 || last < first_level || last >= count)
        return -1;
    return last;
}

} // namespace

int32_t TEX_mip_chain_size(
    gfx_render_surface_format format, int32_t width, int32_t height, int32_t first_level, int32_t last_level)
{
    const int32_t bytes = TEX_bytes_per_pixel(format);
    const int32_t last = mipgen_last_level(width, height, first_level, last_level);
    if (bytes == 0 || last < 0)
        return 0;
    int64_t total = 0;
    for (int32_t level = 0; level <= last; ++level) {
        if (level >= first_level)
            total += int64_t { width } * height * bytes;
        width = width > 1 ? width / 2 : 1;
        height = height > 1 ? height / 2 : 1;
    }
    return total > INT32_MAX ? 0 : static_cast<int32_t>(total);
}

int32_t TEX_make_mipmaps(const TEX_image_info& info, int32_t filter_mode, const uint8_t* source, uint8_t* destination,
    size_t destination_size, int32_t first_level, int32_t last_level)
{
    if (!TEX_has_byte_components(info.format) || source == nullptr || destination == nullptr || info.row_padding < 0)
        return 0;
    if (filter_mode != TEX_mip_filter_color && filter_mode != TEX_mip_filter_normal
        && filter_mode != TEX_mip_filter_linear)
        return 0;
    const int32_t last = mipgen_last_level(info.width, info.height, first_level, last_level);
    const int32_t total = TEX_mip_chain_size(info.format, info.width, info.height, first_level, last);
    if (last < 0 || total == 0 || destination_size < static_cast<size_t>(total))
        return 0;

    const int32_t components = TEX_bytes_per_pixel(info.format);
    mipgen_codec codec;
    codec.components = components;
    bool level_by_level = false;
    if (filter_mode == TEX_mip_filter_linear || (filter_mode == TEX_mip_filter_normal && components == 1)) {
        codec.filter = mipgen_filter::linear;
        level_by_level = true;
    } else if (filter_mode == TEX_mip_filter_normal) {
        codec.filter = mipgen_filter::normal;
        level_by_level = components != 4;
    } else {
        codec.filter = components == 2 ? mipgen_filter::linear : mipgen_filter::srgb;
    }
    codec.channels = mipgen_sum_channels(codec.filter, components);

    const size_t in_stride = static_cast<size_t>(components) * info.width + info.row_padding;
    const size_t level0_row = static_cast<size_t>(components) * info.width;
    uint8_t* out = destination;
    if (first_level == 0) {
        for (int32_t y = 0; y < info.height; ++y)
            std::memcpy(out + level0_row * y, source + in_stride * y, level0_row);
        out += level0_row * info.height;
    }
    if (last == 0)
        return total;

    std::vector<mipgen_level> levels(static_cast<size_t>(last) + 1);
    int32_t width = info.width;
    int32_t height = info.height;
    for (int32_t level = 0; level <= last; ++level) {
        mipgen_level& record = levels[level];
        record.width = width;
        record.height = height;
        if (level > 0) {
            record.sums.assign(static_cast<size_t>(width) * codec.channels, 0.0);
            record.counts.assign(static_cast<size_t>(width), 0u);
            if (level >= first_level) {
                record.output = out;
                out += static_cast<size_t>(width) * height * components;
            }
        }
        width = width > 1 ? width / 2 : 1;
        height = height > 1 ? height / 2 : 1;
    }

    mipgen_builder builder(codec, level_by_level, first_level, levels);
    std::vector<double> row_sums(static_cast<size_t>(info.width) * codec.channels);
    const std::vector<uint32_t> ones(static_cast<size_t>(info.width), 1);
    for (int32_t y = 0; y < info.height; ++y) {
        const uint8_t* in = source + in_stride * y;
        codec.decode(in, info.width, row_sums.data());
        builder.add_row(1, row_sums.data(), ones.data(), y);
    }
    return total;
}
