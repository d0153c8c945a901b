// The server's byte stream through EventReader, fed in chunkings taken from the input:
// - it decodes exactly as a plain model of the message format does (same events, same
//   discards, same bytes held) for any size limit and any chunking;
// - below the size limit the chunking makes no difference;
// - an encoded event whose first closing marker is its own decodes to itself.
//
// Input: [limit][chunk selector][seed:2][name length] then the stream.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "server/event_codec.hpp"

namespace {

using vrqnd::Event;
using vrqnd::EventReader;
using vrqnd::kEventClosing;
using vrqnd::kEventOpening;

void check(bool ok) {
  if (!ok) std::abort();
}

// The format as the README tells it, searched from the start every time.
class Model {
 public:
  explicit Model(std::size_t limit) : limit_(limit) {}

  void Append(std::string_view bytes) { buffer_.append(bytes); }

  std::optional<Event> Next() {
    for (;;) {
      const auto end = buffer_.find(kEventClosing);
      if (end == std::string::npos) {
        if (buffer_.size() > limit_) {
          discarded_ += buffer_.size();
          buffer_.clear();
        }
        return std::nullopt;
      }
      const std::string piece = buffer_.substr(0, end);
      buffer_.erase(0, end + kEventClosing.size());
      const auto open = piece.find(kEventOpening);
      if (open == std::string::npos) continue;  // no opening marker: dropped
      const std::string inner = piece.substr(open + kEventOpening.size());
      // The name ends at the first "=="; one that is only completed by the closing
      // marker's first '=' leaves the data empty.
      if (const auto sep = inner.find("=="); sep != std::string::npos) {
        return Event{inner.substr(0, sep), inner.substr(sep + 2)};
      }
      if (!inner.empty() && inner.back() == '=') return Event{inner.substr(0, inner.size() - 1), ""};
      return Event{inner, ""};
    }
  }

  std::size_t Discarded() const { return discarded_; }
  std::size_t Buffered() const { return buffer_.size(); }

 private:
  std::size_t limit_;
  std::string buffer_;
  std::size_t discarded_ = 0;
};

struct Outcome {
  std::vector<Event> events;
  std::size_t discarded = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome feed(EventReader& reader, std::string_view stream, const std::vector<std::size_t>& chunks,
             Model* model) {
  Outcome out;
  std::size_t at = 0;
  for (std::size_t n : chunks) {
    const std::string_view piece = stream.substr(at, n);
    at += n;
    reader.Append(piece);
    if (model) model->Append(piece);
    for (;;) {
      auto event = reader.Next();
      if (model) check(event == model->Next());
      if (!event) break;
      // The name stops at the first separator and the data at the first closing marker.
      check(event->name.find("==") == std::string::npos);
      check(event->data.find(kEventClosing) == std::string::npos);
      out.events.push_back(std::move(*event));
    }
    const std::size_t dropped = reader.TakeDiscarded();
    out.discarded += dropped;
    if (model) {
      check(out.discarded == model->Discarded());
      check(reader.Buffered() == model->Buffered());
    }
  }
  return out;
}

// A whole message, framed as the server link frames it.
std::string framed(std::string_view name, std::string_view data) {
  return vrqnd::eventHead(name).append(data).append(kEventClosing);
}

void roundTrip(std::string_view name, std::string_view data, const std::vector<std::size_t>& chunks) {
  const std::string wire = framed(name, data) + framed("pon", "");
  const std::string first = framed(name, data);
  // Only where the framing itself is unambiguous: the name has no separator of its own and
  // the message's first closing marker is the one put at its end.
  if ((std::string(name) + "==").find("==") != name.size()) return;
  if (first.find(kEventClosing) != first.size() - kEventClosing.size()) return;
  EventReader reader;
  std::vector<std::size_t> sizes = chunks;
  // The chunking was made for the stream; the tail of the wire is fed whole.
  std::size_t covered = 0;
  for (auto& n : sizes) {
    if (covered + n > wire.size()) n = wire.size() - covered;
    covered += n;
  }
  if (covered < wire.size()) sizes.push_back(wire.size() - covered);
  const Outcome got = feed(reader, wire, sizes, nullptr);
  check(got.discarded == 0);
  check(got.events.size() == 2);
  check(got.events[0] == (Event{std::string(name), std::string(data)}));
  check(got.events[1] == (Event{"pon", ""}));
  check(reader.Buffered() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vrqnd::fuzz::Input in(data, size);
  const std::size_t limit = 1 + std::size_t{in.byte()} * 4;  // 1..1021: often reached
  const std::size_t maxChunk = vrqnd::fuzz::maxChunkFor(in.byte());
  const std::uint16_t seed = in.u16();
  const std::size_t nameLength = in.byte() % 24;
  const std::string_view stream = in.rest();
  const auto chunks = vrqnd::fuzz::chunking(stream.size(), seed, maxChunk);

  {
    EventReader reader(limit);
    Model model(limit);
    feed(reader, stream, chunks, &model);
  }

  // The default limit (1 MiB) is far above any input here: chunking must not matter.
  {
    EventReader whole, pieces;
    const Outcome a = feed(whole, stream, {stream.size()}, nullptr);
    const Outcome b = feed(pieces, stream, chunks, nullptr);
    check(a == b);
    check(a.discarded == 0);
    check(whole.Buffered() == pieces.Buffered());
  }

  roundTrip(stream.substr(0, nameLength), stream.substr(std::min(nameLength, stream.size())), chunks);
  return 0;
}
