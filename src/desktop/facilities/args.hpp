#pragma once
// What every facility of the page does with its arguments and answers.
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "commands/dispatch.hpp"

namespace harbolite::desktop::facilities {

using commands::Answer;
using commands::Responder;
using Args = boost::json::object;

// The answer of a string, JSON-quoted.
Answer text_answer(std::string_view s);
Answer null_answer();
// The refusal of an operation the facility does not have.
std::string unsupported(std::string_view facility, std::string_view op);
// A required string argument, or the error that names it.
std::expected<std::string, std::string> str_arg(const Args& args, std::string_view key, std::string_view call);
// A flag argument: absent or not a boolean counts as false.
bool bool_arg(const Args& args, std::string_view key);

}  // namespace harbolite::desktop::facilities
