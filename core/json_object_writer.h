// Compact JSON text written value by value onto the end of a string: the
// writer puts in the commas, colons and quotes, escapes texts exactly as
// JsonValue::dump does, and, in builds with assertions, checks that the
// member names of every object ascend as bytes, the order in which the
// library prints every object and the wire format is read.
//
// The fixed pieces (names, brackets, separators) are gathered and appended
// together with the text that follows them, so a document costs about one
// append per text it holds. The text in `out` is complete once the outermost
// value is closed, or after flush().
#pragma once

#include <cassert>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace VORA::Core {

class JsonObjectWriter {
public:
    // What becomes of text that is not UTF-8: the exception JsonValue::dump
    // throws, or U+FFFD in place of each bad sequence (for a tool showing
    // whatever arrived).
    enum class BadText { Throw, Replace };

    explicit JsonObjectWriter(std::string& out, BadText badText = BadText::Throw)
        : out_(out), badText_(badText) {}
    JsonObjectWriter(const JsonObjectWriter&) = delete;
    JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

    JsonObjectWriter& beginObject() { return open('{', false); }
    JsonObjectWriter& endObject() { return close('}', false); }
    JsonObjectWriter& beginArray() { return open('[', true); }
    JsonObjectWriter& endArray() { return close(']', true); }

    // A member name written in the code: printed as it stands, so it must
    // need no escapes.
    template <std::size_t N>
    JsonObjectWriter& key(const char (&name)[N]) {
        static_assert(N + 3 <= kPendingSize, "a name written in the code is short");
        checkKey(std::string_view(name, N - 1), true);
        char* at = room(N + 3);
        if (member()) *at++ = ',';
        *at++ = '"';
        std::memcpy(at, name, N - 1);
        at += N - 1;
        *at++ = '"';
        *at++ = ':';
        pendingSize_ = static_cast<std::size_t>(at - pending_);
        return *this;
    }
    // Any other name, escaped.
    JsonObjectWriter& key(const std::string& name);

    JsonObjectWriter& string(const std::string& text) {
        beforeValue();
        // Most texts need no escapes and are short: gathered with the pieces.
        if (text.size() + 2 <= kPendingSize && isPlain(text)) {
            char* at = room(text.size() + 2);
            *at++ = '"';
            std::memcpy(at, text.data(), text.size());
            at[text.size()] = '"';
            pendingSize_ += text.size() + 2;
        } else {
            appendText(text);
        }
        afterValue();
        return *this;
    }
    JsonObjectWriter& integer(std::int64_t number) {
        beforeValue();
        char* at = room(kMaxIntegerSize);
        pendingSize_ = static_cast<std::size_t>(std::to_chars(at, at + kMaxIntegerSize, number).ptr - pending_);
        afterValue();
        return *this;
    }
    // As JsonValue prints a double: the shortest text that reads back the
    // same, null for a value that is not finite.
    JsonObjectWriter& number(double number);
    JsonObjectWriter& boolean(bool flag);
    JsonObjectWriter& null();
    // A value that is compact JSON text already (as the library printed it),
    // appended as it stands.
    JsonObjectWriter& printed(std::string_view json) {
        beforeValue();
        putMany(json.data(), json.size());
        afterValue();
        return *this;
    }
    // A whole member, its quoted name, colon and value, printed already;
    // `name` is that name unescaped, for the order check.
    JsonObjectWriter& printedMember(std::string_view name, std::string_view member) {
        checkPrintedMember(name);
        if (this->member()) put(',');
        putMany(member.data(), member.size());
        return *this;
    }

    // Appends the pieces gathered so far, so that `out` can be read (or
    // handed on and emptied) before the outermost value is closed.
    void flush() {
        if (pendingSize_ == 0) return;
        out_.append(pending_, pendingSize_);
        pendingSize_ = 0;
    }

    // Nesting the writer follows itself; printed values may nest deeper.
    static constexpr int kMaxDepth = 63;

    // Whether JSON prints `text` as it stands between its quotes: printable
    // ASCII other than the quote and the backslash.
    static bool isPlain(std::string_view text) {
        // Eight bytes at a time: a byte below 0x20, with its high bit set,
        // 0x7F, a quote or a backslash makes the word not plain. (The tests
        // may also flag a plain byte next to such a one: never the reverse.)
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        const auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
        const auto special = [&](std::uint64_t word) {
            return ((((word - kOnes * 0x20) & ~word) | word | hasZero(word ^ (kOnes * 0x7F)) |
                     hasZero(word ^ (kOnes * '"')) | hasZero(word ^ (kOnes * '\\'))) &
                    kHigh) != 0;
        };
        const char* p = text.data();
        const std::size_t size = text.size();
        std::uint64_t word;
        if (size < 8) {
            // Short texts as one word of overlapping pieces, which covers
            // every byte; spaces stand in for the rest.
            if (size >= 4) {
                std::uint32_t first;
                std::uint32_t last;
                std::memcpy(&first, p, sizeof first);
                std::memcpy(&last, p + size - 4, sizeof last);
                word = first | (std::uint64_t{last} << 32);
            } else if (size > 0) {
                const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
                word = byte(0) | byte(size / 2) << 8 | byte(size - 1) << 16 | (kOnes * ' ') << 24;
            } else {
                return true;
            }
            return !special(word);
        }
        for (std::size_t at = 0; at + 8 <= size; at += 8) {
            std::memcpy(&word, p + at, sizeof word);
            if (special(word)) return false;
        }
        // The last eight bytes, some of them looked at already.
        std::memcpy(&word, p + size - 8, sizeof word);
        return !special(word);
    }

private:
    // Space for `n` more gathered bytes, appending what is gathered first
    // when they do not fit; n is at most kPendingSize.
    char* room(std::size_t n) {
        if (pendingSize_ + n > kPendingSize) flush();
        return pending_ + pendingSize_;
    }
    void put(char c) { *room(1) = c; ++pendingSize_; }
    void putMany(const char* text, std::size_t size) {
        if (size > kPendingSize) {
            appendLong(text, size);
            return;
        }
        std::memcpy(room(size), text, size);
        pendingSize_ += size;
    }
    void appendLong(const char* text, std::size_t size);
    // Whether the innermost object or array has a member already; it has
    // one from now on.
    bool member() {
        const std::uint64_t bit = std::uint64_t{1} << depth_;
        const bool had = (filled_ & bit) != 0;
        filled_ |= bit;
        return had;
    }
    bool inArray() const { return (arrays_ >> depth_) & 1u; }
    // Before every value: the comma between array elements.
    void beforeValue() {
        checkValue();
        if (inArray() && member()) put(',');
    }
    // After every value: the outermost one is complete.
    void afterValue() {
        if (depth_ == 0) flush();
    }
    JsonObjectWriter& open(char bracket, bool array) {
        beforeValue();
        if (depth_ == kMaxDepth) tooDeep();
        put(bracket);
        ++depth_;
        const std::uint64_t bit = std::uint64_t{1} << depth_;
        filled_ &= ~bit;
        arrays_ = array ? arrays_ | bit : arrays_ & ~bit;
        checkOpen(array);
        return *this;
    }
    JsonObjectWriter& close(char bracket, bool array) {
        checkClose(array);
        put(bracket);
        --depth_;
        afterValue();
        return *this;
    }
    [[noreturn]] static void tooDeep();
    // A text with escapes, or too long to gather, or in Replace mode.
    void appendText(const std::string& text);

#ifdef NDEBUG
    void checkPrintedMember(std::string_view) {}
    void checkKey(std::string_view, bool) {}
    void checkValue() {}
    void checkOpen(bool) {}
    void checkClose(bool) {}
#else
    void checkPrintedMember(std::string_view name);
    void checkKey(std::string_view name, bool plain);
    void checkValue();
    void checkOpen(bool array);
    void checkClose(bool array);
#endif

    static constexpr std::size_t kPendingSize = 256;
    static constexpr std::size_t kMaxIntegerSize = 20;  // -9223372036854775808

    std::string& out_;
    const BadText badText_;
    int depth_ = 0;
    std::uint64_t arrays_ = 0;  // bit d: the value open at depth d is an array
    std::uint64_t filled_ = 0;  // bit d: it has a member or element
    std::size_t pendingSize_ = 0;
    char pending_[kPendingSize];
    // With assertions: the last name of each open object ("" before the
    // first), and whether a name waits for its value.
    std::vector<std::string> names_;
    [[maybe_unused]] bool keyed_ = false;
};

}  // namespace VORA::Core
