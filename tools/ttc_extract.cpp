// corvida-ttc-extract: writes one face of an OpenType font collection (.ttc) as a font file of its own, chosen by
// its family name, so that the program can embed the one face it uses instead of the whole collection.
//
//   corvida-ttc-extract --family "<family name>" --out <font file> <collection>
//
// The face's tables are copied unchanged (faces of a collection share tables; the copy gets its own), laid out
// 4-byte aligned in tag order as the format asks, with the font-wide checksum in the head table recomputed.
// Exit status 0 on success; 1 with a message on the standard error stream otherwise.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// One 16-byte entry of a face's table directory, its fields in file order. The offset counts from
// the start of the collection file, not from the face's directory, which is how faces can share a
// table.
struct table_record {
    uint32_t tag = 0;
    uint32_t checksum = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
};

// Reads big-endian numbers from a buffer it only refers to, so the buffer must outlive it. u16 and
// u32 check nothing; callers first establish the range with has() or from a table already checked.
class byte_reader {
public:
    explicit byte_reader(const std::vector<uint8_t>& bytes)
        : m_bytes(bytes)
    {
    }
    bool has(uint64_t offset, uint64_t count) const
    {
        // Comparing against the remaining size avoids a sum that could overflow. With 100 bytes,
        // offset 96 and count 8 fail because 8 > 4; offset 200 fails the first test, before 100 -
        // 200 could wrap.
        return offset <= m_bytes.size() && count <= m_bytes.size() - offset;
    }
    uint16_t u16(uint64_t offset) const { return static_cast<uint16_t>(m_bytes[offset] << 8 | m_bytes[offset + 1]); }
    uint32_t u32(uint64_t offset) const
    {
        // Each byte is widened to unsigned before the shift, as a byte of 0x80 or more moved up by
        // 24 does not fit a signed int.
        return static_cast<uint32_t>(m_bytes[offset]) << 24 | static_cast<uint32_t>(m_bytes[offset + 1]) << 16
            | static_cast<uint32_t>(m_bytes[offset + 2]) << 8 | m_bytes[offset + 3];
    }

private:
    const std::vector<uint8_t>& m_bytes;
};

void put_u16(std::vector<uint8_t>& out, size_t at, uint16_t v)
{
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v);
}

// Overwrites four bytes that must already exist, highest first: 0x00010000 is stored as 00 01 00
// 00.
void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Packs four characters in the byte order u32 reads, so a tag from the file compares directly:
// "name" gives 0x6E616D65.
uint32_t tag_of(const char* text)
{
    return static_cast<uint32_t>(text[0]) << 24 | static_cast<uint32_t>(text[1]) << 16
        | static_cast<uint32_t>(text[2]) << 8 | static_cast<uint32_t>(text[3]);
}

// Adds the data as big-endian 32-bit words, wrapping on overflow, with a short last word filled up
// with zeros. The bytes 00 01 02 03 04 give 0x00010203 + 0x04000000 = 0x04010203.
uint32_t checksum_of(const std::vector<uint8_t>& bytes)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4; ++k)
            word = word << 8 | (i + k < bytes.size() ? bytes[i + k] : 0);
        sum += word;
    }
    return sum;
}

// The face's table records, or nothing when the directory at offset runs past the file.
std::optional<std::vector<table_record>> read_directory(const byte_reader& in, uint32_t offset)
{
    if (!in.has(offset, 12))
        return std::nullopt;
    const uint16_t count = in.u16(offset + 4);
    if (!in.has(offset + 12, uint64_t { count } * 16))
        return std::nullopt;
    std::vector<table_record> tables(count);
    for (uint16_t i = 0; i < count; ++i) {
        const uint64_t at = offset + 12 + uint64_t { i } * 16;
        tables[i] = { in.u32(at), in.u32(at + 4), in.u32(at + 8), in.u32(at + 12) };
        // Every table is checked here, so main can copy it without testing its range again; one
        // table outside the file rejects the whole face.
        if (!in.has(tables[i].offset, tables[i].length))
            return std::nullopt;
    }
    return tables;
}

// The face's family name (name id 1) from its Windows Unicode name record, ASCII characters only.
std::string family_name(const byte_reader& in, const std::vector<table_record>& tables)
{
    for (const table_record& table : tables) {
        // The name table's header takes 6 bytes; a shorter table could not supply the count and
        // string offset read next.
        if (table.tag != tag_of("name") || table.length < 6)
            continue;
        const uint16_t count = in.u16(table.offset + 2);
        const uint32_t strings = table.offset + in.u16(table.offset + 4);
        for (uint16_t i = 0; i < count; ++i) {
            const uint64_t at = table.offset + 6 + uint64_t { i } * 12;
            // The count may claim more records than the table holds, so the walk ends at the
            // table's own end.
            if (at + 12 > uint64_t { table.offset } + table.length)
                break;
            const uint16_t platform = in.u16(at);
            const uint16_t encoding = in.u16(at + 2);
            const uint16_t language = in.u16(at + 4);
            const uint16_t name_id = in.u16(at + 6);
            // Platform 3 with encoding 1 is Windows Unicode and language 0x409 is US English; a
            // family name recorded only in another language is not found.
            if (platform != 3 || encoding != 1 || language != 0x409 || name_id != 1)
                continue;
            const uint16_t length = in.u16(at + 8);
            const uint64_t text = uint64_t { strings } + in.u16(at + 10);
            if (!in.has(text, length))
                break;
            std::string name;
            for (uint16_t k = 0; k + 1 < length; k += 2) {
                const uint16_t unit = in.u16(text + k);
                // The text is UTF-16, two bytes a unit. Units outside ASCII become '?', so 0x0041
                // 0x00E9 reads as "A?", and the family asked for has to match that form.
                name.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
            }
            return name;
        }
    }
    // An empty name matches no request, because main refuses an empty family.
    return {};
}

// Returns the exit status, so that main can report and leave in one statement.
int fail(const std::string& message)
{
    std::fprintf(stderr, "corvida-ttc-extract: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string family;
    std::string out_path;
    std::string in_path;
    // A repeated option keeps its last value, while a second plain argument is refused.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--family" && i + 1 < argc)
            family = argv[++i];
        else if (arg == "--out" && i + 1 < argc)
            out_path = argv[++i];
        else if (in_path.empty())
            in_path = arg;
        else
            return fail("unexpected argument " + arg);
    }
    if (family.empty() || out_path.empty() || in_path.empty())
        return fail("usage: corvida-ttc-extract --family <name> --out <font file> <collection>");

    std::ifstream file(in_path, std::ios::binary);
    if (!file)
        return fail("cannot open " + in_path);
    const std::vector<uint8_t> bytes { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
    const byte_reader in(bytes);
    if (!in.has(0, 12) || in.u32(0) != tag_of("ttcf"))
        return fail(in_path + " is not a font collection");
    const uint32_t face_count = in.u32(8);
    // The directory offsets start at byte 12, four bytes for each face. The product is taken in 64
    // bits: a count of 0x40000000 would wrap to 0 in 32 bits and pass the check.
    if (!in.has(12, uint64_t { face_count } * 4))
        return fail(in_path + " is cut short");

    // Faces are tried in file order and the first match is written. A damaged face before it ends
    // the run, while those after it are not read.
    for (uint32_t face = 0; face < face_count; ++face) {
        const uint32_t directory = in.u32(12 + uint64_t { face } * 4);
        std::optional<std::vector<table_record>> tables = read_directory(in, directory);
        if (!tables)
            return fail(in_path + ": face " + std::to_string(face) + " is damaged");
        if (family_name(in, *tables) != family)
            continue;

        // Tags were read big-endian, so comparing them as numbers gives the byte order of their
        // four characters.
        std::sort(
            tables->begin(), tables->end(), [](const table_record& a, const table_record& b) { return a.tag < b.tag; });
        const auto count = static_cast<uint16_t>(tables->size());
        // Finds the largest power of two not above the table count, for the directory's binary
        // search fields. For 17 tables the selector is 4, the search range 16 * 16 = 256 and the
        // last field 17 * 16 - 256 = 16.
        uint16_t entry_selector = 0;
        while ((2u << entry_selector) <= count)
            ++entry_selector;
        const auto search_range = static_cast<uint16_t>((1u << entry_selector) * 16);

        // Room for the header and all records is reserved first, since table data is appended
        // behind them and each record is filled in once its offset is known.
        std::vector<uint8_t> out(12 + size_t { count } * 16, 0);
        put_u32(out, 0, in.u32(directory)); // the face's sfnt version ('OTTO' for CFF outlines)
        put_u16(out, 4, count);
        put_u16(out, 6, search_range);
        put_u16(out, 8, entry_selector);
        put_u16(out, 10, static_cast<uint16_t>(count * 16 - search_range));
        size_t head_offset = 0;
        for (uint16_t i = 0; i < count; ++i) {
            const table_record& table = (*tables)[i];
            // With 17 tables the data starts at 12 + 17 * 16 = 284; a table of 54 bytes there ends
            // at 338, and two zeros bring the next one to 340.
            while (out.size() % 4 != 0)
                out.push_back(0);
            const size_t offset = out.size();
            if (table.tag == tag_of("head"))
                head_offset = offset;
            out.insert(out.end(), bytes.begin() + table.offset, bytes.begin() + table.offset + table.length);
            put_u32(out, 12 + size_t { i } * 16, table.tag);
            // The table's bytes are copied unchanged, so its old checksum still holds; the length
            // written below likewise leaves out the padding.
            put_u32(out, 12 + size_t { i } * 16 + 4, table.checksum);
            put_u32(out, 12 + size_t { i } * 16 + 8, static_cast<uint32_t>(offset));
            put_u32(out, 12 + size_t { i } * 16 + 12, table.length);
        }
        while (out.size() % 4 != 0)
            out.push_back(0);
        // Data never starts at 0, as the directory comes first, so 0 means that no head table was
        // found. The second test makes sure the 4-byte field at offset 8 of the table exists.
        if (head_offset != 0 && out.size() >= head_offset + 12) {
            // The field must be zero while the sum is taken. Storing the constant minus that sum
            // makes the words of the finished file add up to 0xB1B0AFBA, so nothing in the output
            // may change after this.
            put_u32(out, head_offset + 8, 0);
            put_u32(out, head_offset + 8, 0xB1B0AFBAu - checksum_of(out));
        }

        std::ofstream result(out_path, std::ios::binary | std::ios::trunc);
        result.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
        if (!result)
            return fail("cannot write " + out_path);
        return 0;
    }
    return fail("no face of family \"" + family + "\" in " + in_path);
}
