// The account's avatar, fetched from a loopback server of the test's own when the session accepts credentials:
// a good picture is masked round and stored beside the token file; a failed download falls back to an earlier
// run's picture; a reply of another type, a picture that is not what its type says, one too large in bytes or
// in pixels never reaches the decoder's output and leaves the earlier picture in place.

#include "core/TEX/TEX_movie.h"
#include "core/TEX/TEX_readers.h"
#include "core/files/file_ops.h"
#include "core/files/kmap.h"
#include "core/installer/license_mgr/jwt_verify.h"
#include "core/installer/license_mgr/tests/sign_in_session_support.h"
#include "core/thread/UTL_broadcaster.h"

#include <cstdlib>
#include <mutex>

namespace {

const std::string user_folder = "base/store/6f1d2c8a-3b47-4e59-a0c2-9d8e7f6a5b41/";

// A width x height RGBA picture, opaque red, as PNG bytes written by the program's own writer.
std::string png_bytes(const test_folder& folder, int32_t width, int32_t height)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = 200;
        pixels[i + 3] = 255;
    }
    TEX_image_info info;
    info.format = TEX_pixel_format::rgba8;
    info.width = width;
    info.height = height;
    const std::string path = folder / ("picture_" + std::to_string(width) + ".png");
    EXPECT_TRUE(TEX_write_png(path, info, pixels.data(), false));
    return folder.read("picture_" + std::to_string(width) + ".png");
}

// The same picture as JPEG bytes, through the movie writer's frame encoder.
std::string jpeg_bytes(int32_t width, int32_t height)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < pixels.size(); i += 3)
        pixels[i] = 200;
    jpeg_frame_encoder_handle encoder(jpeg_frame_encoder_create(width, height, 90, 0));
    std::string out(static_cast<size_t>(encoder->output_capacity()), '\0');
    const int32_t size = encoder->encode(pixels.data(), reinterpret_cast<uint8_t*>(out.data()));
    EXPECT_GT(size, 0);
    out.resize(static_cast<size_t>(size > 0 ? size : 0));
    return out;
}

// Reads the stored avatar back: its alpha at (x, y) counted from the top.
struct stored_picture {
    TEX_image_info info;
    std::vector<uint8_t> pixels;
    int alpha(int x, int y) const { return pixels[(static_cast<size_t>(y) * info.width + x) * 4 + 3]; }
};
stored_picture read_stored(const std::string& path)
{
    stored_picture picture;
    kmap_class file;
    if (!file.open(path))
        return picture;
    uint8_t* pixels = nullptr;
    if (TEX_read_png(
            file, pixels, TEX_pixel_format::rgba8, 0, false, TEX_png_alpha_fixed_mode, picture.info, nullptr, false)) {
        picture.pixels.assign(pixels, pixels + static_cast<size_t>(picture.info.width) * picture.info.height * 4);
        std::free(pixels);
    }
    return picture;
}

class avatar_changes final : public UTL_notifiable {
public:
    void notify(int32_t a, int32_t b, void*) override
    {
        if (a == sign_in_message && b == sign_in_avatar_changed)
            ++count;
    }
    int count = 0;
};

class avatar_test : public sign_in_session_test {
protected:
    avatar_test()
        : server([this](const std::string&) {
            std::lock_guard guard(lock);
            ++requests;
            return reply;
        })
    {
    }

    // Signs in with a token whose avatar is the test server's picture, and waits until the fetch has ended.
    void sign_in_and_fetch()
    {
        standin_user user;
        user.avatar = server.url("/avatar");
        store_tokens(access_token(3600, &user), refresh_token());
        const size_t mark = log_text().size();
        session.m_debug = true;
        start_session();
        ASSERT_TRUE(pump_until([&] {
            std::lock_guard guard(lock);
            return requests == 1;
        }));
        ASSERT_TRUE(pump_until([&] {
            return !session.m_executor->is_busy() && log_text().find(last_line, mark) != std::string::npos;
        })) << log_text().substr(mark);
    }

    void serve(served_reply r)
    {
        std::lock_guard guard(lock);
        reply = std::move(r);
        requests = 0;
    }

    std::string avatar_path() const { return session.m_credentials ? session.m_credentials->avatar_path : "<none>"; }
    std::string stored_file() const { return folder / (user_folder + "avatar.png"); }

    std::mutex lock;
    served_reply reply;
    int requests = 0;
    std::string last_line; // the debug line that ends the fetch in the case under test
    avatar_changes changes;
    reply_server server;
};

} // namespace

TEST(avatar_mask, is_round_with_one_pixel_of_falling_alpha)
{
    std::vector<uint8_t> rgba(4 * 4 * 4, 7);
    avatar_round_mask(rgba.data(), 4, 4);
    const auto alpha = [&](int x, int y) { return rgba[(y * 4 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(2, 2), 255);
    EXPECT_EQ(alpha(1, 2), 255);
    EXPECT_EQ(alpha(1, 1), 149);
    EXPECT_EQ(alpha(0, 2), 0);
    EXPECT_EQ(rgba[0], 7); // colours stay
}

class avatar_types : public avatar_test, public ::testing::WithParamInterface<bool> { };

TEST_P(avatar_types, a_picture_is_masked_round_stored_and_announced)
{
    const bool jpeg = GetParam();
    serve({ 200, jpeg ? "image/jpeg" : "image/png", jpeg ? jpeg_bytes(64, 64) : png_bytes(folder, 64, 64) });
    last_line = jpeg ? "Loading JPG image type..." : "Loading PNG image type...";
    sign_in_and_fetch();
    ASSERT_TRUE(pump_until([&] { return avatar_path() == stored_file(); }));
    EXPECT_EQ(changes.count, 1);
    const stored_picture picture = read_stored(stored_file());
    ASSERT_EQ(picture.info.width, 64);
    EXPECT_EQ(picture.alpha(0, 0), 0);
    EXPECT_EQ(picture.alpha(32, 32), 255);
    EXPECT_EQ(picture.alpha(63, 63), 0);
    EXPECT_NEAR(picture.pixels[(32 * 64 + 32) * 4], 200, 3); // the colour survives either codec
    // The user record the sign-in step shows carries the path.
    EXPECT_EQ(delegate.events, (std::vector<std::string> { "started:Test Pilot" }));
}

INSTANTIATE_TEST_SUITE_P(png_and_jpeg, avatar_types, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "jpeg" : "png"; });

TEST_F(avatar_test, a_failed_download_takes_an_earlier_picture_or_none)
{
    folder.write(user_folder + "avatar.png", png_bytes(folder, 8, 8));
    serve({ 404, "text/html", "<html>gone</html>" });
    last_line = "Avatar fetch Error Code is: 404";
    sign_in_and_fetch();
    ASSERT_TRUE(pump_until([&] { return avatar_path() == stored_file(); }));
    EXPECT_EQ(changes.count, 1);
}

TEST_F(avatar_test, a_failed_download_without_an_earlier_picture_leaves_no_path)
{
    serve({ 500, "text/plain", "broken" });
    last_line = "Avatar fetch Error Code is: 500";
    sign_in_and_fetch();
    EXPECT_EQ(avatar_path(), "");
    EXPECT_EQ(changes.count, 0);
}

TEST_F(avatar_test, bad_pictures_never_replace_the_earlier_one)
{
    const std::string earlier = png_bytes(folder, 8, 8);
    struct bad_case {
        served_reply reply;
        const char* last_line;
    };
    const std::vector<bad_case> cases = {
        // A page, not a picture: nothing is decoded and the path stays as it was (empty for new credentials).
        { { 200, "text/html", "<html></html>" }, "which is an unsupported type" },
        // Says PNG, is not one.
        { { 200, "image/png", std::string(300, 'x') }, "Maybe it's not a valid image" },
        // Says JPEG, holds a PNG.
        { { 200, "image/jpeg", png_bytes(folder, 16, 16) }, "Maybe it's not a valid image" },
        // Wider than an avatar may be: refused before anything is allocated for it.
        { { 200, "image/png", png_bytes(folder, avatar_max_dimension + 1, 2) }, "Maybe it's not a valid image" },
        // More bytes than an avatar may have: the transfer ends before the body is kept.
        { { 200, "image/png", std::string(avatar_max_body_bytes + 1, 'p') }, "Avatar fetch Error Code is: " },
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.last_line);
        folder.write(user_folder + "avatar.png", earlier);
        serve(c.reply);
        last_line = c.last_line;
        sign_in_and_fetch();
        EXPECT_EQ(folder.read(user_folder + "avatar.png"), earlier);
        const std::string path = avatar_path();
        EXPECT_TRUE(path.empty() || path == stored_file()) << path;
        end_session();
        delegate.events.clear();
    }
}

TEST_F(avatar_test, the_type_is_read_from_the_header_in_any_letter_case)
{
    // HTTP/2 servers send every header name in lower case.
    serve({ 200, "image/png", png_bytes(folder, 16, 16), "content-type" });
    last_line = "Loading PNG image type...";
    sign_in_and_fetch();
    ASSERT_TRUE(pump_until([&] { return avatar_path() == stored_file(); }));
}
