#include "core/CLI/tests/cli_test_support.h"
#include "core/debug/debug_log.h"
#include "core/types/output_filter.h"
#include "tools/testing/test_folder.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

int g_static_record_calls = 0;

struct static_record_command {
    void operator()(CLI_output_pipe* pipe, const std::vector<std::string>&) const
    {
        ++g_static_record_calls;
        pipe->printf("static record ran\n");
    }
};

// Linked before main, registered only by CLI_init.
CLI_register_helper<static_record_command> g_early_record("early_record", "made before start-up");

} // namespace

TEST(cli_grammar, splits_words_quotes_and_escapes)
{
    struct split_case {
        const char* name;
        std::string text;
        std::vector<std::string> words;
        bool ends_between;
    };
    const split_case cases[] = {
        { "placeholder with a label", "wait <float:seconds> sim_time", { "wait", "<float:seconds>", "sim_time" }, false },
        { "quoted blank", "echo \"a b\" c", { "echo", "a b", "c" }, false },
        { "escaped blank", "echo a\\ b", { "echo", "a b" }, false },
        { "quoted windows path keeps backslashes", "\"C:\\Corvida 12\\x\"", { "C:\\Corvida 12\\x" }, false },
        { "quotes inside a word", "ab\"c d\"e", { "abc de" }, false },
        { "empty quotes", "\"\"", { "" }, false },
        { "blanks only", "   \t ", {}, false },
        { "trailing blank", "quit ", { "quit" }, true },
        { "escapes", "a\\nb\\tc\\\"d", { "a\nb\tc\"d" }, false },
        { "unclosed quote", "say \"half", { "say", "half" }, false },
        { "trailing backslash", "x\\", { "x" }, false },
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words { "stale" };
        bool ends_between = !c.ends_between;
        CLI_tokenize_line(c.text, words, &ends_between);
        EXPECT_EQ(words, c.words);
        EXPECT_EQ(ends_between, c.ends_between);
    }
}

TEST(cli_grammar, placeholders_take_their_handlers_verdict)
{
    cli_scope scope;
    CLI_init();
    EXPECT_EQ(CLI_token_type_name("<float:seconds>"), "<float>");
    EXPECT_EQ(CLI_token_type_name("<string:file_path>"), "<string>");
    EXPECT_EQ(CLI_token_type_name("<int>"), "<int>");
    EXPECT_EQ(CLI_token_type_name("a>b:c"), "a>b:c");

    struct match_case {
        const char* syntax;
        const char* word;
        bool fits;
    };
    const match_case cases[] = {
        { "<int>", "12", true }, { "<int>", "-3", true }, { "<int>", "0x1F", true }, { "<int>", "017", true },
        { "<int>", "99999999999999999999", true }, { "<int>", "12a", false }, { "<int>", "1.5", false },
        { "<int>", "", false }, { "<float:s>", "1.5", true }, { "<float>", "-2e3", true }, { "<float>", "nan", true },
        { "<float>", "inf", false }, { "<float>", "1e999", false }, { "<float>", "1,5", false },
        { "<float>", "", false }, { "<string>", "", true }, { "<string>", "any thing", true },
        { "<unknown>", "x", false }, { "", "", false }, { "quit", "quit", true }, { "quit", "Quit", false },
        { "<cmnd>", "sim/none/none", true },
    };
    for (const match_case& c : cases) {
        SCOPED_TRACE(std::string(c.syntax) + " / " + c.word);
        EXPECT_EQ(CLI_token_matches(c.syntax, c.word), c.fits);
    }

    std::vector<std::string> candidates { "stale" };
    CLI_complete_token("video_recording", "vid", candidates);
    EXPECT_EQ(candidates, std::vector<std::string> { "video_recording" });
    CLI_complete_token("<float>", "1.", candidates);
    EXPECT_EQ(candidates, std::vector<std::string> { "1." });
    CLI_complete_token("<float>", "x", candidates);
    EXPECT_TRUE(candidates.empty());
    CLI_complete_token("vid", "video", candidates);
    EXPECT_TRUE(candidates.empty()) << "a literal shorter than the partial word";
    CLI_complete_token("<nope>", "", candidates);
    EXPECT_TRUE(candidates.empty());
}

TEST(cli_registry, static_records_register_at_start_up_and_later_ones_at_once)
{
    cli_scope scope;
    auto has = [](const std::string& first) {
        for (const CLI_command_info& info : CLI_get_command_list())
            if (!info.words.empty() && info.words[0] == first)
                return true;
        return false;
    };
    EXPECT_FALSE(has("early_record")) << "nothing registers before start-up";
    CLI_init();
    EXPECT_TRUE(CLI_registry_open());
    const std::vector<CLI_command_info> list = CLI_get_command_list();
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list[0].words, (std::vector<std::string> { "command", "<cmnd>", "<float:duration>" }));
    EXPECT_EQ(list[1].words, (std::vector<std::string> { "command", "<cmnd>" }));
    EXPECT_TRUE(has("early_record"));

    {
        CLI_register_helper<static_record_command> late("late_record", "made after start-up");
        EXPECT_TRUE(has("late_record"));
    }
    EXPECT_TRUE(has("late_record")) << "a record's command stays until shutdown";
    CLI_shutdown();
    EXPECT_FALSE(CLI_registry_open());
    EXPECT_TRUE(CLI_get_command_list().empty());
    CLI_register_helper<static_record_command> after_shutdown("after_shutdown", "");
    EXPECT_FALSE(has("after_shutdown"));
}

namespace {

struct ticked final : CLI_object {
    explicit ticked(std::vector<std::string>& log, std::string name, bool suicidal = false, ticked** victim = nullptr)
        : m_log(log), m_name(std::move(name)), m_suicidal(suicidal), m_victim(victim)
    {
    }
    void per_frame() override
    {
        m_log.push_back(m_name);
        if (m_victim && *m_victim) {
            delete *m_victim;
            *m_victim = nullptr;
        }
        if (m_suicidal)
            delete this;
    }
    std::vector<std::string>& m_log;
    std::string m_name;
    bool m_suicidal;
    ticked** m_victim;
};

} // namespace

TEST(cli_objects, an_object_that_destroys_itself_or_another_does_not_stop_the_tick)
{
    cli_scope scope;
    std::vector<std::string> log;
    // Several objects, so that the one dying sits before, between and after the others in the set's order.
    std::vector<std::unique_ptr<ticked>> keep;
    for (int i = 0; i < 4; ++i)
        keep.push_back(std::make_unique<ticked>(log, "keep"));
    new ticked(log, "suicide", true);
    ticked* victim = new ticked(log, "victim");
    ticked killer(log, "killer", false, &victim);
    cli_frame();
    EXPECT_EQ(std::count(log.begin(), log.end(), "keep"), 4);
    EXPECT_EQ(std::count(log.begin(), log.end(), "suicide"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "killer"), 1);
    EXPECT_LE(std::count(log.begin(), log.end(), "victim"), 1);
    EXPECT_EQ(victim, nullptr);
    log.clear();
    cli_frame();
    EXPECT_EQ(log.size(), 5u) << "the dead are gone, the rest tick again";
}

TEST(cli_life_cycle, start_and_tick_require_the_test_options)
{
    cli_scope scope("");
    EXPECT_FALSE(CLI_allowed());
    for (const char* option : { "--testing", "--script=a.txt", "--ui_script=b.txt" }) {
        get_command_line_options().clear();
        get_command_line_options().parse_only(option);
        EXPECT_TRUE(CLI_allowed()) << option;
    }
    get_command_line_options().clear();
    EXPECT_DEATH(CLI_init(), "CLI_allowed\\(\\)");
}

TEST(cli_grammar, the_secret_words_of_a_line_begin_where_messages_hide_them)
{
    cli_scope scope;
    CLI_init();
    CLI_register_secret_words("sign in", 1);
    constexpr size_t none = std::string::npos;
    struct secret_case {
        const char* name;
        std::string line;
        size_t start;
    };
    // Read loosely: case, quotes, backslashes and a slip of typing in the prefix words do not matter; everything
    // after the prefix is secret, wherever the prefix stands.
    const secret_case cases[] = {
        { "user and password", "sign in pilot hunter2", 8 },
        { "the user's first byte", "sign in p", 8 },
        { "blank after the prefix", "sign in ", none },
        { "blanks and quotes", "  sign  \"in\"  \"a b\"  \"pw x\" more", 14 },
        { "the prefix in one quoted word", "\"sign in\" pilot pw", 10 },
        { "an escaped blank in the prefix", "sign\\ in pilot pw", 9 },
        { "another case", "Sign IN pilot pw", 8 },
        { "a letter dropped", "sig in pilot pw", 7 },
        { "two letters swapped", "sing in pilot pw", 8 },
        { "a backslash begins the rest", "sign in \\", 8 },
        { "another first word", "signal in pilot pw", none },
        { "a short prefix word allows no slip", "sign on pilot pw", none },
        { "the prefix only", "sign in", none },
        { "after another command's words", "echo sign in pilot pw", 13 },
        { "after a command run into it", "end sign in pilot pw", 12 },
        { "its first word run into the word before", "\"end\"sign in pilot pw", 13 },
        { "its first word a slip run into the word before", "endsgin in pilot pw", 11 },
        { "the first of two", "x sign in pw sign in pw2", 10 },
        { "after other words, the prefix only", "echo sign in ", none },
        { "a word that only begins like it", "signature in pilot pw", none },
    };
    for (const secret_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CLI_secret_words_start(c.line), c.start);
        // Messages hide the words from the same one on, as one hidden word.
        const std::string quoted = CLI_line_for_messages(c.line);
        if (c.start == none) {
            EXPECT_EQ(quoted, c.line);
        } else {
            EXPECT_EQ(quoted.find("pilot"), std::string::npos) << quoted;
            EXPECT_EQ(quoted.find("pw"), std::string::npos) << quoted;
            EXPECT_TRUE(quoted.ends_with(std::string(" ") + CLI_hidden_word)) << quoted;
        }
    }
    // A line costs one reading, however long it is and however many of its words start like the prefix, and no
    // more than up to where the secret words begin.
    size_t scanned = 0;
    const std::string long_word = std::string(60000, 'x') + " in pilot pw";
    EXPECT_EQ(CLI_secret_words_start(long_word, &scanned), none);
    EXPECT_LE(scanned, long_word.size());
    std::string near_misses;
    for (int i = 0; i < 10000; ++i)
        near_misses += "sign on ";
    EXPECT_EQ(CLI_secret_words_start(near_misses + "sign in pw more", &scanned), near_misses.size() + 8);
    EXPECT_EQ(scanned, near_misses.size() + 8);
}

TEST(cli_grammar, any_unicode_blank_or_invisible_character_between_or_inside_the_secret_words_leaves_them_secret)
{
    cli_scope scope;
    CLI_init();
    CLI_register_secret_words("sign in", 1);
    constexpr size_t none = std::string::npos;
    // White space of every kind, as UTF-8, and the escapes that the word grammar makes blanks of (a script's "\t").
    const std::pair<const char*, std::string> blanks[] = {
        { "tab", "\t" },
        { "next line", "\xC2\x85" },
        { "no-break space", "\xC2\xA0" },
        { "Ogham space mark", "\xE1\x9A\x80" },
        { "en quad", "\xE2\x80\x80" },
        { "em space", "\xE2\x80\x83" },
        { "thin space", "\xE2\x80\x89" },
        { "hair space", "\xE2\x80\x8A" },
        { "line separator", "\xE2\x80\xA8" },
        { "narrow no-break space", "\xE2\x80\xAF" },
        { "medium mathematical space", "\xE2\x81\x9F" },
        { "ideographic space", "\xE3\x80\x80" },
        { "escaped tab", "\\t" },
        { "escaped line feed", "\\n" },
        { "escaped carriage return", "\\r" },
    };
    // Characters that show nothing: they may stand between two words or inside one.
    const std::pair<const char*, std::string> invisibles[] = {
        { "soft hyphen", "\xC2\xAD" },
        { "zero-width space", "\xE2\x80\x8B" },
        { "zero-width non-joiner", "\xE2\x80\x8C" },
        { "zero-width joiner", "\xE2\x80\x8D" },
        { "word joiner", "\xE2\x81\xA0" },
        { "byte order mark", "\xEF\xBB\xBF" },
        { "left-to-right mark", "\xE2\x80\x8E" },
        { "right-to-left override", "\xE2\x80\xAE" },
        { "combining grapheme joiner", "\xCD\x8F" },
        { "variation selector 16", "\xEF\xB8\x8F" },
        { "tag letter a", "\xF3\xA0\x81\xA1" },
    };
    struct secret_case {
        std::string name;
        std::string line;
        std::string quoted; // how messages quote it
    };
    std::vector<secret_case> cases;
    for (const auto& [name, blank] : blanks) {
        cases.push_back({ std::string(name) + " between the words",
            "sign" + blank + "in" + blank + "pilot" + blank + "pw", "sign" + blank + "in ********" });
        cases.push_back({ std::string(name) + " ahead", blank + "sign in pilot pw", blank + "sign in ********" });
    }
    for (const auto& [name, invisible] : invisibles) {
        cases.push_back({ std::string(name) + " between the words",
            "sign" + invisible + "in" + invisible + "pilot" + invisible + "pw", "sign" + invisible + "in ********" });
        cases.push_back({ std::string(name) + " inside the first word", "si" + invisible + "gn in pilot pw",
            "si" + invisible + "gn in ********" });
        cases.push_back({ std::string(name) + " inside the last word", "sign i" + invisible + "n pilot pw",
            "sign i" + invisible + "n ********" });
        cases.push_back({ std::string(name) + " after a blank", "sign " + invisible + "in pilot pw",
            "sign " + invisible + "in ********" });
    }
    for (const secret_case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t start = c.line.find("pilot");
        EXPECT_EQ(CLI_secret_words_start(c.line), start);
        EXPECT_EQ(CLI_line_for_messages(c.line), c.quoted);
        EXPECT_EQ(CLI_line_for_messages("echo " + c.line), "echo " + c.quoted);
        EXPECT_EQ(CLI_line_for_not_found("echo " + c.line), "echo " + c.quoted);
        // Typed byte by byte, the line reads the same: a character is read once it is whole.
        CLI_secret_scan scan;
        size_t typed = none;
        for (size_t n = 1; n <= c.line.size(); ++n)
            typed = scan.advance(std::string_view(c.line).substr(0, n));
        EXPECT_EQ(typed, start);
        // The user name alone: the password is still to come.
        EXPECT_TRUE(CLI_secret_left_open(c.line.substr(0, start + 5)));
    }

    // Lines that are no password line stay as they are.
    const secret_case others[] = {
        { "the words run together", "signin pilot pw", "" },
        { "a blank inside a word", "si\xC2\xA0gn in pilot pw", "" },
        { "an invisible character between other words", "sign\xE2\x80\x8Bon pilot pw", "" },
        { "a letter from beyond ASCII", "sign\xC3\xA9in pilot pw", "" },
        { "a byte that is no UTF-8 (a no-break space in Latin-1)", "sign\xA0in pilot pw", "" },
        { "a sequence cut short by a letter", "sign\xC2in pilot pw", "" },
        { "an escaped backslash, then t", "sign\\\\tin pilot pw", "" },
        { "an escaped letter", "sign\\gin pilot pw", "" },
    };
    for (const secret_case& c : others) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CLI_secret_words_start(c.line), none);
        EXPECT_EQ(CLI_line_for_messages(c.line), c.line);
    }
    // A character whose first bytes end the line begins the secret words where a word would begin.
    EXPECT_EQ(CLI_secret_words_start("sign in \xC3"), 8u);
    EXPECT_EQ(CLI_secret_words_start("sign in \xE2\x80"), 8u);
    EXPECT_EQ(CLI_secret_words_start("sign i\xE2\x80"), none);
}

TEST(cli_grammar, a_line_that_is_no_command_is_quoted_without_what_may_be_secret)
{
    cli_scope scope;
    CLI_init();
    CLI_register_command("sign in <string:user> <string:password>",
        new CLI_callable_command_factory<static_record_command>(static_record_command()), "");
    CLI_register_secret_words("sign in", 1);
    constexpr size_t none = std::string::npos;
    struct quote_case {
        const char* line;
        size_t secret_from; // where a terminal began to show '*'
        const char* quoted;
    };
    const quote_case cases[] = {
        // A line that names a known command is quoted as typed; one that names none by its first word only.
        { "echo hello world", none, "echo hello world" },
        { "   ", none, "   " },
        { "nothing here", none, "nothing" },
        { "Sign in pilot pw", none, "Sign" },
        { "sign on pilot pw", none, "sign" },
        // A line that names a known command and holds the secret one after it hides what follows its name.
        { "echo sign in pilot pw", none, "echo sign in ********" },
        { "end sign in pilot pw", none, "end sign in ********" },
        { "\"sign in pilot pw\" more", none, "\"sign in ********" },
        // A line that names the secret command hides what follows its name.
        { "sign in pw", none, "sign in ********" },
        { "sign in pilot pw extra", none, "sign in ********" },
        { "sign \"in\" pilot pw", none, "sign \"in\" ********" },
        // A line typed as a secret is quoted only up to where its '*' began, whatever it has become.
        { "sign in pilot pw extra", 8, "sign in ********" },
        { "echo hello pw", 11, "echo hello ********" },
        { "rign in pilot pw", 8, "rign" },
        { "pilot pw", 0, CLI_hidden_word },
        { "signpw", 4, CLI_hidden_word },
    };
    for (const quote_case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(CLI_line_for_not_found(c.line, c.secret_from), c.quoted);
    }

    // A line may name a field holding a credential by what it holds (a click on the password of a proxy box,
    // mistyped): the word that names it is hidden, from its first byte on, as a secret typed there would be. The
    // user-interface commands' answer stands in for a field holding a proxy address.
    const quote_case naming_cases[] = {
        { "echo Summer2026 extra", none, "echo ********" },
        { "echo hello \"pilot:Summer\" more", none, "echo hello ********" },
        { "echo hello world", none, "echo hello world" },
        // The first word: a line that names no command is quoted by it alone, and only when it names nothing.
        { "Summer2026 extra", none, CLI_hidden_word },
        { "\"Summer2026\" extra", none, CLI_hidden_word },
        { "nothing Summer2026", none, "nothing" },
        // What was typed as a secret, or a secret command's words, hide from where they begin when that is first.
        { "echo hello Summer2026", 5, "echo ********" },
        { "echo Summer2026 sign in pilot pw", none, "echo ********" },
        { "echo sign in pilot Summer2026", none, "echo sign in ********" },
    };
    {
        UTL_scoped_services<CLI_credential_services> credentials { CLI_credential_services {
            .names_credential = [](std::string_view word) {
                return std::string_view("http://pilot:Summer2026@127.0.0.1:3128").find(word) != std::string_view::npos;
            } } };
        for (const quote_case& c : naming_cases) {
            SCOPED_TRACE(c.line);
            EXPECT_EQ(CLI_line_for_not_found(c.line, c.secret_from), c.quoted);
        }
    }
    // Without the user-interface commands no word names a field.
    EXPECT_EQ(CLI_line_for_not_found("echo Summer2026 extra"), "echo Summer2026 extra");
}

TEST(cli_grammar, a_secret_cut_short_or_empty_fits_no_command_and_leaves_the_rest_to_the_next_line)
{
    cli_scope scope;
    CLI_init();
    CLI_register_command("sign in <string:user> <string:password>",
        new CLI_callable_command_factory<static_record_command>(static_record_command()), "");
    CLI_register_secret_words("sign in", 1);
    struct cut_case {
        const char* line;
        bool fits; // the line runs as a command
        bool open; // the next line is taken for the rest of its secret, when the line does not run
    };
    const cut_case cases[] = {
        { "sign in pilot pw", true, false },
        { "sign in pilot \"pw x\"", true, false },
        { "sign in \"\" pw", true, false },
        // Cut short by the line's end: a trailing backslash, an open quote.
        { "sign in pilot \\", false, true },
        { "sign in pilot pw\\", false, true },
        { "sign in pilot \"pw", false, true },
        { "echo \"sign in pilot pw", false, true },
        // Empty.
        { "sign in pilot \"\"", false, false },
        // Missing: the password, or everything after the name.
        { "sign in pilot", false, true },
        { "sign in", false, true },
        { "echo \"sign in\"", true, true },
        // No secret: an open quote ends the word as ever.
        { "echo \"hello", true, false },
        { "echo \"hello pilot\"", true, false },
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> completions;
        EXPECT_EQ(CLI_complete_line(c.line, completions, true) != nullptr, c.fits);
        EXPECT_EQ(CLI_secret_left_open(c.line), c.open);
    }
    // A command that runs shows a secret line among its words hidden the same (a comment line that holds one).
    EXPECT_EQ(CLI_words_for_messages({ "sign", "in", "pilot", "pw" }), "sign in pilot ********");
    EXPECT_EQ(CLI_words_for_messages({ "#", "sign", "in", "pilot", "pw" }), "# sign in ********");
    EXPECT_EQ(CLI_words_for_messages({ "echo", "sign in pilot pw" }), "echo sign in ********");
    EXPECT_EQ(CLI_words_for_messages({ "echo", "sign in" }), "echo sign in");
}

TEST(cli_grammar, a_prefix_word_read_loosely_allows_the_slips_of_typing_its_length_allows)
{
    struct loose_case {
        const char* word;
        const char* wanted;
        bool matches;
    };
    const loose_case cases[] = {
        { "credentials", "credentials", true },
        { "credential", "credentials", true }, // a letter dropped
        { "credentails", "credentials", true }, // neighbours swapped
        { "crdentails", "credentials", true }, // two slips in a long word
        { "crdntials", "credentials", true },
        { "crdntails", "credentials", false }, // three
        { "cred", "credentials", false },
        { "brwoser", "browser", true },
        { "browsers", "browser", true },
        { "brwosr", "browser", false },
        { "in", "in", true },
        { "on", "in", false }, // a short word allows no slip
        { "", "in", false },
    };
    for (const loose_case& c : cases)
        EXPECT_EQ(CLI_loose_word_matches(c.word, c.wanted), c.matches) << c.word << " / " << c.wanted;
}

TEST(cli_grammar, the_output_filter_hides_what_follows_a_secret_prefix_and_keeps_the_masks_it_finds)
{
    cli_scope scope;
    CLI_init();
    CLI_register_secret_words("browser credentials", 1);
    struct filter_case {
        const char* name;
        std::string line;
        const char* hidden; // null: the line leaves as it is
    };
    const filter_case cases[] = {
        { "nothing secret", "0:00:01.250 I/CLI: Executing:     echo hello", nullptr },
        { "a word like the prefix's alone", "the stored credentials were renewed", nullptr },
        { "a command's argument quoted back", "Test failed: during \"browser credentials ace S3cret\", expected x",
            "Test failed: during \"browser credentials ********" },
        { "with slips, in a log line", "0:00:01.250 I/CLI: LABEL: Browser credentails ace S3cret",
            "0:00:01.250 I/CLI: LABEL: Browser credentails ********" },
        { "run into the word before", "echo donebrowser credentials ace S3cret",
            "echo donebrowser credentials ********" },
        // The masks the command line puts on its own messages stay as they are.
        { "the command's announcement", "Executing:     browser credentials ace ********", nullptr },
        { "a line that is no command", "Command not found: 'browser credentials ********'.", nullptr },
        { "a comment line", "Executing:     # browser credentials ********", nullptr },
        // A mask with more after it, or after more words than the command shows, is no mask.
        { "more after the mask", "browser credentials ace ******** S3cret", "browser credentials ********" },
        { "a mask after the password", "browser credentials ace S3cret ********", "browser credentials ********" },
    };
    for (const filter_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<output_filter_place> places;
        EXPECT_EQ(CLI_hide_secret_words(c.line, places), c.hidden != nullptr);
        EXPECT_EQ(places.empty() ? "untouched" : UTL_output_filter_hide_places(c.line, places),
            c.hidden ? c.hidden : "untouched");
    }

    // The filter lets most lines go at a glance before it reads them; it never lets one go whose secret words the
    // reading finds. The line with the command, typed with every kind of slip the reading forgives and many it
    // does not: letters added, dropped, changed and swapped, quotes, backslashes, capitals, blanks, bytes of other
    // characters.
    const std::string line = "say browser credentials ace S3cret";
    const std::string bytes = std::string("abcdeilnorstwBCR \"\\\t") + "\xc2\xa0\xe2\x80\x8b";
    uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    size_t found = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string typed = line;
        for (uint32_t slips = next() % 5; slips > 0; --slips) {
            const size_t at = next() % typed.size();
            const char byte = bytes[next() % bytes.size()];
            switch (next() % 4) {
            case 0:
                typed.insert(typed.begin() + static_cast<std::ptrdiff_t>(at), byte);
                break;
            case 1:
                typed.erase(at, 1);
                break;
            case 2:
                typed[at] = byte;
                break;
            default:
                if (at + 1 < typed.size())
                    std::swap(typed[at], typed[at + 1]);
                break;
            }
        }
        if (CLI_secret_words_start(typed) == std::string::npos)
            continue;
        ++found;
        std::vector<output_filter_place> places;
        EXPECT_TRUE(CLI_hide_secret_words(typed, places)) << typed;
    }
    EXPECT_GT(found, 5000u) << "the typings exercise the reading";
}

TEST(cli_grammar, the_log_filters_its_messages_and_never_reads_its_own_category_as_a_word_of_them)
{
    cli_scope scope;
    CLI_init();
    CLI_register_secret_words("browser credentials", 1);
    const UTL_scoped_services<output_filter_services> filter({ .hide_secret_words = &CLI_hide_secret_words });
    test_folder logs;
    debug_log_init(logs.path());
    struct log_case {
        const char* category;
        const char* message;
        const char* logged; // the line, after its time
    };
    const log_case cases[] = {
        // A page's messages: its category is the log's, not a word of them.
        { "BROWSER", "Credentials accepted for the sign-in page",
            "I/BROWSER: Credentials accepted for the sign-in page" },
        { "BROWSER", "credential prompt answered", "I/BROWSER: credential prompt answered" },
        // A secret line in a message is hidden whatever the category.
        { "BROWSER", "browser credentials ace S3cret", "I/BROWSER: browser credentials ********" },
        { "CLI", "Executing:     donebrowser credentials ace S3cret",
            "I/CLI: Executing:     donebrowser credentials ********" },
    };
    for (const log_case& c : cases)
        debug_log_printf(1, c.category, "%s", c.message);
    debug_log_flush_all();
    const std::string log = logs.read("Corvida Installer Log.txt");
    debug_log_shutdown();
    for (const log_case& c : cases)
        EXPECT_NE(log.find(std::string(" ") + c.logged + "\n"), std::string::npos) << c.logged << "\n" << log;
    EXPECT_EQ(log.find("S3cret"), std::string::npos) << log;
}
