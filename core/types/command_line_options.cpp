/*
 * Splits a command line into keys and values, keeps them in one program-wide object, and answers
 * the options that only print something. parse stores the options first and then looks for such a
 * request; if it finds one, it prints the answer and ends the process, so code after parse runs
 * only in a normal start. The command listing comes from outside through set_command_listing,
 * which has to be called before parse for --cmnds to have anything to list. The remaining methods
 * are plain queries on the stored map.
 */
#include "core/types/command_line_options.h"

#include "core/types/product_info.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

bool is_blank(char c)
{
    // isspace is undefined for negative values other than EOF, which a plain char above 127 can
    // be; the cast avoids that.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// A quoted value from text[i] on: up to the next quote, or the end of the text when none closes it. Two quotes in a
// row inside it stand for one quote of the value, so that a value holding quotes and blanks can be written as one
// token. The position after the closing quote is returned.
size_t read_quoted_value(std::string_view text, size_t i, std::string& value)
{
    while (i < text.size()) {
        if (text[i] != '"') {
            // Characters are appended to value, so the caller passes an empty string.
            value += text[i++];
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
            // The doubled quote has to be tested before a quote is taken as the closing one. The
            // text say ""hi"" now" gives the value say "hi" now, and the last quote, with no other
            // behind it, ends it.
            value += '"';
            i += 2;
        } else {
            return i + 1;
        }
    }
    return text.size();
}

command_listing& listing_slot()
{
    // Created on first use, so it exists even when another file's static initialiser sets the
    // listing.
    static command_listing listing;
    return listing;
}

constexpr std::string_view fps_test_text
    = "FRAMERATE TEST\n"
      "A stationary framerate test is not meaningful. Therefore, an fps test must\n"
      "be done while using a replay file.\n"
      "Specify a replay the --load_smo=X option, where X is usually a file in\n"
      "Output/replays/ or Output/movies/\n";

// The raw literal is printed as it stands: line breaks and indentation in it are part of the
// output.
constexpr std::string_view usage_text = R"(Usage: Corvida [options...]

Options are given as --flag or as --flag=value. Most of them configure the simulator that this
program installs; they are listed here as the simulator understands them.

  --help
  -h
        Print this text and exit.

OPTIONS TO AUTO-CONFIGURE CORVIDA
  --no_sound
        Start without initialising the sound system.
  --no_joysticks
        Do not look for joysticks or other input devices.
  --missing_strings
        Collect every text that has no translation in the chosen language
        in the file "Untranslated Strings.txt".
  --lang=<lang code>
        Use this language instead of the system's language, for example
        --lang=de or --lang=fr.
  --disable_networking
        Do not open any network connection.
  --allow_rosetta
        Allow running under a translation layer for another processor.
  --pref:<key>=<value>
        Override one preference for this run.
  --dref:<ref>=<value>
        Set one data reference for this run.

OPTIONS TO DISABLE HARDWARE ACCELERATION
  --no_vbos
        Do not use vertex buffer objects.
  --no_fbos
        Do not use frame buffer objects.
  --no_pbos
        Do not use pixel buffer objects.
  --no_sprites
        Do not use point sprites.
  --no_pixel_counters
        Do not use occlusion queries.
  --no_aniso_filtering
        Do not use anisotropic texture filtering.
  --no_hw_mipmap
        Do not let the graphics card build texture mipmaps.
  --no_fshaders
        Do not use fragment shaders.
  --no_vshaders
        Do not use vertex shaders.
  --no_glsl
        Do not use shaders at all.
  --limited_glsl
        Use only the basic shaders.
  --unlimited_glsl
        Use every shader, even on cards that are known to have trouble
        with them.
  --no_threaded_ogl
        Do not drive the graphics card from more than one thread.

OPTIONS TO ENABLE INCOMPATIBLE HARDWARE ACCELERATION
  --use_vbos
        Use vertex buffer objects even where they are known to fail.
  --use_sprites
        Use point sprites even where they are known to fail.
  --use_fshaders
        Use fragment shaders even where they are known to fail.
  --use_vshaders
        Use vertex shaders even where they are known to fail.
  --use_glsl
        Use shaders even where they are known to fail.
  --use_fbos
        Use frame buffer objects even where they are known to fail.
  --force_run
        Start even on hardware that does not meet the minimum
        requirements.

WINDOWING OPTIONS
  --fake_vr
        Show the virtual-reality view in a window.
  --full=<width>x<height>
        Run full screen at this resolution.
  --window=<width>x<height>
        Run in a window of this size.

OPTIONS FOR IMPROVING REPRODUCIBILITY
  --weather_seed=<number>
        Seed the weather's random numbers with this number.
  --time_seed=<number>
        Seed the time-of-day's random numbers with this number.
  --safe_mode=[GFX|PLG|SCN|ART|UI]
        Start with the named add-ons and settings switched off:
        GFX graphics settings, PLG plug-ins, SCN custom scenery,
        ART custom aircraft, UI the user interface settings.

FRAMERATE TEST
  --fps_test=n
        Run a frame-rate test of kind n on a replay given with
        --load_smo=<file>. See the knowledge base of the product's web
        site for the kinds of test.
  --verbose
        Print the frame rate of every test to the log.
  --require_fps=n
        Report a failure when the frame rate stays below n.
  --qa_script=<file>
        Run the quality-assurance script in this file.
)";

} // namespace

// Every caller gets the same object, by a reference that can change it. It has no lock, so parsing
// has to be over before other threads read it.
command_line_options& get_command_line_options()
{
    static command_line_options options;
    return options;
}

// Replaces the earlier listing as a whole. Either of its functions may be empty; info_option_text
// tests each before the call.
void set_command_listing(command_listing listing)
{
    listing_slot() = std::move(listing);
}

std::string_view command_line_usage_text()
{
    return usage_text;
}

// Does not return when an information option is present; parse_only is the way to read a text
// without that effect.
void command_line_options::parse(std::string_view command_line)
{
    parse_only(command_line);
    handle_info_options();
}

// Adds to the options already stored and does not clear them, so a second call merges its text
// over the first. No token is taken for a program name: the first one is stored as a key like the
// rest.
void command_line_options::parse_only(std::string_view text)
{
    // A NUL ends the text, as it would end the operating system's command-line string.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);

    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        while (i < n && is_blank(text[i]))
            ++i;
        if (i >= n)
            break;

        // A quote may open the whole token instead of the value alone: "--lang=de fr" in quotes
        // gives the key --lang and the value "de fr", the same as --lang="de fr" does.
        const bool quoted = text[i] == '"';
        const size_t key_start = quoted ? i + 1 : i;
        // The scan starts at the cursor itself, so a quote that opens the token is stepped over like any byte.
        size_t k = i;
        // The key ends at a blank even inside a quoted token; only a value may hold blanks.
        while (k < n && !is_blank(text[k]) && text[k] != '=')
            ++k;
        // The key is empty when the token begins with '=' or is a lone quote. Such a token is
        // still consumed, so the loop moves on, and it is dropped below.
        std::string key(text.substr(key_start, k > key_start ? k - key_start : 0));
        i = k;

        std::string value;
        if (i < n && text[i] == '=') {
            ++i;
            if (i < n && text[i] == '"') {
                // Reading starts behind the opening quote and resumes right behind the closing
                // one, without asking for a blank: --a="b"c gives --a the value b and then a
                // separate key c.
                i = read_quoted_value(text, i + 1, value);
            } else if (quoted) {
                // The opening quote stood before the key, so the value begins at once and runs to
                // the quote that closes the token.
                i = read_quoted_value(text, i, value);
            } else {
                // An unquoted value runs to the next blank. Further '=' signs and quotes inside it
                // are kept: --pref:x=a=b has the value a=b.
                size_t end = i;
                while (end < n && !is_blank(text[end]))
                    ++end;
                value = text.substr(i, end - i);
                i = end;
            }
        }

        // A repeated key keeps its last value. A flag without '=' is stored with an empty value,
        // exactly like one that ends in '='.
        if (!key.empty())
            m_options[std::move(key)] = std::move(value);
    }
}

// Keys are stored with their leading dashes, so callers ask for "--help" and not "help".
bool command_line_options::has_option(std::string_view key) const
{
    return m_options.find(std::string(key)) != m_options.end();
}

// A missing option and one given without a value both answer an empty string; has_option tells
// them apart.
std::string command_line_options::get_value(std::string_view key) const
{
    auto it = m_options.find(std::string(key));
    return it == m_options.end() ? std::string() : it->second;
}

void command_line_options::get_all(option_map& out) const
{
    out = m_options;
}

// Builds the answer without printing or exiting, so it can be called without ending the process.
// The tests run in a fixed order and the first hit wins, wherever the options stood on the command
// line: --help together with --version prints the version. False leaves out empty.
bool command_line_options::info_option_text(std::string& out) const
{
    out.clear();
    if (has_option("--cmnds")) {
        const command_listing& listing = listing_slot();
        const std::string filter = get_value("--cmnds");
        if (filter == "all") {
            if (listing.all) {
                for (const auto& [name, description] : listing.all()) {
                    char line[512];
                    // Pads the name to 50 columns, so descriptions line up; a longer name pushes
                    // its description to the right. snprintf cuts the result at 511 characters,
                    // while the description is appended separately and has no limit.
                    std::snprintf(line, sizeof line, "%-50s ", name.c_str());
                    out += line;
                    out += description;
                    out += '\n';
                }
            }
        } else if (listing.matching) {
            // Any value other than "all" is handed on as the filter, including the empty one of a
            // bare --cmnds.
            for (const auto& name : listing.matching(filter))
                out += name + "\n";
        }
        // True even when nothing was listed, so the program still ends instead of starting
        // normally.
        return true;
    }
    if (has_option("--version")) {
        out = installer_banner() + "\n";
        return true;
    }
    if (has_option("--version_semantic")) {
        out = std::string(installer_version_text) + "\n";
        return true;
    }
    if (has_option("--version_numeric")) {
        out = std::to_string(installer_version_number) + "\n";
        return true;
    }
    if (has_option("--version_sha")) {
        out = get_product_info()->commit_hash + "\n";
        return true;
    }
    // A frame-rate test without a replay prints the explanation and ends the run; with --load_smo
    // the request is no information option and the start goes on. Standing before the help test,
    // it also wins over --help.
    if (has_option("--fps_test") && !has_option("--load_smo")) {
        out = fps_test_text;
        return true;
    }
    if (has_option("-h") || has_option("--help")) {
        out = usage_text;
        return true;
    }
    return false;
}

void command_line_options::handle_info_options() const
{
    std::string text;
    if (!info_option_text(text))
        return;
    // Written by length rather than as a C string, so the text goes out whole whatever bytes it
    // holds.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stderr);
    std::fflush(stdout);
    // exit runs the atexit handlers and static destructors but does not unwind the stack, so local
    // objects of the callers are not destroyed. The status is 0 for every information option, the
    // frame-rate explanation included.
    std::exit(0);
}

bool command_line_options::is_automated(int kind) const
{
    // For these two kinds --ui_script decides alone: kind 9 with --ui_script and --qa_script gives
    // false, while any other kind gives true for the same options.
    if ((kind == 9 || kind == 11) && has_option("--ui_script"))
        return false;
    return has_option("--fps_test") || has_option("--qa_script") || has_option("--script")
        || has_option("--ui_script") || has_option("--make_previews");
}

bool command_line_options::is_automated_without_prefs() const
{
    // The same five options as in is_automated, but without its exception by kind. The lists are
    // written out separately, so a new option has to be added to both to count in both.
    const bool automated = has_option("--fps_test") || has_option("--qa_script") || has_option("--script")
        || has_option("--ui_script") || has_option("--make_previews");
    // Giving --prefs, with or without a value, turns the answer to false.
    return automated && !has_option("--prefs");
}
