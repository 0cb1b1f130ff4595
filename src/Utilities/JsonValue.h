#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace Utilities {

// Thrown when a value is used as a kind it is not. The text is what RPC
// replies carry as their message, so it must stay exactly this.
class JsonTypeMismatch : public std::runtime_error {
public:
    JsonTypeMismatch() : std::runtime_error("Type mismatch") {}
};

// A JSON value with deep-copy semantics. Accessors are strict about kinds and
// throw JsonTypeMismatch; reading an object member by name inserts it.
class JsonValue {
public:
    enum Kind : std::int32_t {
        kNull = 0,
        kInteger = 1,
        kBoolean = 2,
        kDouble = 3,
        kString = 4,
        kArray = 5,
        kObject = 6,
    };

    // Reader input nested deeper than this is refused (outside input).
    static constexpr int kMaxNesting = 256;
    // Nor may one document hold more values than this: each costs memory
    // many times its text (outside input).
    static constexpr std::size_t kMaxValues = 1000000;

    JsonValue() = default;
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept = default;
    ~JsonValue();

    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept = default;
    JsonValue& operator=(int value);           // sign-extended
    JsonValue& operator=(unsigned int value);  // zero-extended
    JsonValue& operator=(long long value);
    JsonValue& operator=(bool value);
    JsonValue& operator=(const std::string& value);
    JsonValue& operator=(const char* value);

    Kind kind() const { return static_cast<Kind>(payload_.index()); }
    void clear();
    void makeArray();
    void makeObject();

    std::int32_t asInt() const;  // integer (low 32 bits) or boolean
    bool asBool() const;         // boolean, or integer/double not zero
    const char* asCString() const;

    // A null value first becomes an empty object; a missing member is
    // inserted as null.
    JsonValue& operator[](const char* key);
    // A null value first becomes an array; a short array grows with nulls.
    JsonValue& operator[](size_t index);
    // Array length; a null value first becomes an empty array.
    size_t size();
    // Member names of an object in key order; empty for any other kind.
    std::vector<std::string> keys() const;

    // Compact text; true when it is not empty.
    bool toString(std::string& out) const;
    // Parses one value at the start of `text` into this value; what follows
    // it is ignored. False on a syntax error (what was read so far stays);
    // throws JsonTypeMismatch when input meets a member of another kind.
    bool fromString(const std::string& text);

private:
    friend class JsonWriter;
    friend class JsonReader;

    using Array = std::vector<JsonValue>;
    // std::string compares bytes as unsigned, so keys sort byte-wise.
    using Object = std::map<std::string, JsonValue>;
    using Payload = std::variant<std::monostate, long long, bool, double, std::string, std::unique_ptr<Array>,
                                 std::unique_ptr<Object>>;

    Payload copyPayload() const;

    Payload payload_;
};

}  // namespace Utilities
