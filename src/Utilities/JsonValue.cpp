/*
 * Implements a JSON value kept in one variant, whose index is the kind. Arrays and objects are
 * boxed behind unique_ptr, so a value can contain others of its own type. Copies go through
 * copyPayload and are deep; moves are the defaulted ones. JsonWriter walks a value recursively and
 * appends compact text to one string. JsonReader tokenizes text and parses it by recursive descent
 * straight into a target, filling containers through the same auto-creating operator[] callers
 * use, so a kind clash during parsing throws; writer and reader share the kEscapes table.
 */
#include "Utilities/JsonValue.h"

#include <charconv>
#include <string_view>
#include <utility>

namespace Utilities {

JsonValue::JsonValue(const JsonValue& other) : payload_(other.copyPayload()) {}

JsonValue::~JsonValue() = default;

// Each boxed container is copied through the vector or map copy, which calls JsonValue's copy
// constructor for every element, so a nested tree is duplicated to any depth; scalars and strings
// are copied directly.
JsonValue::Payload JsonValue::copyPayload() const {
    switch (kind()) {
        case kArray:
            return std::make_unique<Array>(*std::get<std::unique_ptr<Array>>(payload_));
        case kObject:
            return std::make_unique<Object>(*std::get<std::unique_ptr<Object>>(payload_));
        case kInteger:
            return std::get<long long>(payload_);
        case kBoolean:
            return std::get<bool>(payload_);
        case kDouble:
            return std::get<double>(payload_);
        case kString:
            return std::get<std::string>(payload_);
        case kNull:
            break;
    }
    // kNull ends up here; a default-constructed Payload holds monostate, which is the null kind.
    return {};
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
    // The self-check skips a needless deep copy; copyPayload builds the new payload completely
    // before the old one is replaced.
    if (this != &other) payload_ = other.copyPayload();
    return *this;
}

JsonValue& JsonValue::operator=(int value) {
    // The cast selects the long long alternative explicitly, so the kind becomes kInteger.
    payload_ = static_cast<long long>(value);
    return *this;
}

JsonValue& JsonValue::operator=(unsigned int value) {
    // Every unsigned int fits in long long, so 4294967295 is stored as 4294967295, not as -1.
    payload_ = static_cast<long long>(value);
    return *this;
}

JsonValue& JsonValue::operator=(long long value) {
    payload_ = value;
    return *this;
}

JsonValue& JsonValue::operator=(bool value) {
    payload_ = value;
    return *this;
}

JsonValue& JsonValue::operator=(const std::string& value) {
    payload_ = value;
    return *this;
}

JsonValue& JsonValue::operator=(const char* value) {
    // A null pointer stores an empty string instead of constructing std::string from null.
    payload_ = std::string(value ? value : "");
    return *this;
}

void JsonValue::clear() {
    payload_ = std::monostate{};
}

void JsonValue::makeArray() {
    payload_ = std::make_unique<Array>();
}

void JsonValue::makeObject() {
    payload_ = std::make_unique<Object>();
}

std::int32_t JsonValue::asInt() const {
    switch (kind()) {
        case kInteger:
            // The conversion is modular, so 4294967297 reads as 1 and 2147483648 as -2147483648.
            return static_cast<std::int32_t>(std::get<long long>(payload_));
        case kBoolean:
            return std::get<bool>(payload_) ? 1 : 0;
        default:
            // Doubles throw here too, although asBool accepts them.
            throw JsonTypeMismatch();
    }
}

bool JsonValue::asBool() const {
    switch (kind()) {
        case kBoolean:
            return std::get<bool>(payload_);
        case kInteger:
            return std::get<long long>(payload_) != 0;
        case kDouble:
            return std::get<double>(payload_) != 0.0;  // NaN is true
        default:
            throw JsonTypeMismatch();
    }
}

const char* JsonValue::asCString() const {
    if (kind() != kString) throw JsonTypeMismatch();
    // The pointer stays valid only while this value keeps the same string; reassigning or
    // destroying the value frees the buffer.
    return std::get<std::string>(payload_).c_str();
}

JsonValue& JsonValue::operator[](const char* key) {
    // A null value becomes an object before the lookup, so chained writes such as v["a"]["b"] = 1
    // build nested objects; any other non-object kind throws.
    if (kind() == kNull) payload_ = std::make_unique<Object>();
    if (kind() != kObject) throw JsonTypeMismatch();
    // std::map::operator[] inserts a null member when the key is missing; the reference stays
    // valid across later inserts, because map nodes do not move.
    return (*std::get<std::unique_ptr<Object>>(payload_))[key ? key : ""];
}

JsonValue& JsonValue::operator[](size_t index) {
    if (kind() == kNull) payload_ = std::make_unique<Array>();
    if (kind() != kArray) throw JsonTypeMismatch();
    Array& elements = *std::get<std::unique_ptr<Array>>(payload_);
    // Writing index 5 of a 2-element array grows it to 6 elements, with indices 2 to 5 null. The
    // reference points into the vector, so a later call that grows the array can invalidate it.
    if (elements.size() <= index) elements.resize(index + 1);
    return elements[index];
}

size_t JsonValue::size() {
    // Non-const because asking a null value for its size turns it into an empty array and returns
    // 0.
    if (kind() == kNull) makeArray();
    if (kind() != kArray) throw JsonTypeMismatch();
    return std::get<std::unique_ptr<Array>>(payload_)->size();
}

std::vector<std::string> JsonValue::keys() const {
    std::vector<std::string> names;
    // Null, scalars and arrays all give an empty list rather than throwing.
    if (kind() != kObject) return names;
    for (const auto& member : *std::get<std::unique_ptr<Object>>(payload_)) names.push_back(member.first);
    return names;
}

namespace {

// The seven escapes both ways: the byte and the letter after the backslash.
constexpr std::pair<char, char> kEscapes[] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                                              {'\r', 'r'}, {'"', '"'},  {'\\', '\\'}};

// Both lookups scan the seven pairs linearly and return a pointer into the static table, which
// never dangles; null means there is no escape for that byte or letter.
const char* EscapeLetter(char byte) {
    for (const auto& escape : kEscapes) {
        if (escape.first == byte) return &escape.second;
    }
    return nullptr;
}

const char* EscapedByte(char letter) {
    for (const auto& escape : kEscapes) {
        if (escape.second == letter) return &escape.first;
    }
    return nullptr;
}

}  // namespace

// Compact writer. Numbers go through to_chars so the output never depends on
// the locale; doubles keep the fixed six-decimal form peers expect.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void write(const JsonValue& value) {
        switch (value.kind()) {
            case JsonValue::kNull:
                out_ += "null";
                break;
            case JsonValue::kBoolean:
                out_ += std::get<bool>(value.payload_) ? "true" : "false";
                break;
            case JsonValue::kInteger: {
                // 24 bytes hold the longest long long, -9223372036854775808, which has 20
                // characters.
                char buffer[24];
                auto result =
                    std::to_chars(buffer, buffer + sizeof buffer, std::get<long long>(value.payload_));
                out_.append(buffer, result.ptr);
                break;
            }
            case JsonValue::kDouble: {
                // Enough for the 309 integer digits of the largest double.
                char buffer[400];
                // The widest result is a sign, 309 digits, a point and six decimals, 317
                // characters in all. For example, 0.1 is written as 0.100000, and 1e-7 as
                // 0.000000.
                auto result = std::to_chars(buffer, buffer + sizeof buffer, std::get<double>(value.payload_),
                                            std::chars_format::fixed, 6);
                out_.append(buffer, result.ptr);
                break;
            }
            case JsonValue::kString:
                writeString(std::get<std::string>(value.payload_));
                break;
            case JsonValue::kArray: {
                out_ += '[';
                bool first = true;
                for (const JsonValue& element :
                     *std::get<std::unique_ptr<JsonValue::Array>>(value.payload_)) {
                    if (!first) out_ += ',';
                    first = false;
                    write(element);
                }
                out_ += ']';
                break;
            }
            case JsonValue::kObject: {
                out_ += '{';
                bool first = true;
                // Members come out in the map's key order, not in insertion order, so equal
                // contents always give equal text.
                for (const auto& [key, member] :
                     *std::get<std::unique_ptr<JsonValue::Object>>(value.payload_)) {
                    if (!first) out_ += ',';
                    first = false;
                    writeString(key);
                    out_ += ':';
                    write(member);
                }
                out_ += '}';
                break;
            }
        }
    }

private:
    // A string ends at its first NUL, as its C text does; writing the NUL
    // would cut the whole document short there.
    void writeString(const std::string& text) {
        out_ += '"';
        for (char c : text) {
            if (c == '\0') break;
            // Only the seven bytes of kEscapes are escaped; a tab becomes \t, but other control
            // bytes and non-ASCII bytes are copied as they are.
            if (const char* letter = EscapeLetter(c)) {
                out_ += '\\';
                out_ += *letter;
            } else {
                out_ += c;
            }
        }
        out_ += '"';
    }

    std::string& out_;
};

bool JsonValue::toString(std::string& out) const {
    out.clear();
    // The reserve only saves early reallocations; longer output still grows the string.
    out.reserve(1024);
    JsonWriter(out).write(*this);
    // Every kind writes at least one character, so this holds for each value passed in.
    return !out.empty();
}

// Lenient reader of the protocol's JSON. Works on the text up to its first
// NUL and never reads past it.
class JsonReader {
public:
    // find gives npos when there is no NUL, and substr(0, npos) keeps the whole text. text_ is a
    // view of the caller's string, so the reader must not outlive it.
    explicit JsonReader(std::string_view text) : text_(text.substr(0, text.find('\0'))) {}

    bool parseValue(JsonValue& target, int depth) {
        // The count covers every value started, nested or not, including one that then fails, and
        // it is never reset within a reader.
        if (++values_ > JsonValue::kMaxValues) return false;
        Token token = readToken();
        switch (token.type) {
            case Token::kInteger:
                target.payload_ = token.integer;
                return true;
            case Token::kDouble:
                target.payload_ = token.real;
                return true;
            case Token::kString:
                target.payload_ = std::move(token.text);
                return true;
            case Token::kTrue:
                target.payload_ = true;
                return true;
            case Token::kFalse:
                target.payload_ = false;
                return true;
            case Token::kNull:
                target.clear();
                return true;
            case Token::kArrayBegin:
                // The top-level parse starts at depth 0 and each container adds one, so 256 nested
                // brackets are accepted and the 257th is refused.
                return depth < JsonValue::kMaxNesting && parseArray(target, depth + 1);
            case Token::kObjectBegin:
                return depth < JsonValue::kMaxNesting && parseObject(target, depth + 1);
            default:
                return false;
        }
    }

private:
    struct Token {
        enum Type {
            kError,
            kEnd,
            kArrayBegin,
            kArrayEnd,
            kObjectBegin,
            kObjectEnd,
            kColon,
            kComma,
            kString,
            kInteger,
            kDouble,
            kTrue,
            kFalse,
            kNull,
        } type = kError;
        std::string text;
        long long integer = 0;
        double real = 0;
    };

    // "[]" leaves the target as it was; "[1,]" ends after the comma too, but
    // only with the bracket right behind it.
    bool parseArray(JsonValue& target, int depth) {
        if (next(']')) return true;
        for (size_t index = 0;; ++index) {
            // Elements are written from index 0 upward, so a target that already held a longer
            // array keeps its extra elements; a target of another non-null kind throws here.
            if (!parseValue(target[index], depth)) return false;
            Token token = readToken();
            if (token.type == Token::kArrayEnd) return true;
            if (token.type != Token::kComma) return false;
            // After a comma, only a directly following ']' ends the array; otherwise the loop
            // parses the next element.
            if (next(']')) return true;
        }
    }

    // "{}" leaves the target as it was; a repeated key parses into the
    // member already there.
    bool parseObject(JsonValue& target, int depth) {
        Token token = readToken();
        if (token.type == Token::kObjectEnd) return true;
        for (;;) {
            if (token.type != Token::kString) return false;
            // The key is moved out before token is reused for the colon.
            const std::string key = std::move(token.text);
            if (readToken().type != Token::kColon) return false;
            // A repeated scalar replaces the earlier value, so {"a":1,"a":2} leaves 2, while a
            // repeated object adds its members to the earlier one.
            if (!parseValue(target[key.c_str()], depth)) return false;
            token = readToken();
            if (token.type == Token::kObjectEnd) return true;
            if (token.type != Token::kComma) return false;
            token = readToken();
            if (token.type == Token::kObjectEnd) return true;
        }
    }

    // Matches only the very next byte; no whitespace is skipped first.
    bool next(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    static Token::Type Punctuation(char c) {
        switch (c) {
            case '[':
                return Token::kArrayBegin;
            case ']':
                return Token::kArrayEnd;
            case '{':
                return Token::kObjectBegin;
            case '}':
                return Token::kObjectEnd;
            case ':':
                return Token::kColon;
            case ',':
                return Token::kComma;
            default:
                return Token::kError;
        }
    }

    Token readToken() {
        // Only space, tab, newline and carriage return are skipped.
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
        Token token;
        if (pos_ >= text_.size()) {
            token.type = Token::kEnd;
            return token;
        }
        const char c = text_[pos_];
        if (const Token::Type type = Punctuation(c); type != Token::kError) {
            ++pos_;
            token.type = type;
            return token;
        }
        if (c == '"') {
            readString(token);
            return token;
        }
        // A byte that is neither a number start nor a known literal leaves the token as kError
        // without advancing.
        if (c == '-' || (c >= '0' && c <= '9')) {
            readNumber(token);
        } else if (readLiteral("true")) {
            token.type = Token::kTrue;
        } else if (readLiteral("false")) {
            token.type = Token::kFalse;
        } else if (readLiteral("null")) {
            token.type = Token::kNull;
        }
        return token;
    }

    bool readLiteral(std::string_view literal) {
        // Only a prefix is matched, so "nullx" reads as null and leaves "x" for the next token.
        if (text_.substr(pos_).starts_with(literal)) {
            pos_ += literal.size();
            return true;
        }
        return false;
    }

    // \u and other unknown escapes drop the backslash and the character after
    // it; every other byte, control characters too, is taken as it is.
    void readString(Token& token) {
        // Skips the opening quote.
        ++pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') {
                token.type = Token::kString;
                return;
            }
            if (c != '\\') {
                token.text += c;
                continue;
            }
            if (pos_ >= text_.size()) break;
            const char escaped = text_[pos_++];
            // '/' is not in kEscapes, so the reader accepts \/ while the writer never escapes '/'.
            if (escaped == '/') {
                token.text += '/';
            } else if (const char* byte = EscapedByte(escaped)) {
                token.text += *byte;
            }
        }
        token.type = Token::kError;  // the text ended inside the string
    }

    // The token runs over sign, digit, point and exponent characters; its
    // longest valid prefix is the value, so 1e5 is the integer 1. A number
    // that does not fit (an integer outside the signed 64-bit range, a double
    // beyond its range) is refused rather than clamped, so no value changes
    // silently.
    void readNumber(Token& token) {
        const size_t start = pos_;
        constexpr std::string_view kNumberCharacters = "+-0123456789.eE";
        while (pos_ < text_.size() && kNumberCharacters.find(text_[pos_]) != std::string_view::npos) ++pos_;
        const std::string_view number = text_.substr(start, pos_ - start);
        const char* first = number.data();
        const char* last = first + number.size();
        if (number.find('.') != std::string_view::npos) {
            // from_chars rejects a leading '+' and a bare '-', and it reports out-of-range values
            // as errors; in each case the token stays kError.
            auto result = std::from_chars(first, last, token.real, std::chars_format::general);
            if (result.ec == std::errc{}) token.type = Token::kDouble;
        } else {
            // Without a point the run is read as a base-10 integer; 9223372036854775808 overflows
            // and stays kError.
            auto result = std::from_chars(first, last, token.integer);
            if (result.ec == std::errc{}) token.type = Token::kInteger;
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
    size_t values_ = 0;
};

bool JsonValue::fromString(const std::string& text) {
    // Each call uses a fresh reader, so the position and the value count start at zero; the target
    // keeps whatever the text does not overwrite.
    return JsonReader(text).parseValue(*this, 0);
}

}  // namespace Utilities
