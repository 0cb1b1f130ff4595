#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Plugin/PluginJob.h"
#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"
#include "Veldrake/Table/UserInfo.h"
#include "Veldrake/VeldrakeHost.h"

// ---------------------------------------------------------------------------
// Shared routines of the methods.

// Reads keys of MethodInput. Every reader throws Utilities::JsonTypeMismatch
// ("Type mismatch") for an absent key or a value of another kind, so a method
// reads all its keys before it checks or changes anything.
class MethodInput {
public:
    explicit MethodInput(Utilities::JsonValue& input) : input_(input) {}

    // A JSON string.
    Utilities::DualString text(const char* key);
    // The low 32 bits of a JSON integer, or 0/1 from a JSON bool; a double
    // is refused.
    std::uint32_t number(const char* key);
    // A JSON bool as it is; an integer or double is true when not zero.
    bool flag(const char* key);

private:
    Utilities::JsonValue& input_;
};

// Collects one fixed sentence per failed check, in check order; every check
// runs, so the reply names all that is wrong.
class InputChecks {
public:
    // Appends the sentence when the check failed; returns ok.
    bool expect(bool ok, const char* sentence);
    // A validator's own message text (it may hold several sentences).
    void append(const Utilities::DualString& text);
    bool failed() const { return !text_.empty(); }
    const std::string& text() const { return text_; }
    // When a check failed: output becomes {"Message": sentences} and this
    // returns true, and the method returns false without changing anything.
    bool refuse(Utilities::JsonValue& output) const;

private:
    std::string text_;
};

// Replies never carry a stored password: this text stands for every one that
// is not empty. An update that sends it back keeps the stored password; where
// nothing is stored yet it counts as no password.
inline constexpr const char* kPasswordPlaceholder = "********";

// What a reply shows for a stored password: the placeholder, or "" for none.
Utilities::DualString ShownPassword(const Utilities::DualString& stored);
// The password an update stores: the stored one when the placeholder came back.
Utilities::DualString KeptPassword(const Utilities::DualString& sent, const Utilities::DualString& stored);

// Writes the whole configuration to config.xml, taking the configuration lock
// only to build the text (callers do not hold it). A failed write is the
// warning "Failed to save config" and an error record with the cause; the
// change stays in effect, and the method answers false with output
// {"Message": "...could not be saved to config.xml (cause)..."}.
[[nodiscard]] bool SaveConfigAfterChange(Utilities::JsonValue& output);
[[nodiscard]] bool SaveConfigAfterChange();
// The answer to a failed config.xml write: an error record with the cause and
// output {"Message": what, "could not be saved to config.xml (cause)", ...};
// false.
bool AnswerConfigNotSaved(const char* what, const Utilities::DualString& failure,
                          Utilities::JsonValue& output);

// True when the text holds a byte below 0x20 or DEL: such a name would not
// read back the same from config.xml.
bool HasControlCharacter(const Utilities::DualString& text);

// Hands the host a fresh Job (made with the plug-in and a new job id) that
// brings the running agent in line with the configuration; blocking jobs go
// to the blocking queue.
// Arguments past the plug-in and the job id go to the job's constructor.
template <class Job, class... Args>
bool QueueConfigFollowUp(Args&&... args) {
    auto add = std::is_base_of_v<PluginBlockingJob, Job> ? &PluginHostInterface::addBlockingJob
                                                         : &PluginHostInterface::addJob;
    return SubmitNewJob<Job>(gPlugin.load(), add, std::forward<Args>(args)...);
}

// The whole of a configuration change after the change itself: config.xml
// written at once, then the follow-up job; true when config.xml was written.
template <class Job>
[[nodiscard]] bool ApplyConfigChange() {
    const bool saved = SaveConfigAfterChange();
    QueueConfigFollowUp<Job>();
    return saved;
}

// ---------------------------------------------------------------------------
// Paging of the list methods.

// Where one page falls in a sorted list of `count` entries: the page is
// clamped to the last one (-1 when there are none); [begin, end) are the
// positions it holds. Counted in 64 bits, so no size overflows.
struct PageSpan {
    std::uint64_t totalPage = 0;
    std::int64_t page = -1;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};
// size must not be 0.
PageSpan SpanOfPage(std::uint64_t count, std::uint64_t size, std::uint64_t page);

// One sorted page of the user table (staticOnly: of its static users), by
// UserInfoComparator(ascending, category). The list methods and the export
// share it.
struct UserPage {
    PageSpan span;
    std::vector<UserInfo> users;
};
UserPage GetSortedUserPage(bool staticOnly, const Utilities::DualString& category, int ascending,
                           std::uint64_t size, std::uint64_t page);
