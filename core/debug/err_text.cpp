// Minimal texts until the full tables land: the fallback form for every code.
#include "core/debug/err_text.h"

std::string error_code_text(const err_code_t& error)
{
    if (error.ok())
        return {};
    return "Error " + std::to_string(error.domain()) + ":" + std::to_string(error.value());
}

std::string error_to_string(const err_code_t& error)
{
    if (error.message.empty())
        return error_code_text(error);
    return error_code_text(error) + " : " + error.message;
}
