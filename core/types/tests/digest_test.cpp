/*
 * Checks MD5 and SHA-256 against fixed vectors, against each other's entry points and against the
 * system's md5sum and sha256sum. The same vectors run in one piece and in many, since a streamed
 * digest must not depend on where the input is cut. Further tests reach what ordinary input seldom
 * does: the bare MD5 transform, several messages hashed in parallel lanes, and bit counts beyond
 * 32 bits. The tests against the tools work in a temporary folder of their own.
 */
#include "core/types/digest.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct vector_case {
    std::string input;
    // Null where only the SHA-256 is given; the tests skip a null digest.
    const char* md5;
    const char* sha256; // null when only the MD5 is a published vector
};

// RFC 1321 appendix A.5, FIPS 180-2 appendix B, and the lengths at which the padding needs a second block.
const std::vector<vector_case>& digest_vectors()
{
    // Padding takes one byte 0x80 and an 8-byte length. 55 bytes therefore fill one 64-byte block
    // exactly (55 + 1 + 8), 56 spill into a second, and 119 fill two. Static, so the million-byte
    // text is built once and the returned reference stays valid.
    static const std::vector<vector_case> cases = {
        { "", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "a", "0cc175b9c0f1b6a831c399e269772661", nullptr },
        { "abc", "900150983cd24fb0d6963f7d28e17f72",
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr },
        { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", nullptr },
        { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f",
            nullptr },
        { "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "57edf4a22be3c955ac49da2e2107b67a", nullptr },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr,
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstn"
          "opqrstu",
            nullptr, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1" },
        { std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65",
            "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318" },
        { std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218",
            "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a" },
        { std::string(63, 'a'), "b06521f39153d618550606be297466d5",
            "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34" },
        { std::string(64, 'a'), "014842d480b571495a4a0363793f7367",
            "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb" },
        { std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435",
            "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0" },
        { std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613",
            "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb" },
        { std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
    };
    return cases;
}

// Goes round the list of sizes until the data is used up. The list must not be empty, and at least
// one size must be above zero, or the loop would never advance. Empty data skips the loop, so
// md5_final() directly follows md5_init().
std::string md5_in_pieces(const std::vector<uint8_t>& data, const std::vector<size_t>& piece_sizes)
{
    md5_context context;
    md5_init(context);
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
        // The last piece is cut to what is left. With { 7, 121, 3 } the first piece leaves a
        // partial block, the second completes it and adds one whole block (7 + 121 = 128), and the
        // third starts a new partial block.
        const size_t n = std::min(piece_sizes[i % piece_sizes.size()], data.size() - at);
        md5_update(context, data.data() + at, n);
        at += n;
    }
    md5_final(context);
    return digest_to_hex(context.digest, 16);
}

// The same walk as md5_in_pieces(); here the digest goes to the caller's array and not into the
// context.
std::string sha256_in_pieces(const std::vector<uint8_t>& data, const std::vector<size_t>& piece_sizes)
{
    sha256_context context;
    sha256_init(context);
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
        const size_t n = std::min(piece_sizes[i % piece_sizes.size()], data.size() - at);
        sha256_update(context, data.data() + at, n);
        at += n;
    }
    uint8_t digest[32];
    sha256_final(context, digest);
    return digest_to_hex(digest, 32);
}

// The first word of what a command prints: the digest column of md5sum and sha256sum.
std::string run_for_first_word(const std::string& command, const std::filesystem::path& output)
{
    // In a pipeline the redirection applies to the last command, so only the checksum tool's
    // output reaches the file.
    const std::string full = command + " > '" + output.string() + "'";
    // The message can never equal a digest, so the caller's comparison fails and shows which
    // command did not run.
    if (std::system(full.c_str()) != 0)
        return "command failed: " + command;
    std::ifstream in(output);
    std::string word;
    in >> word;
    return word;
}

// Gives each test a fresh folder for its data and the tools' output, and removes it afterwards.
class digest_file : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device seed;
        // Two random numbers in the name keep test processes running at the same time out of each
        // other's folder.
        m_folder = std::filesystem::temp_directory_path()
            / ("corvida_digest_" + std::to_string(seed()) + "_" + std::to_string(seed()));
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override
    {
        // The overload with an error code does not throw on a file system error, so a failed
        // clean-up does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    std::filesystem::path m_folder;
};

} // namespace

TEST(digest, published_vectors_in_one_piece)
{
    for (const vector_case& c : digest_vectors()) {
        // Only the first 20 characters, since one of the inputs is a million bytes long.
        SCOPED_TRACE(testing::Message() << c.input.size() << " bytes: " << c.input.substr(0, 20));
        if (c.md5) {
            EXPECT_EQ(md5_hex(c.input), c.md5);
        }
        if (c.sha256) {
            EXPECT_EQ(sha256_hex(c.input), c.sha256);
        }
    }
}

TEST(digest, split_updates_give_the_same_digest)
{
    // Piece sizes that land on, before and after block boundaries, and pieces larger than 0xFFFF.
    const std::vector<std::vector<size_t>> splits = { { 1 }, { 63 }, { 64 }, { 65 }, { 7, 121, 3 }, { 70000 } };
    for (const vector_case& c : digest_vectors()) {
        const std::vector<uint8_t> data(c.input.begin(), c.input.end());
        // Where the input is shorter than the piece, the split falls back to a single update; the
        // million-byte text is what makes the 70000 split loop: 14 full pieces and one of 20000.
        for (const std::vector<size_t>& split : splits) {
            SCOPED_TRACE(testing::Message() << c.input.size() << " bytes, first piece " << split[0]);
            if (c.md5) {
                EXPECT_EQ(md5_in_pieces(data, split), c.md5);
            }
            if (c.sha256) {
                EXPECT_EQ(sha256_in_pieces(data, split), c.sha256);
            }
        }
    }
}

TEST(digest, md5_update_short_and_transform)
{
    const std::string text(70000, 'q');
    md5_context context;
    md5_init(context);
    // The length parameter is 16 bits wide, so 70000 bytes need two calls, 65535 and 4465. The
    // first is 1023 blocks and 63 bytes, so the second must begin by completing a buffered block.
    md5_update_short(context, text.data(), 0xFFFF);
    md5_update_short(context, text.data() + 0xFFFF, static_cast<uint16_t>(text.size() - 0xFFFF));
    md5_final(context);
    EXPECT_EQ(digest_to_hex(context.digest, 16), md5_hex(text));

    // One block by hand: "abc" padded, length 24 bits.
    uint8_t block[64] = { 'a', 'b', 'c', 0x80 };
    // The length field is little-endian from byte 56 on, so 24 fits its first byte and the zeros
    // from the initialiser serve as the rest.
    block[56] = 24;
    // MD5's starting state, written out because no context is involved here.
    uint32_t state[4] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };
    md5_transform(state, block);
    uint8_t digest[16];
    // MD5 puts out its state words lowest byte first: the low byte of state[0] becomes digest[0],
    // 0x90 in the expected text.
    for (int i = 0; i < 4; ++i) {
        for (int b = 0; b < 4; ++b)
            digest[4 * i + b] = static_cast<uint8_t>(state[i] >> (8 * b));
    }
    EXPECT_EQ(digest_to_hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(digest, messages_hashed_side_by_side_match_one_at_a_time)
{
    // As a scan feeds them: each turn advances every message that still has a whole block by the same number
    // of blocks, and a message left with less than a block is finished alone, so lanes drop out at different
    // turns and the rest move down. Every width this processor offers, with counts below, at and above it.
    std::mt19937 random(11);
    for (size_t width : md5_lane_widths()) {
        md5_force_lane_width(width);
        for (size_t count : { size_t { 2 }, width, width + 3, size_t { 37 } }) {
            SCOPED_TRACE(testing::Message() << "width " << width << ", " << count << " messages");
            std::vector<std::string> messages(count);
            for (std::string& m : messages) {
                // Lengths run from 0 to 4999, so a message may be shorter than one block and never
                // enter a lane.
                m.resize(random() % 5000);
                for (char& ch : m)
                    ch = static_cast<char>(random());
            }
            std::vector<md5_context> contexts(count);
            std::vector<size_t> at(count, 0);
            for (md5_context& c : contexts)
                md5_init(c);
            std::vector<std::string> got(count);
            while (true) {
                // Rebuilt each turn, so the messages that remain close up into the lower lanes.
                std::vector<md5_context*> lanes;
                std::vector<const uint8_t*> data;
                size_t blocks = 1 + random() % 7;
                for (size_t i = 0; i < count; ++i) {
                    const size_t left = messages[i].size() - at[i];
                    if (left < 64) {
                        // A finished digest is 32 characters, so empty means not yet finished.
                        // Without this test a short message would be finalised again on every
                        // later turn.
                        if (got[i].empty()) {
                            md5_update(contexts[i], messages[i].data() + at[i], left);
                            md5_final(contexts[i]);
                            got[i] = digest_to_hex(contexts[i].digest, 16);
                        }
                        continue;
                    }
                    lanes.push_back(&contexts[i]);
                    data.push_back(reinterpret_cast<const uint8_t*>(messages[i].data()) + at[i]);
                    // All lanes advance by one common count, so it must not exceed what the
                    // shortest lane holds. With 5 drawn and 200 bytes left in one message, it
                    // drops to 3. It stays at 1 or more, because each lane has at least 64 bytes,
                    // and so the loop ends.
                    blocks = std::min(blocks, left / 64);
                }
                // No lanes means each message is below one block, and the loop above has finalised
                // it by now.
                if (lanes.empty())
                    break;
                md5_update_lanes(lanes.data(), data.data(), lanes.size(), blocks);
                // Must pick exactly the messages that went into the lanes. The same condition does
                // so because no position has changed since they were collected.
                for (size_t i = 0; i < count; ++i)
                    if (messages[i].size() - at[i] >= 64)
                        at[i] += 64 * blocks;
            }
            for (size_t i = 0; i < count; ++i)
                EXPECT_EQ(got[i], md5_hex(messages[i])) << "message " << i << ", " << messages[i].size() << " bytes";
        }
    }
    // The forced width is not tied to this test's scope, so the last one tried is not left in
    // place for later tests.
    md5_force_lane_width(0);
}

TEST(digest, sha256_length_field_is_64_bits)
{
    // A context that has consumed 4 GiB: a 32-bit count would wrap to zero bits.
    sha256_context context;
    sha256_init(context);
    // Set directly instead of hashing 4 GiB. 2^32 is a multiple of 64, so it agrees with the empty
    // block buffer of a fresh context.
    context.total_length = uint64_t(1) << 32;
    uint8_t digest[32];
    sha256_final(context, digest);
    const uint8_t want[8] = { 0, 0, 0, 0x08, 0, 0, 0, 0 }; // 2^35 bits, big-endian
    // Reads the length field from the last padded block, which sha256_final() has to leave in the
    // context. The digest says nothing here, since no such message was hashed.
    EXPECT_EQ(std::vector<uint8_t>(context.block + 56, context.block + 64), std::vector<uint8_t>(want, want + 8));
}

TEST_F(digest_file, matches_the_system_tools)
{
    // Random bytes of a length that is no multiple of the block size, hashed in uneven pieces.
    std::mt19937 random(12345);
    // 777 is 12 blocks and 9 bytes, so the last block is partial.
    std::vector<uint8_t> data((3 << 20) + 777);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(random());
    const std::filesystem::path file = m_folder / "data.bin";
    {
        std::ofstream out(file, std::ios::binary);
        // The stream closes at the end of this scope; the tools must not read the file before
        // everything is written out.
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        ASSERT_TRUE(out.good());
    }
    const std::string quoted = "'" + file.string() + "'";
    EXPECT_EQ(md5_in_pieces(data, { 4093, 1 << 20, 17 }), run_for_first_word("md5sum " + quoted, m_folder / "md5"));
    EXPECT_EQ(
        sha256_in_pieces(data, { 4093, 1 << 20, 17 }), run_for_first_word("sha256sum " + quoted, m_folder / "sha"));
}

TEST_F(digest_file, sha256_beyond_512_mib_matches_the_system_tool)
{
    // 2^29 + 3 zero bytes: from 2^29 bytes on the bit count no longer fits 32 bits.
    const uint64_t length = (uint64_t(1) << 29) + 3;
    // The tool hashes its copy at the same time, on another thread.
    const std::string command = "head -c " + std::to_string(length) + " /dev/zero | sha256sum";
    std::string tool_digest;
    // The thread writes tool_digest through a reference, so nothing may read it before the join. A
    // return in between would destroy a running std::thread and end the process, so the checks
    // wait until after it.
    std::thread tool([&] { tool_digest = run_for_first_word(command, m_folder / "sha"); });

    // One buffer of 1 MiB serves for the whole message: 512 full updates and a last one of 3
    // bytes.
    const std::vector<uint8_t> zeros(1 << 20);
    sha256_context context;
    sha256_init(context);
    uint64_t left = length;
    while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        sha256_update(context, zeros.data(), n);
        left -= n;
    }
    uint8_t digest[32];
    sha256_final(context, digest);
    tool.join();
    EXPECT_EQ(digest_to_hex(digest, 32), tool_digest);
}
