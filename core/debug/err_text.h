#pragma once
// The words for an err_code_t: error_code_text() gives the text of the code alone, error_to_string() adds the
// detail text. Never fail; callable from any thread.

#include "core/types/err_code.h"

#include <string>

std::string error_code_text(const err_code_t& error);
std::string error_to_string(const err_code_t& error);
