// The JSON writer.
#include "json.h"

#include <cmath>
#include <cstdio>

namespace kalmo::player {

// Builds a JSON text by appending to one string. Scalars and opening brackets first ask
// beforeValue whether a value may stand here, while key places its own comma and close checks the
// bracket against the m_open stack. The first misplaced call clears m_ok and later calls add
// nothing, so calls can be chained and complete() asked once at the end. jsonString tests the
// unsigned byte because a plain char may be negative for UTF-8 bytes, which would then look like
// control characters.
std::string jsonString(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

void JsonWriter::newline() {
    // The depth is read at the time of the call: close pops first, so its bracket lines up with
    // the line that opened it.
    m_text += '\n';
    m_text.append(m_open.size() * 2, ' ');
}

// Places a comma and line break before a new value; false (and ok() false) when none may come.
bool JsonWriter::beforeValue() {
    if (!m_ok || m_done) return m_ok = false;
    if (m_open.empty()) return true;
    // In an object, key() has already written the comma and line break. Using up m_keyed makes a
    // second value after the same key an error.
    if (m_open.back() == Open::Object) {
        if (!m_keyed) return m_ok = false;
        m_keyed = false;
        return true;
    }
    if (!m_empty) m_text += ',';
    newline();
    m_empty = false;
    return true;
}

JsonWriter &JsonWriter::scalar(const std::string &literal) {
    if (!beforeValue()) return *this;
    m_text += literal;
    if (m_open.empty()) {
        m_done = true;
        m_text += '\n';
    }
    return *this;
}

JsonWriter &JsonWriter::open(Open kind, char bracket) {
    if (!beforeValue()) return *this;
    m_text += bracket;
    m_open.push_back(kind);
    // One flag serves all levels: it describes the innermost container, and close sets it to false
    // because the parent then holds at least the child just closed.
    m_empty = true;
    return *this;
}

JsonWriter &JsonWriter::close(Open kind, char bracket) {
    // m_keyed refuses an end straight after a key, which would leave the key without a value.
    if (!m_ok || m_open.empty() || m_open.back() != kind || m_keyed) {
        m_ok = false;
        return *this;
    }
    m_open.pop_back();
    // An empty container stays on one line, as {} or [].
    if (!m_empty) newline();
    m_text += bracket;
    m_empty = false;  // the enclosing container now holds this one
    if (m_open.empty()) {
        m_done = true;
        m_text += '\n';
    }
    return *this;
}

JsonWriter &JsonWriter::beginObject() { return open(Open::Object, '{'); }
JsonWriter &JsonWriter::beginArray() { return open(Open::Array, '['); }
JsonWriter &JsonWriter::endObject() { return close(Open::Object, '}'); }
JsonWriter &JsonWriter::endArray() { return close(Open::Array, ']'); }

JsonWriter &JsonWriter::key(const std::string &name) {
    if (!m_ok || m_open.empty() || m_open.back() != Open::Object || m_keyed) {
        m_ok = false;
        return *this;
    }
    if (!m_empty) m_text += ',';
    newline();
    m_text += jsonString(name) + ": ";
    m_empty = false;
    m_keyed = true;
    return *this;
}

JsonWriter &JsonWriter::value(const std::string &text) { return scalar(jsonString(text)); }
JsonWriter &JsonWriter::value(const char *text) { return text == nullptr ? null() : value(std::string(text)); }
JsonWriter &JsonWriter::value(int64_t number) { return scalar(std::to_string(number)); }
JsonWriter &JsonWriter::value(uint64_t number) { return scalar(std::to_string(number)); }
JsonWriter &JsonWriter::value(bool flag) { return scalar(flag ? "true" : "false"); }
JsonWriter &JsonWriter::null() { return scalar("null"); }

JsonWriter &JsonWriter::value(double number) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(number)) return null();
    char text[32];
    // Fifteen digits print 0.1 as 0.1, not 0.10000000000000001; the longest results, such as
    // -1.23456789012345e-308, fit the buffer.
    std::snprintf(text, sizeof text, "%.15g", number);
    return scalar(text);
}

}  // namespace kalmo::player
