// How a standard stream's text travels as display data.
#pragma once

namespace corvel {

// The MIME type of a stream's text in a display message is this prefix followed by the
// stream's name: "application/vnd.jupyter.stdout", "application/vnd.jupyter.stderr".
constexpr const char* kStreamMimePrefix = "application/vnd.jupyter.";

}  // namespace corvel
