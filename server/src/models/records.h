// The fifteen stored records and Subtask, each with its field table.
//
// Field order is the order of JSON answers. The collection each record lives in is
// given by its kCollection constant.
#pragma once

#include <bson/bson.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/fields.h"
#include "models/types.h"

namespace models {

// Stored inside its card through Card::Subtasks, so it has no collection constant and is defined
// ahead of Card. Its number is a plain integer named "id" in both places, not an ObjectId under
// "_id".
struct Subtask {
  int64_t ID = 0;
  std::string Text;
  bool Done = false;

  // The return type is deduced from the array, so adding a row needs no other edit here. The
  // deduction works only if each field() call yields the same type whatever the member's type, and
  // callers need this body in view, so it stays in the header.
  static const auto& fields() {
    // Built once on the first call, which the language guards against concurrent first calls;
    // later calls return a reference to the same table.
    static const std::array t{
        field(&Subtask::ID, "id", "id"),
        field(&Subtask::Text, "text", "text"),
        field(&Subtask::Done, "done", "done"),
    };
    return t;
  }
};

struct User {
  static constexpr const char* kCollection = "users";
  ObjectId ID;
  std::string Name;
  std::string Email;
  // Its row passes nullptr where its neighbours give a JSON name, so the table holds no name under
  // which an answer could show the hash. Keep it that way when editing the rows.
  std::string PasswordHash;
  std::string AvatarURL;
  // Starts as the unset time, not the current one. Unless the code that builds the record assigns
  // an instant, it carries 0001-01-01T00:00:00Z; the same holds for the other plain Time members
  // in these records.
  Time CreatedAt;
  Time UpdatedAt;

  // The first string of a row is the name in the store, the second the name in answers. Renaming
  // the first leaves documents already saved under the old key; renaming the second changes what
  // clients receive.
  static const auto& fields() {
    static const std::array t{
        field(&User::ID, "_id", "id", kOmitStoreEmpty),
        field(&User::Name, "name", "name"),
        field(&User::Email, "email", "email"),
        field(&User::PasswordHash, "password_hash", nullptr),
        field(&User::AvatarURL, "avatar_url", "avatar_url", kOmitStoreEmpty | kOmitJsonEmpty),
        field(&User::CreatedAt, "created_at", "created_at"),
        field(&User::UpdatedAt, "updated_at", "updated_at"),
    };
    return t;
  }
};

struct Team {
  static constexpr const char* kCollection = "teams";
  ObjectId ID;
  std::string Name;
  // Held as text, unlike CreatedBy, so the type itself does not enforce the 24-character id form.
  std::string WorkspaceID;
  std::string AvatarURL;
  std::string BannerURL;
  ObjectId CreatedBy;
  Time CreatedAt;
  Time UpdatedAt;

  static const auto& fields() {
    static const std::array t{
        field(&Team::ID, "_id", "id", kOmitStoreEmpty),
        field(&Team::Name, "name", "name"),
        field(&Team::WorkspaceID, "workspace_id", "workspace_id"),
        field(&Team::AvatarURL, "avatar_url", "avatar_url", kOmitStoreEmpty | kOmitJsonEmpty),
        field(&Team::BannerURL, "banner_url", "banner_url", kOmitStoreEmpty | kOmitJsonEmpty),
        field(&Team::CreatedBy, "created_by", "created_by"),
        field(&Team::CreatedAt, "created_at", "created_at"),
        field(&Team::UpdatedAt, "updated_at", "updated_at"),
    };
    return t;
  }
};

struct TeamMember {
  static constexpr const char* kCollection = "team_members";
  ObjectId ID;
  ObjectId TeamID;
  ObjectId UserID;
  // Starts with no bit set, so whoever builds the membership has to assign the role explicitly.
  int64_t RoleFlags = 0;
  ObjectId InvitedBy;
  Time JoinedAt;

  static const auto& fields() {
    static const std::array t{
        field(&TeamMember::ID, "_id", "id", kOmitStoreEmpty),
        field(&TeamMember::TeamID, "team_id", "team_id"),
        field(&TeamMember::UserID, "user_id", "user_id"),
        field(&TeamMember::RoleFlags, "role_flags", "role_flags"),
        field(&TeamMember::InvitedBy, "invited_by", "invited_by"),
        field(&TeamMember::JoinedAt, "joined_at", "joined_at"),
    };
    return t;
  }
};

struct Project {
  static constexpr const char* kCollection = "projects";
  ObjectId ID;
  ObjectId TeamID;
  std::string Name;
  std::string Description;
  // Visibility and IsPublic are separate rows and neither is computed from the other here, so code
  // that changes one has to consider the other.
  std::string Visibility;
  bool IsPublic = false;
  bool IsArchived = false;
  ObjectId CreatedBy;
  Time CreatedAt;
  Time UpdatedAt;

  static const auto& fields() {
    static const std::array t{
        field(&Project::ID, "_id", "id", kOmitStoreEmpty),
        field(&Project::TeamID, "team_id", "team_id"),
        field(&Project::Name, "name", "name"),
        field(&Project::Description, "description", "description"),
        field(&Project::Visibility, "visibility", "visibility"),
        field(&Project::IsPublic, "is_public", "is_public"),
        field(&Project::IsArchived, "is_archived", "is_archived"),
        field(&Project::CreatedBy, "created_by", "created_by"),
        field(&Project::CreatedAt, "created_at", "created_at"),
        field(&Project::UpdatedAt, "updated_at", "updated_at"),
    };
    return t;
  }
};

// Close to TeamMember, but without InvitedBy and with its time under "added_at" instead of
// "joined_at"; code serving both has to allow for that.
struct ProjectMember {
  static constexpr const char* kCollection = "project_members";
  ObjectId ID;
  ObjectId ProjectID;
  ObjectId UserID;
  int64_t RoleFlags = 0;
  Time AddedAt;

  static const auto& fields() {
    static const std::array t{
        field(&ProjectMember::ID, "_id", "id", kOmitStoreEmpty),
        field(&ProjectMember::ProjectID, "project_id", "project_id"),
        field(&ProjectMember::UserID, "user_id", "user_id"),
        field(&ProjectMember::RoleFlags, "role_flags", "role_flags"),
        field(&ProjectMember::AddedAt, "added_at", "added_at"),
    };
    return t;
  }
};

struct BoardColumn {
  static constexpr const char* kCollection = "board_columns";
  ObjectId ID;
  ObjectId ProjectID;
  std::string Title;
  // Defaults to 0, and the type does not stop two columns of a project from sharing a value, so
  // code that adds or moves columns has to assign positions.
  int64_t Position = 0;
  Time CreatedAt;
  Time UpdatedAt;

  static const auto& fields() {
    static const std::array t{
        field(&BoardColumn::ID, "_id", "id", kOmitStoreEmpty),
        field(&BoardColumn::ProjectID, "project_id", "project_id"),
        field(&BoardColumn::Title, "title", "title"),
        field(&BoardColumn::Position, "position", "position"),
        field(&BoardColumn::CreatedAt, "created_at", "created_at"),
        field(&BoardColumn::UpdatedAt, "updated_at", "updated_at"),
    };
    return t;
  }
};

struct Card {
  static constexpr const char* kCollection = "cards";
  ObjectId ID;
  ObjectId ColumnID;
  // Repeats what the column's own ProjectID says, so a card can be matched to its project without
  // loading the column. Moving a card to a column of another project therefore means changing both
  // ids.
  ObjectId ProjectID;
  std::string Title;
  std::string Description;
  std::string Priority;
  std::string Color;
  // nullopt means no due date. The day key written by appendStored derives from this value, so an
  // update that sets due_date alone would leave the key on the old day.
  std::optional<Time> DueDate;
  // Tells nullopt, an empty list and a filled list apart. The row has no omit flags, unlike
  // DueDate, and the entries are text rather than ObjectId.
  std::optional<std::vector<std::string>> Assignees;
  // Optional so that an estimate of 0 minutes differs from no estimate; a plain int64_t would
  // merge the two.
  std::optional<int64_t> EstimatedMinutes;
  std::optional<int64_t> ActualMinutes;
  // Has the same three states as Assignees. Subtask ids default to 0, so the code that builds the
  // list has to number them.
  std::optional<std::vector<Subtask>> Subtasks;
  int64_t Position = 0;
  ObjectId CreatedBy;
  Time CreatedAt;
  Time UpdatedAt;

  // What the store keeps beside the fields: the day key of the due date
  // (models/due_day.h), which no answer shows.
  static void appendStored(bson_t* doc, const Card& c);

  static const auto& fields() {
    static const std::array t{
        field(&Card::ID, "_id", "id", kOmitStoreEmpty),
        field(&Card::ColumnID, "column_id", "column_id"),
        field(&Card::ProjectID, "project_id", "project_id"),
        field(&Card::Title, "title", "title"),
        field(&Card::Description, "description", "description"),
        field(&Card::Priority, "priority", "priority"),
        field(&Card::Color, "color", "color"),
        field(&Card::DueDate, "due_date", "due_date", kOmitStoreEmpty | kOmitJsonEmpty),
        field(&Card::Assignees, "assignees", "assignees"),
        field(&Card::EstimatedMinutes, "estimated_minutes", "estimated_minutes",
              kOmitStoreEmpty | kOmitJsonEmpty),
        field(&Card::ActualMinutes, "actual_minutes", "actual_minutes",
              kOmitStoreEmpty | kOmitJsonEmpty),
        field(&Card::Subtasks, "subtasks", "subtasks"),
        field(&Card::Position, "position", "position"),
        field(&Card::CreatedBy, "created_by", "created_by"),
        field(&Card::CreatedAt, "created_at", "created_at"),
        field(&Card::UpdatedAt, "updated_at", "updated_at"),
    };
    return t;
  }
};

struct Event {
  static constexpr const char* kCollection = "events";
  ObjectId ID;
  std::string Title;
  // Kept as text rather than Time, so no zone offset can shift it. The month key added by
  // appendStored derives from it, so the two have to be written together.
  std::string Date;
  // A member called Time would clash with the type Time that CreatedAt uses below, so the C++ name
  // differs from the "time" used in the table.
  std::string TimeText;  // the event's time of day, stored unchanged
  std::string Color;
  std::string Description;
  std::string Scope;
  // An ObjectId does not tell which collection it belongs to, so this has to be read together with
  // Scope.
  ObjectId ScopeID;
  ObjectId CreatedBy;
  Time CreatedAt;
  Time UpdatedAt;

  // What the store keeps beside the fields: the month key of the date
  // (models/listing_keys.h), which no answer shows.
  static void appendStored(bson_t* doc, const Event& ev);

  static const auto& fields() {
    static const std::array t{
        field(&Event::ID, "_id", "id", kOmitStoreEmpty),
        field(&Event::Title, "title", "title"),
        field(&Event::Date, "date", "date"),
        field(&Event::TimeText, "time", "time"),
        field(&Event::Color, "color", "color"),
        field(&Event::Description, "description", "description"),
        field(&Event::Scope, "scope", "scope"),
        field(&Event::ScopeID, "scope_id", "scope_id"),
        field(&Event::CreatedBy, "created_by", "created_by"),
        field(&Event::CreatedAt, "created_at", "created_at"),
        field(&Event::UpdatedAt, "updated_at", "updated_at"),
    };
    return t;
  }
};

struct Notification {
  static constexpr const char* kCollection = "notifications";
  ObjectId ID;
  ObjectId UserID;
  std::string Type;
  std::string Message;
  ObjectId ProjectID;
  // The zero id stands for a notification without a card, and the row has both omit flags for that
  // case; ProjectID has neither.
  ObjectId CardID;
  bool Read = false;
  Time CreatedAt;

  static const auto& fields() {
    static const std::array t{
        field(&Notification::ID, "_id", "id", kOmitStoreEmpty),
        field(&Notification::UserID, "user_id", "user_id"),
        field(&Notification::Type, "type", "type"),
        field(&Notification::Message, "message", "message"),
        field(&Notification::ProjectID, "project_id", "project_id"),
        field(&Notification::CardID, "card_id", "card_id", kOmitStoreEmpty | kOmitJsonEmpty),
        field(&Notification::Read, "read", "read"),
        field(&Notification::CreatedAt, "created_at", "created_at"),
    };
    return t;
  }
};

struct Doc {
  static constexpr const char* kCollection = "docs";
  ObjectId ID;
  ObjectId TeamID;
  std::string Title;
  std::string Content;
  ObjectId CreatedBy;
  Time CreatedAt;
  Time UpdatedAt;

  static const auto& fields() {
    static const std::array t{
        field(&Doc::ID, "_id", "id", kOmitStoreEmpty),
        field(&Doc::TeamID, "team_id", "team_id"),
        field(&Doc::Title, "title", "title"),
        field(&Doc::Content, "content", "content"),
        field(&Doc::CreatedBy, "created_by", "created_by"),
        field(&Doc::CreatedAt, "created_at", "created_at"),
        field(&Doc::UpdatedAt, "updated_at", "updated_at"),
    };
    return t;
  }
};

struct File {
  static constexpr const char* kCollection = "files";
  ObjectId ID;
  // ProjectID, TeamID and UserID are plain ids whose rows have both omit flags, so the zero id
  // means the entry is not tied to that owner. The struct does not limit an entry to one of them.
  // CreatedBy is separate and has no omit flag.
  ObjectId ProjectID;
  ObjectId TeamID;
  ObjectId UserID;
  std::string Name;
  std::string Type;
  // The one row in these tables marked kInt64Always; RoleFlags and Position have the same C++ type
  // without it, so the flag must be kept if the row is rewritten.
  int64_t SizeBytes = 0;
  // nullopt marks an entry at the top level, the case that has an area key from appendStored.
  // Moving an entry into or out of a parent thus concerns that key as well as parent_id.
  std::optional<ObjectId> ParentID;
  std::string StorageURL;
  ObjectId CreatedBy;
  Time CreatedAt;
  Time UpdatedAt;

  // What the store keeps beside the fields: the area key of an entry at the top
  // level (models/listing_keys.h), which no answer shows.
  static void appendStored(bson_t* doc, const File& f);

  static const auto& fields() {
    static const std::array t{
        field(&File::ID, "_id", "id", kOmitStoreEmpty),
        field(&File::ProjectID, "project_id", "project_id", kOmitStoreEmpty | kOmitJsonEmpty),
        field(&File::TeamID, "team_id", "team_id", kOmitStoreEmpty | kOmitJsonEmpty),
        field(&File::UserID, "user_id", "user_id", kOmitStoreEmpty | kOmitJsonEmpty),
        field(&File::Name, "name", "name"),
        field(&File::Type, "type", "type"),
        field(&File::SizeBytes, "size_bytes", "size_bytes", kInt64Always),
        field(&File::ParentID, "parent_id", "parent_id", kOmitStoreEmpty | kOmitJsonEmpty),
        field(&File::StorageURL, "storage_url", "storage_url", kOmitStoreEmpty | kOmitJsonEmpty),
        field(&File::CreatedBy, "created_by", "created_by"),
        field(&File::CreatedAt, "created_at", "created_at"),
        field(&File::UpdatedAt, "updated_at", "updated_at"),
    };
    return t;
  }
};

struct Webhook {
  static constexpr const char* kCollection = "webhooks";
  ObjectId ID;
  ObjectId ProjectID;
  std::string Name;
  std::string Type;
  std::string URL;
  // Has no JSON name, like User::PasswordHash, but is also marked kOmitStoreEmpty, so an empty
  // string stands for a webhook without a stored hash.
  std::string SecretHash;
  std::string Status;
  // Absence is nullopt, not the unset Time, so test for a value rather than calling isUnset().
  std::optional<Time> LastTriggered;
  ObjectId CreatedBy;
  Time CreatedAt;
  Time UpdatedAt;

  static const auto& fields() {
    static const std::array t{
        field(&Webhook::ID, "_id", "id", kOmitStoreEmpty),
        field(&Webhook::ProjectID, "project_id", "project_id"),
        field(&Webhook::Name, "name", "name"),
        field(&Webhook::Type, "type", "type"),
        field(&Webhook::URL, "url", "url"),
        field(&Webhook::SecretHash, "secret_hash", nullptr, kOmitStoreEmpty),
        field(&Webhook::Status, "status", "status"),
        field(&Webhook::LastTriggered, "last_triggered", "last_triggered",
              kOmitStoreEmpty | kOmitJsonEmpty),
        field(&Webhook::CreatedBy, "created_by", "created_by"),
        field(&Webhook::CreatedAt, "created_at", "created_at"),
        field(&Webhook::UpdatedAt, "updated_at", "updated_at"),
    };
    return t;
  }
};

struct Whiteboard {
  static constexpr const char* kCollection = "whiteboards";
  ObjectId ID;
  ObjectId ProjectID;
  // One string as far as the table goes: no row describes its contents, so the table cannot
  // address a part of it.
  std::string Data;
  ObjectId CreatedBy;
  Time CreatedAt;
  Time UpdatedAt;

  static const auto& fields() {
    static const std::array t{
        field(&Whiteboard::ID, "_id", "id", kOmitStoreEmpty),
        field(&Whiteboard::ProjectID, "project_id", "project_id"),
        field(&Whiteboard::Data, "data", "data"),
        field(&Whiteboard::CreatedBy, "created_by", "created_by"),
        field(&Whiteboard::CreatedAt, "created_at", "created_at"),
        field(&Whiteboard::UpdatedAt, "updated_at", "updated_at"),
    };
    return t;
  }
};

struct ChatMessage {
  static constexpr const char* kCollection = "chat_messages";
  ObjectId ID;
  ObjectId TeamID;
  ObjectId UserID;
  // A copy kept beside UserID, so showing a message needs no user lookup; a later change of
  // User::Name does not reach it by itself.
  std::string UserName;
  std::string Content;
  std::optional<ObjectId> ReplyTo;
  std::optional<Time> EditedAt;
  // Unlike Project::IsArchived and Notification::Read, this bool has both omit flags, so false
  // counts as the empty value. A reader should take a missing "deleted" as false, which is also
  // the default here.
  bool Deleted = false;
  Time CreatedAt;

  static const auto& fields() {
    static const std::array t{
        field(&ChatMessage::ID, "_id", "id", kOmitStoreEmpty),
        field(&ChatMessage::TeamID, "team_id", "team_id"),
        field(&ChatMessage::UserID, "user_id", "user_id"),
        field(&ChatMessage::UserName, "user_name", "user_name"),
        field(&ChatMessage::Content, "content", "content"),
        field(&ChatMessage::ReplyTo, "reply_to", "reply_to", kOmitStoreEmpty | kOmitJsonEmpty),
        field(&ChatMessage::EditedAt, "edited_at", "edited_at", kOmitStoreEmpty | kOmitJsonEmpty),
        field(&ChatMessage::Deleted, "deleted", "deleted", kOmitStoreEmpty | kOmitJsonEmpty),
        field(&ChatMessage::CreatedAt, "created_at", "created_at"),
    };
    return t;
  }
};

struct APIKey {
  static constexpr const char* kCollection = "api_keys";
  ObjectId ID;
  ObjectId UserID;
  std::string Name;
  std::optional<std::vector<std::string>> Scopes;
  // Has no JSON name, while Prefix does, so an answer can identify a key without showing its hash.
  std::string KeyHash;
  std::string Prefix;
  std::optional<Time> LastUsed;
  // nullopt for a key that has not been revoked. Revoking can thus be recorded by setting a time,
  // with the record kept.
  std::optional<Time> RevokedAt;
  Time CreatedAt;

  static const auto& fields() {
    static const std::array t{
        field(&APIKey::ID, "_id", "id", kOmitStoreEmpty),
        field(&APIKey::UserID, "user_id", "user_id"),
        field(&APIKey::Name, "name", "name"),
        field(&APIKey::Scopes, "scopes", "scopes"),
        field(&APIKey::KeyHash, "key_hash", nullptr),
        field(&APIKey::Prefix, "prefix", "prefix"),
        field(&APIKey::LastUsed, "last_used", "last_used", kOmitStoreEmpty | kOmitJsonEmpty),
        field(&APIKey::RevokedAt, "revoked_at", "revoked_at", kOmitStoreEmpty | kOmitJsonEmpty),
        field(&APIKey::CreatedAt, "created_at", "created_at"),
    };
    return t;
  }
};

}  // namespace models
