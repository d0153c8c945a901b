/*
 * Checks both directions of the event framing on the server link, plus the log line for events
 * nobody knows. Bytes go into an EventReader in pieces as a socket might deliver them, and
 * complete events are drawn out until none is left; the other way, messages pass through the
 * OutgoingQueue and are collected as the bytes that would be written. A round trip joins the two.
 * Nothing here opens a connection, so the order of Append and Next calls alone decides what a
 * reader returns.
 */
#include "server/event_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/outgoing.hpp"
#include "server/server.hpp"
#include "support/event_wire.hpp"

namespace vrqnd {
namespace {

using testing::eventWire;

// The bytes the server link writes for one message: framed by its outgoing queue.
std::string sent(std::string_view name, std::string_view data) {
  // Plays the part of the socket writer: gather what is queued, copy it out, then consume that
  // many bytes. The copy has to come before Consume, because the buffers merely point at memory
  // they do not own.
  OutgoingQueue q;
  q.Push(name, data);
  std::vector<asio::const_buffer> buffers;
  std::string out;
  while (!q.Empty()) {
    buffers.clear();
    const std::size_t n = q.Gather(buffers, q.Bytes());
    for (const auto& b : buffers) out.append(static_cast<const char*>(b.data()), b.size());
    q.Consume(n);
  }
  return out;
}

using namespace std::string_literals;

// Draws out all complete events after each read, before the next one is appended, as a receive
// loop would. An unfinished message stays in the reader between the rounds.
std::vector<Event> feed(EventReader& reader, const std::vector<std::string>& reads) {
  std::vector<Event> out;
  for (const auto& r : reads) {
    reader.Append(r);
    while (auto e = reader.Next()) out.push_back(*e);
  }
  return out;
}

struct Case {
  const char* name;
  // Each string is one read from the socket, so the places where the strings break are part of the
  // case.
  std::vector<std::string> reads;
  std::vector<Event> expected;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// The name ends at the first "==", the data at the first "==END==". In "image==a==b=c====END=="
// the closing marker takes the last two of the four equals signs, which leaves the data
// "a==b=c==". In "pon===END==" it takes two of three; the single one left over is no separator and
// is not added to the name, so the event is "pon" with empty data. The case with a zero byte needs
// the s suffix, or the string would end there.
const Case kCases[] = {
    {"pon_with_empty_data", {"==EVENT:pon====END=="}, {{"pon", ""}}},
    {"split_across_reads", {"==EVENT:ima", "ge====E", "ND=="}, {{"image", ""}}},
    {"closing_marker_split_bytewise",
     {"==EVENT:close==", "=", "=", "E", "N", "D", "=", "="},
     {{"close", ""}}},
    {"two_in_one_read_both_dispatched",
     {"==EVENT:image====END====EVENT:close====END=="},
     {{"image", ""}, {"close", ""}}},
    {"no_separator", {"==EVENT:pon==END=="}, {{"pon", ""}}},
    {"separator_overlapping_closing_marker", {"==EVENT:pon===END=="}, {{"pon", ""}}},
    {"stray_bytes_before_opening", {"garbage\r\n==EVENT:camera-id====END=="}, {{"camera-id", ""}}},
    {"lone_closing_marker_dropped", {"==END====EVENT:image====END=="}, {{"image", ""}}},
    {"data_containing_separator", {"==EVENT:image==a==b=c====END=="}, {{"image", "a==b=c=="}}},
    {"data_with_binary_bytes", {"==EVENT:x==\0\r\n\xff==END=="s}, {{"x", std::string("\0\r\n\xff", 4)}}},
    {"data_cut_at_first_closing_marker", {"==EVENT:x==ab==END==cd==END=="}, {{"x", "ab"}}},
    {"incomplete_waits", {"==EVENT:image==", "data"}, {}},
    {"second_opening_inside_pool_is_data", {"==EVENT:a==1==EVENT:b==2==END=="}, {{"a", "1==EVENT:b==2"}}},
};

class EventReading : public ::testing::TestWithParam<Case> {};

TEST_P(EventReading, DispatchesEveryCompleteMessageInOrder) {
  EventReader reader;
  EXPECT_EQ(feed(reader, GetParam().reads), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, EventReading, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first read stops inside the closing marker: nothing may come out yet and nothing may be
// lost. Afterwards the buffer is empty, so no part of the marker remains to disturb the next
// message.
TEST(EventReading, MessageCompletesOnlyWithItsClosingRead) {
  EventReader reader;
  reader.Append("==EVENT:image====EN");
  EXPECT_FALSE(reader.Next());
  reader.Append("D==");
  auto e = reader.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "image");
  EXPECT_FALSE(reader.Next());
  EXPECT_EQ(reader.Buffered(), 0u);
}

// With a limit of 1000, the first 600 bytes are kept since a marker may still follow. The next 600
// make 1200, and all of them are dropped, not just the 200 above the limit. TakeDiscarded hands
// over the count and resets it, so the second call gives 0.
TEST(EventReading, InputWithoutClosingMarkerIsDiscardedPastTheLimit) {
  EventReader reader(1000);
  std::string junk(600, 'x');
  reader.Append(junk);
  EXPECT_FALSE(reader.Next());
  EXPECT_EQ(reader.TakeDiscarded(), 0u);
  reader.Append(junk);
  EXPECT_FALSE(reader.Next());
  EXPECT_EQ(reader.TakeDiscarded(), 1200u);
  EXPECT_EQ(reader.TakeDiscarded(), 0u);
  EXPECT_EQ(reader.Buffered(), 0u);
  // The link keeps working after a discard.
  reader.Append("==EVENT:close====END==");
  auto e = reader.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "close");
}

TEST(EventReading, ManySmallReadsOfALargeMessageStayWhole) {
  const std::string data(100000, 'd');
  const std::string wire = eventWire("image", data) + eventWire("pon", "");
  EventReader reader;
  std::vector<Event> got;
  // Steps of 7 bytes break the large message into more than 14000 reads and do not line up with
  // its markers. The last read is shorter, as substr stops at the end of the text.
  for (std::size_t i = 0; i < wire.size(); i += 7) {
    reader.Append(std::string_view(wire).substr(i, 7));
    while (auto e = reader.Next()) got.push_back(*e);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Event{"image", data}));
  EXPECT_EQ(got[1], (Event{"pon", ""}));
}

// Compares exact bytes, which a round trip cannot replace: an encoder and a decoder with the same
// mistake would still agree. Empty data leaves the separator in place, hence the four equals signs
// after "pin".
TEST(EventEncoding, MessageIsMarkersNameAndDataUnchanged) {
  EXPECT_EQ(sent("camera-id", "undefined-device"), "==EVENT:camera-id==undefined-device==END==");
  EXPECT_EQ(sent("pin", ""), "==EVENT:pin====END==");
  EXPECT_EQ(eventHead("image"), "==EVENT:image==");
}

TEST(EventEncoding, EncodedEventDecodesToItself) {
  // The first sample gives its length of 9 explicitly, because a plain literal would end at the
  // first zero byte.
  const Event samples[] = {{"image", std::string("$\0\0\x05hello", 9)}, {"pin", "1765000000"}, {"a", ""}};
  for (const auto& s : samples) {
    SCOPED_TRACE(s.name);
    EventReader reader;
    reader.Append(sent(s.name, s.data));
    auto e = reader.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, s);
  }
}

// The limits count bytes before escaping. A name of a million line feeds is cut to 64 of them,
// each shown as the four characters \x0a, so 256 characters appear, followed by the true length. A
// name of exactly 64 bytes gets no such note, one of 65 does, and data is cut at 10 without any
// note.
TEST(UnrecognizedEventLine, ShowsTheNameUpTo64BytesAndTheDataUpTo10BothEscaped) {
  const std::string name64(64, 'n');
  const struct {
    const char* name;
    std::string event, data, line;
  } cases[] = {
      {"short", "short", "abc", "unrecognized event: short, with data: abc\n"},
      {"data_cut_to_10", "x", "0123456789ABCDEF", "unrecognized event: x, with data: 0123456789\n"},
      {"empty", "", "", "unrecognized event: , with data: \n"},
      {"name_of_64_bytes_whole", name64, "", "unrecognized event: " + name64 + ", with data: \n"},
      {"name_of_65_bytes_cut", name64 + "Z", "d",
       "unrecognized event: " + name64 + "... (65 bytes in all), with data: d\n"},
      {"a_megabyte_of_line_feeds", std::string(1000000, '\n'), "",
       "unrecognized event: " +
           [] {
             // Builds the expected text by hand rather than with the escaping code under test.
             std::string shown;
             for (int i = 0; i < 64; ++i) shown += "\\x0a";
             return shown;
           }() +
           "... (1000000 bytes in all), with data: \n"},
      {"control_bytes_escaped", "a\r\nb", std::string("\0\x1b", 2),
       "unrecognized event: a\\x0d\\x0ab, with data: \\x00\\x1b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unrecognizedEventLine(c.event, c.data), c.line);
  }
}

}  // namespace
}  // namespace vrqnd
