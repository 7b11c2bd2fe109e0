/*
 * Writes recordings as text and reads such text back into a Recording. The writing functions keep
 * no state, so a caller writes header first and then passes the same series, in the same order, to
 * each row call. Reading runs through a Parser that is used once: it cuts the text into numbered
 * lines, picks the form by the first character, takes the series from the header and checks the
 * later lines against them. Both forms share the checks on names, rate, gaps and time. The first
 * broken rule ends the reading with a FormatError that carries its line number.
 */
#include "recording/Recording.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace tarvo {
namespace recording {

namespace {

// Written by header and compared by both parsers, so a new number makes the reader refuse files
// written under the old one.
constexpr int version = 1;
constexpr const char* magic = "tarvo-record";
constexpr std::string_view csvGap = "# gap";
// As many elements as the stand-in lets one dataref have.
constexpr std::size_t maxLength = 1 << 20;

// Kinds that may hold fractions, NaN or infinity; values of the other kinds are written as whole
// numbers.
bool isFloating(Kind k) { return k == Kind::Float || k == Kind::Double || k == Kind::FloatArray; }

// Shortest text that reads back the same; floats as floats, so that 0.1
// recorded from a float stays 0.1.
std::string number(double v, Kind kind)
{
    // Ample room: the shortest form of a double takes at most 24 characters, so the error code of
    // to_chars is not looked at.
    char buf[64];
    // The float overload turns 0.1f into 0.1, where the double overload would give
    // 0.10000000149011612. Kinds that are not floating go through long long, so 3.0 is written as
    // 3.
    std::to_chars_result r = kind == Kind::Float || kind == Kind::FloatArray
                                 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v))
                                 : isFloating(kind) ? std::to_chars(buf, buf + sizeof buf, v)
                                                    : std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    return std::string(buf, r.ptr);
}

// A float widened so that JSON shows its shortest form.
double forJson(double v, Kind kind)
{
    if (kind != Kind::Float && kind != Kind::FloatArray)
        return v;
    // The detour through text gives the double nearest to the short decimal: 0.1f becomes the
    // double 0.1 rather than 0.10000000149011612. NaN passes through as NaN, which the JSON
    // library then dumps as null.
    std::string s = number(v, kind);
    return std::strtod(s.c_str(), nullptr);
}

// Microseconds are plenty and keep the column readable.
std::string timeText(double seconds) { return number(std::round(seconds * 1e6) / 1e6, Kind::Double); }

// Takes the text only if all of it is one number. from_chars skips no blanks and takes no leading
// plus, so " 1", "+1" and "1x" are refused, as is empty text. It does accept nan and inf, so
// callers that need a finite number must check for that themselves.
bool parseNumber(std::string_view text, double& out)
{
    const char* first = text.data();
    const char* last = first + text.size();
    auto r = std::from_chars(first, last, out);
    return first != last && r.ec == std::errc() && r.ptr == last;
}

// The range a value of kind may take; false when it is out of it.
bool fits(double v, Kind kind)
{
    switch (kind) {
    case Kind::Int:
    case Kind::IntArray:
        // NaN fails the comparison with its own floor and infinity fails the range, so neither
        // passes as a whole number.
        return v == std::floor(v) && v >= std::numeric_limits<std::int32_t>::min() &&
               v <= std::numeric_limits<std::int32_t>::max();
    case Kind::ByteArray:
        return v == std::floor(v) && v >= 0 && v <= 255;
    default:
        return true;
    }
}

// Makes one CSV field that fields can take apart again: quotes inside are doubled, so say "hi"
// becomes "say ""hi""". Commas need no change, because the field is always quoted.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        // One row, one line: a line break inside a text becomes a blank.
        if (c == '\n' || c == '\r')
            c = ' ';
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// Keeps empty parts: "a::b" gives a, an empty part and b, and empty text gives one empty part. The
// result therefore has at least one element, which lets spec read parts[0] unchecked.
std::vector<std::string> split(std::string_view text, char sep)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(sep, start);
        parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

// The text is a view into the buffer given to the Parser and is valid only as long as that buffer;
// number counts from 1.
struct Line {
    std::size_t number;
    std::string_view text;
};

// Good for one call of parse, which moves the finished Recording out. It keeps a reference to
// origin and views into the text, so both must outlive it.
class Parser {
public:
    Parser(std::string_view text, const std::string& origin) : origin(origin)
    {
        std::size_t n = 0, start = 0;
        while (start < text.size()) {
            std::size_t nl = text.find('\n', start);
            std::string_view l = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
            // Files with CRLF line ends read the same as those with LF. This comes before the test
            // for emptiness, so a line holding only a carriage return counts as empty.
            if (!l.empty() && l.back() == '\r')
                l.remove_suffix(1);
            ++n;
            if (!l.empty())
                lines.push_back({n, l});
            if (nl == std::string_view::npos)
                break;
            start = nl + 1;
        }
        // One past the last line, used to report something that should have followed: a text of
        // two lines gives 3, an empty one gives 1.
        end = n + 1;
    }

    Recording parse()
    {
        if (lines.empty())
            fail(1, "the file is empty");
        const Line& first = lines.front();
        if (first.text.front() == '#')
            parseCsv();
        else if (first.text.front() == '{')
            parseJsonLines();
        else
            fail(first.number, std::string("not a recording: the first line is neither '# ") + magic +
                                   " ...' nor a JSON header");
        if (rec.rows.empty())
            fail(end, "the recording holds no rows");
        // rec is a member, so a plain return would copy all rows.
        return std::move(rec);
    }

private:
    [[noreturn]] void fail(std::size_t line, const std::string& reason) const
    {
        throw FormatError(origin, line, reason);
    }

    // Reads one series from the header and is the inverse of Series::spec. For example,
    // sim/x/n1:float-array:2:4 gives length 2 and offset 4, so elements 4 and 5 are recorded.
    // Without an offset it stays 0; a scalar keeps length 1.
    Series spec(const std::string& text, std::size_t line)
    {
        std::vector<std::string> parts = split(text, ':');
        Series s;
        s.name = parts[0];
        // Checked before parts[1] is touched, since text without a colon yields a single part.
        if (parts.size() < 2 || parts.size() > 4 || !isRecordableName(s.name))
            fail(line, "'" + text + "' is not NAME:TYPE[:LENGTH[:OFFSET]]");
        if (!values::parseKind(parts[1], s.kind))
            fail(line, "'" + text + "': unknown type '" + parts[1] + "'");
        bool sized = values::isSized(s.kind);
        if (!sized && parts.size() > 2)
            fail(line, "'" + text + "': a length or offset only applies to arrays and strings");
        if (sized) {
            double length = 0, offset = 0;
            // The numbers are read as doubles and checked before the casts below, so 2.5, a
            // negative or a huge length never reaches size_t. NaN slips past both range tests but
            // is unequal to its own floor and is refused there.
            if (parts.size() < 3 || !parseNumber(parts[2], length) || length < 1 || length > maxLength ||
                length != std::floor(length))
                fail(line, "'" + text + "': an array or string needs a length from 1 to " + std::to_string(maxLength));
            if (parts.size() == 4 && (!parseNumber(parts[3], offset) || offset < 0 || offset > maxLength ||
                                      offset != std::floor(offset)))
                fail(line, "'" + text + "': the offset is no whole number from 0 to " + std::to_string(maxLength));
            s.length = static_cast<std::size_t>(length);
            s.offset = static_cast<std::size_t>(offset);
        }
        auto known = seen.find(s.name);
        // A second mention is refused whatever its type; the type only chooses the message.
        // Otherwise a name would stand for two series, and a JSON row, keyed by name, could not
        // hold both.
        if (known != seen.end())
            fail(line, known->second == s.kind ? s.name + " is named twice"
                                               : s.name + " is named with two types, " + values::kindName(known->second) +
                                                     " and " + values::kindName(s.kind));
        seen.emplace(s.name, s.kind);
        return s;
    }

    void rate(double hz, std::size_t line)
    {
        // Written as a negated comparison so that NaN is refused as well; hz <= 0 would let it
        // through.
        if (!(hz > 0) || !std::isfinite(hz))
            fail(line, "the rate must be a number of rows per second above 0");
        rec.rate = hz;
    }

    void gap(const Line& line)
    {
        if (rec.rows.empty())
            fail(line.number, "a gap before the first row");
        // Only noted here; the next row takes the mark. Several gap lines in a row therefore count
        // as one, and one after the last row leaves no trace.
        gapPending = true;
    }

    void addRow(Row r)
    {
        // The mark is handed over and cleared at once, so only the first row after a gap carries
        // it.
        r.afterGap = gapPending;
        gapPending = false;
        if (!std::isfinite(r.time))
            fail(r.line, "the time is not a number");
        // Equal times are allowed. The check above keeps NaN out of the rows, which matters
        // because a comparison with NaN is false and would hide a step back.
        if (!rec.rows.empty() && r.time < rec.rows.back().time)
            fail(r.line, "time goes back: " + timeText(r.time) + " after " + timeText(rec.rows.back().time));
        rec.rows.push_back(std::move(r));
    }

    // Reads one numeric CSV field. The kind decides the range: 300 is refused for a byte array and
    // 1.5 for an int, while nan is accepted for floating kinds only.
    double numberIn(const std::string& text, const Series& s, std::size_t line)
    {
        double v = 0;
        if (!parseNumber(text, v))
            fail(line, s.name + ": '" + text + "' is not a number");
        if (!fits(v, s.kind))
            fail(line, s.name + ": " + text + " is no " + values::kindName(s.kind) + " value");
        return v;
    }

    // ---- CSV

    void parseCsv()
    {
        rec.format = Format::Csv;
        const Line& first = lines.front();
        std::vector<std::string> words = split(first.text, ' ');
        if (words.size() < 2 || words[0] != "#" || words[1] != magic)
            fail(first.number, std::string("not a recording: the first line must begin '# ") + magic + "'");
        if (words.size() < 3 || words[2] != std::to_string(version))
            fail(first.number, "not a recording of version " + std::to_string(version));
        double hz = 0;
        // The prefix is tested first, so substr(5) is reached only when the word holds at least
        // those five characters. compare copes with a shorter word: "rate" is simply unequal.
        if (words.size() < 4 || words[3].compare(0, 5, "rate=") != 0 ||
            !parseNumber(std::string_view(words[3]).substr(5), hz))
            fail(first.number, "the rate is missing: rate=HZ after the version");
        rate(hz, first.number);
        // Empty words come from doubled or trailing blanks and are skipped, but only from here on;
        // the four words before must be parted by single blanks.
        for (std::size_t i = 4; i < words.size(); ++i)
            if (!words[i].empty())
                rec.series.push_back(spec(words[i], first.number));
        if (rec.series.empty())
            fail(first.number, "no dataref named");

        // The column line repeats what the series already say. It is rebuilt from them and
        // compared, so a file whose columns were moved or removed is refused rather than read into
        // the wrong series.
        std::vector<std::string> expected{"time"};
        for (const Series& s : rec.series)
            for (const std::string& c : s.columns())
                expected.push_back(c);
        if (lines.size() < 2)
            fail(end, "the column header is missing");
        std::vector<std::string> columns = split(lines[1].text, ',');
        // Runs to the longer of the two lists, so both a missing and a surplus column are found.
        // The first test leaves the loop before columns[i] could be read past its end; the second
        // does the same for expected[i].
        for (std::size_t i = 0; i < std::max(columns.size(), expected.size()); ++i) {
            if (i >= columns.size())
                fail(lines[1].number, "column " + expected[i] + " is missing");
            if (i >= expected.size() || columns[i] != expected[i])
                fail(lines[1].number, "column " + std::to_string(i + 1) + " is '" + columns[i] + "', expected " +
                                          (i < expected.size() ? "'" + expected[i] + "'" : "none"));
        }
        for (std::size_t i = 2; i < lines.size(); ++i) {
            if (lines[i].text == csvGap)
                gap(lines[i]);
            else
                addRow(csvRow(lines[i], expected.size()));
        }
    }

    // Splits a CSV row at commas outside quotes. For example, 1,"a ""b"", c" gives two fields: 1
    // and a "b", c. A quote is special only as the first character of a field; later in an
    // unquoted field it is ordinary text.
    std::vector<std::string> fields(const Line& line)
    {
        std::vector<std::string> out;
        std::string_view t = line.text;
        std::size_t i = 0;
        for (;;) {
            std::string f;
            if (i < t.size() && t[i] == '"') {
                for (++i;; ++i) {
                    if (i >= t.size())
                        fail(line.number, "a quoted field does not end");
                    if (t[i] == '"') {
                        // A doubled quote stands for one quote in the text; a single one closes
                        // the field.
                        if (i + 1 < t.size() && t[i + 1] == '"') {
                            f += '"';
                            ++i;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    f += t[i];
                }
                if (i < t.size() && t[i] != ',')
                    fail(line.number, "text after a quoted field");
            } else {
                std::size_t comma = t.find(',', i);
                f = std::string(t.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
                i = comma == std::string_view::npos ? t.size() : comma;
            }
            out.push_back(std::move(f));
            // A comma at the very end leaves i below the size here, so another round adds an empty
            // last field: "1," gives two fields, not one.
            if (i >= t.size())
                return out;
            ++i; // the comma
        }
    }

    Row csvRow(const Line& line, std::size_t width)
    {
        std::vector<std::string> f = fields(line);
        // The width is 1 for the time plus one field for each column. The loop below takes exactly
        // that many, so at needs no bounds check of its own.
        if (f.size() != width)
            fail(line.number, "expected " + std::to_string(width) + " fields, found " + std::to_string(f.size()));
        Row r;
        r.line = line.number;
        if (!parseNumber(f[0], r.time))
            fail(line.number, "the time '" + f[0] + "' is not a number");
        std::size_t at = 1;
        for (const Series& s : rec.series) {
            Sample sample;
            // A string takes one field however long its declared length is; that length counts
            // bytes, not columns.
            if (s.kind == Kind::String)
                sample.text = f[at++];
            else
                for (std::size_t k = 0; k < s.length; ++k)
                    sample.numbers.push_back(numberIn(f[at++], s, line.number));
            r.samples.push_back(std::move(sample));
        }
        return r;
    }

    // ---- JSON Lines

    nlohmann::json json(const Line& line)
    {
        // Only the library's parse error is translated. The FormatError thrown inside the block is
        // of another type and passes through with its own message.
        try {
            nlohmann::json j = nlohmann::json::parse(line.text);
            if (!j.is_object())
                fail(line.number, "not a JSON object");
            return j;
        } catch (const nlohmann::json::parse_error&) {
            fail(line.number, "not JSON");
        }
    }

    void parseJsonLines()
    {
        rec.format = Format::JsonLines;
        const Line& first = lines.front();
        nlohmann::json h = json(first);
        if (!h.contains(magic))
            fail(first.number, std::string("not a recording: the header lacks \"") + magic + "\"");
        // Compared as a JSON value: the text "1" is not equal to the number 1 and is refused.
        if (h[magic] != version)
            fail(first.number, "not a recording of version " + std::to_string(version));
        if (!h.contains("rate") || !h["rate"].is_number())
            fail(first.number, "the rate is missing");
        rate(h["rate"].get<double>(), first.number);
        if (!h.contains("datarefs") || !h["datarefs"].is_array() || h["datarefs"].empty())
            fail(first.number, "no dataref named");
        for (const nlohmann::json& d : h["datarefs"]) {
            if (!d.is_string())
                fail(first.number, "datarefs are named as NAME:TYPE texts");
            rec.series.push_back(spec(d.get<std::string>(), first.number));
        }
        for (std::size_t i = 1; i < lines.size(); ++i) {
            nlohmann::json j = json(lines[i]);
            if (j.contains("gap"))
                gap(lines[i]);
            else
                addRow(jsonRow(j, lines[i]));
        }
    }

    // Like numberIn, but for a JSON value. A whole number may be written as 2.0 for an int, while
    // 2.5 is refused. Null stands for NaN in floating kinds only; for an int it fails the number
    // test.
    double jsonNumber(const nlohmann::json& v, const Series& s, std::size_t line)
    {
        // JSON has no NaN; the writer leaves null for it.
        if (v.is_null() && isFloating(s.kind))
            return std::numeric_limits<double>::quiet_NaN();
        if (!v.is_number())
            fail(line, s.name + ": " + v.dump() + " is not a number");
        double d = v.get<double>();
        if (!fits(d, s.kind))
            fail(line, s.name + ": " + v.dump() + " is no " + values::kindName(s.kind) + " value");
        return d;
    }

    Row jsonRow(const nlohmann::json& j, const Line& line)
    {
        Row r;
        r.line = line.number;
        if (!j.contains("time") || !j["time"].is_number())
            fail(line.number, "the time is missing");
        r.time = j["time"].get<double>();
        if (!j.contains("values") || !j["values"].is_object())
            fail(line.number, "the values are missing");
        // This variable does not get in the way of values::isArray below: a name before :: is
        // looked up among namespaces and types only.
        const nlohmann::json& values = j["values"];
        // Surplus names are refused here and missing ones in the loop below, so a row must name
        // exactly the series of the header.
        for (auto it = values.begin(); it != values.end(); ++it)
            if (!seen.count(it.key()))
                fail(line.number, it.key() + " is not named in the header");
        // Follows the header rather than the object, so samples line up with rec.series whatever
        // order the row lists its names in.
        for (const Series& s : rec.series) {
            if (!values.contains(s.name))
                fail(line.number, "no value for " + s.name);
            const nlohmann::json& v = values[s.name];
            Sample sample;
            if (s.kind == Kind::String) {
                if (!v.is_string())
                    fail(line.number, s.name + ": a text is expected");
                sample.text = v.get<std::string>();
            } else if (values::isArray(s.kind)) {
                if (!v.is_array() || v.size() != s.length)
                    fail(line.number, s.name + ": " + std::to_string(s.length) + " elements are expected");
                for (const nlohmann::json& e : v)
                    sample.numbers.push_back(jsonNumber(e, s, line.number));
            } else {
                sample.numbers.push_back(jsonNumber(v, s, line.number));
            }
            r.samples.push_back(std::move(sample));
        }
        return r;
    }

    const std::string& origin;
    std::vector<Line> lines;
    std::size_t end = 1;
    Recording rec;
    // Filled by spec; it catches repeated names in the header and surplus names in JSON rows.
    std::map<std::string, Kind> seen;
    bool gapPending = false;
};

} // namespace

// Leaves out an offset of 0, which the parser assumes when none is given, so the text reads back
// to the same series.
std::string Series::spec() const
{
    std::string s = name + ":" + values::kindName(kind);
    if (values::isSized(kind)) {
        s += ":" + std::to_string(length);
        if (offset)
            s += ":" + std::to_string(offset);
    }
    return s;
}

std::vector<std::string> Series::columns() const
{
    if (!values::isArray(kind))
        return {name};
    std::vector<std::string> c;
    // Numbers the columns by the element's place in the dataref: length 2 with offset 4 gives
    // NAME[4] and NAME[5].
    for (std::size_t i = 0; i < length; ++i)
        c.push_back(name + "[" + std::to_string(offset + i) + "]");
    return c;
}

FormatError::FormatError(const std::string& origin, std::size_t l, const std::string& r)
    : std::runtime_error(origin + ": line " + std::to_string(l) + ": " + r), line(l), reason(r)
{
}

Recording parse(std::string_view text, const std::string& origin) { return Parser(text, origin).parse(); }

Recording load(const std::string& path)
{
    // Binary mode hands over the bytes unchanged; the parser removes carriage returns itself.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    // The temporary string lives until parse has returned, and the Recording holds copies, so no
    // view into it is left behind. An empty file arrives as empty text and is refused by the
    // parser.
    return parse(text.str(), path);
}

bool isRecordableName(const std::string& name)
{
    if (name.empty())
        return false;
    // The characters refused are those that separate things in a header: blanks between specs,
    // colons inside them, commas between columns and brackets around an index. The cast keeps
    // UTF-8 bytes from 0x80 up, which a signed char would make negative and thus lower than a
    // blank.
    for (char c : name)
        if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '"' || c == '[' || c == ']' || c == ':' ||
            c == 0x7f)
            return false;
    return true;
}

std::string header(Format format, double rate, const std::vector<Series>& series)
{
    if (format == Format::JsonLines) {
        nlohmann::ordered_json specs = nlohmann::ordered_json::array();
        for (const Series& s : series)
            specs.push_back(s.spec());
        // The ordered type writes the keys as listed here, so the line begins with the magic word.
        nlohmann::ordered_json h = {{magic, version}, {"rate", rate}, {"datarefs", specs}};
        return h.dump() + "\n";
    }
    // CSV opens with two lines, built in one pass so that specs and columns come in the same
    // order; the parser compares them strictly.
    std::string line = std::string("# ") + magic + " " + std::to_string(version) + " rate=" +
                       number(rate, Kind::Double);
    std::string columns = "time";
    for (const Series& s : series) {
        line += " " + s.spec();
        for (const std::string& c : s.columns())
            columns += "," + c;
    }
    return line + "\n" + columns + "\n";
}

std::string gap(Format format) { return format == Format::JsonLines ? "{\"gap\":true}\n" : std::string(csvGap) + "\n"; }

// samples must run parallel to series, with one number per element for arrays and one for scalars.
// The count is not checked here; the reader refuses a row that has too few or too many.
std::string row(Format format, const std::vector<Series>& series, double time, const std::vector<Sample>& samples)
{
    if (format == Format::JsonLines) {
        nlohmann::ordered_json values = nlohmann::ordered_json::object();
        for (std::size_t i = 0; i < series.size(); ++i) {
            const Series& s = series[i];
            if (s.kind == Kind::String) {
                values[s.name] = samples[i].text;
            } else if (values::isArray(s.kind)) {
                nlohmann::ordered_json a = nlohmann::ordered_json::array();
                for (double v : samples[i].numbers)
                    a.push_back(forJson(v, s.kind));
                values[s.name] = a;
            } else {
                // at(0) throws std::out_of_range for a scalar whose sample holds no number.
                values[s.name] = forJson(samples[i].numbers.at(0), s.kind);
            }
        }
        // The time is rounded through the same text as in CSV, so both forms give the same value:
        // 1.23456789 becomes 1.234568.
        double t = 0;
        parseNumber(timeText(time), t);
        nlohmann::ordered_json r = {{"time", t}, {"values", values}};
        // A dataref's bytes need not be valid UTF-8, and dump throws on such text by default;
        // replace writes a substitute character instead. The indent of -1 keeps the row on one
        // line.
        return r.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    }
    std::string line = timeText(time);
    for (std::size_t i = 0; i < series.size(); ++i) {
        if (series[i].kind == Kind::String) {
            line += "," + quoted(samples[i].text);
            continue;
        }
        for (double v : samples[i].numbers)
            line += "," + number(v, series[i].kind);
    }
    return line + "\n";
}

} // namespace recording
} // namespace tarvo
