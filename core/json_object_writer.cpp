/*
 * Holds the writer's paths for escaped or long texts, doubles and literals, and the checks that
 * exist only without NDEBUG. A name or value is checked first, then gets its comma where one is
 * due, then its text. Code that writes to out_ directly calls flush() before, since the gathered
 * pieces belong ahead of it.
 */
#include "core/json_object_writer.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/json_value.h"

namespace VORA::Core {

void JsonObjectWriter::appendLong(const char* text, std::size_t size) {
    flush();
    out_.append(text, size);
}

// Thrown in every build, not asserted: depth_ selects a bit in two 64-bit masks, and a shift by 64
// is undefined.
void JsonObjectWriter::tooDeep() { throw std::length_error("JSON nested deeper than the writer follows"); }

void JsonObjectWriter::appendText(const std::string& text) {
    if (badText_ == BadText::Throw) {
        put('"');
        flush();
        JsonValue::appendEscaped(out_, text);
        put('"');
        return;
    }
    flush();
    using json = nlohmann::json;
    // The serializer writes the surrounding quotes itself, so none are put here.
    nlohmann::detail::serializer<json> printer(nlohmann::detail::output_adapter<char>(out_), ' ',
                                               json::error_handler_t::replace);
    printer.dump(json(text), false, false, 0);
}

JsonObjectWriter& JsonObjectWriter::key(const std::string& name) {
    checkKey(name, false);
    if (member()) put(',');
    appendText(name);
    put(':');
    return *this;
}

JsonObjectWriter& JsonObjectWriter::number(double number) {
    beforeValue();
    flush();
    JsonValue(number).dumpElementTo(out_);
    afterValue();
    return *this;
}

JsonObjectWriter& JsonObjectWriter::boolean(bool flag) {
    beforeValue();
    if (flag) {
        putMany("true", 4);
    } else {
        putMany("false", 5);
    }
    afterValue();
    return *this;
}

JsonObjectWriter& JsonObjectWriter::null() {
    beforeValue();
    putMany("null", 4);
    afterValue();
    return *this;
}

#ifndef NDEBUG
void JsonObjectWriter::checkKey(std::string_view name, bool plain) {
    assert(depth_ > 0 && !inArray() && !keyed_);
    // Names written in the code are printed as they stand.
    assert(!plain || name.find_first_of("\"\\") == std::string_view::npos);
    (void)plain;
    // The first name is exempt: names_.back() is '' then, and a first name of '' would not be
    // greater. Later names must be strictly greater, so a repeated one fails too.
    const bool first = (filled_ & (std::uint64_t{1} << depth_)) == 0;
    // Bytes compare as unsigned, as std::string orders the members of a
    // JsonValue.
    assert(first || names_.back() < name);
    (void)first;
    names_.back().assign(name.data(), name.size());
    keyed_ = true;
}

void JsonObjectWriter::checkPrintedMember(std::string_view name) {
    checkKey(name, false);
    keyed_ = false;  // the value is part of the member
}

void JsonObjectWriter::checkOpen(bool array) {
    // Arrays push nothing, so names_.back() stays the last name of the innermost open object.
    if (!array) names_.emplace_back();
}

void JsonObjectWriter::checkClose(bool array) {
    assert(depth_ > 0 && inArray() == array && !keyed_);
    if (!array) names_.pop_back();
}

void JsonObjectWriter::checkValue() {
    if (depth_ == 0) {
        // One value at the top.
        assert((filled_ & 1u) == 0);
        filled_ |= 1u;
        return;
    }
    // In an array no name may be waiting; in an object one must be.
    assert(inArray() != keyed_);
    keyed_ = false;
}
#endif

}  // namespace VORA::Core
