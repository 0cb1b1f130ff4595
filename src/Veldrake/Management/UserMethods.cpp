#include "Veldrake/Management/UserMethods.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "SSOCore/AgentLog.h"
#include "Utilities/DateTime.h"
#include "Utilities/DualString.h"
#include "Utilities/File.h"
#include "Utilities/JsonValue.h"
#include "Utilities/Log.h"
#include "Utilities/Path.h"
#include "Utilities/System.h"
#include "Utilities/Validators.h"
#include "Utilities/Xml.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/MethodChecks.h"
#include "Veldrake/Management/MethodSupport.h"
#include "Veldrake/Table/StaticCsv.h"
#include "Veldrake/Table/UserLookupTable.h"

using Utilities::DualString;
using namespace MethodChecks;
using Utilities::JsonValue;
using Utilities::SyncLock;

// ---------------------------------------------------------------------------
// User table, static users, import and export

namespace {

// The paging keys of the two user lists; false when the values are refused.
bool ReadUserPaging(JsonValue& input, DualString& category, std::uint32_t& size, std::uint32_t& page,
                    std::uint32_t& order) {
    MethodInput in(input);
    category = in.text("SortCategory");
    const auto signedSize = static_cast<std::int32_t>(in.number("Size"));
    const auto signedPage = static_cast<std::int32_t>(in.number("Page"));
    order = in.number("Order");
    if (signedSize <= 0 || signedPage < 0 || order > 1) return false;
    size = static_cast<std::uint32_t>(signedSize);
    page = static_cast<std::uint32_t>(signedPage);
    return true;
}

// Both user lists: one sorted page, or false without output when the paging
// values are refused. The page number goes under currentKey (-1 for an empty
// list), the entries, made by fill, under arrayKey.
bool ListUserPage(JsonValue& input, JsonValue& output, bool staticOnly, const char* currentKey,
                  const char* arrayKey, void (*fill)(const UserInfo& user, JsonValue& entry)) {
    DualString category;
    std::uint32_t size = 0, page = 0, order = 0;
    if (!ReadUserPaging(input, category, size, page, order)) return false;
    const UserPage result = GetSortedUserPage(staticOnly, category, static_cast<int>(order), size, page);
    output.clear();
    output["TotalPage"] = static_cast<long long>(result.span.totalPage);
    output[currentKey] = static_cast<long long>(result.span.page);
    JsonValue& entries = output[arrayKey];
    entries.makeArray();
    for (size_t i = 0; i < result.users.size(); ++i) fill(result.users[i], entries[i]);
    return true;
}

// Static users are listed as the console shows them: escaped for XML.
DualString ListedName(const UserInfo& user) {
    return user.IdentifyMechanism == kStaticUserMechanism ? Utilities::Xml::Escape(user.UserName) : user.UserName;
}

// A static-user change the table holds and static.csv does not: the reply
// says so, with the cause (the write's error record names it too).
std::string UnsavedStaticUsers(const StaticCsvSaved& saved) {
    return "The change is in effect but could not be saved to static.csv (" + saved.cause.str() +
           "), so it is lost when the agent restarts. ";
}

// static.csv drops line breaks from a name: such a name would not come back.
bool HoldsLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// static.csv could not carry such a pair back: refused before anything changes.
bool RefuseBadStaticUser(const DualString& ip, const DualString& userName, JsonValue& output) {
    InputChecks checks;
    checks.expect(IsIpAddress(ip), "The IP address is invalid. ");
    checks.expect(!userName.empty() && !HoldsLineBreak(userName.str()), "User Name is invalid. ");
    return checks.refuse(output);
}

constexpr const char* kImportIpInvalid = "The IP address is invalid. ";
constexpr const char* kImportUserNameInvalid =
    "The format of user name should be domain\\username. Domain Name sould not contian special characters of "
    "\\/:*?\"<>| with max length 63.                 User Name should not contian special characters of "
    "\"\\/[]:;|=,+*?<> with max legnth 104.";

constexpr const char* kFailedImportsFolder = "FailedImports";
constexpr std::size_t kFailedImportsKept = 10;
std::mutex gFailedImportsLock;

// A refused upload stays for the administrator to mend: moved into one folder
// of the data folder, owner-only, where only the newest few are kept. The
// folder must be the agent's own (no link followed), and the bound never
// takes the file just kept nor anything the agent did not put there.
void KeepFailedImport(const DualString& upload) {
    namespace fs = std::filesystem;
    std::lock_guard<std::mutex> lock(gFailedImportsLock);
    const fs::path folder = fs::path(Utilities::GetDataFolder().str()) / kFailedImportsFolder;
    std::error_code error;
    DualString why;
    DualString keptPath;
    bool moved = Utilities::MakeOwnFolder(folder.string(), why);
    if (moved) {
        // An upload's name is new only among the uploads: one of the same
        // name and second refused a moment ago left them for this folder.
        const auto move = [&upload](const DualString& to) {
            return Utilities::MoveFileNoReplace(upload, to);
        };
        moved = Utilities::MakeUnderNewName(folder.string(), fs::path(upload.str()).filename().string(), move,
                                            keptPath);
        if (!moved) why = Utilities::System::GetLastErrorMessage();
    }
    const fs::path kept = keptPath.str();
    if (!moved) {
        QLOG_WARNING(gAgentLog.load(), "Could not keep the refused import file %s in %s, %s", upload.c_str(),
                     folder.c_str(), why.c_str());
        fs::remove(upload.str(), error);
        return;
    }
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write, error);
    QLOG_WARNING(gAgentLog.load(), "The refused import file is kept as %s", kept.c_str());

    std::vector<Utilities::FolderEntry> entries;
    if (!Utilities::ListFolderEntries(folder.string(), entries)) return;
    std::vector<std::pair<std::uint64_t, DualString>> others;
    std::uint64_t newest = 0;
    for (const Utilities::FolderEntry& entry : entries) {
        if (entry.agentsFile && entry.name.str() != kept.filename().string()) {
            others.emplace_back(entry.lastWriteTime, entry.name);
            newest = std::max(newest, entry.lastWriteTime);
        }
    }
    // The file kept is the newest by the bound's order, as a copy aside is,
    // so it outlives the next few whatever times the clock gave the others.
    if (!Utilities::MakeNewest(kept.string(), newest)) {
        QLOG_WARNING(gAgentLog.load(), "Could not make the refused import file %s the newest in %s, errMsg(%s)",
                     kept.c_str(), folder.c_str(), Utilities::System::GetLastErrorMessage().c_str());
    }
    if (others.size() < kFailedImportsKept) return;
    std::sort(others.begin(), others.end(),
              [](const auto& a, const auto& b) { return Utilities::WrittenEarlier(b.first, a.first); });
    std::vector<DualString> older;
    for (std::size_t i = kFailedImportsKept - 1; i < others.size(); ++i) older.push_back(others[i].second);
    Utilities::SweepReport report;
    Utilities::RemoveAgentsFiles(folder.string(), older, report);
}

bool IsCsvName(const std::string& path) {
    const size_t dot = path.rfind('.');
    return (dot == std::string::npos ? path : path.substr(dot + 1)) == "csv";
}

// A users.csv time: local time of seconds since 1970.
std::string ExportTime(std::uint64_t seconds) {
    const Utilities::DateTime time =
        Utilities::DateTime::FromFileTime(seconds * 10000000ULL + Utilities::kFileTimeUnixEpoch);
    return time.format("%02d/%02d/%04d %02d:%02d:%02d.%03d").str();
}

void AppendField(std::string& line, const DualString& field) {
    for (char c : field.str()) {
        if (c != '\r' && c != '\n') line += c;
    }
}

}  // namespace

const char* UserSourceName(std::uint32_t identifyMechanism) {
    switch (identifyMechanism) {
        case 1: return "NetAPI";
        case 2: return "WMI";
        case 4:
        case 16: return "DC Security Log";
        case 8:
        case 32: return "Exchange Security Log";
        case 64: return "DC Server Session";
        case 128: return "Novell eDirectory";
        case 256:
        case 512: return "TS Event Log";
        default: return "Static rules";
    }
}

bool GetServiceUserNameListMethod::executeImpl(JsonValue&, JsonValue& output) {
    std::vector<DualString> names;
    {
        SyncLock lock(gVeldrakeConfig);
        names = gVeldrakeConfig.ServiceUserNames;
    }
    output.clear();
    output.makeArray();
    for (size_t i = 0; i < names.size(); ++i) output[i] = names[i].str();
    return true;
}

bool GetUserListMethod::executeImpl(JsonValue& input, JsonValue& output) {
    return ListUserPage(input, output, false, "CurrentPage", "UserInfos", [](const UserInfo& user, JsonValue& entry) {
        entry["Ip"] = user.Ip.str();
        entry["UserName"] = ListedName(user).str();
        entry["IsLocalUser"] = user.UserName.str().rfind("Local:", 0) == 0;
        entry["SourceIp"] = user.SourceIp.str();
        entry["LoginTime"] = static_cast<long long>(user.LoginTime);
        entry["RefreshTime"] = static_cast<long long>(user.RefreshTime);
        entry["IdentifyMechanism"] = user.IdentifyMechanism;
    });
}

bool RemoveUsersMethod::executeImpl(JsonValue& input, JsonValue&) {
    UserLookupTable& table = UserLookupTable::getInstance();
    StaticCsvRewrite rewrite;
    // static.csv is written when a static user went or the file held an IP of
    // the list: a removal whose write failed is written again when made again.
    bool rewriteFile = false;
    // One rewrite for the whole list, also when a bad element ends it.
    try {
        // A null input is an empty list; a non-array throws the type mismatch.
        for (size_t i = 0; i < input.size(); ++i) {
            const DualString ip(input[i].asCString());
            UserInfo user;
            const bool inTable = table.getUser(ip, user);
            if (!table.removeUser(ip)) QLOG_ERROR(gAgentLog.load(), "Failed to remove user, ip(%s)", ip.c_str());
            rewrite.drops(ip.str());
            if ((inTable && user.IdentifyMechanism == kStaticUserMechanism) || rewrite.held(ip.str()))
                rewriteFile = true;
        }
    } catch (...) {
        // The reply is the type mismatch; a failed write has its error record.
        if (rewriteFile) static_cast<void>(rewrite.write());
        throw;
    }
    if (!rewriteFile) return true;
    const StaticCsvSaved saved = rewrite.write();
    if (!saved) setMessage(UnsavedStaticUsers(saved));
    return saved.saved;
}

bool StaticUserMethod::executeBusy(JsonValue& input, JsonValue& output) {
    const bool result = RpcMethod::executeBusy(input, output);
    output.clear();
    output["Message"] = getMessage().str();
    return result;
}

bool StaticUserMethod::answer(const StaticCsvSaved& saved, JsonValue& output) {
    output.clear();
    if (saved) {
        output["Result"] = "Success";
        return true;
    }
    const std::string text = UnsavedStaticUsers(saved);
    output["Message"] = text;
    // The client's tunnel shows the message.
    setMessage(text);
    return false;
}

bool AddStaticUserMethod::executeImpl(JsonValue& input, JsonValue& output) {
    MethodInput in(input);
    const DualString ip = in.text("Ip");
    const DualString userName = in.text("UserName");
    if (RefuseBadStaticUser(ip, userName, output)) return false;
    StaticCsvRewrite rewrite;
    PutStaticUser(ip, userName, gVeldrakeConfig.getSaveUsers());
    // Compared with the file, not the table: a pair the table took in a call
    // whose write failed is not saved until a write succeeds.
    if (rewrite.holds(ip.str(), userName.str())) return answer(StaticCsvSaved{true, {}}, output);
    return answer(rewrite.write(), output);
}

bool UpdateStaticUserMethod::executeImpl(JsonValue& input, JsonValue& output) {
    MethodInput in(input);
    const DualString orgIp = in.text("OrgIp");
    const DualString ip = in.text("Ip");
    const DualString userName = in.text("UserName");
    if (RefuseBadStaticUser(ip, userName, output)) return false;
    StaticCsvRewrite rewrite;
    UserLookupTable& table = UserLookupTable::getInstance();
    UserInfo original;
    output.clear();
    // A move whose write failed left OrgIp in the file only: made again, it is
    // written again.
    if (!table.getUser(orgIp, original) && !rewrite.held(orgIp.str())) {
        output["Result"] = "Original IP is invalid";
        return true;
    }
    if (orgIp.str() != ip.str()) {
        table.removeUser(orgIp);
        rewrite.drops(orgIp.str());
    }
    table.addOrUpdateUser(ip, MakeStaticUser(ip, userName, gVeldrakeConfig.getScanUsers()), true);
    return answer(rewrite.write(), output);
}

bool GetStaticUserListMethod::executeImpl(JsonValue& input, JsonValue& output) {
    return ListUserPage(input, output, true, "Current", "Users", [](const UserInfo& user, JsonValue& entry) {
        entry["Ip"] = user.Ip.str();
        entry["UserName"] = ListedName(user).str();
    });
}

bool ImportStaticUsersMethod::executeImpl(JsonValue& input, JsonValue&) {
    MethodInput in(input);
    const DualString importFile = in.text("ImportFile");
    const bool csvName = importFile.str() != "-1" && IsCsvName(importFile.str());
    // An upload of this request that could not be stored is answered with
    // the cause (the framework's record names it too).
    if (DualString cause; csvName && findFailedStore(importFile, cause)) {
        setMessage("Could not store the uploaded file (" + cause.str() + ")");
        return false;
    }
    // Only the file stored for this very request is read: a path named in a
    // JSON request reads as no file at all.
    if (!csvName || !takeStoredFile(importFile)) {
        setMessage("It is not a CSV file.");
        return false;
    }
    const bool scanUsers = gVeldrakeConfig.getScanUsers();

    std::map<std::string, std::string> pairs;
    Utilities::File file(importFile);
    const Utilities::FileHandle handle = file->open(true);
    if (handle != Utilities::kInvalidFileHandle) {
        Utilities::FileStream stream(handle);
        DualString line;
        std::string ip, userName;
        while (stream.readLine(line)) {
            if (!SplitStaticUserLine(line.str(), ip, userName)) continue;
            std::string error;
            if (!IsIpAddress(ip)) error += kImportIpInvalid;
            DualString validatorMessage;
            if (!Utilities::ValidateDomainUserName(userName, validatorMessage) || HoldsLineBreak(userName)) {
                error += kImportUserNameInvalid;
            }
            if (!error.empty()) {
                file->close();
                KeepFailedImport(importFile);
                setMessage(error);
                return false;
            }
            pairs[ip] = userName;
        }
    }
    StaticCsvRewrite rewrite;
    for (const auto& [ip, userName] : pairs) PutStaticUser(ip, userName, scanUsers);
    const StaticCsvSaved saved = rewrite.write();
    file->remove();
    if (!saved) setMessage(UnsavedStaticUsers(saved));
    return saved.saved;
}

bool ExportStaticUsersMethod::executeImpl(JsonValue&, JsonValue&) {
    StaticCsvRewrite rewrite;
    // The old file is no answer to a rewrite that failed.
    if (const StaticCsvSaved saved = rewrite.write(); !saved) {
        setMessage(std::string("Failed to write ") + kStaticUsersFileName + " (" + saved.cause.str() + ")");
        return false;
    }
    setMessage(DefaultStaticCsvPath());
    return true;
}

bool ExportUserListMethod::executeImpl(JsonValue& input, JsonValue&) {
    MethodInput in(input);
    const DualString category = in.text("SortCategory");
    const DualString orderText = in.text("Order");
    // Text that does not start with a number reads as 0: larger first.
    const int ascending = std::strtoll(orderText.c_str(), nullptr, 10) != 0 ? 1 : 0;
    const UserPage all = GetSortedUserPage(false, category, ascending, UINT64_MAX, 0);

    std::string text;
    for (const UserInfo& user : all.users) {
        AppendField(text, user.Ip);
        text += ',';
        AppendField(text, user.UserName);
        text += ',' + ExportTime(user.LoginTime) + ',' + ExportTime(user.RefreshTime) + ',' +
                UserSourceName(user.IdentifyMechanism) + "\r\n";
    }
    DualString path = Utilities::GetDataFolder();
    Utilities::Path::Append(path, kUserListFileName);
    // A file of this call's own, sent as users.csv and removed once sent: a
    // concurrent export never sends another caller's order.
    DualString written;
    if (!Utilities::WriteTemporaryFile(path, text, 0600, written)) {
        QLOG_ERROR(gAgentLog.load(), "Failed to write %s, %s", path.c_str(),
                   Utilities::System::GetLastErrorMessage().c_str());
        return false;
    }
    setOwnReplyFile(written, kUserListFileName);
    return true;
}
