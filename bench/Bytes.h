/*
 * Appends protocol fields to one growing byte vector; each call returns the builder for chaining,
 * and converting to Bytes copies the result out.
 */
#pragma once

// Hand-built protocol messages for the raw client and the canned server:
// little-endian fields, texts with their LEB128 length prefix.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<std::uint8_t>;

class Builder {
public:
    Builder& u8(std::uint8_t v)
    {
        out.push_back(v);
        return *this;
    }
    // Copies the host's own bytes, so the field is little-endian where the host is.
    Builder& i32(std::int32_t v) { return raw(&v, 4); }
    Builder& f32(float v) { return raw(&v, 4); }
    Builder& text(const std::string& s)
    {
        // Seven bits go out per byte, lowest first, with the top bit set while more follow: a size
        // of 300 becomes AC 02.
        std::uint64_t n = s.size();
        while (n >= 0x80) {
            out.push_back(static_cast<std::uint8_t>(n | 0x80));
            n >>= 7;
        }
        out.push_back(static_cast<std::uint8_t>(n));
        return raw(s.data(), s.size());
    }
    Builder& raw(const void* data, std::size_t n)
    {
        const auto* p = static_cast<const std::uint8_t*>(data);
        out.insert(out.end(), p, p + n);
        return *this;
    }
    Builder& raw(const Bytes& b) { return raw(b.data(), b.size()); }
    Builder& repeat(const Bytes& b, std::size_t times)
    {
        for (std::size_t i = 0; i < times; ++i)
            raw(b);
        return *this;
    }
    operator Bytes() const { return out; }

private:
    Bytes out;
};

} // namespace bench
