#pragma once
// The command line of test and script runs: the registry of command syntaxes, the word grammar, the placeholder
// types and their token handlers, the objects ticked every frame, and the interpreter's start-up, tick and
// shutdown.
//
// The interpreter exists only when the command line holds "--testing", "--script" or "--ui_script"
// (CLI_allowed). Modules declare commands with static CLI_register_helper records before main; CLI_init registers
// them after the built-in commands, and a record made later registers at once. Commands are matched and run by
// the sessions of CLI_session.h.
//
// Everything here runs on the main thread (static construction, the shell's start-up, the frame callback and
// modal loops) and takes no lock, except the output filter's reading of the secret words (CLI_hide_secret_words).

#include "core/types/UTL_services.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct output_filter_place; // core/types/output_filter.h

class CLI_command;
class CLI_output_pipe;

// Judges the words typed for one placeholder type ("<int>", ...) and completes partial ones. Handlers are static
// objects: the table below does not own them.
class CLI_token_handler {
public:
    virtual ~CLI_token_handler() = default;
    // Replaces the contents of candidates with the completions of the partial word.
    virtual void complete(const std::string& type_name, const std::string& partial, std::vector<std::string>& candidates)
        = 0;
    // Whether the whole word is a valid value of the type.
    virtual bool accept(const std::string& type_name, const std::string& word) = 0;
};

// Completes a word to itself when it is acceptable as it stands.
class CLI_simple_token_handler : public CLI_token_handler {
public:
    void complete(const std::string& type_name, const std::string& partial,
        std::vector<std::string>& candidates) override;
};

// Makes the command objects of one matched line (every factory here makes exactly one). Owned by the registry
// from registration on and never destroyed.
class CLI_command_factory {
public:
    virtual ~CLI_command_factory() = default;
    virtual void create(std::vector<std::unique_ptr<CLI_command>>& out, CLI_output_pipe* pipe,
        const std::vector<std::string>& words)
        = 0;
};

// Anything ticked once per frame by CLI_per_frame. Constructing one adds it to the process-wide set; destroying
// it removes it, also from inside its own per_frame.
class CLI_object {
public:
    CLI_object();
    virtual ~CLI_object();
    CLI_object(const CLI_object&) = delete;
    CLI_object& operator=(const CLI_object&) = delete;
    virtual void per_frame() = 0;
    // True while the object has work that needs nothing but the next frame (a command that acts on the GUI frame
    // by frame, or the next command waiting to start): the frames then come without the pacing's pause.
    virtual bool acting() const { return false; }
};

// Static registration records: an intrusive list node that links itself at the head of one global list when
// made and unlinks itself when destroyed.
template <class T> class internal_dlist {
public:
    internal_dlist()
    {
        m_next = s_head;
        if (s_head)
            s_head->m_previous = this;
        s_head = this;
    }
    virtual ~internal_dlist()
    {
        if (m_previous)
            m_previous->m_next = m_next;
        else if (s_head == this)
            s_head = m_next;
        if (m_next)
            m_next->m_previous = m_previous;
    }
    internal_dlist(const internal_dlist&) = delete;
    internal_dlist& operator=(const internal_dlist&) = delete;

    static internal_dlist* head() { return s_head; }
    internal_dlist* next() const { return m_next; }

private:
    inline static internal_dlist* s_head = nullptr;
    internal_dlist* m_next = nullptr;
    internal_dlist* m_previous = nullptr;
};

class CLI_register_base : public internal_dlist<CLI_register_base> {
public:
    CLI_register_base(const char* syntax, const char* help) : m_syntax(syntax), m_help(help) { }
    virtual void register_now() = 0;

protected:
    // Registers at once when the registry is open; called by the most derived constructor.
    void register_if_open();

    const char* m_syntax;
    const char* m_help;
};

// ---- Registry -----------------------------------------------------------------------------------------------

// True when the command line holds "--testing", "--script" or "--ui_script".
bool CLI_allowed();

// Splits the syntax into words and appends a record; the factory passes to the registry. Any time, also before
// CLI_init.
void CLI_register_command(const std::string& syntax, CLI_command_factory* factory, const std::string& help);
// Binds a type name ("<int>") to a handler; a name already bound gets the new one.
void CLI_register_token_handler(const std::string& type_name, CLI_token_handler* handler);

struct CLI_command_info {
    std::vector<std::string> words;
    std::string help;
};
// One entry per record, in registration order.
std::vector<CLI_command_info> CLI_get_command_list();

// The text that stands for a secret word wherever a line is quoted.
inline constexpr const char* CLI_hidden_word = "********";
// Marks the lines that begin with the words of `prefix` as secret. A command made from such a line shows its words
// from the shown_after-th word after the prefix on (0: every word after it) as CLI_hidden_word in its text
// (CLI_words_for_messages). Any other line, one that is no command, one being typed or another command's, is read
// loosely instead (CLI_secret_words_start): wherever the prefix stands in it, everything after the prefix is hidden
// there, for nothing tells which word of a mistyped line the secret is. Like commands, any time; gone at
// CLI_shutdown.
void CLI_register_secret_words(const std::string& prefix, size_t shown_after);
// Tells the output filter the secrets of a command's words when they are a secret command's (they begin with a
// secret prefix): each of its secret words, and, when the command shows a word right before them (the user name
// of "browser credentials <user> <password>"), that word and the first secret word joined by ':', so that the
// password is hidden wherever it stands in what the run writes later, whoever writes it
// (UTL_output_filter_add_secret). Other words register nothing. The session calls it when it takes a line's words
// for a command; main thread.
void CLI_register_command_secrets(const std::vector<std::string>& words);
// A line that is no command as messages may quote it (a script line that cannot be parsed, the banner and the
// alert about it): the line itself, or, when a secret prefix stands in it (CLI_secret_words_start), what stands
// before its secret words followed by one CLI_hidden_word.
std::string CLI_line_for_messages(const std::string& line);
// The line as "Command not found: '%s'." quotes it. A line that names no known command (its first words are not
// the name of any registered command: the literal words its syntax begins with) only by its first word, as
// typed; a line without words as given; any other as CLI_line_for_messages quotes it. secret_from: the bytes from
// there on were typed as a secret (an interactive terminal showed them as '*'), so nothing from there on is
// quoted, whatever the line has become since. A word of the line that names a field holding a credential
// (CLI_credential_services) is such a secret too, from its first byte on.
std::string CLI_line_for_not_found(const std::string& line, size_t secret_from = std::string::npos);
// The words joined by one blank, the secret ones hidden: a command's text as it is shown and reported. The words
// of a secret command hide its secret words; any other command's hide what follows a secret prefix standing among
// them, read loosely (a comment line that holds a password line).
std::string CLI_words_for_messages(const std::vector<std::string>& words);
// Where the secret words of a line begin when the line is read loosely: the offset of the first byte after the
// first secret prefix that stands in it, or npos when none stands in it or nothing follows it yet. Read loosely,
// the line is UTF-8 and its words are what lies between blanks, without double quotes and backslashes, in lower
// case, and each may differ from the prefix's word by a slip of typing (see CLI_loose_word_matches), so that
// "Browser credentials", "browser credential" and the two words in double quotes read as the command "browser
// credentials". A blank is any white space of Unicode (a no-break space, an ideographic space, ...), and a
// backslash followed by t, n or r, which the word grammar makes a tab, line feed or carriage return; bytes that are
// no well-formed UTF-8 are letters. A character that shows nothing (a zero-width space or joiner, a soft hyphen, a
// byte order mark, a direction mark: a format or default-ignorable one) is read both as nothing and as a blank, and
// the secret words begin where either reading finds them first. The prefix may stand anywhere: at the start, after
// other words (a command run into the line before it, a mistyped command, an argument), and its first word may end
// a longer word (two lines run together without a blank). An interactive terminal shows every byte from there on as
// '*'. Reads the line once, and no further than where the secret words begin; scanned receives the bytes it read.
size_t CLI_secret_words_start(std::string_view line, size_t* scanned = nullptr);
// The output filter's member for the secret words (core/types/output_filter.h): when a secret prefix stands in the
// line (CLI_secret_words_start), adds to `places` the place from the end of what stands before its secret words to
// the end of the line, shown as a blank and one CLI_hidden_word (the line then reads as CLI_line_for_messages gives
// it), and the answer is true. False when none stands in it, or when its secret words are hidden
// already as the masks of the command line hide them (the words the secret command shows, then CLI_hidden_word,
// then at most the quote or stop that closes a message). Unlike the rest of the command line, any thread may call
// it: it reads the secret prefixes under a lock that their registration and CLI_shutdown take.
bool CLI_hide_secret_words(std::string_view line, std::vector<output_filter_place>& places);
// Whether a word read loosely (lower case, no quotes) may be the prefix word `wanted` typed with a slip: at most
// one letter added, dropped or changed, or two neighbours swapped, for a word of four to seven letters, at most
// two such slips for a longer word, none for a word of up to three letters.
bool CLI_loose_word_matches(std::string_view word, std::string_view wanted);
// CLI_secret_words_start for a line that is typed: it reads on from where it stopped as the line grows, so that a
// line typed byte by byte is read once. edited() says which bytes changed; what it had read stays good when only
// bytes behind it did. A character whose first bytes end the line is read when the rest of it comes; where the
// secret words would begin with it, they begin with its first byte.
class CLI_secret_scan {
public:
    // Where the secret words of the line begin, or npos (CLI_secret_words_start).
    size_t advance(std::string_view line);
    // The line's bytes from `at` on changed (were replaced, put in or taken out).
    void edited(size_t at);
    void reset() { *this = CLI_secret_scan(); }
    // The bytes read since the last reset.
    size_t read() const { return m_pos; }
    // After advance() found no secret words: the line ends with a secret prefix, nothing after it yet.
    bool prefix_at_end() const;
    // After advance() found secret words: how many words of them the secret command shows (its user's).
    size_t shown_after() const { return m_shown_after; }

private:
    // A word read loosely; its head and its tail, all of it when short.
    struct loose_word {
        std::string head;
        std::string tail;
        size_t length = 0;
    };
    // The words of the line as one reading of the characters that show nothing makes them.
    struct reading {
        bool in_word = false;
        loose_word word; // the word being read
        std::vector<loose_word> before; // the words read before it, oldest first, as many as the longest prefix has
    };
    // When the last words of the reading, followed by the word it is reading when with_word, are a secret prefix:
    // how many words its secret command shows.
    std::optional<size_t> prefix_ending(const reading& words, bool with_word) const;

    size_t m_pos = 0;
    bool m_escaped = false; // the byte before m_pos is a backslash that makes the next character literal
    // The characters that show nothing read as nothing, then as blanks.
    reading m_readings[2];
    size_t m_found = std::string_view::npos;
    size_t m_shown_after = 0;
};
// Whether the line ends inside double quotes or right after a backslash, by the word grammar: its last word was
// cut short by the line's end.
bool CLI_line_ends_inside_a_word(std::string_view line);
// Whether a line, though its words may fit a command, holds a secret that is cut short or empty, and so must be
// refused as a line that fits no command: secret words stand in it (CLI_secret_words_start) and it ends inside
// double quotes or after a backslash (the rest of the secret was to come on the next line), or it is a secret
// command one of whose secret words is empty.
bool CLI_secret_cut_short(std::string_view line);
// Whether a line leaves its secret to the line after it: a secret prefix stands in it and nothing but the words the
// secret command shows follows (the secret never came; the words counted as the loose reading reads them), or
// secret words stand in it and it ends inside double quotes or after a backslash. An interactive terminal takes the
// next line for the rest of the secret.
bool CLI_secret_left_open(std::string_view line);

// The word grammar: blanks separate words; double quotes enclose blanks (and may sit inside a word); outside
// quotes a backslash makes the next byte literal ("\n", "\r", "\t" give the control characters). An unclosed
// quote or a trailing backslash ends the last word. ends_between_words (when given) is true when white space
// follows the last word.
void CLI_tokenize_line(std::string_view text, std::vector<std::string>& words, bool* ends_between_words = nullptr);
// The reading of a number word, for "<float>" placeholders and every command that takes the word: true when the
// C library's strtod takes the whole word (so 1.5, -2e3, 0x1p3, nan and inf all read); value is what it read.
bool CLI_read_float(const std::string& word, double& value);
// The type name of a placeholder: "<float:seconds>" gives "<float>"; any other word is its own.
std::string CLI_token_type_name(const std::string& word);
// Whether one input word fits one syntax word (a literal byte for byte, a placeholder through its handler).
bool CLI_token_matches(const std::string& syntax_word, const std::string& input_word);
// The completions of one partial word for one syntax word; candidates is emptied first.
void CLI_complete_token(const std::string& syntax_word, const std::string& partial, std::vector<std::string>& candidates);

// The record list as line matching walks it (CLI_session.cpp).
struct CLI_command_record {
    std::vector<std::string> words;
    std::string help;
    CLI_command_factory* factory = nullptr;
};
const std::vector<CLI_command_record>& CLI_command_records();

// ---- Life cycle -----------------------------------------------------------------------------------------------

// What CLI_init adds from modules built after the command line: the user-interface test commands
// (core/GUI/cli/cli_ui_commands.h, above the widget toolkit), before the test-setup commands, and the 2D layer's
// memory-pool command, after them. One UTL_services record (core/types/UTL_services.h) that the program installs
// once on the main thread before CLI_init; a step is skipped while its member is empty. (The widget toolkit's
// commands are static records of its own.)
struct CLI_init_services {
    std::function<void()> register_ui_test_commands {};
    std::function<void()> register_mempool_command {};
};

// What the command line asks the widget toolkit's test commands (core/GUI/cli, above it) about a line that is no
// command, which no command can tell it about: a click or an expectation mistyped may still name the text a
// credential field holds. One UTL_services record that the program installs once on the main thread before
// CLI_init; while its member is empty no word names a credential.
struct CLI_credential_services {
    // Whether the word names a field that holds a credential by what the field holds, as the test commands read a
    // text they look for (cli_text_names_credential). Main thread.
    std::function<bool(std::string_view word)> names_credential {};
};

// Brings the interpreter up: the token types, the named-command commands, the telnet server, the built-in
// commands and every static record (newest first), the user-interface test commands, the test-setup commands,
// then the memory-pool command. Requires CLI_allowed().
void CLI_init();
// Ticks every object once; an object may destroy itself (or others) meanwhile. Requires CLI_allowed().
void CLI_per_frame();
// True when some object is acting (CLI_object::acting) after its last tick: the program draws the next frame
// without pausing for the frames' pace. False when the interpreter is not running.
bool CLI_acting();
// Empties the registry, the token table and the object set (nothing in them is destroyed).
void CLI_shutdown();

// Registers the built-in commands, then every static record from the newest to the oldest, and opens the
// registry (CLI_script.cpp).
void CLI_register_builtins();
// Registers every static record from the newest to the oldest and opens the registry.
void CLI_register_static_records();
bool CLI_registry_open();

// A command made from a callable F taking (output pipe, words); it runs in one step.
template <class F> class CLI_callable_command;

template <class F> class CLI_callable_command_factory : public CLI_command_factory {
public:
    explicit CLI_callable_command_factory(F function) : m_function(std::move(function)) { }
    void create(std::vector<std::unique_ptr<CLI_command>>& out, CLI_output_pipe* pipe,
        const std::vector<std::string>& words) override;

private:
    F m_function;
};

template <class F> class CLI_register_helper final : public CLI_register_base {
public:
    CLI_register_helper(const char* syntax, const char* help, F function = F())
        : CLI_register_base(syntax, help), m_function(std::move(function))
    {
        register_if_open();
    }
    void register_now() override
    {
        CLI_register_command(m_syntax, new CLI_callable_command_factory<F>(m_function), m_help);
    }

private:
    F m_function;
};
