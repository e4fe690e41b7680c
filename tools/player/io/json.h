// A small JSON writer for summary.json: objects, arrays, escaped strings, numbers, booleans, null.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalmo::player {

// Builds one JSON text, indented by two spaces a level. Calls out of place (a value where an
// object needs a key, a key outside an object, an end without its begin, a second top-level
// value) are refused: nothing is added and ok() turns false for good, so a summary with a bug
// in its writer is never taken for a good one. Not thread-safe; one writer per text.
class JsonWriter {
public:
    JsonWriter &beginObject();
    JsonWriter &endObject();
    JsonWriter &beginArray();
    JsonWriter &endArray();
    JsonWriter &key(const std::string &name);
    JsonWriter &value(const std::string &text);
    JsonWriter &value(const char *text);  // null pointer: null
    JsonWriter &value(int64_t number);
    JsonWriter &value(uint64_t number);
    JsonWriter &value(int32_t number) { return value(static_cast<int64_t>(number)); }
    JsonWriter &value(uint32_t number) { return value(static_cast<uint64_t>(number)); }
    JsonWriter &value(double number);  // not finite: null
    JsonWriter &value(bool flag);
    JsonWriter &null();

    // True when every call so far was in place and every object and array is closed.
    bool complete() const { return m_ok && m_open.empty() && m_done; }
    bool ok() const { return m_ok; }
    // The text, a newline after the top-level value.
    const std::string &text() const { return m_text; }

private:
    enum class Open { Object, Array };
    bool beforeValue();
    JsonWriter &scalar(const std::string &literal);
    JsonWriter &open(Open kind, char bracket);
    JsonWriter &close(Open kind, char bracket);
    void newline();

    std::string m_text;
    std::vector<Open> m_open;
    bool m_ok = true;
    bool m_done = false;      // the top-level value is finished
    bool m_keyed = false;     // in an object, a key waits for its value
    bool m_empty = true;      // the innermost open object or array has no member yet
};

// The JSON string literal of text (quotes included): ", \ and control characters escaped, other
// bytes as they are (the player's texts are UTF-8).
std::string jsonString(const std::string &text);

}  // namespace kalmo::player
