/*
 * Tests the ostrelwire framing, in which each frame is a four-byte little-endian length followed
 * by the body. AppendFrame and AppendMessage write frames to a string. FrameReader takes bytes in,
 * either through Feed or through Space followed by Filled, and hands out whole frames through Next
 * until Next reports NeedMore or TooLarge. The tests check the header layout, the rebuilding of
 * frames however the stream is split, the size limit on writing and on reading, and IsUtf8 on good
 * and bad byte sequences.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kw.pb.ostrel2.pb.h"
#include "ostrelwire.h"

namespace pb = kw::pb::ostrel2;
using ostrelwire::FrameReader;

namespace
{

// Builds a length header with the lowest byte first, so 0x010203 gives the bytes 03 02 01 00.
std::string Header(std::uint32_t n)
{
    return std::string { static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
        static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff) };
}

// Takes frames until Next returns anything other than Frame, and leaves that last result in *last
// so the caller can check that the reader stopped with NeedMore and not with an error.
std::vector<std::string> Drain(FrameReader& reader, FrameReader::Result* last)
{
    std::vector<std::string> frames;
    std::string body;
    while ((*last = reader.Next(&body)) == FrameReader::Result::Frame)
        frames.push_back(body);
    return frames;
}

} // namespace

TEST(OstrelWire, HeaderIsLittleEndianLength)
{
    std::string out;
    // 0x010203 makes the three low header bytes all different, so a wrong byte order would show in
    // the check below.
    ASSERT_TRUE(ostrelwire::AppendFrame(out, std::string(0x010203, 'x')));
    ASSERT_EQ(out.size(), 4u + 0x010203);
    EXPECT_EQ(out.substr(0, 4), std::string("\x03\x02\x01\x00", 4));

    std::string empty;
    ASSERT_TRUE(ostrelwire::AppendFrame(empty, ""));
    // An empty body still gets a header, which is four zero bytes.
    EXPECT_EQ(empty, std::string(4, '\0'));
}

TEST(OstrelWire, MessageRoundTripsAtEverySplitPoint)
{
    pb::KwBaseMessage msg;
    msg.set_method(pb::REQ_SUBSCRIBE);
    msg.set_req_id("321456");
    pb::ReqSubscribedField sub;
    sub.set_mode(pb::MODE_SNAP);
    sub.add_contract_list("FO_CL_2701");
    sub.add_contract_list("S_600519");
    msg.mutable_data()->PackFrom(sub);

    std::string stream;
    ASSERT_TRUE(ostrelwire::AppendMessage(stream, msg));
    pb::KwBaseMessage empty; // all defaults: a frame with an empty body
    ASSERT_TRUE(ostrelwire::AppendMessage(stream, empty));
    ASSERT_TRUE(ostrelwire::AppendMessage(stream, msg));

    // Every way of cutting the stream in two, and byte by byte, yields the same frames.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        FrameReader reader;
        FrameReader::Result last;
        // A cut of 0 feeds nothing before the first drain, and a cut equal to the stream size
        // feeds everything at once, so both ends of the range are covered.
        reader.Feed(stream.data(), cut);
        auto frames = Drain(reader, &last);
        reader.Feed(stream.data() + cut, stream.size() - cut);
        auto rest = Drain(reader, &last);
        frames.insert(frames.end(), rest.begin(), rest.end());
        ASSERT_EQ(frames.size(), 3u) << "cut at " << cut;
        // Once all three frames are out, the reader must stop with NeedMore and hold no leftover
        // bytes.
        EXPECT_EQ(last, FrameReader::Result::NeedMore);
        EXPECT_EQ(reader.Buffered(), 0u);
        pb::KwBaseMessage back;
        ASSERT_TRUE(back.ParseFromString(frames[0]));
        EXPECT_EQ(back.SerializeAsString(), msg.SerializeAsString());
        EXPECT_TRUE(frames[1].empty());
        pb::ReqSubscribedField backSub;
        ASSERT_TRUE(back.data().UnpackTo(&backSub));
        EXPECT_EQ(backSub.contract_list(1), "S_600519");
    }

    FrameReader reader;
    std::size_t count = 0;
    std::string body;
    for (char c : stream) {
        reader.Feed(&c, 1);
        while (reader.Next(&body) == FrameReader::Result::Frame)
            ++count;
    }
    EXPECT_EQ(count, 3u);

    // Read straight into the reader, room asked for larger than what comes,
    // in pieces of every size: the same frames, over many rounds of the
    // stream, so that taken bytes are dropped and the room moves.
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        FrameReader direct;
        std::size_t frames = 0;
        for (int round = 0; round < 40; ++round) {
            for (std::size_t at = 0; at < stream.size(); at += piece) {
                const std::size_t n = std::min(piece, stream.size() - at);
                // Asks for 7 bytes more room than the piece and then commits only the n bytes
                // copied, so the room handed out can be larger than what is filled.
                std::memcpy(direct.Space(piece + 7), stream.data() + at, n);
                direct.Filled(n);
                while (direct.Next(&body) == FrameReader::Result::Frame)
                    ++frames;
            }
        }
        // Each pass over the stream gives three frames, so 40 rounds must give 120.
        ASSERT_EQ(frames, 3u * 40) << "pieces of " << piece;
        EXPECT_EQ(direct.Buffered(), 0u);
    }
}

TEST(OstrelWire, SizeLimit)
{
    struct Case {
        std::uint32_t announced;
        std::size_t limit;
        FrameReader::Result expected;
    };
    // A length of 0 is a whole frame from the header alone. A length equal to the limit is
    // accepted and then waits for its body. A length one over the limit is refused. 0xffffffff
    // tests the largest length a header can hold.
    const Case cases[] = {
        { 0, ostrelwire::kMaxFrameBytes, FrameReader::Result::Frame },
        { static_cast<std::uint32_t>(ostrelwire::kMaxFrameBytes), ostrelwire::kMaxFrameBytes,
            FrameReader::Result::NeedMore },
        { static_cast<std::uint32_t>(ostrelwire::kMaxFrameBytes) + 1, ostrelwire::kMaxFrameBytes,
            FrameReader::Result::TooLarge },
        { 0xffffffffu, ostrelwire::kMaxFrameBytes, FrameReader::Result::TooLarge },
        { 10, 10, FrameReader::Result::NeedMore },
        { 11, 10, FrameReader::Result::TooLarge },
    };
    for (const auto& c : cases) {
        FrameReader reader(c.limit);
        const std::string header = Header(c.announced);
        reader.Feed(header.data(), header.size());
        std::string body;
        EXPECT_EQ(reader.Next(&body), c.expected) << c.announced;
        // A refused length stays refused: nothing after it can be trusted.
        if (c.expected == FrameReader::Result::TooLarge) {
            EXPECT_EQ(reader.Next(&body), FrameReader::Result::TooLarge);
        }
    }

    // The refused AppendFrame must leave the output untouched, which the unchanged "keep" shows.
    std::string out = "keep";
    EXPECT_FALSE(ostrelwire::AppendFrame(out, std::string(ostrelwire::kMaxFrameBytes + 1, 'x')));
    EXPECT_EQ(out, "keep");
    EXPECT_TRUE(ostrelwire::AppendFrame(out, std::string(ostrelwire::kMaxFrameBytes, 'x')));
}

TEST(OstrelWire, Utf8Check)
{
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        { "", true },
        { "FO_CL_2701", true },
        { "\xe5\x8e\x9f\xe6\xb2\xb9", true }, // 原油
        { "\xf0\x9f\x93\x88", true }, // U+1F4C8
        { "\xd4\xad\xd3\xcd", false }, // the same word in GBK
        { "\xc0\xaf", false }, // overlong '/'
        { "\xe0\x80\xaf", false }, // overlong, three bytes
        { "\xed\xa0\x80", false }, // surrogate
        { "\xf4\x90\x80\x80", false }, // above U+10FFFF
        { "\xe5\x8e", false }, // cut short
        { "abc\x80", false }, // stray continuation byte
        { std::string("a\0b", 3), true },
    };
    // PrintToString shows the bytes of the text that failed.
    for (const auto& c : cases)
        EXPECT_EQ(ostrelwire::IsUtf8(c.text), c.valid) << testing::PrintToString(c.text);

    // Texts are looked at eight bytes a step: a bad or a good multi-byte
    // sequence at every place of texts of every length around that step.
    for (std::size_t length = 0; length <= 20; ++length) {
        const std::string ascii(length, 'a');
        EXPECT_TRUE(ostrelwire::IsUtf8(ascii)) << length;
        for (std::size_t at = 0; at < length; ++at) {
            std::string bad = ascii;
            // The byte 0xff never occurs in UTF-8, so the text must fail wherever it is placed.
            bad[at] = '\xff';
            EXPECT_FALSE(ostrelwire::IsUtf8(bad)) << length << " " << at;
            if (at + 2 <= length) {
                std::string good = ascii;
                // Swaps two ASCII bytes for the two-byte é sequence, so the length stays the same,
                // and the check at + 2 <= length keeps the sequence inside the text.
                good.replace(at, 2, "\xc3\xa9"); // é
                EXPECT_TRUE(ostrelwire::IsUtf8(good)) << length << " " << at;
            }
        }
    }
}
