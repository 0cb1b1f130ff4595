#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Utilities/JsonValue.h"

// A JSON value from its text; a syntax error fails the test.
inline Utilities::JsonValue Json(const std::string& text) {
    Utilities::JsonValue value;
    EXPECT_TRUE(value.fromString(text)) << text;
    return value;
}

// The compact text of a JSON value.
inline std::string Text(const Utilities::JsonValue& value) {
    std::string text;
    value.toString(text);
    return text;
}
