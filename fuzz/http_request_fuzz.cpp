// A client's request to the health and metrics endpoint as parseRequestHead reads it:
// - a fault, once the bytes show it, stays a fault however many bytes follow;
// - a complete head is complete, and the same, on exactly its own bytes, and not one byte
//   shorter; its method is a word and its path starts with "/";
// - "incomplete" only below the limit, "too large" only at it.
//
// Input: [limit selector] [cut selector] then the received bytes.

#include <cstdlib>
#include <string_view>

#include "fuzz_input.hpp"
#include "ops/http_request.hpp"

namespace {

using vrqnd::RequestHead;
using State = RequestHead::State;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vrqnd::fuzz::Input in(data, size);
  // A small limit now and then, so the "too large" edge is reached with short inputs.
  const std::uint8_t selector = in.byte();
  const std::size_t limit = selector < 128 ? vrqnd::kMaxRequestHead : 1 + selector % 128;
  const std::uint16_t cut = in.u16();
  const std::string_view received = in.rest();

  const RequestHead head = vrqnd::parseRequestHead(received, limit);
  switch (head.state) {
    case State::kIncomplete:
      check(received.size() < limit);
      break;
    case State::kTooLarge:
      check(received.size() >= limit);
      break;
    case State::kBad:
      break;
    case State::kComplete: {
      check(head.length <= limit && head.length <= received.size());
      check(!head.method.empty() && head.path.starts_with('/'));
      const RequestHead own = vrqnd::parseRequestHead(received.substr(0, head.length), limit);
      check(own.state == State::kComplete && own.length == head.length);
      check(own.method == head.method && own.path == head.path);
      check(vrqnd::parseRequestHead(received.substr(0, head.length - 1), limit).state == State::kIncomplete);
      break;
    }
  }
  // What a shorter read already showed to be bad stays bad.
  const std::string_view prefix = received.substr(0, received.empty() ? 0 : cut % (received.size() + 1));
  if (vrqnd::parseRequestHead(prefix, limit).state == State::kBad) check(head.state == State::kBad);
  return 0;
}
