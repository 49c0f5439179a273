// Scripted replies of an OpenAI-compatible model (`/chat/completions`), for
// tests that drive an agent's turn through a MockHttpServer.
#pragma once

#include <string>

#include "testing/mock_http_server.hpp"

namespace qm::testing {

// The JSON text of one streamed chunk that calls write_file with
// {"path":"a.txt","content":"x"} under the id "call_1" and ends the reply
// with the finish reason "tool_calls": a tool call that asks the user's
// permission.
std::string write_file_call_chunk();

// A whole streamed reply of that one chunk, then "[DONE]".
MockResponse write_file_call_reply();

}  // namespace qm::testing
