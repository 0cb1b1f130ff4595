/*
 * Holds helpers shared by the management methods: typed reads of input fields, gathering refusal
 * sentences, saving config with a reply on failure, a control-character test, and paging of the
 * sorted user table. InputChecks collects sentences so one refusal names every bad field; refuse
 * writes them as the only Message and only when some check failed. GetSortedUserPage fits the
 * requested page to the count that the table's own fetch returns.
 */
#include "Veldrake/Management/MethodSupport.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>

#include "SSOCore/AgentLog.h"
#include "Utilities/DateTime.h"
#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"
#include "Utilities/Log.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Table/UserLookupTable.h"

using Utilities::DualString;
using Utilities::JsonValue;

// ---------------------------------------------------------------------------
// Shared routines

DualString MethodInput::text(const char* key) {
    return DualString(input_[key].asCString());
}

std::uint32_t MethodInput::number(const char* key) {
    // Checked as unsigned, so a negative number is out of every range.
    return static_cast<std::uint32_t>(input_[key].asInt());
}

bool MethodInput::flag(const char* key) {
    return input_[key].asBool();
}

bool InputChecks::expect(bool ok, const char* sentence) {
    // Sentences join in call order with no separator, so each carries its own trailing space.
    if (!ok) text_ += sentence;
    return ok;
}

void InputChecks::append(const DualString& text) {
    text_ += text.str();
}

bool InputChecks::refuse(JsonValue& output) const {
    // With no failed check, output is left untouched and false tells the caller to go on.
    if (text_.empty()) return false;
    output.clear();
    output["Message"] = text_;
    return true;
}

// For callers with no output to fill: the reply is dropped, but the result still tells whether the
// save failed.
bool SaveConfigAfterChange() {
    JsonValue ignored;
    return SaveConfigAfterChange(ignored);
}

bool SaveConfigAfterChange(JsonValue& output) {
    DualString failure;
    if (gVeldrakeConfig.save(DualString(), failure)) return true;
    // The record names no source: the failure is the file's, not a line's.
    Utilities::Log* log = gAgentLog.load();
    if (Utilities::ShouldLog(log, Utilities::kLogWarning)) {
        log->write(Utilities::LogRecord(Utilities::kLogWarning, "Failed to save config",
                                        Utilities::CurrentFileTime(), DualString(), 0));
    }
    // The reply reads "The change is in effect but could not be saved to config.xml (reason), so
    // it is lost when the agent restarts."
    return AnswerConfigNotSaved("The change is in effect but", failure, output);
}

bool AnswerConfigNotSaved(const char* what, const DualString& failure, JsonValue& output) {
    QLOG_ERROR(gAgentLog.load(), "Could not save config.xml, errMsg(%s)", failure.c_str());
    // Cleared so that Message is the reply's only field.
    output.clear();
    output["Message"] = std::string(what) + " could not be saved to config.xml (" + failure.str() +
                        "), so it is lost when the agent restarts. ";
    return false;
}

bool HasControlCharacter(const DualString& text) {
    // Tests the bytes of str(): below 0x20 or exactly 0x7F; bytes 0x80 and above pass.
    return std::any_of(text.str().begin(), text.str().end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// ---------------------------------------------------------------------------
// Paging

PageSpan SpanOfPage(std::uint64_t count, std::uint64_t size, std::uint64_t page) {
    PageSpan span;
    // Ceiling division, so 25 users in pages of 10 give 3 pages.
    span.totalPage = count / size + (count % size != 0 ? 1 : 0);
    // With no users the span keeps its default values.
    if (span.totalPage == 0) return span;
    // A page past the end shows the last one: page 7 of 3 becomes 2, so begin is 20 and end is 25.
    if (page >= span.totalPage) page = span.totalPage - 1;
    span.page = static_cast<std::int64_t>(page);
    // page < totalPage, so begin < count: no product overflows.
    span.begin = page * size;
    // Written as a subtraction so begin + size is never formed for the last, partial page: count
    // 25 with begin 20 gives 25.
    span.end = count - span.begin <= size ? count : span.begin + size;
    return span;
}

UserPage GetSortedUserPage(bool staticOnly, const DualString& category, int ascending, std::uint64_t size,
                           std::uint64_t page) {
    UserLookupTable& table = UserLookupTable::getInstance();
    const UserInfoComparator order(ascending, category);
    // A page past the end shows the last one, which needs the count: the
    // count of this call, so a second call only when the page was past it.
    UserPage result;
    std::deque<UserInfo> users;
    auto fetch = [&](std::uint64_t known) {
        result.span = SpanOfPage(known, size, page);
        users.clear();
        return static_cast<std::uint64_t>(table.getSortedUsers(order, result.span.begin,
                                                               result.span.end - result.span.begin, users,
                                                               staticOnly));
    };
    // The first fetch assumes a count so large that the requested page cannot be past it;
    // getSortedUsers returns the real total.
    std::uint64_t total = fetch(static_cast<std::uint64_t>(-1) / 2);
    // A second fetch is needed only when the real total moves the page, because it was past the
    // end. The bound of three refetches covers a table that changes between fetches.
    for (int attempt = 0; attempt < 3 && SpanOfPage(total, size, page).begin != result.span.begin; ++attempt)
        total = fetch(total);
    // The span is recomputed from the last total returned.
    result.span = SpanOfPage(total, size, page);
    // The users are moved, not copied, from the deque into the result.
    result.users.assign(std::make_move_iterator(users.begin()), std::make_move_iterator(users.end()));
    return result;
}
