/*
 * Holds the parsed form of a WQL query (the selected properties, the class name and a tree of
 * conditions) and declares the functions that parse query text into that form and test rows
 * against its conditions.
 */
#pragma once

// The WQL subset the WMI stand-in answers: the parsed query and its evaluation.

#include <memory>
#include <string>
#include <vector>

#include "Veldrake/Remote/Posix/Wbem.h"
#include "Veldrake/Remote/Posix/WbemObjects.h"

namespace WbemStandIn {

// ---- WQL --------------------------------------------------------------------

struct Token {
    enum Kind { kEnd, kWord, kText, kNumber, kSymbol } kind = kEnd;
    std::string text;
};

struct Operand {
    enum Kind { kProperty, kText, kNumber, kBool, kNull } kind = kNull;
    std::string text;
    long long number = 0;
};

struct Condition {
    enum Kind { kAnd, kOr, kCompare, kIsa } kind = kCompare;
    // Each child owns its subtree through unique_ptr, so the whole tree is freed with its root and
    // a Condition can be moved but not copied.
    std::unique_ptr<Condition> left;
    std::unique_ptr<Condition> right;
    Operand a;
    Operand b;
    std::string op;
};

struct WqlQuery {
    bool all = false;
    std::vector<std::string> properties;
    std::string className;
    // Because this member is a unique_ptr, a WqlQuery can also be moved but not copied.
    std::unique_ptr<Condition> where;
};

// Defined in Wql.cpp.

HRESULT ParseQuery(const std::string& text, WqlQuery& query);

bool Matches(const WbemObject& row, const Condition* condition);

bool Knows(const std::vector<std::string>& properties, const std::string& path);

bool KnowsAll(const std::vector<std::string>& properties, const Condition* condition);

}  // namespace WbemStandIn
