#pragma once
// The words for an err_code_t: error_code_text() gives the text of the code alone, error_to_string() adds the
// detail text. Wherever the program owns the wording the text is translated; library and system texts (libcurl,
// the operating system) come as their source gives them. Never fail; keep no state; callable from any thread.

#include "core/types/err_code.h"

#include <string>

// Empty for success; otherwise the code's text, or "Error <domain>:<value>" for a code without one.
std::string error_code_text(const err_code_t& error);

// The code's text, then " : " and the detail when there is one. The detail stays untranslated.
std::string error_to_string(const err_code_t& error);
