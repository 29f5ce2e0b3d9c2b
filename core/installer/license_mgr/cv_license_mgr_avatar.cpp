// The user's avatar: downloaded from the address in the account's claims, checked, decoded, masked round and kept
// as "store/<user id>/avatar.png" beside the token file.
//
// The picture is outside input. Its size is bounded on the way in (avatar_max_body_bytes, the transfer ends
// beyond it), its type must be named by the reply and agree with the picture's own signature, and its width and
// height are checked by the readers before anything is allocated (avatar_max_dimension). A picture that fails
// any of this leaves the avatar of an earlier run in place.

#include "core/TEX/TEX_readers.h"
#include "core/debug/debug_log.h"
#include "core/files/file_ops.h"
#include "core/files/kmap.h"
#include "core/http/UTL_http.h"
#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/installer/license_mgr/sign_in_values.h"
#include "core/installer/license_mgr/token_store.h"
#include "core/thread/UTL_broadcaster.h"
#include "core/types/product_info.h"
#include "platform/private_file.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

enum class avatar_type { unsupported, png, jpeg };

// Header field names are case-insensitive (RFC 9110), and HTTP/2 servers send them in lower case.
bool contains_ignoring_case(const std::string& text, const char* word)
{
    const size_t n = std::strlen(word);
    if (text.size() < n)
        return false;
    for (size_t i = 0; i + n <= text.size(); ++i) {
        size_t j = 0;
        while (j < n
            && std::tolower(static_cast<unsigned char>(text[i + j]))
                == std::tolower(static_cast<unsigned char>(word[j])))
            ++j;
        if (j == n)
            return true;
    }
    return false;
}

// The last content-type line decides (a redirect's own reply comes first): the walk stops at the first line that
// names a picture type. remembered gets the content-type line seen last.
avatar_type type_from_headers(const std::vector<std::string>& lines, std::string& remembered)
{
    remembered.clear();
    for (const std::string& line : lines) {
        if (line.size() < 13 || !contains_ignoring_case(line, "content-type:"))
            continue;
        remembered = line;
        while (!remembered.empty() && (remembered.back() == '\n' || remembered.back() == '\r'))
            remembered.pop_back();
        if (contains_ignoring_case(line, "image/jpeg"))
            return avatar_type::jpeg;
        if (contains_ignoring_case(line, "image/png"))
            return avatar_type::png;
    }
    return avatar_type::unsupported;
}

// The picture's own first bytes must be what the reply says it is.
bool signature_matches(avatar_type type, const std::vector<uint8_t>& body)
{
    if (type == avatar_type::png)
        return body.size() >= sizeof(TEX_png_signature)
            && std::memcmp(body.data(), TEX_png_signature, sizeof(TEX_png_signature)) == 0;
    if (type == avatar_type::jpeg)
        return body.size() >= 3 && body[0] == 0xFF && body[1] == 0xD8 && body[2] == 0xFF;
    return false;
}

struct pixel_buffer {
    uint8_t* pixels = nullptr;
    ~pixel_buffer() { std::free(pixels); }
};

// Sets the avatar path to an earlier run's picture when there is one, else to nothing.
UTL_detached_coroutine run_fallback(cv_license_mgr& session, cancel_ref avatar, std::string file)
{
    std::optional<session_hold> hold = co_await session_enter_unless_cancelled(session, job_system::runloop, avatar);
    if (!hold || !session.m_credentials)
        co_return;
    if (FILE_is_file(file)) {
        session.m_credentials->avatar_path = file;
        UTL_notifiable::notify_all(sign_in_message, sign_in_avatar_changed, nullptr);
    } else {
        session.m_credentials->avatar_path.clear();
    }
    hold->release();
}

UTL_detached_coroutine run_fetch_user_avatar(cv_license_mgr& session)
{
    license_mgr_debug(session, "Starting an avatar fetch...");
    co_await job_resume_on(job_system::runloop);
    if (!session.is_running())
        co_return;

    // The claims and the avatar handle are read and set under the session, so that a fetch starting here never
    // races an accept or a log out running on another thread.
    std::optional<session_hold> hold
        = co_await session_enter_unless_cancelled(session, job_system::run_inline, session.m_session_cancel);
    if (!hold || !session.m_credentials || session.m_avatar)
        co_return;
    cancel_ref avatar = cancel_ref::create();
    session.m_avatar = avatar;

    const Json::Value& claims = session.m_credentials->claims;
    const Json::Value& sub = claims["sub"];
    // The user id names a folder: only UUID text (as the identity service sends it) is taken, so the claim can
    // never name a path of its own.
    const std::optional<std::array<uint8_t, 16>> id = sub.isString() ? uuid_from_string(sub.asString()) : std::nullopt;
    const Json::Value& orrinth = claims["orrinth"];
    const Json::Value source = orrinth.isObject() ? orrinth["avatar"] : Json::Value();
    const std::string url = source.isString() ? source.asString() : std::string();
    const std::string folder = session.m_base_folder + "store/" + (id ? uuid_to_string(*id) : std::string()) + "/";
    const std::string file = folder + "avatar.png";
    hold->release();

    if (url.empty()) {
        license_mgr_debug(session, "No avatar URL set, skipping avatar fetch");
        co_return;
    }
    if (!id) {
        license_mgr_debug(session, "The user id is not a UUID, skipping avatar fetch");
        co_return;
    }

    UTL_http_request request;
    request.url = url;
    request.user_agent = installer_user_agent();
    request.set_cancel(avatar.get());
    request.max_body_bytes = avatar_max_body_bytes;
    request.completion_context = job_system::run_inline;
    UTL_http_result result = co_await UTL_http_awaitable(std::move(request));

    if (UTL_http_result_is_aborted(result)) {
        license_mgr_debug(session, "Avatar fetch cancelled");
        co_return;
    }
    // A reply cut short, or longer than an avatar may be, arrives with status 200 and a transfer error.
    if (!UTL_http_result_is_ok(result) || result.error.failed()) {
        const int shown = static_cast<int>(std::min<size_t>(result.body.size(), 512));
        license_mgr_debug(session, "Avatar fetch Error Code is: %d\n Response is: %.*s\n", result.http_status, shown,
            reinterpret_cast<const char*>(result.body.data()));
        run_fallback(session, avatar, file);
        co_return;
    }

    std::string content_type;
    const avatar_type type = type_from_headers(result.header_lines, content_type);
    if (type == avatar_type::unsupported) {
        license_mgr_debug(session,
            "Avatar fetch returned %s which is an unsupported type. Using a default image instead.",
            content_type.c_str());
        co_return;
    }

    pixel_buffer picture;
    TEX_image_info info;
    if (signature_matches(type, result.body)) {
        kmap_class image;
        image.from_memory(result.body.data(), result.body.size());
        if (type == avatar_type::png) {
            license_mgr_debug(session, "Loading PNG image type...");
            if (!TEX_read_png(image, picture.pixels, TEX_pixel_format::rgba8, 0, false, TEX_png_alpha_fixed_mode, info,
                    nullptr, true, 0, avatar_max_dimension))
                picture.pixels = nullptr;
        } else {
            license_mgr_debug(session, "Loading JPG image type...");
            if (!TEX_read_jpeg(picture.pixels, image, false, info, avatar_max_dimension))
                picture.pixels = nullptr;
        }
    }
    if (!picture.pixels || info.format != TEX_pixel_format::rgba8) {
        license_mgr_debug(session, "Avatar image data failed to load. Maybe it's not a valid image");
        run_fallback(session, avatar, file);
        co_return;
    }
    avatar_round_mask(picture.pixels, info.width, info.height);

    hold = co_await session_enter_unless_cancelled(session, job_system::runloop, avatar);
    if (!hold || !session.m_credentials)
        co_return;
    if (!make_store_folder(session.m_base_folder) || platform_create_private_folder(folder) != 0
        || !TEX_write_png(file, info, picture.pixels, true)) {
        hold->release();
        run_fallback(session, avatar, file);
        co_return;
    }
    session.m_credentials->avatar_path = file;
    UTL_notifiable::notify_all(sign_in_message, sign_in_avatar_changed, nullptr);
    hold->release();
}

} // namespace

void fetch_user_avatar(cv_license_mgr& session) { run_fetch_user_avatar(session); }

void avatar_round_mask(uint8_t* rgba, int32_t width, int32_t height)
{
    if (!rgba || width < 1 || height < 1)
        return;
    const float cx = static_cast<float>(width) * 0.5f;
    const float cy = static_cast<float>(height) * 0.5f;
    const float edge = 1.0f / cx;
    const float inner = 1.0f - edge;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const float dx = static_cast<float>(x) - cx;
            const float dy = static_cast<float>(y) - cy;
            const float d = std::sqrt(dx * dx + dy * dy) / cx;
            uint8_t alpha = 0;
            if (inner >= d)
                alpha = 255;
            else if (d < 1.0f)
                alpha = static_cast<uint8_t>(static_cast<int32_t>((1.0f - d) / edge * 255.0f));
            rgba[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4 + 3] = alpha;
        }
    }
}
