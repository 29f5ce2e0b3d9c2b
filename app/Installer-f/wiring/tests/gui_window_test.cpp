// The widget toolkit in a real window, plugged into the shell as the installer plugs it: the wiring's host record
// and the toolkit's GUI interface, the installer's frame drawing the GUI passes, on the lavapipe device and the
// test's own X server. A tree built with the generic builder (a packer with a solid background, two coloured
// spacers packed left and a text packed right) is the GUI root; the picture the X server shows has the colours
// where the packer put them, and a click played with XTest reaches the spacer under it. The toolkit's
// command-line commands read the same tree.

#include "app/Installer-f/windows/ins_ui_main.h"
#include "app/Installer-f/windows/ui_screen_loading.h"
#include "app/Installer-f/wiring/tests/gui_window_fixture.h"
#include "core/GUI/cli/cli_ui_commands.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_ui_editor.h"
#include "core/TEX/TEX_load.h"
#include "core/ui/wmgr_capture.h"
#include "tools/testing/test_folder.h"

using namespace gui_window_testing;

namespace {

TEST_F(gui_window_test, a_built_tree_is_laid_out_drawn_and_clicked_in_the_window)
{
    // Without a root the installer's frame is the window's cleared pass.
    frame();

    build_tree();
    const rgb red { 255, 0, 0 }, green { 0, 255, 0 }, blue { 0, 0, 255 };
    picture shown;
    ASSERT_TRUE(frames_until([&] {
        shown = grab();
        return same(shown.at(60, window_height / 2), red);
    })) << "the window shows "
        << text_of(shown.at(60, window_height / 2));

    // The packer's horizontal padding 10 is also its gap: the spacers sit at 10..110 and 120..170.
    const gui_rect red_bounds = bounds_of(m_red);
    const gui_rect green_bounds = bounds_of(m_green);
    EXPECT_EQ(red_bounds.left, 10);
    EXPECT_EQ(red_bounds.right, 110);
    EXPECT_EQ(green_bounds.left, 120);
    EXPECT_EQ(green_bounds.right, 170);
    const gui_rect label_bounds = bounds_of(m_label);
    EXPECT_EQ(label_bounds.right, window_width - 10) << "packed right, inside the padding";

    const int32_t red_middle = (red_bounds.bottom + red_bounds.top) / 2;
    const int32_t green_middle = (green_bounds.bottom + green_bounds.top) / 2;
    struct pixel_case {
        const char* name;
        int32_t x, y;
        rgb want;
    };
    const pixel_case cases[] = {
        { "red spacer's left edge", 10, red_middle, red },
        { "red spacer's last column", 109, red_middle, red },
        { "the gap", 115, red_middle, blue },
        { "green spacer", 145, green_middle, green },
        { "green spacer's last column", 169, green_middle, green },
        { "right of the spacers", 200, window_height / 2, blue },
        { "left padding", 5, window_height / 2, blue },
        { "bottom padding", 60, 5, blue },
    };
    for (const pixel_case& c : cases) {
        SCOPED_TRACE(c.name);
        const rgb got = shown.at(c.x, c.y);
        EXPECT_TRUE(same(got, c.want)) << "at (" << c.x << ", " << c.y << "): " << text_of(got);
    }
    // The text is drawn inside its widget: some of its pixels are the text's white.
    int white_pixels = 0;
    for (int32_t y = label_bounds.bottom; y < label_bounds.top; ++y)
        for (int32_t x = label_bounds.left; x < label_bounds.right; ++x)
            white_pixels += same(shown.at(x, y), rgb { 255, 255, 255 }, 40) ? 1 : 0;
    EXPECT_GT(white_pixels, 0) << "no text in " << label_bounds.left << ".." << label_bounds.right;

    // A click on the green spacer reaches it and nothing else.
    click(150, green_middle);
    ASSERT_TRUE(frames_until([&] { return !m_clicks.empty(); }));
    EXPECT_EQ(m_clicks, std::vector<std::string> { "green 150 " + std::to_string(green_middle) + " 0" });
    float mouse_x = 0.0f, mouse_y = 0.0f;
    wmgr_get_mouse_position(mouse_x, mouse_y);
    EXPECT_EQ(mouse_x, 150.0f);
    EXPECT_EQ(mouse_y, static_cast<float>(green_middle));
}

// The commands need no window: a tree shown as the root is enough.
TEST(gui_commands, the_toolkits_commands_read_the_root_tree)
{
    cli_scope scope;
    CLI_init();
    recording_pipe pipe;
    auto run = [&pipe](const std::string& line) {
        CLI_session session(&pipe);
        pipe.text.clear();
        EXPECT_TRUE(session.queue_line(line, "", 0)) << line;
        cli_frame();
        return pipe.text;
    };
    // Without a root there is nothing to print, and no address names a widget.
    testing::internal::CaptureStdout();
    run("gui show hierarchy");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    std::vector<std::string> clicks;
    gui_layout_widget_controller controller("gui commands test");
    gui_widget* spacer = nullptr;
    {
        gui_builder builder(&controller, gui_skin_table {}, 1.0f);
        builder.begin_packer("gui commands test packer");
        spacer = builder.add_widget(new click_spacer(10, 10, "spacer", clicks));
        builder.add_label("OK", 0);
        builder.end_container();
    }
    gui_set_root_controller(&controller, 0);
    testing::internal::CaptureStdout();
    run("gui show hierarchy");
    const std::string dump = testing::internal::GetCapturedStdout();
    EXPECT_NE(dump.find("gui commands test packer"), std::string::npos) << dump;
    EXPECT_NE(dump.find("OK"), std::string::npos) << dump;

    // Only the address of a live widget of the tree names one: the GUI editor opens on it, in a window of the
    // program's window manager.
    const auto editor_windows = [] {
        std::vector<gui_widget_controller*> out;
        for (gui_floating_window_controller* record : gui_get_floating_window_mgr()->desktop()->windows())
            if (dynamic_cast<gui_ui_editor*>(record->content()))
                out.push_back(record->content());
        return out;
    };
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(spacer));
    EXPECT_EQ(gui_find_live_widget(address), spacer);
    const std::string opened = run(std::string("gui widget edit ") + address);
    EXPECT_EQ(opened.find("No widget"), std::string::npos) << opened;
    EXPECT_EQ(opened.find("Not a widget"), std::string::npos) << opened;
    const std::vector<gui_widget_controller*> editors = editor_windows();
    ASSERT_EQ(editors.size(), 1U);
    EXPECT_EQ(static_cast<gui_ui_editor*>(editors[0])->target(), spacer);
    delete editors[0];
    EXPECT_NE(run("gui widget edit 0x1234").find("No widget at 0x1234."), std::string::npos);
    EXPECT_EQ(gui_find_live_widget("0x1234"), nullptr);
    EXPECT_TRUE(editor_windows().empty());
    // Picking waits for the next click on a window; no click comes here, so the catcher is taken down again.
    (void)run("gui pick window");
    std::vector<gui_widget_controller*> catchers;
    for (gui_floating_window_controller* record : gui_get_floating_window_mgr()->desktop()->windows())
        if (dynamic_cast<click_fwd_widget_controller*>(record->content()))
            catchers.push_back(record->content());
    EXPECT_EQ(catchers.size(), 1U);
    for (gui_widget_controller* catcher : catchers)
        gui_get_floating_window_mgr()->remove_window(catcher, 1);
    // The closed windows' records, the inspector and the catcher go in the toolkit's post-frame pass.
    (void)gui_post_frame();

    gui_set_root_controller(nullptr, 0);
    gui_reset_for_tests();
}

} // namespace

// The skin library draws an embedded image through the 2D layer: the palette image stretched over the window as a
// packer's background shows its eight bands, swatch 0 at the bottom; once the image is no longer drawn, the cache
// gives its texture back.
TEST_F(gui_window_test, a_skin_image_from_the_embedded_art_fills_the_window)
{
    UTL_scoped_services<gui_skin_services> skin(gui_skin_services_record());
    gui_set_image_release_hook([](uint8_t counter) { gui_release_unused_images(counter); });
    m_controller = std::make_unique<gui_layout_widget_controller>("skin window test");
    gui_builder builder(m_controller.get(), gui_skin_table {}, 1.0f);
    builder.begin_packer_with_background("palette.png", gui_bkgnd_flood, "skin window test packer");
    builder.end_container();
    builder.finish();
    gui_shell_instance().set_root_controller(m_controller.get(), 0);

    const rgb swatches[8] = { { 29, 160, 242 }, { 41, 171, 226 }, { 22, 120, 181 }, { 251, 176, 59 }, { 237, 30, 121 },
        { 131, 239, 144 }, { 186, 65, 69 }, { 179, 188, 189 } };
    const int32_t band = window_height / 8;
    picture shown;
    ASSERT_TRUE(frames_until([&] {
        shown = grab();
        return same(shown.at(window_width / 2, band / 2), swatches[0], 12);
    })) << "the window shows "
        << text_of(shown.at(window_width / 2, band / 2));
    for (int32_t k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        const rgb got = shown.at(window_width / 3, k * band + band / 2);
        EXPECT_TRUE(same(got, swatches[k], 12)) << text_of(got);
    }
    EXPECT_EQ(gui_image_cache_count(), 1U);

    // Without the image in the tree, the next frame releases it.
    gui_shell_instance().set_root_controller(nullptr, 0);
    frame();
    frame();
    EXPECT_EQ(gui_image_cache_count(), 0U);
}

// An image shows in the first frame that draws it: the frame that first asks for it, and the frame that asks for
// it again after a frame without it let the cache release it (as each opening of a popup does). The frame is read
// back as the window's screenshot reads it, so what is checked is exactly that frame.
TEST_F(gui_window_test, a_skin_image_shows_in_the_first_frame_that_draws_it_also_after_its_release)
{
    UTL_scoped_services<gui_skin_services> skin(gui_skin_services_record());
    gui_set_image_release_hook([](uint8_t counter) { gui_release_unused_images(counter); });
    m_controller = std::make_unique<gui_layout_widget_controller>("first frame test");
    gui_builder builder(m_controller.get(), gui_skin_table {}, 1.0f);
    builder.begin_packer_with_background("palette.png", gui_bkgnd_flood, "first frame test packer");
    builder.end_container();
    builder.finish();
    test_folder folder;
    // The packer's background shows the image's eight bands, swatch 0 at the bottom.
    const rgb swatches[8] = { { 29, 160, 242 }, { 41, 171, 226 }, { 22, 120, 181 }, { 251, 176, 59 }, { 237, 30, 121 },
        { 131, 239, 144 }, { 186, 65, 69 }, { 179, 188, 189 } };
    const int32_t band = window_height / 8;
    const auto first_frame_shows_the_image = [&](const std::string& name) {
        SCOPED_TRACE(name);
        gui_shell_instance().set_root_controller(m_controller.get(), 0);
        const std::string path = take_window_screenshot(folder / name, m_window);
        ASSERT_FALSE(path.empty());
        frame();
        ASSERT_TRUE(ogl_canvas_pump_until(m_device, [] { return !screenshot_in_progress(); }));
        EXPECT_EQ(gui_image_cache_count(), 1U);
        ogl_canvas_picture shown;
        ASSERT_TRUE(ogl_canvas_read_png(path, shown));
        ASSERT_EQ(shown.width, uint32_t(m_window_width));
        ASSERT_EQ(shown.height, uint32_t(m_window_height));
        for (int32_t k = 0; k < 8; ++k) {
            SCOPED_TRACE(k);
            const uint8_t* pixel = shown.at(uint32_t(window_width / 3), uint32_t(k * band + band / 2));
            const rgb got { pixel[0], pixel[1], pixel[2] };
            EXPECT_TRUE(same(got, swatches[k], 12)) << text_of(got);
        }
    };
    first_frame_shows_the_image("first use");
    // A frame without the image lets it go; the next one that draws it loads it again.
    gui_shell_instance().set_root_controller(nullptr, 0);
    frame();
    EXPECT_EQ(gui_image_cache_count(), 0U);
    first_frame_shows_the_image("after the release");
    gui_shell_instance().set_root_controller(nullptr, 0);
}

// The start-up decodes the two backgrounds of its first frames while the device starts: the skin's loads of those
// images, at the UI scale of a first start, are the loads that take the decoded pictures, each in its turn.
TEST_F(gui_window_test, the_first_frames_backgrounds_take_the_pictures_decoded_ahead)
{
    UTL_scoped_services<gui_skin_services> skin(gui_skin_services_record());
    gui_set_image_release_hook([](uint8_t counter) { gui_release_unused_images(counter); });
    ASSERT_EQ(wmgr_get_ui_scale(), 1.0f);
    const uint64_t taken_before = TEX_prefetched_files_taken();
    ins_prefetch_first_pictures();
    const std::string* names[] = { &ui_screen_loading_background(), &ins_ui_main::background_image() };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(*names[i]);
        m_controller = std::make_unique<gui_layout_widget_controller>("first frames test");
        gui_builder builder(m_controller.get(), gui_skin_table {}, 1.0f);
        builder.begin_packer_with_background(*names[i], gui_bkgnd_flood, "first frames test packer");
        builder.end_container();
        builder.finish();
        gui_shell_instance().set_root_controller(m_controller.get(), 0);
        frame();
        EXPECT_EQ(gui_image_cache_count(), 1U);
        EXPECT_EQ(TEX_prefetched_files_taken(), taken_before + i + 1);
        gui_shell_instance().set_root_controller(nullptr, 0);
        frame();
    }
    ins_forget_first_pictures();
}

namespace {

// A panel with one widget of each kind, made with the widget classes themselves, the way a screen makes them:
// the controller answers the radio group and the dropdown, bindings hold the toggle, the slider and the two
// fields.
class widget_panel final : public gui_layout_widget_controller {
public:
    enum : int32_t { id_button = 1, id_toggle, id_radio_group, id_slider, id_placard, id_field, id_paste, id_dropdown };

    widget_panel()
        : gui_layout_widget_controller("widget panel")
    {
        gui_builder builder(this, gui_skin_table {}, 1.0f);
        builder.begin_packer("widget panel packer");
        builder.add_solid_background(blue_entry, 1.0f);
        builder.set_packer_padding(6.0f, 4.0f);
        builder.pack_top();
        auto* button = new gui_action_button(nullptr, "button_major.png", "focus_res_major.png", id_button, false,
            false, add_command_provider(UTL_postcard(std::function<void()>([this] { ++clicks; })), [] { return true; }),
            3, 0, true, 0);
        button->set_label("Install");
        widgets.push_back(builder.add_widget(button));
        auto* toggle = new gui_toggle_button(
            nullptr, "dg_checkbox.png", "focus_res_checkbox.png", id_toggle, true, false, bind_bool(&checked), 3, 0);
        toggle->set_label("Check me");
        box_at_left(toggle);
        widgets.push_back(builder.add_widget(toggle));
        auto* radio = new gui_radio_button(
            nullptr, "dg_radiobutton.png", "focus_res_radio.png", id_radio_group, 1, false, this, 3, true, false);
        radio->set_label("Pick me");
        box_at_left(radio);
        widgets.push_back(builder.add_widget(radio));
        widgets.push_back(builder.add_widget(new gui_slider(id_slider, bind_int(&level, 0, 10), "slider_handle.png",
            "slider_track.png", "slider_track_hover.png", "slider_fill.png", "slider_fill_hover.png", "", false, 160.0f,
            0.4f, false, nullptr, false)));
        widgets.push_back(
            builder.add_widget(new gui_placard(id_placard, bind_string_getter([] { return std::string("NEW"); }),
                "slider_bg_graph.png", gui_bkgnd_stretch_x, nullptr, gui_placard_font())));
        widgets.push_back(builder.add_label("Plain text", 3));
        widgets.push_back(
            builder.add_widget(new gui_image(nullptr, 0, 4, 4, 0, new gui_simple_image_provider("lock.png"))));
        first_field = new gui_edit_text(id_field, bind_string(&typed), 0, nullptr, true, gui_edit_single_line, 160, 4,
            "fill_box_text.png", UTL_postcard());
        widgets.push_back(builder.add_widget(first_field));
        second_field = new gui_edit_text(id_paste, bind_string(&pasted), 0, nullptr, true, gui_edit_single_line, 160, 4,
            "fill_box_text.png", UTL_postcard());
        widgets.push_back(builder.add_widget(second_field));
        widgets.push_back(builder.add_widget(new gui_filtered_dropdown(id_dropdown, nullptr, this)));
        builder.end_container();
        builder.finish();
    }

    // The check box and radio look: the box at its natural size at the left edge, the label 6 units to its right.
    static void box_at_left(gui_basic_button* button)
    {
        std::array<int32_t, gui_button_state_count> rows {};
        for (int32_t state = 0; state < gui_button_state_count; ++state)
            rows[size_t(state)] = button->skin_row(state);
        button->set_skin_layout(button->skin_rows(), rows, 6);
    }

    int32_t get_selection(int32_t) override { return option; }
    void set_selection(int32_t, int32_t value) override { option = value; }
    bool is_enabled(int32_t, int32_t) override { return true; }
    void get_dropdown_items(int32_t, std::vector<std::string>& out) override { out = { "Stable", "Beta" }; }
    int32_t get_dropdown_selection(int32_t) override { return 0; }
    void select_dropdown_item(int32_t, int32_t) override { }

    std::vector<gui_widget*> widgets;
    gui_edit_text* first_field = nullptr;
    gui_edit_text* second_field = nullptr;
    int clicks = 0;
    bool checked = true;
    int32_t level = 4;
    int32_t option = 1;
    std::string typed;
    std::string pasted;
};

// One skin image as the toolkit asked for it.
struct skin_draw_record {
    std::string image;
    gui_rect rect;
    bool operator==(const skin_draw_record&) const = default;
};

// The skin library behind the seams, every image draw recorded on its way.
class recording_skin {
public:
    recording_skin()
    {
        gui_skin_services services = gui_skin_services_record();
        services.draw_image = [this, draw = services.draw_image](OGL_draw_context& context, const gui_skin_draw& d) {
            draws.push_back({ std::string(d.image), d.rect });
            draw(context, d);
        };
        m_skin.emplace(std::move(services));
        m_text.emplace(gui_text_services_record());
    }
    std::vector<skin_draw_record> draws;

private:
    std::optional<UTL_scoped_services<gui_skin_services>> m_skin;
    std::optional<UTL_scoped_services<gui_text_services>> m_text;
};

std::string text_of(const gui_rect& r)
{
    return std::to_string(r.left) + "," + std::to_string(r.bottom) + "," + std::to_string(r.right) + ","
        + std::to_string(r.top);
}

} // namespace

// The panel drawn headlessly into an offscreen target and then shown in the window: every widget is where the
// headless layout put it, the toolkit asks for the same skin images in the same rectangles, and inside each
// widget the window shows the skin's colours where the offscreen picture has them, not the panel's background.
TEST_F(gui_window_test, a_panel_of_every_widget_kind_shows_what_it_records_headlessly)
{
    recording_skin skin;
    gui_set_image_release_hook([](uint8_t counter) { gui_release_unused_images(counter); });
    const gui_rect window { 0, 0, window_width, window_height };

    // Headless: the same panel laid out and drawn offscreen through the toolkit's passes, frame after frame until
    // the images and glyphs have arrived (the picture no longer changes and every widget shows some skin).
    std::vector<gui_rect> headless_bounds;
    std::vector<skin_draw_record> headless_draws;
    const rgb blue { 0, 0, 255 };
    auto is_background = [&](const rgb& c) { return same(c, blue, 24); };
    ogl_canvas_picture offscreen;
    auto offscreen_rgb = [&](int32_t x, int32_t y) {
        const uint8_t* p = offscreen.at(uint32_t(x), uint32_t(y));
        return rgb { p[0], p[1], p[2] };
    };
    // The points of a widget's bounds (every second pixel, inside a 1-pixel margin) that are not background in the
    // offscreen picture.
    auto skin_points = [&](const gui_rect& r) {
        std::vector<std::pair<int32_t, int32_t>> points;
        for (int32_t y = r.bottom + 1; y < r.top - 1; y += 2)
            for (int32_t x = r.left + 1; x < r.right - 1; x += 2)
                if (!is_background(offscreen_rgb(x, y)))
                    points.emplace_back(x, y);
        return points;
    };
    {
        ogl_draw_canvas canvas(m_device, window_width, window_height);
        ASSERT_TRUE(canvas.valid());
        widget_panel panel;
        gui_set_root_controller(&panel, 0);
        std::vector<uint8_t> previous;
        ASSERT_TRUE(ogl_canvas_pump_until(m_device, [&] {
            tick();
            gui_update_frame(window);
            const float clear[4] = { 0.0f, 0.0f, 0.0f, 1.0f };
            canvas.begin(clear);
            skin.draws.clear();
            gui_draw_frame(window);
            offscreen = canvas.end(true);
            (void)gui_post_frame();
            const bool stable = offscreen.rgba == previous;
            previous = offscreen.rgba;
            return stable && std::all_of(panel.widgets.begin(), panel.widgets.end(), [&](const gui_widget* w) {
                return skin_points(bounds_of(w)).size() >= 4;
            });
        })) << "the offscreen picture did not settle";
        headless_draws = skin.draws;
        for (gui_widget* widget : panel.widgets)
            headless_bounds.push_back(bounds_of(widget));
        gui_set_root_controller(nullptr, 0);
    }

    // The window: the same panel, shown until its skin pixels are the offscreen picture's. Compared are the points
    // inside flat areas of the skin (the pixel and its eight neighbours alike offscreen): the window's surface blends
    // in sRGB and the offscreen target does not, so translucent pixels (drop shadows, glyph edges) differ while
    // opaque ones must not. 9 in 10 of them in every widget, within 12 per channel. The plain text has no skin: its
    // glyphs need only show.
    auto flat_points = [&](const gui_rect& r) {
        std::vector<std::pair<int32_t, int32_t>> points;
        for (const auto& [x, y] : skin_points(r)) {
            const rgb centre = offscreen_rgb(x, y);
            bool flat = true;
            for (int32_t dy = -1; dy <= 1 && flat; ++dy)
                for (int32_t dx = -1; dx <= 1 && flat; ++dx)
                    flat = same(offscreen_rgb(x + dx, y + dy), centre, 2);
            if (flat)
                points.emplace_back(x, y);
        }
        return points;
    };
    constexpr size_t plain_text = 5;
    auto panel = std::make_unique<widget_panel>();
    widget_panel* shown_panel = panel.get();
    gui_shell_instance().set_root_controller(shown_panel, 0);
    picture shown;
    std::string mismatch;
    auto window_matches = [&] {
        mismatch.clear();
        for (size_t k = 0; k < headless_bounds.size(); ++k) {
            const gui_rect& r = headless_bounds[k];
            if (k == plain_text) {
                int glyph_pixels = 0;
                for (int32_t y = r.bottom; y < r.top; ++y)
                    for (int32_t x = r.left; x < r.right; ++x)
                        glyph_pixels += is_background(shown.at(x, y)) ? 0 : 1;
                if (glyph_pixels < 4)
                    mismatch += "no glyphs in the plain text; ";
                continue;
            }
            const auto points = flat_points(r);
            size_t matching = 0;
            for (const auto& [x, y] : points)
                matching += same(shown.at(x, y), offscreen_rgb(x, y), 12) ? 1 : 0;
            if (points.size() < 4 || matching * 10 < points.size() * 9)
                mismatch += "widget " + std::to_string(k) + ": " + std::to_string(matching) + " of "
                    + std::to_string(points.size()) + " skin pixels; ";
        }
        return mismatch.empty();
    };
    EXPECT_TRUE(frames_until([&] {
        shown = grab();
        return window_matches();
    })) << mismatch;
    skin.draws.clear();
    frame();

    ASSERT_EQ(shown_panel->widgets.size(), headless_bounds.size());
    for (size_t k = 0; k < headless_bounds.size(); ++k) {
        const gui_rect got = bounds_of(shown_panel->widgets[k]);
        EXPECT_EQ(text_of(got), text_of(headless_bounds[k])) << "widget " << k;
        EXPECT_GT(got.width(), 0) << "widget " << k;
        EXPECT_GT(got.height(), 0) << "widget " << k;
    }
    // The frame described its drawing before it drew it (or only described it, when the window showed it already):
    // every pass over the panel draws what the headless draw did.
    ASSERT_FALSE(headless_draws.empty());
    ASSERT_FALSE(skin.draws.empty());
    ASSERT_EQ(skin.draws.size() % headless_draws.size(), 0u) << skin.draws.size();
    for (size_t at = 0; at < skin.draws.size(); at += headless_draws.size())
        EXPECT_TRUE(std::equal(headless_draws.begin(), headless_draws.end(), skin.draws.begin() + std::ptrdiff_t(at)))
            << "pass " << at / headless_draws.size();
    for (const char* image : { "button_major.png", "dg_checkbox.png", "dg_radiobutton.png", "slider_handle.png",
             "slider_track.png", "slider_bg_graph.png", "lock.png", "fill_box_text.png", "dropdown.png" }) {
        EXPECT_TRUE(std::any_of(
            headless_draws.begin(), headless_draws.end(), [&](const skin_draw_record& d) { return d.image == image; }))
            << image << " was not drawn";
    }

    gui_shell_instance().set_root_controller(nullptr, 0);
    frame();
}

namespace {

gui_rect middle_of(const gui_widget* widget)
{
    gui_rect r;
    widget->get_bounds(r);
    return r;
}

} // namespace

// Text typed into a field goes to the X server's clipboard with Ctrl+A Ctrl+C and comes back into another field
// with Ctrl+V; bytes on the clipboard that are not UTF-8 arrive in the field as U+FFFD.
TEST_F(gui_window_test, text_goes_through_the_x_clipboard_between_fields)
{
    recording_skin skin;
    auto panel = std::make_unique<widget_panel>();
    gui_shell_instance().set_root_controller(panel.get(), 0);
    frame();
    Display* peer = m_display.peer();
    auto click_on = [&](const gui_widget* widget) {
        const gui_rect r = middle_of(widget);
        click((r.left + r.right) / 2, (r.bottom + r.top) / 2);
    };

    click_on(panel->first_field);
    ASSERT_TRUE(frames_until([&] { return panel->first_field->has_focus(); }));
    for (KeySym symbol : { XK_h, XK_e, XK_l, XK_l, XK_o })
        play_key(peer, symbol);
    ASSERT_TRUE(frames_until([&] { return panel->typed == "hello"; })) << panel->typed;
    play_key(peer, XK_a, true);
    play_key(peer, XK_c, true);
    std::string clipboard;
    ASSERT_TRUE(frames_until([&] { return get_clipboard_text(clipboard) && clipboard == "hello"; })) << clipboard;

    click_on(panel->second_field);
    ASSERT_TRUE(frames_until([&] { return panel->second_field->has_focus(); }));
    play_key(peer, XK_v, true);
    ASSERT_TRUE(frames_until([&] { return panel->pasted == "hello"; })) << panel->pasted;
    EXPECT_EQ(panel->typed, "hello");

    // Bytes that are no UTF-8 on the clipboard: each stray byte becomes U+FFFD, the rest stays as it was.
    set_clipboard_text("ok\xff!");
    ASSERT_TRUE(get_clipboard_text(clipboard));
    EXPECT_EQ(clipboard, "ok\xff!") << "the clipboard passes the bytes unchanged";
    play_key(peer, XK_a, true);
    play_key(peer, XK_v, true);
    ASSERT_TRUE(frames_until([&] { return panel->pasted != "hello"; })) << panel->pasted;
    EXPECT_EQ(panel->pasted, "ok\xEF\xBF\xBD!");

    gui_shell_instance().set_root_controller(nullptr, 0);
    frame();
}

// The command line's user-interface test commands drive the panel in the window: a click on the button's label
// presses and releases the button, which runs its command; a click on the text box by its label gives it the
// focus, and the typed keys arrive through the application's key entry.
TEST_F(gui_window_test, the_ui_test_commands_click_a_button_and_type_into_a_field)
{
    cli_scope scope;
    UTL_scoped_services<CLI_init_services> steps(
        CLI_init_services { .register_ui_test_commands = &CLI_register_ui_test_commands });
    CLI_init();
    recording_skin skin;
    auto panel = std::make_unique<widget_panel>();
    panel->first_field->set_debug_label("Name");
    gui_shell_instance().set_root_controller(panel.get(), 0);
    frame();

    recording_pipe pipe;
    CLI_session session(&pipe);
    auto run = [&](const std::string& line) {
        ASSERT_TRUE(session.queue_line(line, "", 0)) << line;
        ASSERT_TRUE(frames_until([&] {
            CLI_per_frame();
            return !session.busy();
        })) << line;
    };
    run("click Install");
    EXPECT_EQ(panel->clicks, 1);
    run("click Name");
    EXPECT_TRUE(panel->first_field->has_focus());
    run("type Hi!");
    run("press backspace");
    ASSERT_TRUE(frames_until([&] { return panel->typed == "Hi"; })) << panel->typed;
    EXPECT_EQ(panel->clicks, 1);
    EXPECT_EQ(pipe.text.find("ERROR"), std::string::npos) << pipe.text;

    gui_shell_instance().set_root_controller(nullptr, 0);
    frame();
}

// A picture read right after a frame shows that frame, also while the X server is still busy with a long queue of
// the program's own requests sent before the frame's picture (here fills of a large pixmap, queued on the program's
// connection after the frame is drawn and before it is presented). The picture alternates between the tree (red
// at the spacer) and the cleared pass (black there), so a picture of the frame before shows the other colour.
TEST_F(gui_window_test, a_grab_shows_the_frame_drawn_just_before_it_while_the_server_is_busy)
{
    build_tree();
    const rgb red { 255, 0, 0 }, black { 0, 0, 0 };
    ASSERT_TRUE(frames_until([&] { return same(grab().at(60, window_height / 2), red); }));

    Display* program = static_cast<Display*>(display_native_handle());
    ASSERT_NE(program, nullptr);
    constexpr unsigned side = 4096;
    const Pixmap scratch = XCreatePixmap(
        program, DefaultRootWindow(program), side, side, unsigned(DefaultDepth(program, DefaultScreen(program))));
    const GC gc = XCreateGC(program, scratch, 0, nullptr);
    // Work that is quick to send and slow for the server to carry out, ahead of the frame's picture.
    const auto keep_the_server_busy = [&] {
        for (int i = 0; i < 40; ++i)
            XFillRectangle(program, scratch, gc, 0, 0, side, side);
        XFlush(program);
    };
    struct step {
        const char* name;
        bool tree;
        rgb want;
    };
    const step steps[] = {
        { "the cleared pass after the tree", false, black },
        { "the tree after the cleared pass", true, red },
        { "the cleared pass again", false, black },
        { "the tree again", true, red },
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        gui_shell_instance().set_root_controller(s.tree ? m_controller.get() : nullptr, 0);
        frame(keep_the_server_busy);
        const rgb shown = grab().at(60, window_height / 2);
        EXPECT_TRUE(same(shown, s.want)) << "the window shows " << text_of(shown);
    }
    XFreeGC(program, gc);
    XFreePixmap(program, scratch);
    XSync(program, False);
    gui_shell_instance().set_root_controller(m_controller.get(), 0);
}
