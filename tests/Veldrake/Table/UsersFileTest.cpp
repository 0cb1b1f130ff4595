/*
 * Checks how UserLookupTable saves itself to users.xml and restores from it, and what it logs on
 * the way. The fixture points the global log at a channel whose storage collects each record's
 * text into records, and sets the activity id counter to 41, so NextActivityId shows 42 when a
 * load left the counter alone and one more than the file's NextSessionId when it restored it.
 * Tests write files by hand, or save one and load it into a fresh table, covering stale stamps,
 * missing elements, unparsable files kept aside by the save, symbolic links, number parsing, logon
 * ids and which users the file and the static text keep.
 */
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include <unistd.h>

#include "../../Utilities/MessageCapture.h"
#include "../../Utilities/TempFolder.h"
#include "../UserRecords.h"
#include "Utilities/DateTime.h"
#include "Utilities/Log.h"
#include "Utilities/System.h"
#include "Veldrake/Table/UserLookupTable.h"

using Utilities::DualString;

namespace {

// Ages are multiples of this: 16 minutes back is 16 × kMinute = 9,600,000,000 units before now.
constexpr std::uint64_t kMinute = 600000000ULL;  // in file-time units

// Fields of every user in key order, one string each.
std::vector<std::string> AllFields(UserLookupTable& table) {
    std::deque<UserInfo> users;
    table.getAllUsers(users);
    std::vector<std::string> out;
    for (const UserInfo& u : users) out.push_back(Fields(u));
    return out;
}

// Builds the root with the stamp, a NextSessionId element (500 unless another text is passed) and
// the users markup, in that order; passing an empty string leaves NextSessionId out.
std::string UsersXml(std::uint64_t timestamp, const std::string& users,
                     const std::string& nextSessionId = "<NextSessionId>500</NextSessionId>") {
    return "<Quillmark><Timestamp>" + std::to_string(timestamp) + "</Timestamp>" + nextSessionId + users +
           "</Quillmark>";
}

class UsersFileTest : public testing::Test {
protected:
    // Every record the table logs lands in records as text, so tests can look for exact messages.
    UsersFileTest() : channel_(8) {
        channel_.addStorage(new MessageCapture(&records));
        Utilities::gLog = &channel_;
        // From 41, NextActivityId gives 42 unless a load sets the counter.
        Utilities::SetActivityIdCounter(41);
    }
    // The global log must not keep pointing at channel_ once the fixture is gone.
    ~UsersFileTest() override { Utilities::gLog = nullptr; }

    // Writes the text as users.xml and loads it into the fixture's table, which still holds
    // whatever earlier loads put there.
    bool load(const std::string& xml) {
        WriteFileBytes(usersPath(), xml);
        return table.loadFromFile(usersPath());
    }
    // Matches a whole record's text, not a part of one.
    bool recorded(const std::string& message) const {
        return std::find(records.begin(), records.end(), message) != records.end();
    }
    std::string usersPath() const { return folder / "users.xml"; }

    TempFolder folder;
    std::vector<std::string> records;
    UserLookupTable table;

private:
    Utilities::Log channel_;
};

// A clock put back after the stop leaves the stamp ahead of it.
TEST_F(UsersFileTest, RestoresOnlyAFileStampedAtMostFifteenMinutesFromNow) {
    const std::string users = "<Users><User Ip=\"10.0.0.1\" UserName=\"alice\"/></Users>";
    struct Case {
        const char* name;
        std::int64_t ageMinutes;
        bool restored;
    };
    // A negative age puts the stamp ahead: the unsigned arithmetic wraps, so an age of −2 gives
    // now + 2 × kMinute.
    for (const Case& c : {Case{"14 minutes", 14, true}, Case{"16 minutes", 16, false}, Case{"in the future", -2, true},
                          Case{"14 minutes ahead", -14, true}, Case{"16 minutes ahead", -16, false}}) {
        SCOPED_TRACE(c.name);
        // A fresh table per case, so a user restored by one case cannot show in the next.
        UserLookupTable fresh;
        Utilities::SetActivityIdCounter(41);
        records.clear();
        const std::uint64_t stamp =
            Utilities::CurrentFileTime() - static_cast<std::uint64_t>(c.ageMinutes) * kMinute;
        WriteFileBytes(usersPath(), UsersXml(stamp, users));
        // A stale file is skipped, but the load still reports success.
        EXPECT_TRUE(fresh.loadFromFile(usersPath()));
        EXPECT_EQ(recorded("users.xml is old, just skip it"), !c.restored);
        EXPECT_EQ(AllFields(fresh).size(), c.restored ? 1u : 0u);
        // Restoring reads NextSessionId 500, after which the next id is 501; a skipped file leaves
        // the counter at 41.
        EXPECT_EQ(Utilities::NextActivityId(), c.restored ? 501u : 42u);
    }
}

TEST_F(UsersFileTest, BadFilesAreRefusedWithTheirRecords) {
    const std::uint64_t now = Utilities::CurrentFileTime();
    const std::string stamp = "<Timestamp>" + std::to_string(now) + "</Timestamp>";
    struct Case {
        const char* name;
        std::string content;  // empty: no file at all
        const char* record;
        bool counterRestored;
    };
    // Each row is refused as a whole and brings in no users; the "no Users" row shows the counter
    // set from the file even though that load then fails.
    const Case cases[] = {
        {"missing file", "", "Could not load users.xml, the file is either not exist or invalid", false},
        {"no Timestamp", "<Quillmark><NextSessionId>5</NextSessionId><Users/></Quillmark>",
         "Invalid users.xml", false},
        {"empty Timestamp", "<Quillmark><Timestamp/><NextSessionId>5</NextSessionId><Users/></Quillmark>",
         "Invalid users.xml", false},
        {"no NextSessionId", "<Quillmark>" + stamp + "<Users/></Quillmark>", "Invalid users.xml", false},
        {"empty NextSessionId", "<Quillmark>" + stamp + "<NextSessionId></NextSessionId><Users/></Quillmark>",
         "Invalid users.xml", false},
        {"no Users", "<Quillmark>" + stamp + "<NextSessionId>500</NextSessionId></Quillmark>",
         "Invalid users.xml", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Utilities::SetActivityIdCounter(41);
        records.clear();
        // Clears the previous row's file so the missing-file row finds none.
        std::remove(usersPath().c_str());
        if (!c.content.empty()) WriteFileBytes(usersPath(), c.content);
        EXPECT_FALSE(table.loadFromFile(usersPath()));
        EXPECT_TRUE(recorded(c.record));
        // Every failing load here logs this first.
        EXPECT_EQ(records.front(), "Begin to load users.xml");
        // The fixture's table is reused across rows and has to stay empty after each.
        EXPECT_TRUE(AllFields(table).empty());
        EXPECT_EQ(Utilities::NextActivityId(), c.counterRestored ? 501u : 42u);
    }
}

// A clock set ahead and put right: copies made meanwhile carry times ahead,
// which the clock passes later. The copy of an unreadable file that the
// save named still outlives the next nine, and the tenth takes it.
TEST_F(UsersFileTest, TheCopyOfAnUnreadableFileOutlivesTheNextNineAfterAClockPutRight) {
    namespace fs = std::filesystem;
    const auto now = fs::file_time_type::clock::now();
    // Ten copies under the kept-aside prefix, dated one to ten hours ahead of the clock, as a
    // clock set ahead would leave them.
    for (int i = 0; i < 10; ++i) {
        const std::string ahead = folder / ("users.xml.bad-2099010100000" + std::to_string(i));
        WriteOwnerOnlyFile(ahead, "ahead " + std::to_string(i));
        fs::last_write_time(ahead, now + std::chrono::hours(1 + i));
    }
    // The copy the save's record names.
    auto keep = [&](int n) {
        UserLookupTable unreadable;
        // Truncated XML with a different number each call, so every save meets new bytes and makes
        // a copy of its own.
        WriteFileBytes(usersPath(), "<Quillmark><Timestamp>E" + std::to_string(n));
        EXPECT_FALSE(unreadable.loadFromFile(usersPath()));
        // Dropped so that only the save's records are searched.
        records.clear();
        EXPECT_TRUE(unreadable.saveToFile(usersPath()));
        const std::string prefix = "The unreadable users.xml is kept as '";
        for (const std::string& record : records) {
            // The name sits between the prefix and a closing quote, so one character is cut from
            // the end.
            if (record.rfind(prefix, 0) == 0) return record.substr(prefix.size(), record.size() - prefix.size() - 1);
        }
        ADD_FAILURE() << "no copy named after E" << n;
        return std::string();
    };
    const std::string first = keep(1);
    // Moves the write times of the copies in the folder twelve hours back, the one just made
    // included.
    ShiftLastWriteTimes(folder.path(), "users.xml.bad-", -std::chrono::hours(12));
    // Nine more saves of unreadable files; after each the first copy must still hold its bytes.
    for (int n = 2; n <= 10; ++n) {
        keep(n);
        EXPECT_EQ(ReadFileBytes(first), "<Quillmark><Timestamp>E1") << "after E" << n;
    }
    // The tenth copy made after the first one removes it.
    keep(11);
    EXPECT_FALSE(fs::exists(first)) << "the tenth after it takes it";
}

// A users.xml that is there but does not parse is named with its parse
// error. Loading it leaves no file behind, however often a failing start
// repeats it; the save that replaces it keeps it aside first, once for the
// same bytes.
TEST_F(UsersFileTest, AnUnparsableFileIsReportedAndKeptAsideOnlyByTheSave) {
    namespace fs = std::filesystem;
    const std::string broken = "<Quillmark><Timestamp>";
    // Full paths of the kept copies, sorted so the lists below compare in a fixed order.
    auto keptCopies = [&] {
        std::vector<std::string> kept;
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            const std::string name = entry.path().filename();
            if (name.rfind("users.xml.bad-", 0) == 0) kept.push_back(entry.path());
        }
        std::sort(kept.begin(), kept.end());
        return kept;
    };
    // Counts every entry in the folder, users.xml included.
    auto filesBeside = [&] {
        return std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator());
    };
    WriteFileBytes(usersPath(), broken);
    // Eight failed loads, as repeated failing starts would make.
    for (int start = 0; start < 8; ++start) {
        UserLookupTable crashLooping;
        EXPECT_FALSE(crashLooping.loadFromFile(usersPath()));
    }
    EXPECT_EQ(filesBeside(), 1) << "a load leaves no file behind";
    records.clear();
    EXPECT_FALSE(load(broken));
    ASSERT_EQ(std::count_if(records.begin(), records.end(),
                            [&](const std::string& r) {
                                // The record names the path and the tinyxml2 error; exactly one
                                // such record comes from the one failed load.
                                return r.rfind("Could not load users.xml(" + usersPath() + "), it is not well-formed XML: XML_ERROR", 0) == 0;
                            }),
              1)
        << testing::PrintToString(records);
    // The failed load, logged or not, leaves only users.xml.
    EXPECT_EQ(filesBeside(), 1);

    // Saving over the unreadable file keeps its bytes aside first.
    ASSERT_TRUE(table.saveToFile(usersPath()));
    std::vector<std::string> kept = keptCopies();
    ASSERT_EQ(kept.size(), 1u);
    // A suffix of 14 characters follows the prefix.
    EXPECT_EQ(fs::path(kept[0]).filename().string().size(), std::string("users.xml.bad-").size() + 14);
    EXPECT_EQ(ReadFileBytes(kept[0]), broken);
    // Only the owner may read and write the copy.
    EXPECT_EQ(fs::status(kept[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(recorded("The unreadable users.xml is kept as '" + kept[0] + "'"));
    // users.xml is well-formed now, so a second save keeps nothing new.
    ASSERT_TRUE(table.saveToFile(usersPath()));
    EXPECT_EQ(keptCopies(), kept) << "kept once";
    tinyxml2::XMLDocument document;
    EXPECT_EQ(document.LoadFile(usersPath().c_str()), tinyxml2::XML_SUCCESS);

    // The same unreadable bytes again: the copy there holds them already.
    // Other bytes get a copy of their own.
    for (const std::string& text : {broken, broken + "<Users>"}) {
        UserLookupTable again;
        WriteFileBytes(usersPath(), text);
        EXPECT_FALSE(again.loadFromFile(usersPath()));
        ASSERT_TRUE(again.saveToFile(usersPath()));
    }
    kept = keptCopies();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(ReadFileBytes(kept[0]), broken);
    EXPECT_EQ(ReadFileBytes(kept[1]), broken + "<Users>");

    // When the copy cannot be made the save leaves the file alone.
    if (geteuid() != 0) {
        for (const std::string& copy : kept) fs::remove(copy);
        UserLookupTable again;
        WriteFileBytes(usersPath(), broken);
        EXPECT_FALSE(again.loadFromFile(usersPath()));
        // Without write permission on the folder no copy can be created there.
        fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec);
        // The save fails rather than overwrite the bytes it could not keep aside.
        EXPECT_FALSE(again.saveToFile(usersPath()));
        // Write permission comes back before the checks, so the next save can make its copy.
        fs::permissions(folder.path(), fs::perms::owner_all);
        EXPECT_EQ(ReadFileBytes(usersPath()), broken);
        EXPECT_TRUE(keptCopies().empty());
        // With the folder writable again, the same table saves and keeps the bytes aside.
        ASSERT_TRUE(again.saveToFile(usersPath()));
        ASSERT_EQ(keptCopies().size(), 1u);
        EXPECT_EQ(ReadFileBytes(keptCopies()[0]), broken);
    }
}

// A users.xml that is a symbolic link stays one: the save goes to its target.
TEST_F(UsersFileTest, ASymbolicLinkIsWrittenThrough) {
    namespace fs = std::filesystem;
    fs::create_directories(folder / "shared");
    const std::string target = folder / "shared/users.xml";
    WriteFileBytes(target, "old");
    // A relative link, resolved against the folder that holds it.
    fs::create_symlink("shared/users.xml", usersPath());
    UserInfo user;
    user.Ip = "10.0.0.9";
    user.UserName = "CORP\\linked";
    table.addOrUpdateUser(user.Ip, user, false);
    ASSERT_TRUE(table.saveToFile(usersPath()));
    // The save leaves the link in place instead of replacing it with a plain file.
    EXPECT_TRUE(fs::is_symlink(usersPath()));
    EXPECT_NE(ReadFileBytes(target).find("CORP\\linked"), std::string::npos);
    // The write went through the link, and only the target remains in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "shared"), fs::directory_iterator()), 1)
        << "no temporary left beside the target";
}

TEST_F(UsersFileTest, NonNumericValuesReadAsZero) {
    // A Timestamp that is no number is 0, which is very old.
    EXPECT_TRUE(
        load("<Quillmark><Timestamp>soon</Timestamp><NextSessionId>5</NextSessionId><Users/></Quillmark>"));
    EXPECT_TRUE(recorded("users.xml is old, just skip it"));
    // Skipped, so the counter was not set from NextSessionId 5.
    EXPECT_EQ(Utilities::NextActivityId(), 42u);

    EXPECT_TRUE(
        load(UsersXml(Utilities::CurrentFileTime(),
                      "<Users><User Ip=\"10.0.0.1\" UserName=\"a\" IdentifyMechanism=\"x\" SessionId=\"-3\""
                      " RefreshTime=\"99999999999999999999999\" LoginTime=\"7\" SourceIp=\"s\"/></Users>",
                      "<NextSessionId>many</NextSessionId>")));
    // SessionId -3, mechanism x and the overflowing RefreshTime all read as 0; LoginTime 7 and
    // SourceIp s come through.
    EXPECT_EQ(AllFields(table), (std::vector<std::string>{"10.0.0.1|a|0|0|7|0|s"}));
    // "many" reads as 0, so the next id is 1.
    EXPECT_EQ(Utilities::NextActivityId(), 1u);
}

TEST_F(UsersFileTest, UserElementsFirstAddressWinsAndMissingAttributesAreReported) {
    EXPECT_TRUE(load(
        UsersXml(Utilities::CurrentFileTime(),
                 "<Users>"
                 "<User Index=\"0\" Ip=\"10.0.0.2\" UserName=\"first\" IdentifyMechanism=\"4\""
                 " SessionId=\"3\" RefreshTime=\"20\" LoginTime=\"10\" SourceIp=\"10.1.1.1\"/>"
                 "<User Ip=\"10.0.0.2\" UserName=\"second\"/>"
                 "<User UserName=\"no address\"/>"
                 "<User Ip=\"10.0.0.1\" UserName=\"no source\" IdentifyMechanism=\"1024\" SessionId=\"1\""
                 " RefreshTime=\"2\" LoginTime=\"3\"/>"
                 "<Other Ip=\"10.0.0.3\"/>"
                 "</Users>")));
    EXPECT_EQ(AllFields(table), (std::vector<std::string>{"10.0.0.1|no source|1|1024|3|2|",
                                                          "10.0.0.2|first|3|4|10|20|10.1.1.1"}));
    // Each missing attribute gets its own record.
    EXPECT_TRUE(recorded("Could not find 'Ip' attribute"));
    EXPECT_TRUE(recorded("Could not find 'SourceIp' attribute"));
    // Loading tells nobody: watchers are registered afterwards.
}

TEST_F(UsersFileTest, EmptyUsersRestoresOnlyTheCounter) {
    EXPECT_TRUE(load(UsersXml(Utilities::CurrentFileTime(), "<Users/>")));
    EXPECT_TRUE(AllFields(table).empty());
    // Restored from the default NextSessionId 500.
    EXPECT_EQ(Utilities::NextActivityId(), 501u);
}

TEST_F(UsersFileTest, SaveThenLoadRestoresTableAndCounter) {
    // Quotes, an ampersand and angle brackets have to survive escaping in the attribute.
    table.addOrUpdateUser("10.0.0.9", MakeUser("10.0.0.9", "a&b \"c\" <d>", 4), false);
    // A name with bytes outside ASCII, written as UTF-8.
    table.addOrUpdateUser("10.0.0.10",
                          MakeUser("10.0.0.10",
                                   "\xC3\xBC"
                                   "ber",
                                   1024),
                          false);
    const std::uint64_t before = Utilities::CurrentFileTime();
    ASSERT_TRUE(table.saveToFile(usersPath()));

    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.LoadFile(usersPath().c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* root = document.RootElement();
    EXPECT_STREQ(root->Name(), "Quillmark");
    std::vector<std::string> children;
    for (auto* c = root->FirstChildElement(); c; c = c->NextSiblingElement()) children.push_back(c->Name());
    // The element order in a saved file.
    EXPECT_EQ(children, (std::vector<std::string>{"Timestamp", "CreateTime", "NextSessionId", "Users"}));
    const std::uint64_t stamp = std::stoull(root->FirstChildElement("Timestamp")->GetText());
    EXPECT_GE(stamp, before);
    // The stamp is taken during the save, between the two clock reads.
    EXPECT_LE(stamp, Utilities::CurrentFileTime());
    // CreateTime is the same stamp formatted as text.
    EXPECT_EQ(root->FirstChildElement("CreateTime")->GetText(),
              Utilities::DateTime::FromFileTime(stamp).format("%02d/%02d/%04d %02d:%02d:%02d.%03d").str());
    // The counter stood at 41 and 42 is written; reloading it below gives 43, as 500 gave 501
    // above.
    EXPECT_STREQ(root->FirstChildElement("NextSessionId")->GetText(), "42");

    std::vector<std::string> users;
    for (auto* u = root->FirstChildElement("Users")->FirstChildElement(); u; u = u->NextSiblingElement()) {
        std::string line;
        for (auto* a = u->FirstAttribute(); a; a = a->Next())
            line += std::string(a->Name()) + "=" + a->Value() + " ";
        users.push_back(line);
    }
    EXPECT_EQ(users, (std::vector<std::string>{
                         "Index=0 Ip=10.0.0.10 UserName=\xC3\xBC"
                         "ber IdentifyMechanism=1024 SessionId=12 "
                         "RefreshTime=1700000100 LoginTime=1700000000 SourceIp=10.1.1.1 ",
                         "Index=1 Ip=10.0.0.9 UserName=a&b \"c\" <d> IdentifyMechanism=4 SessionId=12 "
                         "RefreshTime=1700000100 LoginTime=1700000000 SourceIp=10.1.1.1 ",
                     }));

    UserLookupTable restored;
    // 0 here, so only the load can put the counter where NextActivityId then gives 43.
    Utilities::SetActivityIdCounter(0);
    EXPECT_TRUE(restored.loadFromFile(usersPath()));
    // Every field of every user comes back.
    EXPECT_EQ(AllFields(restored), AllFields(table));
    EXPECT_EQ(Utilities::NextActivityId(), 43u);
}

// The logon ids of the users kept travel with them, so that a logoff after a
// restart finds its user; ids of addresses without a user stay behind.
TEST_F(UsersFileTest, TheLogonIdsOfTheUsersKeptAreSavedAndRestored) {
    table.addOrUpdateUser("10.0.0.7", MakeUser("10.0.0.7", "CORP\\alice", 16), false);
    table.addLogonId("0xa11ce", "10.0.0.7");
    table.addLogonId("0xb0b", "10.0.0.8");  // no user there
    ASSERT_TRUE(table.saveToFile(usersPath()));

    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.LoadFile(usersPath().c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* root = document.RootElement();
    std::vector<std::string> children;
    for (auto* c = root->FirstChildElement(); c; c = c->NextSiblingElement()) children.push_back(c->Name());
    // LogonIds follows Users when an id is held.
    EXPECT_EQ(children, (std::vector<std::string>{"Timestamp", "CreateTime", "NextSessionId", "Users", "LogonIds"}));
    std::vector<std::string> ids;
    for (auto* id = root->FirstChildElement("LogonIds")->FirstChildElement(); id; id = id->NextSiblingElement())
        ids.push_back(std::string(id->Name()) + " " + id->Attribute("Id") + " " + id->Attribute("Ip"));
    EXPECT_EQ(ids, std::vector<std::string>{"LogonId 0xa11ce 10.0.0.7"});

    UserLookupTable restored;
    EXPECT_TRUE(restored.loadFromFile(usersPath()));
    UserInfo user;
    ASSERT_TRUE(restored.getUserByLogonId("0xa11ce", user));
    EXPECT_EQ(user.UserName, "CORP\\alice");

    // A hand-made file: an id restores only with its user, the first of an
    // id wins, and one without its attributes is reported.
    WriteFileBytes(usersPath(),
                   UsersXml(Utilities::CurrentFileTime(),
                            "<Users><User Ip=\"10.0.0.7\" UserName=\"alice\"/><User Ip=\"10.0.0.8\" UserName=\"bob\"/>"
                            "</Users><LogonIds><LogonId Id=\"0x1\" Ip=\"10.0.0.9\"/>"
                            "<LogonId Id=\"0x2\" Ip=\"10.0.0.7\"/><LogonId Id=\"0x2\" Ip=\"10.0.0.8\"/>"
                            "<LogonId Ip=\"10.0.0.7\"/></LogonIds>"));
    UserLookupTable edited;
    records.clear();
    EXPECT_TRUE(edited.loadFromFile(usersPath()));
    EXPECT_FALSE(edited.getUserByLogonId("0x1", user));
    ASSERT_TRUE(edited.getUserByLogonId("0x2", user));
    EXPECT_EQ(user.Ip, "10.0.0.7");
    EXPECT_TRUE(recorded("Could not find 'Id' attribute"));
}

// users.xml keeps only the ids of the users it holds, each with the user it
// was mapped for: the id of a user replaced at its address is not written,
// and a file's id whose user is no longer the one at its address is not
// restored.
TEST_F(UsersFileTest, OnlyTheIdsOfTheUsersHeldAreSavedAndRestored) {
    table.addOrUpdateUser("10.0.0.7", MakeUser("10.0.0.7", "CORP\\alice", 16), false);
    ASSERT_TRUE(table.addLogonId("0xa", "10.0.0.7", "CORP\\alice"));
    // Notify true with another name replaces alice, and her id goes with her.
    table.addOrUpdateUser("10.0.0.7", MakeUser("10.0.0.7", "CORP\\bob", 16), true);
    ASSERT_TRUE(table.addLogonId("0xb", "10.0.0.7", "CORP\\bob"));
    ASSERT_TRUE(table.saveToFile(usersPath()));

    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.LoadFile(usersPath().c_str()), tinyxml2::XML_SUCCESS);
    std::vector<std::string> ids;
    for (auto* id = document.RootElement()->FirstChildElement("LogonIds")->FirstChildElement(); id;
         id = id->NextSiblingElement()) {
        // UserName is read as optional; "-" marks its absence.
        const char* user = id->Attribute("UserName");
        ids.push_back(std::string(id->Attribute("Id")) + " " + id->Attribute("Ip") + " " +
                      (user ? user : "-"));
    }
    // Only bob's id is written, together with his name.
    EXPECT_EQ(ids, std::vector<std::string>{"0xb 10.0.0.7 CORP\\bob"});

    WriteFileBytes(usersPath(),
                   UsersXml(Utilities::CurrentFileTime(),
                            "<Users><User Ip=\"10.0.0.7\" UserName=\"CORP\\bob\"/></Users><LogonIds>"
                            "<LogonId Id=\"0xa\" Ip=\"10.0.0.7\" UserName=\"CORP\\alice\"/>"
                            "<LogonId Id=\"0xb\" Ip=\"10.0.0.7\" UserName=\"corp\\BOB\"/></LogonIds>"));
    UserLookupTable restored;
    ASSERT_TRUE(restored.loadFromFile(usersPath()));
    UserInfo user;
    EXPECT_FALSE(restored.getUserByLogonId("0xa", user));
    EXPECT_FALSE(restored.removeUserByLogonId("0xa", user));
    // "corp\\BOB" differs from the held name only in case and still restores.
    ASSERT_TRUE(restored.getUserByLogonId("0xb", user));
    EXPECT_EQ(user.UserName, "CORP\\bob");
}

TEST_F(UsersFileTest, EmptyTableSavesAnEmptyUsersElement) {
    ASSERT_TRUE(table.saveToFile(usersPath()));
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.LoadFile(usersPath().c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* users = document.RootElement()->FirstChildElement("Users");
    ASSERT_NE(users, nullptr);
    // The element is written even for an empty table, with no children.
    EXPECT_EQ(users->FirstChild(), nullptr);
}

TEST_F(UsersFileTest, UnwritableTargetsFail) {
    const std::string missing = folder / "no/such/folder/file";
    // A path whose folders do not exist.
    EXPECT_FALSE(table.saveToFile(missing));
}

TEST_F(UsersFileTest, StaticUsersTextHoldsStaticUsersInKeyOrderWithoutLineBreaks) {
    EXPECT_EQ(table.staticUsersText(), "");
    table.addOrUpdateUser("10.0.0.9", MakeUser("10.0.0.9", "Smith, John", 1024), false);
    // CR and LF are removed from the name, so "two\r\nlines\r" becomes "twolines".
    table.addOrUpdateUser("10.0.0.10", MakeUser("10.0.0.10", "two\r\nlines\r", 1024), false);
    table.addOrUpdateUser("10.0.0.5", MakeUser("10.0.0.5", "dynamic", 4), false);
    table.addOrUpdateUser("10.0.0.6", MakeUser("10.0.\n0.6", "cut ip", 1024), false);
    // One "ip,name\r\n" line per static user in byte-wise key order; the dynamic user is left out
    // and the comma in a name is written as it is.
    EXPECT_EQ(table.staticUsersText(), "10.0.0.10,twolines\r\n10.0.0.6,cut ip\r\n10.0.0.9,Smith, John\r\n");
}

// What a peer sent is the peer's: neither users.xml nor static.csv carries
// it, whether the peer's record came new, replaced another or refreshed one
// of this agent's; a record this agent's own sources set again is its own.
// users.xml keeps of the own static users those the filter accepts (the
// pairs static.csv holds).
TEST_F(UsersFileTest, OnlyTheAgentsOwnRecordsAreSavedAndWrittenAsStaticLines) {
    table.addOrUpdateUser("10.0.0.1", MakeUser("10.0.0.1", "CORP\\dc"), false);
    table.addOrUpdateUser("10.0.0.2", MakeUser("10.0.0.2", "CORP\\kept", 1024), true);
    table.addOrUpdateUser("10.0.0.3", MakeUser("10.0.0.3", "CORP\\unsaved", 1024), true);
    // Records from a peer, static or not, are not the agent's own.
    table.addOrUpdateUser("10.0.0.4", MakeUser("10.0.0.4", "CORP\\peer", 1024), false, UserOrigin::kReceived);
    table.addOrUpdateUser("10.0.0.5", MakeUser("10.0.0.5", "CORP\\peer"), false, UserOrigin::kReceived);
    // One of this agent's own, refreshed by a peer.
    const UserInfo own = MakeUser("10.0.0.6", "CORP\\ann");
    table.addOrUpdateUser("10.0.0.6", own, false);
    UserInfo refreshed = own;
    refreshed.RefreshTime += 10;
    // Refreshed through a peer's update, the record becomes the peer's.
    ASSERT_TRUE(table.updateUser(own, refreshed, UserOrigin::kReceived));
    // A peer's record that this agent's own source then reported again.
    table.addOrUpdateUser("10.0.0.7", MakeUser("10.0.0.7", "CORP\\bob"), false, UserOrigin::kReceived);
    // Reported again by the agent's own source, the record is the agent's own again.
    table.addOrUpdateUser("10.0.0.7", MakeUser("10.0.0.7", "CORP\\bob"), true);
    // A logon id goes with its user: kept for one saved, not for a peer's.
    table.addLogonId("0x1", "10.0.0.1");
    table.addLogonId("0x5", "10.0.0.5");

    EXPECT_EQ(table.staticUsersText(), "10.0.0.2,CORP\\kept\r\n10.0.0.3,CORP\\unsaved\r\n");
    std::deque<UserInfo> ownRecords;
    table.getOwnUsers(ownRecords);
    std::deque<UserInfo> ownStatic;
    table.getOwnUsers(ownStatic, true);
    EXPECT_EQ(ownRecords.size(), 4u);
    // Own static records: .2 and .3.
    EXPECT_EQ(ownStatic.size(), 2u);

    const StaticUserFilter fileHolds = [](const std::string& ip, const std::string& name) {
        return ip == "10.0.0.2" && name == "CORP\\kept";
    };
    ASSERT_TRUE(table.saveToFile(usersPath(), fileHolds));
    UserLookupTable restored;
    ASSERT_TRUE(restored.loadFromFile(usersPath()));
    std::vector<std::string> ips;
    std::deque<UserInfo> users;
    restored.getAllUsers(users);
    for (const UserInfo& user : users) ips.push_back(user.Ip.str());
    EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.7"}));
    std::deque<UserInfo> restoredOwn;
    restored.getOwnUsers(restoredOwn);
    // Each restored user counts as the agent's own.
    EXPECT_EQ(restoredOwn.size(), 3u) << "what the file holds is the agent's own";
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.LoadFile(usersPath().c_str()), tinyxml2::XML_SUCCESS);
    std::vector<std::string> logonIds;
    for (auto* id = document.RootElement()->FirstChildElement("LogonIds")->FirstChildElement(); id;
         id = id->NextSiblingElement())
        logonIds.push_back(id->Attribute("Id"));
    // Only 0x1, since the user of 0x5 was not saved.
    EXPECT_EQ(logonIds, std::vector<std::string>{"0x1"});
}

}  // namespace
