// The tool's parsers of what users type: NAME[:TYPE[:LENGTH[:OFFSET]]] with
// the type and array options, values of every type, counts and numbers, and
// the endpoint options. Each takes the text or refuses it with UsageError;
// a value it takes prints as text that parses back to the same value.
//
// Input: a selector byte, then texts separated by newlines.

#include "Invariant.h"

#include "cli/Endpoint.h"
#include "cli/Failure.h"
#include "cli/Values.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace tarvo::cli;

std::vector<std::string> lines(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < size && out.size() <= 64; ++i) {
        if (data[i] == '\n')
            out.emplace_back();
        else
            out.back() += static_cast<char>(data[i]);
    }
    return out;
}

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

bool same(const Value& a, const Value& b)
{
    // NaN never equals itself; compare what prints instead.
    return a == b || toText(a) == toText(b);
}

void values(const std::vector<std::string>& texts, unsigned selector)
{
    const auto& names = typeNames();
    ValueType type = parseType(names[selector % names.size()]);
    Value v = parseValue(type, texts);
    std::vector<std::string> printed = words(toText(v));
    if (type == ValueType::String || printed.empty())
        return;
    Value again;
    try {
        again = parseValue(type, printed);
    } catch (const UsageError& e) {
        violated("a value the tool prints does not parse back:", toText(v) + ": " + e.what());
    }
    if (!same(v, again))
        violated("a value parses back otherwise:", toText(v) + " / " + toText(again));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    unsigned selector = data[0];
    std::vector<std::string> texts = lines(data + 1, size - 1);
    try {
        switch (selector % 6) {
        case 0: {
            std::optional<std::size_t> length, offset;
            if (texts.size() > 2 && !texts[2].empty())
                length = parseCount(texts[2], "--length");
            if (texts.size() > 3 && !texts[3].empty())
                offset = parseCount(texts[3], "--offset");
            DataRefItem::parse(texts[0], texts.size() > 1 ? texts[1] : std::string(), length, offset);
            break;
        }
        case 1:
            values(std::vector<std::string>(texts.begin() + 1, texts.end()), selector / 6);
            break;
        case 2:
            parseInteger(texts[0], -1000, 1000, "--count");
            parseReal(texts[0], "--rate");
            parseFloat(texts[0], "--duration");
            parseCount(texts[0], "--length");
            break;
        case 3: {
            Endpoint e = Endpoint::fromTcp(texts[0]);
            if (e.host.empty() || e.port == 0)
                violated("an endpoint without host or port taken:", texts[0]);
            e.describe();
            break;
        }
        case 4:
            Endpoint::fromChannel(texts[0]).describe();
            break;
        default:
            parseType(texts[0]);
            break;
        }
    } catch (const UsageError&) {
    } catch (const Failure&) {
        // The tool's own words for a name its catalogue lacks.
    }
    return 0;
}
