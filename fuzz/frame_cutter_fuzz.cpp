// The camera's interleaved stream through FrameCutter, fed as the frame reader feeds it
// (unconsumed bytes kept, more appended) in chunkings taken from the input.
// Two kinds of input, by the low bit of the first byte:
// - raw: any bytes; cutting them in the input's chunking gives the same frames and skip
//   counts as cutting them whole, and every frame is a well-formed interleaved frame;
// - built: the rest is a small program of frames, garbage (with '$' naming channels other than
//   0 and 1, whole frames on such channels among it), RTSP responses (with Content-Length
//   bodies that may hold '$', or a Content-Length too large for any answer), and the cutter must
//   give back exactly the frames put in, with one skip count per run of non-frame bytes before
//   a frame.
//
// Input: [mode][chunk selector][seed:2] then the stream or the program.

#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "camera/frame_cutter.hpp"
#include "fuzz_input.hpp"

namespace {

using vrqnd::FrameCutter;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Piece {
  bool frame = false;
  std::string bytes;      // the frame
  std::size_t count = 0;  // the skip count
  bool operator==(const Piece&) const = default;
};

struct Result {
  std::vector<Piece> pieces;
  std::string pending;  // bytes left unconsumed at the end
  bool operator==(const Result&) const = default;
};

Result cut(std::string_view stream, const std::vector<std::size_t>& chunks) {
  FrameCutter cutter;
  Result out;
  std::size_t at = 0;
  for (std::size_t n : chunks) {
    out.pending.append(stream.substr(at, n));
    at += n;
    for (;;) {
      const std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(out.pending.data()),
                                                out.pending.size());
      const auto c = cutter.Next(input);
      check(c.consumed <= input.size());
      if (c.kind == FrameCutter::Cut::Kind::kFrame) {
        check(c.offset + c.length == c.consumed);
        check(c.length >= 4 && input[c.offset] == '$');
        check(c.length == 4 + (std::size_t{input[c.offset + 2]} << 8 | input[c.offset + 3]));
        out.pieces.push_back({true, out.pending.substr(c.offset, c.length), 0});
      } else if (c.kind == FrameCutter::Cut::Kind::kSkipped) {
        check(c.consumed < input.size() && input[c.consumed] == '$');
        out.pieces.push_back({false, {}, c.skipped});
      } else if (c.kind == FrameCutter::Cut::Kind::kResponse) {
        check(c.offset + c.length == c.consumed);
        check(std::string_view(out.pending).substr(c.offset, 5) == "RTSP/");
      }
      out.pending.erase(0, c.consumed);
      if (c.kind == FrameCutter::Cut::Kind::kNeedMore) break;
    }
  }
  return out;
}

// What a built stream must cut into.
struct Builder {
  std::string stream;
  std::vector<Piece> expected;
  std::size_t run = 0;  // non-frame bytes since the last frame

  void frame(unsigned char channel, std::string_view payload) {
    if (run > 0) expected.push_back({false, {}, run > 4 ? run - 4 : 0});
    run = 0;
    std::string f = {'$', static_cast<char>(channel), static_cast<char>(payload.size() >> 8),
                     static_cast<char>(payload.size() & 0xff)};
    f.append(payload);
    stream += f;
    expected.push_back({true, f, 0});
  }
  void skipped(std::string_view bytes) {
    stream.append(bytes);
    run += bytes.size();
  }
};

// Garbage as cameras send it: anything but the start of a response, and a '$' only where it
// names a channel other than 0 and 1.
std::string garbage(std::string_view bytes) {
  std::string g(bytes);
  for (char& ch : g) {
    if (ch == 'R') ch = '#';
  }
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (g[i] == '$' && (i + 1 == g.size() || static_cast<unsigned char>(g[i + 1]) <= 1)) g[i] = '#';
  }
  return g;
}

// A response with header lines made of the input (no line breaks in them) and an optional
// body whose length a Content-Length header gives.
std::string response(vrqnd::fuzz::Input& in) {
  const std::uint8_t shape = in.byte();
  const char* eol = (shape & 1) ? "\n" : "\r\n";
  std::string r = std::string("RTSP/1.0 ") + ((shape & 2) ? "200 OK" : "401 Unauthorized") + eol;
  const int lines = (shape >> 2) & 3;
  for (int i = 0; i < lines; ++i) {
    std::string value(in.take(in.byte() % 40));
    for (char& ch : value) {
      if (ch == '\r' || ch == '\n') ch = ' ';
    }
    r += "X-Line" + std::to_string(i) + ": " + value + eol;
  }
  if (shape & 0x40) {
    // Too large a body for an answer: the whole answer is garbage, so its lines must be too.
    r = 'R' + garbage(r.substr(1));
    r += std::string("Content-Length: ") + std::to_string(1024 * 1024 + 1 + in.byte()) + eol + eol;
  } else if (shape & 0x10) {
    const std::size_t length = in.byte();
    std::string body(in.take(length));
    body.resize(length, '$');  // a '$' inside a skipped body must not start a frame
    r += std::string((shape & 0x20) ? "content-length" : "Content-Length") + ": " + std::to_string(length) +
         eol;
    r += eol;
    r += body;
  } else {
    r += eol;
  }
  return r;
}

Builder build(vrqnd::fuzz::Input& in) {
  Builder b;
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    switch (op % 4) {
      case 0:
      case 1: {
        std::size_t length = in.byte();
        if (op & 0x80) length = length << 4 | in.byte();  // now and then a large frame
        std::string payload(in.take(length));
        payload.resize(length, static_cast<char>(op));
        b.frame(static_cast<unsigned char>(op >> 2 & 1), payload);
        break;
      }
      case 2:
        if (op & 0x80) {
          // A whole frame on a channel the session did not set up.
          const std::size_t length = in.byte();
          std::string f = {'$', static_cast<char>(2 + op % 64), static_cast<char>(length >> 8),
                           static_cast<char>(length & 0xff)};
          f.append(in.take(length));
          b.skipped(garbage(f));
        } else {
          b.skipped(garbage(in.take(1 + in.byte() % 64)));
        }
        break;
      case 3:
        b.skipped(response(in));
        break;
    }
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vrqnd::fuzz::Input in(data, size);
  const bool built = in.byte() & 1;
  const std::size_t maxChunk = vrqnd::fuzz::maxChunkFor(in.byte());
  const std::uint16_t seed = in.u16();

  if (!built) {
    const std::string_view stream = in.rest();
    const Result whole = cut(stream, {stream.size()});
    const Result pieces = cut(stream, vrqnd::fuzz::chunking(stream.size(), seed, maxChunk));
    check(whole == pieces);
    return 0;
  }

  const Builder b = build(in);
  const Result whole = cut(b.stream, {b.stream.size()});
  const Result pieces = cut(b.stream, vrqnd::fuzz::chunking(b.stream.size(), seed, maxChunk));
  check(whole.pieces == b.expected);
  check(pieces.pieces == b.expected);
  return 0;
}
