#pragma once

#include <cstdint>

#include "Rpc/RpcEndPoint.h"
#include "Utilities/JsonValue.h"

// ---------------------------------------------------------------------------
// User table, static users, import and export.

// The service user names the appliances reported.
class GetServiceUserNameListMethod : public RpcMethod {
public:
    GetServiceUserNameListMethod() : RpcMethod("GetServiceUserNameList") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// One sorted page of the user table.
class GetUserListMethod : public RpcMethod {
public:
    GetUserListMethod() : RpcMethod("GetUserList") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Removes users by IP; static.csv is rewritten when a static user went.
class RemoveUsersMethod : public RpcMethod {
public:
    RemoveUsersMethod() : RpcMethod("RemoveUsers") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

struct StaticCsvSaved;

// The two methods that answer {"Result": "Success"}: a change that did not
// reach static.csv is answered false with {"Message": what and why}.
class StaticUserMethod : public RpcMethod {
protected:
    using RpcMethod::RpcMethod;
    bool answer(const StaticCsvSaved& saved, Utilities::JsonValue& output);
    bool executeBusy(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Makes an IP a static user and rewrites static.csv.
class AddStaticUserMethod : public StaticUserMethod {
public:
    AddStaticUserMethod() : StaticUserMethod("AddStaticUser") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Moves or renames a static user and rewrites static.csv.
class UpdateStaticUserMethod : public StaticUserMethod {
public:
    UpdateStaticUserMethod() : StaticUserMethod("UpdateStaticUser") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// One sorted page of the static users.
class GetStaticUserListMethod : public RpcMethod {
public:
    GetStaticUserListMethod() : RpcMethod("GetStaticUser") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Makes each line of this call's uploaded CSV file a static user; a bad line
// fails the whole import and keeps the upload.
class ImportStaticUsersMethod : public RpcMethod {
public:
    ImportStaticUsersMethod() : RpcMethod("ImportStaticUsers") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Rewrites static.csv from the table and replies with it.
class ExportStaticUsersMethod : public RpcMethod {
public:
    ExportStaticUsersMethod() : RpcMethod("ExportStaticUsers", true) {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Writes the sorted user table to users.csv in the data folder and replies
// with it.
class ExportUserListMethod : public RpcMethod {
public:
    ExportUserListMethod() : RpcMethod("ExportUserList", true) {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Source names of users.csv, by IdentifyMechanism.
const char* UserSourceName(std::uint32_t identifyMechanism);
