/*
 * Parses WQL SELECT queries into a WqlQuery and evaluates its WHERE tree against WbemObject rows.
 * Tokenize splits the text, and WqlParser builds the property list, class name and a Condition
 * tree by recursive descent. ParseQuery maps any failure to WBEM_E_INVALID_QUERY. Matches walks
 * the tree for each row, turning operands into Scalars through Lookup and comparing them with
 * Compare. KnowsAll checks that every property the condition names is one of the class's columns.
 */
#include "Veldrake/Remote/Posix/Wql.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Veldrake/Remote/Posix/Wbem.h"
#include "Veldrake/Remote/Posix/WbemObjects.h"

using namespace WbemStandIn;

using Utilities::DualString;

namespace WbemStandIn {

// Splits a query into tokens; false on a character WQL does not know or a
// literal without its closing quote.
bool Tokenize(const std::string& query, std::vector<Token>& tokens) {
    size_t i = 0;
    // Words may contain dots, so TargetInstance.Name is one token, which Lookup later splits.
    const auto isWordStart = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
    const auto isWord = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
    };
    while (i < query.size()) {
        const char c = query[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (isWordStart(c)) {
            size_t end = i;
            while (end < query.size() && isWord(query[end])) ++end;
            tokens.push_back({Token::kWord, query.substr(i, end - i)});
            i = end;
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '-' && i + 1 < query.size() &&
                    std::isdigit(static_cast<unsigned char>(query[i + 1])))) {
            // Only integers: a minus sign counts only when a digit follows, and "1.5" fails
            // because the dot after "1" is no known character.
            size_t end = i + 1;
            while (end < query.size() && std::isdigit(static_cast<unsigned char>(query[end]))) ++end;
            tokens.push_back({Token::kNumber, query.substr(i, end - i)});
            i = end;
        } else if (c == '\'' || c == '"') {
            std::string text;
            size_t j = i + 1;
            for (; j < query.size() && query[j] != c; ++j) {
                // A backslash keeps the next character literally and is itself dropped, so 'a\'b'
                // gives a'b.
                if (query[j] == '\\' && j + 1 < query.size()) ++j;
                text += query[j];
            }
            // Reaching the end without the closing quote fails the whole query.
            if (j >= query.size()) return false;
            tokens.push_back({Token::kText, std::move(text)});
            i = j + 1;
        } else {
            // Two-character operators are tried first so "<=" is not read as "<" then "=".
            static const char* const kSymbols[] = {"<>", "!=", "<=", ">=", "=", "<", ">", "(", ")", ",", "*"};
            const char* found = nullptr;
            for (const char* symbol : kSymbols) {
                if (query.compare(i, std::strlen(symbol), symbol) == 0) {
                    found = symbol;
                    break;
                }
            }
            if (found == nullptr) return false;
            tokens.push_back({Token::kSymbol, found});
            i += std::strlen(found);
        }
    }
    // A default token closes the list; next() never moves past it, so reading beyond the end keeps
    // returning it.
    tokens.push_back({});
    return true;
}

// Keywords are case-insensitive, so select and SELECT both match.
bool IsKeyword(const Token& token, const char* word) {
    return token.kind == Token::kWord && SameText(token.text, word);
}

class WqlParser {
public:
    explicit WqlParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    // Grammar: SELECT followed by * or a comma list of names, FROM a class, an optional WHERE
    // condition, then nothing else. On failure, query may already be partly filled.
    bool parse(WqlQuery& query) {
        if (!IsKeyword(next(), "SELECT")) return false;
        if (peek().kind == Token::kSymbol && peek().text == "*") {
            next();
            query.all = true;
        } else {
            do {
                const Token& name = next();
                // Reserved words cannot be property or class names, so SELECT FROM FROM x fails.
                if (name.kind != Token::kWord || reserved(name)) return false;
                query.properties.push_back(name.text);
            } while (accept(","));
        }
        if (!IsKeyword(next(), "FROM")) return false;
        const Token& name = next();
        if (name.kind != Token::kWord || reserved(name)) return false;
        query.className = name.text;
        if (IsKeyword(peek(), "WHERE")) {
            next();
            query.where = parseOr();
            if (!query.where) return false;
        }
        // Trailing tokens after the condition make the query invalid.
        return peek().kind == Token::kEnd;
    }

private:
    static bool reserved(const Token& token) {
        for (const char* word : {"SELECT", "FROM", "WHERE", "AND", "OR", "ISA", "TRUE", "FALSE", "NULL"})
            if (IsKeyword(token, word)) return true;
        return false;
    }
    const Token& peek() const { return tokens_[position_]; }
    // Stops at the last token, the end marker, so repeated calls past the end keep returning it.
    const Token& next() {
        const Token& token = tokens_[position_];
        if (position_ + 1 < tokens_.size()) ++position_;
        return token;
    }
    bool accept(const char* symbol) {
        if (peek().kind != Token::kSymbol || peek().text != symbol) return false;
        next();
        return true;
    }

    std::unique_ptr<Condition> join(Condition::Kind kind, std::unique_ptr<Condition> left,
                                    std::unique_ptr<Condition> right) {
        auto node = std::make_unique<Condition>();
        node->kind = kind;
        node->left = std::move(left);
        node->right = std::move(right);
        return node;
    }

    std::unique_ptr<Condition> parseOr() {
        auto left = parseAnd();
        // OR binds looser than AND and both associate left, so a=1 OR b=2 AND c=3 becomes OR(a=1,
        // AND(b=2, c=3)).
        while (left && IsKeyword(peek(), "OR")) {
            next();
            auto right = parseAnd();
            if (!right) return nullptr;
            left = join(Condition::kOr, std::move(left), std::move(right));
        }
        return left;
    }

    std::unique_ptr<Condition> parseAnd() {
        auto left = parsePrimary();
        while (left && IsKeyword(peek(), "AND")) {
            next();
            auto right = parsePrimary();
            if (!right) return nullptr;
            left = join(Condition::kAnd, std::move(left), std::move(right));
        }
        return left;
    }

    bool parseOperand(Operand& operand) {
        const Token& token = next();
        if (IsKeyword(token, "TRUE") || IsKeyword(token, "FALSE")) {
            operand.kind = Operand::kBool;
            // TRUE and FALSE become 1 and 0, so they compare equal to numbers and to VT_BOOL
            // values.
            operand.number = IsKeyword(token, "TRUE") ? 1 : 0;
        } else if (IsKeyword(token, "NULL")) {
            operand.kind = Operand::kNull;
        } else if (token.kind == Token::kWord && !reserved(token)) {
            operand.kind = Operand::kProperty;
            operand.text = token.text;
        } else if (token.kind == Token::kText) {
            operand.kind = Operand::kText;
            operand.text = token.text;
        } else if (token.kind == Token::kNumber) {
            operand.kind = Operand::kNumber;
            operand.number = std::strtoll(token.text.c_str(), nullptr, 10);
        } else {
            return false;
        }
        return true;
    }

    std::unique_ptr<Condition> parsePrimary() {
        if (accept("(")) {
            auto inner = parseOr();
            if (!inner || !accept(")")) return nullptr;
            return inner;
        }
        auto node = std::make_unique<Condition>();
        if (!parseOperand(node->a)) return nullptr;
        if (IsKeyword(peek(), "ISA")) {
            next();
            node->kind = Condition::kIsa;
            // ISA needs a property on the left and a quoted class name on the right.
            if (node->a.kind != Operand::kProperty || peek().kind != Token::kText) return nullptr;
            node->b.kind = Operand::kText;
            node->b.text = next().text;
            return node;
        }
        const Token& op = next();
        static const char* const kComparisons[] = {"=", "<>", "!=", "<", ">", "<=", ">="};
        if (op.kind != Token::kSymbol || std::none_of(std::begin(kComparisons), std::end(kComparisons),
                                                      [&](const char* symbol) { return op.text == symbol; }))
            return nullptr;
        // != is stored as <>, so Compare only ever sees six operators.
        node->op = op.text == "!=" ? "<>" : op.text;
        if (!parseOperand(node->b)) return nullptr;
        return node;
    }

    std::vector<Token> tokens_;
    size_t position_ = 0;
};

HRESULT ParseQuery(const std::string& text, WqlQuery& query) {
    std::vector<Token> tokens;
    // Any tokenizer or parser failure gives WBEM_E_INVALID_QUERY.
    if (!Tokenize(text, tokens) || !WqlParser(std::move(tokens)).parse(query)) return WBEM_E_INVALID_QUERY;
    return S_OK;
}

// One side of a comparison, as WQL compares it.
struct Scalar {
    // kNull covers absent properties and any VARIANT type ScalarOf does not map, such as VT_NULL
    // or arrays.
    enum Kind { kNull, kNumber, kText, kObject } kind = kNull;
    long long number = 0;
    std::string text;
    WbemObject* object = nullptr;
};

Scalar ScalarOf(const Var* value) {
    Scalar out;
    // A missing property is null, the same as a VT_NULL one.
    if (value == nullptr) return out;
    switch (value->v.vt) {
        case VT_I4:
            out.kind = Scalar::kNumber;
            out.number = value->v.lVal;
            break;
        case VT_BOOL:
            out.kind = Scalar::kNumber;
            // Booleans compare as 1 and 0.
            out.number = value->v.boolVal != VARIANT_FALSE ? 1 : 0;
            break;
        case VT_BSTR:
            out.kind = Scalar::kText;
            out.text = Narrow(value->v.bstrVal);
            break;
        case VT_UNKNOWN:
            out.kind = Scalar::kObject;
            out.object = AsObject(*value);
            break;
        default:
            break;
    }
    return out;
}

// A property, or a property of an embedded object (TargetInstance.X).
const Var* Lookup(const WbemObject& row, const std::string& path) {
    // Splits at the first dot only and recurses, so A.B.C walks two embedded objects; a non-object
    // part on the way gives null.
    const size_t dot = path.find('.');
    const Var* value = row.find(path.substr(0, dot));
    if (dot == std::string::npos || value == nullptr) return value;
    const WbemObject* inner = AsObject(*value);
    return inner != nullptr ? Lookup(*inner, path.substr(dot + 1)) : nullptr;
}

Scalar Evaluate(const WbemObject& row, const Operand& operand) {
    Scalar out;
    switch (operand.kind) {
        case Operand::kProperty:
            return ScalarOf(Lookup(row, operand.text));
        case Operand::kText:
            out.kind = Scalar::kText;
            out.text = operand.text;
            break;
        case Operand::kNumber:
        case Operand::kBool:
            out.kind = Scalar::kNumber;
            out.number = operand.number;
            break;
        case Operand::kNull:
            break;
    }
    return out;
}

bool AsNumber(const Scalar& value, long long& number) {
    if (value.kind == Scalar::kNumber) {
        number = value.number;
        return true;
    }
    // Empty text never converts. Otherwise the whole text must be a base-10 integer, e.g. "42"
    // gives 42 and "4x" fails, except that "true" and "false" in any case give 1 and 0.
    if (value.kind != Scalar::kText || value.text.empty()) return false;
    char* end = nullptr;
    number = std::strtoll(value.text.c_str(), &end, 10);
    if (*end != '\0') {
        if (SameText(value.text, "true") || SameText(value.text, "false")) {
            number = SameText(value.text, "true") ? 1 : 0;
            return true;
        }
        return false;
    }
    return true;
}

int CompareText(const std::string& a, const std::string& b) {
    return DualString(a).compareNoCase(b.c_str());
}

bool Compare(const Scalar& a, const Scalar& b, const std::string& op) {
    // Null only equals null: = is true when both are null, <> when exactly one is, and every
    // ordering test is false.
    if (a.kind == Scalar::kNull || b.kind == Scalar::kNull) {
        const bool bothNull = a.kind == b.kind;
        return op == "=" ? bothNull : op == "<>" ? !bothNull : false;
    }
    // Embedded objects never compare; ISA is the only test on them.
    if (a.kind == Scalar::kObject || b.kind == Scalar::kObject) return false;
    int order;
    long long x = 0;
    long long y = 0;
    // Numeric order is used when one side is a number and both convert, so ProcessId 10 > '9'
    // holds. Otherwise both sides compare as case-insensitive text, so '10' < '9' when both are
    // texts.
    if ((a.kind == Scalar::kNumber || b.kind == Scalar::kNumber) && AsNumber(a, x) && AsNumber(b, y)) {
        order = x < y ? -1 : x > y ? 1 : 0;
    } else {
        const std::string left = a.kind == Scalar::kText ? a.text : std::to_string(a.number);
        const std::string right = b.kind == Scalar::kText ? b.text : std::to_string(b.number);
        order = CompareText(left, right);
    }
    if (op == "=") return order == 0;
    if (op == "<>") return order != 0;
    if (op == "<") return order < 0;
    if (op == ">") return order > 0;
    if (op == "<=") return order <= 0;
    // Only >= remains here, since the parser admits just six operators.
    return order >= 0;
}

bool Matches(const WbemObject& row, const Condition* condition) {
    // A query without WHERE matches every row.
    if (condition == nullptr) return true;
    switch (condition->kind) {
        case Condition::kAnd:
            return Matches(row, condition->left.get()) && Matches(row, condition->right.get());
        case Condition::kOr:
            return Matches(row, condition->left.get()) || Matches(row, condition->right.get());
        case Condition::kIsa: {
            const Scalar value = Evaluate(row, condition->a);
            // Compares only the embedded object's own class name, case-insensitively.
            return value.kind == Scalar::kObject && value.object != nullptr &&
                   SameText(value.object->className(), condition->b.text);
        }
        case Condition::kCompare:
            return Compare(Evaluate(row, condition->a), Evaluate(row, condition->b), condition->op);
    }
    return false;
}

bool Knows(const std::vector<std::string>& properties, const std::string& path) {
    // Only the part before the first dot is checked, so TargetInstance.Anything passes if
    // TargetInstance is a column.
    const std::string name = path.substr(0, path.find('.'));
    return std::any_of(properties.begin(), properties.end(),
                       [&](const std::string& known) { return SameText(known, name); });
}

bool KnowsAll(const std::vector<std::string>& properties, const Condition* condition) {
    if (condition == nullptr) return true;
    if (condition->kind == Condition::kAnd || condition->kind == Condition::kOr)
        return KnowsAll(properties, condition->left.get()) && KnowsAll(properties, condition->right.get());
    // Literals are ignored; each property operand in every comparison and ISA must name a column.
    for (const Operand* operand : {&condition->a, &condition->b})
        if (operand->kind == Operand::kProperty && !Knows(properties, operand->text)) return false;
    return true;
}

}  // namespace WbemStandIn
