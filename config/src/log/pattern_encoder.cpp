/*
 * Compiles a pattern once into a tree of chunks and then renders records from that tree. Parser
 * cuts the pattern into pieces, from_piece() checks names and arguments and turns pieces into
 * chunks, and encode() walks the chunks, writing to an Out. A chunk with a width is first rendered
 * into a buffer, then cut and padded on its way to the real output. A fault in the pattern doesn't
 * throw; it becomes {ERROR: ...} text in the rendered line. Rendering changes no chunk, so threads
 * can share an encoder.
 */
#include "log/pattern_encoder.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "log/time_format.hpp"
#include "text/utf8.hpp"

namespace zlog {

std::string Style::escape() const {
    // The leading 0 clears earlier attributes, so the result doesn't depend on the style before
    // it. Intense red gives ESC "[0;31;1m".
    std::string s = "\x1b[0";
    if (text) {
        s += ";3";
        s.push_back(static_cast<char>('0' + static_cast<int>(*text)));
    }
    if (background) {
        s += ";4";
        s.push_back(static_cast<char>('0' + static_cast<int>(*background)));
    }
    if (intense) s += *intense ? ";1" : ";22";
    s.push_back('m');
    return s;
}

namespace pattern_detail {

// Padding is the one part of a record that grows with a number in the
// pattern: a minimum width past this many characters counts as this many, so
// that a typo can't make every record take gigabytes.
constexpr std::size_t kMaxMinWidth = 1024;

enum class Align { left, right };

struct Params {
    std::string fill = " ";
    Align align = Align::left;
    std::optional<std::size_t> min_width;  // at most kMaxMinWidth
    std::optional<std::size_t> max_width;
};

}  // namespace pattern_detail

using pattern_detail::Align;
using pattern_detail::kMaxMinWidth;
using pattern_detail::Params;

namespace {

// ---------------------------------------------------------------- parsing

struct Piece {
    enum class Kind { text, argument, error } kind;
    std::string text;  // text, or the error's text
    std::string name;  // argument
    // One entry for each parenthesised group, itself a list of pieces because formatters nest:
    // {d(%H)(utc)} has two entries of one text piece each.
    std::vector<std::vector<Piece>> args;
    Params params;

    static Piece make_text(std::string t) { return Piece{Kind::text, std::move(t), {}, {}, {}}; }
    static Piece make_error(std::string t) { return Piece{Kind::error, std::move(t), {}, {}, {}}; }
};

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '_'; }
// These characters end a run of plain text and can be escaped with a backslash. A ':' is not among
// them, so it is ordinary text unless it follows a formatter's name or arguments.
bool is_special(char c) { return c == '{' || c == '}' || c == '(' || c == ')' || c == '\\'; }

class Parser {
public:
    explicit Parser(std::string_view pattern) : p_(pattern) {}

    // The next piece, or nullopt at the end.
    std::optional<Piece> next() {
        // Each call that returns a piece consumes at least one character, so loops over next()
        // end. A stray closing brace or parenthesis costs just itself, and the text after it is
        // still parsed.
        if (at_end()) return std::nullopt;
        char c = p_[pos_];
        switch (c) {
            case '{':
                ++pos_;
                if (consume('{')) return Piece::make_text("{");
                return argument();
            case '}':
                ++pos_;
                if (consume('}')) return Piece::make_text("}");
                return Piece::make_error("unmatched '}'");
            case '(':
                ++pos_;
                if (consume('(')) return Piece::make_text("(");
                return Piece::make_error("unexpected '('");
            case ')':
                ++pos_;
                if (consume(')')) return Piece::make_text(")");
                return Piece::make_error("unexpected ')'");
            case '\\':
                ++pos_;
                if (!at_end() && is_special(p_[pos_])) {
                    return Piece::make_text(std::string(1, p_[pos_++]));
                }
                return Piece::make_error("unexpected '\\'");
            default: {
                std::size_t start = pos_;
                while (!at_end() && !is_special(p_[pos_])) ++pos_;
                return Piece::make_text(std::string(p_.substr(start, pos_ - start)));
            }
        }
    }

private:
    bool at_end() const { return pos_ >= p_.size(); }

    bool consume(char c) {
        if (!at_end() && p_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    void drop_rest() { pos_ = p_.size(); }

    // After "{": name, arguments, optional ":" width, "}".
    Piece argument() {
        // The name may stay empty: {(...)} is a group, which from_piece() recognises by the empty
        // name.
        Piece piece{Piece::Kind::argument, {}, {}, {}, {}};
        std::size_t start = pos_;
        if (!at_end() && is_name_start(p_[pos_])) {
            ++pos_;
            while (!at_end() && is_name_char(p_[pos_])) ++pos_;
        }
        piece.name = std::string(p_.substr(start, pos_ - start));
        while (!at_end() && p_[pos_] == '(') {
            ++pos_;
            std::vector<Piece> arg;
            for (;;) {
                // The closing parenthesis is tested before next() sees it, so "))" isn't an escape
                // here; a literal ')' in an argument is written "\)".
                if (consume(')')) break;
                std::optional<Piece> inner = next();
                // With nested formatters the inner fault is dropped along with `arg`, and one
                // error for the outermost open parenthesis remains.
                if (!inner) return Piece::make_error("unclosed '('");  // at the end already
                arg.push_back(std::move(*inner));
            }
            piece.args.push_back(std::move(arg));
        }
        bool width_fits = true;
        if (consume(':')) piece.params = parameters(width_fits);
        if (!consume('}')) {
            // Without the brace it is unclear where the formatter ends, so the rest of the pattern
            // is discarded and parsing stops.
            drop_rest();
            return Piece::make_error("expected '}'");
        }
        // Checked after the closing brace, so that the pattern behind an oversized width is still
        // parsed.
        if (!width_fits) return Piece::make_error("width too large");
        return piece;
    }

    Params parameters(bool& fits) {
        Params params;
        if (!at_end()) {
            std::size_t len;
            // A character is the fill just when '<' or '>' follows it. {m:0>5} pads with '0' on
            // the left, while {m:05} has width 5 and the default space. Decoding lets a multi-byte
            // character be the fill.
            text::decode(p_, pos_, len);
            if (pos_ + len < p_.size() && (p_[pos_ + len] == '<' || p_[pos_ + len] == '>')) {
                params.fill = std::string(p_.substr(pos_, len));
                pos_ += len;
            }
        }
        if (consume('<')) {
            params.align = Align::left;
        } else if (consume('>')) {
            params.align = Align::right;
        }
        params.min_width = width(fits);
        // The cap applies to the padding alone: {m:5000} pads to 1024, but a maximum width above
        // 1024 is kept.
        if (params.min_width) params.min_width = std::min(*params.min_width, kMaxMinWidth);
        if (consume('.')) params.max_width = width(fits);
        return params;
    }

    // Decimal digits, if any; `fits` turns false past kMaxWidth.
    std::optional<std::size_t> width(bool& fits) {
        std::optional<std::size_t> value;
        while (!at_end() && p_[pos_] >= '0' && p_[pos_] <= '9') {
            std::size_t v = value.value_or(0) * 10 + static_cast<std::size_t>(p_[pos_] - '0');
            if (v > kMaxWidth) {
                // The value is held at the limit and the remaining digits are still consumed, so
                // that argument() finds the brace. With a 64-bit size_t, ten times the limit plus
                // 9 can't overflow.
                fits = false;
                v = kMaxWidth;
            }
            value = v;
            ++pos_;
        }
        return value;
    }

    // Widths are unsigned 32-bit numbers.
    static constexpr std::size_t kMaxWidth = 0xFFFFFFFF;

    std::string_view p_;
    std::size_t pos_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- chunks

enum class Kind {
    text, error, time, level, message, module, file, line, thread, thread_id, pid, target,
    newline, mdc, highlight, group
};

// One node of the compiled pattern. `children` is filled for groups and highlights; a
// default-constructed chunk is empty text.
struct PatternEncoder::Chunk {
    Kind kind = Kind::text;
    std::string text;  // text, error text, time format, MDC key
    std::string extra;  // MDC default
    TimeZone zone = TimeZone::local;
    Params params;
    bool has_params = false;
    std::vector<Chunk> children;
};

namespace {

using Chunk = PatternEncoder::Chunk;

Chunk error_chunk(std::string text) {
    Chunk c;
    c.kind = Kind::error;
    c.text = std::move(text);
    return c;
}

// Declared ahead because from_pieces() and from_piece() call each other for nested formatters.
Chunk from_piece(Piece piece);

std::vector<Chunk> from_pieces(std::vector<Piece> pieces) {
    std::vector<Chunk> chunks;
    chunks.reserve(pieces.size());
    for (Piece& p : pieces) chunks.push_back(from_piece(std::move(p)));
    return chunks;
}

Chunk formatted(Kind kind, const Piece& piece) {
    Chunk c;
    c.kind = kind;
    c.params = piece.params;
    // A fill or alignment without a width changes nothing, so such a chunk skips the buffering in
    // render_chunk().
    c.has_params = piece.params.min_width || piece.params.max_width;
    return c;
}

// An argument that is plain text: text pieces only, escapes included
// (x\(y and x((y both give x(y). Otherwise empty, with `error` set to
// the first fault inside the argument, or to `invalid` for a formatter.
std::optional<std::string> plain_text(const std::vector<Piece>& arg, std::string& error,
                                      const char* invalid) {
    std::string text;
    for (const Piece& piece : arg) {
        if (piece.kind != Piece::Kind::text) {
            error = piece.kind == Piece::Kind::error ? piece.text : invalid;
            return std::nullopt;
        }
        text += piece.text;
    }
    return text;
}

// Checks one piece and builds its chunk. An unknown name or a wrong number of arguments replaces
// the whole formatter by an error chunk, while its neighbours still render.
Chunk from_piece(Piece piece) {
    if (piece.kind == Piece::Kind::text) {
        Chunk c;
        c.text = std::move(piece.text);
        return c;
    }
    if (piece.kind == Piece::Kind::error) return error_chunk(std::move(piece.text));

    // `name` refers into `piece`, so the branches below may move the arguments out but must leave
    // the name alone.
    const std::string& name = piece.name;
    auto no_args = [&](Kind kind) {
        if (!piece.args.empty()) return error_chunk("unexpected arguments");
        return formatted(kind, piece);
    };
    if (name == "d" || name == "date") {
        if (piece.args.size() > 2) return error_chunk("expected at most two arguments");
        Chunk c = formatted(Kind::time, piece);
        if (piece.args.empty()) {
            // This default applies when there is no argument at all; {d()} has one empty argument
            // and leaves the format empty.
            c.text = "%+";
        } else {
            // Faults inside the format don't discard the formatter; they are spliced in as text,
            // so {d(%H{l})} has the format "%H{ERROR: unexpected formatter}".
            for (const Piece& p : piece.args[0]) {
                switch (p.kind) {
                    case Piece::Kind::text: c.text += p.text; break;
                    case Piece::Kind::argument: c.text += "{ERROR: unexpected formatter}"; break;
                    case Piece::Kind::error: c.text += "{ERROR: " + p.text + "}"; break;
                }
            }
        }
        if (piece.args.size() == 2) {
            std::string error;
            std::optional<std::string> zone = plain_text(piece.args[1], error, "");
            if (!zone || zone->empty()) return error_chunk("invalid timezone");
            if (*zone == "utc") {
                c.zone = TimeZone::utc;
            } else if (*zone == "local") {
                c.zone = TimeZone::local;
            } else {
                return error_chunk("invalid timezone `" + *zone + "`");
            }
        }
        return c;
    }
    if (name == "h" || name == "highlight" || name.empty()) {
        if (piece.args.size() != 1) return error_chunk("expected exactly one argument");
        Chunk c = formatted(name.empty() ? Kind::group : Kind::highlight, piece);
        c.children = from_pieces(std::move(piece.args[0]));
        return c;
    }
    if (name == "X" || name == "mdc") {
        if (piece.args.size() > 2) return error_chunk("expected at most two arguments");
        if (piece.args.empty()) return error_chunk("missing MDC key");
        std::string error;
        std::optional<std::string> key = plain_text(piece.args[0], error, "invalid MDC key");
        if (!key) return error_chunk(error);
        if (key->empty()) return error_chunk("invalid MDC key");
        Chunk c = formatted(Kind::mdc, piece);
        c.text = std::move(*key);
        // Without a second argument `extra` stays empty, and an absent key renders as nothing.
        if (piece.args.size() == 2) {
            std::optional<std::string> def =
                plain_text(piece.args[1], error, "invalid MDC default");
            if (!def) return error_chunk(error);
            if (def->empty()) return error_chunk("invalid MDC default");
            c.extra = std::move(*def);
        }
        return c;
    }
    // Short names differ by case: l, m and t are level, message and target; L, M and T are line,
    // module and thread.
    if (name == "l" || name == "level") return no_args(Kind::level);
    if (name == "m" || name == "message") return no_args(Kind::message);
    if (name == "M" || name == "module") return no_args(Kind::module);
    if (name == "f" || name == "file") return no_args(Kind::file);
    if (name == "L" || name == "line") return no_args(Kind::line);
    if (name == "T" || name == "thread") return no_args(Kind::thread);
    if (name == "I" || name == "thread_id") return no_args(Kind::thread_id);
    if (name == "P" || name == "pid") return no_args(Kind::pid);
    if (name == "t" || name == "target") return no_args(Kind::target);
    if (name == "n") return no_args(Kind::newline);
    return error_chunk("unknown formatter `" + name + "`");
}

// ---------------------------------------------------------------- rendering

// Receives rendered output; style sequences do not count as characters.
class Out {
public:
    virtual ~Out() = default;
    virtual void text(std::string_view s) = 0;
    virtual void style(std::string_view s) = 0;
};

class StringOut final : public Out {
public:
    explicit StringOut(std::string& s) : s_(s) {}
    void text(std::string_view s) override { s_.append(s); }
    void style(std::string_view s) override { s_.append(s); }

private:
    std::string& s_;
};

// Collects a formatter's output to apply its width specification.
class BufferOut final : public Out {
public:
    struct Segment {
        bool is_style;
        std::string data;
    };
    void text(std::string_view s) override {
        // Characters are counted and not bytes, so a two-byte letter takes up one unit of the
        // width.
        chars += text::char_count(s);
        // Neighbouring texts merge into one segment; a style gets its own, which keeps its place
        // among the text for the replay in render_chunk().
        if (!segments.empty() && !segments.back().is_style) {
            segments.back().data.append(s);
        } else {
            segments.push_back({false, std::string(s)});
        }
    }
    void style(std::string_view s) override { segments.push_back({true, std::string(s)}); }

    std::vector<Segment> segments;
    std::size_t chars = 0;
};

// Passes at most `remaining` characters of text through; styles always pass.
class MaxWidthOut final : public Out {
public:
    MaxWidthOut(Out& out, std::size_t remaining) : out_(out), remaining_(remaining) {}
    void text(std::string_view s) override {
        if (remaining_ == 0) return;
        std::size_t n = text::char_count(s);
        if (n <= remaining_) {
            remaining_ -= n;
            out_.text(s);
        } else {
            // Cuts at a character boundary so that a multi-byte character isn't split;
            // `remaining_` then drops to 0 and later text is ignored.
            out_.text(s.substr(0, text::prefix_bytes(s, remaining_)));
            remaining_ = 0;
        }
    }
    // Styles pass even after the limit, or a cut highlight would lose its closing reset and colour
    // the text behind it.
    void style(std::string_view s) override { out_.style(s); }

private:
    Out& out_;
    std::size_t remaining_;
};

struct Context {
    const Record& record;
    bool styled;
};

void render(const std::vector<Chunk>& chunks, Out& out, const Context& ctx);

void render_decimal(Out& out, unsigned long long v) { out.text(std::to_string(v)); }

void render_inner(const Chunk& c, Out& out, const Context& ctx) {
    const Record& r = ctx.record;
    switch (c.kind) {
        case Kind::text: out.text(c.text); break;
        case Kind::error: out.text("{ERROR: " + c.text + "}"); break;
        case Kind::time: {
            std::string s;
            // The clock is read for each time chunk, so two dates in one pattern may differ
            // slightly.
            format_time(s, std::chrono::system_clock::now(), c.text, c.zone);
            out.text(s);
            break;
        }
        case Kind::level: out.text(level_name(r.level)); break;
        case Kind::message: out.text(r.message); break;
        case Kind::module: out.text(r.module_path.empty() ? "???" : r.module_path); break;
        case Kind::file: out.text(r.file.empty() ? "???" : r.file); break;
        case Kind::line:
            if (r.line == 0) {
                out.text("???");
            } else {
                render_decimal(out, r.line);
            }
            break;
        case Kind::thread: {
            const std::string* name = thread_name();
            out.text(name ? std::string_view(*name) : std::string_view("unnamed"));
            break;
        }
        case Kind::thread_id:
            render_decimal(out, static_cast<unsigned long long>(::pthread_self()));
            break;
        case Kind::pid: render_decimal(out, static_cast<unsigned long long>(::getpid())); break;
        case Kind::target: out.text(r.target); break;
        case Kind::newline: out.text("\n"); break;
        case Kind::mdc: {
            // The pointer is valid until the thread's context changes, so it is used at once and
            // not kept.
            const std::string* v = mdc::get(c.text);
            out.text(v ? std::string_view(*v) : std::string_view(c.extra));
            break;
        }
        // Children write to the same `out`; if the group has a width, that is the buffer of
        // render_chunk(), so the width covers the group as a whole.
        case Kind::group: render(c.children, out, ctx); break;
        case Kind::highlight: {
            Style style;
            switch (r.level) {
                case Level::error:
                    style.text = Color::red;
                    style.intense = true;
                    break;
                case Level::warn: style.text = Color::yellow; break;
                case Level::info: style.text = Color::green; break;
                case Level::trace: style.text = Color::cyan; break;
                default: break;
            }
            // Debug and off have no style of their own, so neither the opening sequence nor the
            // reset is written. Both tests below must agree, or a style would stay open.
            bool set = r.level != Level::debug && r.level != Level::off;
            if (set && ctx.styled) out.style(style.escape());
            render(c.children, out, ctx);
            if (set && ctx.styled) out.style(Style{}.escape());
            break;
        }
    }
}

void render_chunk(const Chunk& c, Out& out, const Context& ctx) {
    if (!c.has_params) {
        render_inner(c, out, ctx);
        return;
    }
    const Params& p = c.params;
    BufferOut buffer;
    render_inner(c, buffer, ctx);
    // Cut to the maximum first, then pad what is left to the minimum: with a
    // minimum above the maximum the text keeps its first characters.
    std::optional<MaxWidthOut> limited;
    Out* content = &out;
    std::size_t shown = buffer.chars;
    if (p.max_width) {
        limited.emplace(out, *p.max_width);
        content = &*limited;
        shown = std::min(shown, *p.max_width);
    }
    // For {l:>6.3} and "ERROR", 5 characters are buffered, `shown` becomes 3 and `pad` 3, so the
    // output is three spaces and "ERR".
    std::size_t min = p.min_width.value_or(0);
    std::size_t pad = min > shown ? min - shown : 0;
    auto fill = [&] {
        // Padding goes to `out` and not to `content`, because the limiter would count it against
        // the maximum. It also lies outside the chunk's own styles, so it isn't coloured by them.
        for (std::size_t i = 0; i < pad; ++i) out.text(p.fill);
    };
    if (p.align == Align::right) fill();
    for (const BufferOut::Segment& s : buffer.segments) {
        if (s.is_style) {
            content->style(s.data);
        } else {
            content->text(s.data);
        }
    }
    if (p.align == Align::left) fill();
}

void render(const std::vector<Chunk>& chunks, Out& out, const Context& ctx) {
    for (const Chunk& c : chunks) render_chunk(c, out, ctx);
}

}  // namespace

PatternEncoder::PatternEncoder(std::string_view pattern) : pattern_(pattern) {
    // The parser holds a view of `pattern_`, while the pieces own their text, so the finished
    // chunks don't point into it.
    Parser parser(pattern_);
    while (std::optional<Piece> piece = parser.next()) {
        chunks_.push_back(from_piece(std::move(*piece)));
    }
}

// Defined here, after Chunk is complete, because destroying the stored chunks needs the full type.
PatternEncoder::~PatternEncoder() = default;

void PatternEncoder::encode(std::string& out, const Record& record, bool styled) const {
    // Appends after whatever `out` already holds. `styled` reaches the highlight chunks through
    // the context and affects nothing else here.
    StringOut sink(out);
    render(chunks_, sink, Context{record, styled});
}

}  // namespace zlog
