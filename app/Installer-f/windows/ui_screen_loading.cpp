/*
 * Builds a one-page layout once, in the constructor, and afterwards changes only the values behind
 * it. set_status stores a text and a fraction: the text is handed out by get_text under its id,
 * while the progress bar is bound to the address of m_progress. get_value picks the switcher's
 * page, so its answer and the id given to the layering must agree.
 */
#include "app/Installer-f/windows/ui_screen_loading.h"

#include "core/GUI/gui_binding.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/types/product_info.h"

namespace {

constexpr int32_t k_text_style = 3;
// gui_position's background mode that covers the packer with the picture.
constexpr int32_t k_background_cover = 10;

} // namespace

// The string is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::string& ui_screen_loading_background()
{
    static const std::string name = "ins_loading_background.png";
    return name;
}

ui_screen_loading::ui_screen_loading(bool flag)
    : gui_layout_widget_controller("Loading screen")
{
    (void)flag;
    v11_ui_builder builder(this, false);
    builder.begin_switcher(switcher_id);
    // The page: the content over the picture (a layering's first child is drawn last, in front).
    builder.begin_layering();
    // Names the layering just begun, so it must stay directly after begin_layering.
    builder.set_last_widget_id(page_id);
    builder.begin_packer("Top Layer with Content");
    builder.pack_bottom();
    builder.begin_vertical(3, 1, "Bottom container");
    builder.set_row_col_padding_and_gap(48.0f, 48.0f, 48.0f, 48.0f, 16.0f);
    builder.add_text(banner_text_id, k_text_style);
    builder.add_text(status_text_id, k_text_style);
    builder.add_progress_bar(bind_ratio(&m_progress), -1);
    builder.end_container();
    builder.end_container();
    builder.begin_packer_with_background(ui_screen_loading_background(), k_background_cover, "Loading screen bg image");
    builder.end_container();
    builder.end_container();
    builder.end_container();
    builder.finish();
}

void ui_screen_loading::set_status(const std::string& text, float progress)
{
    m_status = text;
    // The bar's binding points at this member, so assigning it is enough; the layout isn't
    // rebuilt.
    m_progress = progress;
}

void ui_screen_loading::set_lines(const std::vector<std::string>& lines) { m_lines = lines; }

void ui_screen_loading::set_tip(const std::array<std::string, 4>& tips) { m_tips = tips; }

void ui_screen_loading::get_text(int32_t id, std::string& out)
{
    if (id == banner_text_id)
        out = get_product_info()->installer_version_string(1);
    else if (id == status_text_id)
        out = m_status;
}

float ui_screen_loading::get_value(int32_t id) { return id == switcher_id ? static_cast<float>(page_id) : 0.0f; }
