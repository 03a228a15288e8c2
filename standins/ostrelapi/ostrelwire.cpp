/*
 * Frames byte strings and protobuf messages with a four-byte little-endian length header, and
 * splits a received byte stream back into those frames. The append functions add header and body
 * to an output string and refuse bodies over kMaxFrameBytes. FrameReader keeps fed bytes in one
 * growable array with a read offset: Next reads whole frames from the offset, and Space discards
 * consumed bytes before growing. IsUtf8 checks text for well-formed UTF-8.
 */
#include "ostrelwire.h"

#include <algorithm>
#include <cstring>

#include <google/protobuf/message_lite.h>

namespace ostrelwire
{

namespace
{

    void AppendHeader(std::string& out, std::size_t size)
    {
        const auto n = static_cast<std::uint32_t>(size);
        // Least significant byte first, so a size of 300 is written as 0x2c, 0x01, 0x00, 0x00.
        const char header[kHeaderBytes] = {
            static_cast<char>(n & 0xffu),
            static_cast<char>((n >> 8) & 0xffu),
            static_cast<char>((n >> 16) & 0xffu),
            static_cast<char>((n >> 24) & 0xffu),
        };
        out.append(header, kHeaderBytes);
    }

} // namespace

bool AppendFrame(std::string& out, const std::string& body)
{
    if (body.size() > kMaxFrameBytes)
        return false;
    AppendHeader(out, body.size());
    out.append(body);
    return true;
}

bool AppendMessage(std::string& out, const google::protobuf::MessageLite& msg)
{
    const std::size_t size = msg.ByteSizeLong();
    if (size > kMaxFrameBytes)
        return false;
    const std::size_t start = out.size();
    AppendHeader(out, size);
    // The body is serialized straight into the grown string instead of a temporary; on failure the
    // string is cut back to start, so out is left as it was.
    out.resize(start + kHeaderBytes + size);
    // An empty message still gets a zero-length header; there is nothing to serialize.
    if (size > 0 && !msg.SerializeToArray(&out[start + kHeaderBytes], static_cast<int>(size))) {
        out.resize(start);
        return false;
    }
    return true;
}

FrameReader::FrameReader(std::size_t maxFrameBytes)
    : m_maxFrameBytes(maxFrameBytes)
{
}

void FrameReader::Feed(const char* data, std::size_t size)
{
    if (size == 0)
        return;
    std::memcpy(Space(size), data, size);
    Filled(size);
}

char* FrameReader::Space(std::size_t size)
{
    // Drop what was consumed before growing, so a long stream of small frames
    // does not keep its whole history in memory.
    if (m_offset > 0 && (m_offset == m_size || m_offset >= 64 * 1024)) {
        std::memmove(m_data.get(), m_data.get() + m_offset, m_size - m_offset);
        m_size -= m_offset;
        m_offset = 0;
    }
    if (m_capacity - m_size < size) {
        // At least doubles the capacity: with capacity 10 holding 10 bytes, a request for 5 gives
        // max(15, 20) = 20.
        const std::size_t capacity = std::max(m_size + size, 2 * m_capacity);
        std::unique_ptr<char[]> grown(new char[capacity]);
        if (m_size > 0)
            std::memcpy(grown.get(), m_data.get(), m_size);
        m_data = std::move(grown);
        m_capacity = capacity;
    }
    return m_data.get() + m_size;
}

void FrameReader::Filled(std::size_t size)
{
    m_size += size;
}

FrameReader::Result FrameReader::Next(std::string* body)
{
    std::string_view view;
    const Result result = Next(&view);
    if (result == Result::Frame)
        body->assign(view.data(), view.size());
    return result;
}

// The returned view points into the buffer, which the next Feed, Space or Clear may move or
// overwrite.
FrameReader::Result FrameReader::Next(std::string_view* body)
{
    const std::size_t available = m_size - m_offset;
    if (available < kHeaderBytes)
        return Result::NeedMore;
    const auto* p = reinterpret_cast<const unsigned char*>(m_data.get() + m_offset);
    const std::size_t size = static_cast<std::size_t>(p[0]) | (static_cast<std::size_t>(p[1]) << 8)
        | (static_cast<std::size_t>(p[2]) << 16) | (static_cast<std::size_t>(p[3]) << 24);
    if (size > m_maxFrameBytes)
        return Result::TooLarge;
    // Nothing is consumed until the whole frame has arrived, so after NeedMore a later call reads
    // the same header again; TooLarge also leaves the offset in place.
    if (available - kHeaderBytes < size)
        return Result::NeedMore;
    *body = std::string_view(m_data.get() + m_offset + kHeaderBytes, size);
    m_offset += kHeaderBytes + size;
    return Result::Frame;
}

void FrameReader::Clear()
{
    m_size = 0;
    m_offset = 0;
}

namespace
{

    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

    // Whether the bytes are all below 0x80: codes, type names and most texts
    // are, and eight bytes are looked at in one step.
    bool IsAscii(const unsigned char* s, std::size_t size)
    {
        std::uint64_t word = 0;
        if (size == 0)
            return true;
        if (size < 8) {
            // The unused high bytes of word stay zero, so they cannot set a high bit.
            std::memcpy(&word, s, size);
            return (word & kHighBits) == 0;
        }
        std::uint64_t any = 0;
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            std::memcpy(&word, s + i, 8);
            any |= word;
        }
        // The last (maybe partial) eight, overlapping what was seen.
        std::memcpy(&word, s + size - 8, 8);
        return ((any | word) & kHighBits) == 0;
    }

} // namespace

bool IsUtf8(const char* text, std::size_t size)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    if (IsAscii(s, size))
        return true;
    std::size_t i = 0;
    while (i < size) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint32_t cp;
        // Starting at 0xc2 rules out overlong two-byte forms, and stopping at 0xf4 rules out most
        // code points above 0x10ffff.
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            cp = c & 0x1fu;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            cp = c & 0x0fu;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // Fewer than extra bytes remain after the lead byte, so the sequence is truncated.
        if (size - i <= extra)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xc0u) != 0x80u)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3fu);
        }
        // Rejects overlong three- and four-byte forms, values past 0x10ffff and surrogates: ED A0
        // 80 decodes to 0xd800 and fails.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff))
            || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

} // namespace ostrelwire
