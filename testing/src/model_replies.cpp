/*
 * Builds a scripted model reply that asks for one write_file call, as a single event followed by
 * the [DONE] marker.
 */
#include "testing/model_replies.hpp"

#include <nlohmann/json.hpp>

namespace qm::testing {

std::string write_file_call_chunk() {
  // The library turns a list of key and value pairs into an object and other lists into arrays, so
  // the extra braces matter.
  nlohmann::json call{
      {"choices",
       {{{"index", 0},
         {"delta",
          {{"tool_calls",
            {{{"index", 0},
              {"id", "call_1"},
              {"type", "function"},
              {"function",
               {{"name", "write_file"}, {"arguments", R"({"path":"a.txt","content":"x"})"}}}}}}}},
         {"finish_reason", "tool_calls"}}}}};
  return call.dump();
}

MockResponse write_file_call_reply() {
  return MockResponse::event_stream({sse_data(write_file_call_chunk()), sse_data("[DONE]")});
}

}  // namespace qm::testing
