#pragma once

// The server's persistent state in one SQLite file: accounts, bearer tokens (only
// their hashes), groups and their members, who may see whose presence, and the
// frames kept for users who were offline.

#include "server_database.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct UserRecord {
    std::string id;
    std::string username;
    std::string passwordHash;
    std::optional<std::string> publicKey;
    std::optional<std::string> avatarUrl;
    std::optional<int64_t> lastSeen; // whole seconds since the epoch
};

struct GroupRecord {
    std::string id;
    std::string name;
    std::string ownerId;
    std::vector<std::string> members; // in the order they joined
    std::optional<std::string> avatarUrl;
};

class Storage {
public:
    explicit Storage(const std::string& path);

    // False when the user name is taken.
    bool createUser(const UserRecord& user);
    std::optional<UserRecord> userById(const std::string& id);
    std::optional<UserRecord> userByName(const std::string& username);
    bool userExists(const std::string& id);
    void setPublicKey(const std::string& userId, const std::string& key);
    void setAvatar(const std::string& userId, const std::string& url);
    void setLastSeen(const std::string& userId, int64_t seconds);

    void addToken(const std::string& tokenHash, const std::string& userId);
    std::optional<std::string> userForToken(const std::string& tokenHash);

    void createGroup(const GroupRecord& group);
    std::optional<GroupRecord> groupById(const std::string& id);
    std::vector<GroupRecord> groupsOf(const std::string& userId);
    bool groupExists(const std::string& id);
    bool isMember(const std::string& groupId, const std::string& userId);
    std::vector<std::string> membersOf(const std::string& groupId);
    // False when the user was not a member. A group left by its last member is deleted.
    bool removeMember(const std::string& groupId, const std::string& userId);

    // Presence: a user's online state is shown to those they have sent a chat message
    // to, and to the members of groups they have taken part in (made, or written to).
    // Each returns true when the fact is new.
    bool grantPresence(const std::string& owner, const std::string& viewer);
    bool addParticipant(const std::string& groupId, const std::string& userId);
    bool participates(const std::string& groupId, const std::string& userId);
    // Who may see the owner's presence; whose presence the viewer may see.
    std::set<std::string> viewersOf(const std::string& owner);
    std::set<std::string> visibleTo(const std::string& viewer);
    bool mayView(const std::string& viewer, const std::string& owner);

    // How much is kept for a user: frames and bytes.
    struct KeptTally {
        int64_t frames = 0;
        int64_t bytes = 0;
    };
    KeptTally keptTally(const std::string& userId);
    void pushOffline(const std::string& userId, const std::string& frame);
    // The kept frames in the order they were kept; they are removed.
    std::vector<std::string> takeOffline(const std::string& userId);

private:
    ServerStatement& statement(const char* sql);
    std::optional<UserRecord> readUser(ServerStatement& st);

    ServerDatabase m_db;
    std::map<const char*, std::unique_ptr<ServerStatement>> m_statements;
    // Tallies read once per user and kept up to date here; a change to the kept
    // frames that does not go through this class must drop the user's entry.
    std::map<std::string, KeptTally> m_keptTallies;
};
